#include "runner/engine_api.h"

#include <QLibrary>

namespace vedovozi::host {

std::optional<EngineApi> EngineApi::load(const QString& libraryPath, QString* error) {
  auto library = std::make_shared<QLibrary>(libraryPath);
  if (!library->load()) {
    if (error) *error = library->errorString();
    return std::nullopt;
  }
  EngineApi api;
  api._library = library;
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->resolve(name));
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
  resolve(api.darkTheme, "vedovozi_view_dark_theme");
  resolve(api.onThemeChanged, "vedovozi_view_on_theme_changed");
  resolve(api.channelSend, "vedovozi_channel_send");
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace vedovozi::host
