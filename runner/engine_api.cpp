#include "runner/engine_api.h"

#ifdef _WIN32
#include "app/platform/win32/winapi.h"

#include <QDir>
#else
#include <QLibrary>
#endif

#include <functional>

namespace vedovozi::host {

namespace {

// The loaded library and how to look up its entry points; unloaded with the last API copy.
struct Loaded {
  std::shared_ptr<void> handle;
  std::function<void*(const char*)> find;
};

#ifdef _WIN32
std::optional<Loaded> loadLibrary(const QString& path, QString* error) {
  // Its imports (the DLLs the build and the installation put beside it in data/) are found in its
  // own folder; QLibrary's LoadLibraryW would look only beside the program and on PATH.
  std::uint32_t code = 0;
  const std::uintptr_t module =
      winapi::loadLibraryWithItsFolder(QDir::toNativeSeparators(path).toStdWString(), &code);
  if (!module) {
    if (error)
      *error = QStringLiteral("Cannot load %1: %2 (error %3)")
                   .arg(QDir::toNativeSeparators(path), QString::fromStdWString(winapi::errorMessage(code)))
                   .arg(code);
    return std::nullopt;
  }
  std::shared_ptr<void> handle(reinterpret_cast<void*>(module),
                               [](void* m) { winapi::freeLibrary(reinterpret_cast<std::uintptr_t>(m)); });
  return Loaded{handle, [module](const char* name) { return winapi::libraryFunction(module, name); }};
}
#else
std::optional<Loaded> loadLibrary(const QString& path, QString* error) {
  auto library = std::make_shared<QLibrary>(path);
  if (!library->load()) {
    if (error) *error = library->errorString();
    return std::nullopt;
  }
  QLibrary* raw = library.get();
  return Loaded{library, [raw](const char* name) { return reinterpret_cast<void*>(raw->resolve(name)); }};
}
#endif

}  // namespace

std::optional<EngineApi> EngineApi::load(const QString& libraryPath, QString* error) {
  std::optional<Loaded> library = loadLibrary(libraryPath, error);
  if (!library) return std::nullopt;
  EngineApi api;
  api._library = library->handle;
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->find(name));
    if (!slot) {
      complete = false;
      if (error) *error = libraryPath + QStringLiteral(" has no entry point ") + QLatin1String(name);
    }
  };
  resolve(api.appMain, "vedovozi_app_main");
  resolve(api.start, "vedovozi_engine_start");
  resolve(api.stop, "vedovozi_engine_stop");
  resolve(api.onNextFrame, "vedovozi_view_on_next_frame");
  resolve(api.redraw, "vedovozi_view_redraw");
  resolve(api.reloadFonts, "vedovozi_view_reload_fonts");
  resolve(api.channelSend, "vedovozi_channel_send");
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace vedovozi::host
