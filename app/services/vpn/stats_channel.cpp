#ifdef _WIN32
#include "app/platform/win32/winapi.h"
#endif

#include "app/services/vpn/stats_channel.h"

#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QPromise>

#ifndef _WIN32
#include <QLibrary>
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vedovozi {

struct StatsChannel::Api {
  decltype(&vedovozi_stats_channel_open) open = nullptr;
  decltype(&vedovozi_stats_channel_call) call = nullptr;
  decltype(&vedovozi_stats_channel_close) close = nullptr;
};

namespace {

const char kPluginFile[] = "stats_channel.so";

// The plug-in's entry points, or the reason it has none. Loaded once; never unloaded (calls may end
// on its thread while the process shuts down).
struct Loaded {
  std::optional<StatsChannel::Api> api;
  QString error;
};

Loaded load(const QString& path) {
  Loaded out;
  std::function<void*(const char*)> find;
#ifdef _WIN32
  // Its imports (gRPC's DLLs) are looked for in its own folder, as for data/app.so.
  std::uint32_t code = 0;
  const std::uintptr_t module =
      winapi::loadLibraryWithItsFolder(QDir::toNativeSeparators(path).toStdWString(), &code);
  if (!module) {
    out.error =
        QStringLiteral("%1 (error %2)").arg(QString::fromStdWString(winapi::errorMessage(code))).arg(code);
    return out;
  }
  find = [module](const char* name) { return winapi::libraryFunction(module, name); };
#else
  auto* library = new QLibrary(path);
  if (!library->load()) {
    out.error = library->errorString();
    delete library;
    return out;
  }
  find = [library](const char* name) { return reinterpret_cast<void*>(library->resolve(name)); };
#endif
  auto version = reinterpret_cast<decltype(&vedovozi_stats_api_version)>(find("vedovozi_stats_api_version"));
  if (!version || version() != VEDOVOZI_STATS_API_VERSION) {
    out.error = QStringLiteral("not a statistics plug-in of this version");
    return out;
  }
  StatsChannel::Api api;
  api.open = reinterpret_cast<decltype(api.open)>(find("vedovozi_stats_channel_open"));
  api.call = reinterpret_cast<decltype(api.call)>(find("vedovozi_stats_channel_call"));
  api.close = reinterpret_cast<decltype(api.close)>(find("vedovozi_stats_channel_close"));
  if (!api.open || !api.call || !api.close) {
    out.error = QStringLiteral("an entry point is missing");
    return out;
  }
  out.api = api;
  return out;
}

struct Pending {
  QPromise<StatsChannel::Reply> promise;
};

// On the plug-in's completion thread: the result reaches the caller's event loop through the future.
void onDone(void* context, int code, const char* message, size_t messageLength, const uint8_t* response,
            size_t responseLength) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(context));
  StatsChannel::Reply reply;
  reply.code = code;
  reply.message = QString::fromUtf8(message, static_cast<qsizetype>(messageLength));
  reply.bytes = QByteArray(reinterpret_cast<const char*>(response), static_cast<qsizetype>(responseLength));
  pending->promise.addResult(std::move(reply));
  pending->promise.finish();
}

}  // namespace

QString StatsChannel::pluginPath() {
  return QDir(QCoreApplication::applicationDirPath())
      .filePath(QStringLiteral("data/") + QLatin1String(kPluginFile));
}

std::shared_ptr<StatsChannel> StatsChannel::open(const char* target, std::chrono::milliseconds idleTimeout) {
  static const Loaded loaded = [] {
    const QString path = pluginPath();
    Loaded l = load(path);
    if (!l.api)
      VpnLog::warn(QStringLiteral("usage: no statistics channel, cannot load ") +
                   QDir::toNativeSeparators(path) + QStringLiteral(": ") + l.error);
    return l;
  }();
  if (!loaded.api) return nullptr;
  VedovoziStatsChannel* handle = loaded.api->open(target, static_cast<int>(idleTimeout.count()));
  return std::shared_ptr<StatsChannel>(new StatsChannel(&*loaded.api, handle));
}

StatsChannel::~StatsChannel() {
  _api->close(_handle);
}

QFuture<StatsChannel::Reply> StatsChannel::call(const char* method, const QByteArray& request,
                                                std::chrono::milliseconds deadline) {
  auto* pending = new Pending;
  QFuture<Reply> future = pending->promise.future();
  pending->promise.start();
  _api->call(_handle, method, reinterpret_cast<const uint8_t*>(request.constData()),
             static_cast<size_t>(request.size()), static_cast<int>(deadline.count()), &onDone, pending);
  return future;
}

}  // namespace vedovozi
