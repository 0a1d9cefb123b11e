// The statistics channel to the core's API inbound. Its gRPC client is the plug-in
// data/stats_channel.so (beside data/app.so), loaded on the first open and kept for the rest of the
// process, so nothing of gRPC is mapped or started before the first connection.
#pragma once

#include "app/services/vpn/stats_channel_api.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <chrono>
#include <memory>

namespace vedovozi {

class StatsChannel {
 public:
  struct Reply {
    int code = 0;  // gRPC status code, 0 OK
    QString message;
    QByteArray bytes;  // the response, when code is 0
  };

  // A channel to `target` (loads the plug-in on first use). Null when the plug-in cannot be
  // loaded; the reason is logged once.
  static std::shared_ptr<StatsChannel> open(const char* target, std::chrono::milliseconds idleTimeout);
  // Where the plug-in is looked for: data/ beside the program, as data/app.so.
  static QString pluginPath();

  ~StatsChannel();
  StatsChannel(const StatsChannel&) = delete;
  StatsChannel& operator=(const StatsChannel&) = delete;

  // Starts one unary call; the future is fulfilled from the plug-in's thread (awaited, it resumes
  // on the awaiting thread).
  QFuture<Reply> call(const char* method, const QByteArray& request, std::chrono::milliseconds deadline);

  struct Api;  // the plug-in's entry points

 private:
  StatsChannel(const Api* api, VedovoziStatsChannel* handle) : _api(api), _handle(handle) {}
  const Api* _api;
  VedovoziStatsChannel* _handle;
};

}  // namespace vedovozi
