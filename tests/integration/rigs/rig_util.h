// Shared pieces of the core rig tests: a client-shaped core configuration, a core child process,
// a local HTTP target, and raw clients for the HTTP proxy, SOCKS5 and the statistics call.
#pragma once

#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vedovozi::rigs {

using Json = nlohmann::ordered_json;

// The configuration the client writes, around the given node outbound.
Json clientConfig(const Json& outbound);
// Writes it pretty-printed into a fresh folder; returns the path.
QString writeConfig(const Json& config, const QString& name = QStringLiteral("core.json"));

// A core (fake or adapter) run as `<exe> run -c <config>` with extra environment variables.
class CoreProcess {
 public:
  CoreProcess(const QString& exe, const QString& config, const std::map<QString, QString>& env = {});
  ~CoreProcess();
  // Waits for the process to end; false on time-out.
  bool waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int exitCode() const { return _proc.exitCode(); }
  bool crashed() const { return _proc.exitStatus() == QProcess::CrashExit; }
  bool running() const { return _proc.state() != QProcess::NotRunning; }
  qint64 pid() const { return _proc.processId(); }
  QString stderrText();
  void terminate() { _proc.terminate(); }
  void kill() { _proc.kill(); }

 private:
  QProcess _proc;
  QByteArray _err;
};

bool portOpen(uint16_t port);
bool waitPort(uint16_t port, bool open = true, std::chrono::milliseconds timeout = std::chrono::seconds(10));
uint16_t freePort();

// An HTTP server on 127.0.0.1 (free port) in its own thread.
class LocalHttp {
 public:
  LocalHttp();
  ~LocalHttp();
  uint16_t port() const { return _port; }
  httplib::Server& server() { return _server; }

 private:
  httplib::Server _server;
  uint16_t _port = 0;
  std::thread _thread;
};

// Raw exchanges over a fresh TCP connection to 127.0.0.1:proxyPort; return everything the peer
// sent until it closed (empty on connection failure).
std::string httpProxyGet(uint16_t proxyPort, const std::string& absoluteUrl);
std::string httpConnectGet(uint16_t proxyPort, const std::string& hostPort, const std::string& path);
// SOCKS5 CONNECT with the given address type (1 IPv4, 3 domain); the reply code, and the
// response to a GET of `path` when it is 0.
std::pair<int, std::string> socksGet(uint16_t socksPort, const std::string& host, uint16_t port,
                                     const std::string& path, bool asDomain = false);
// The body of an HTTP/1.x response text (after the blank line).
std::string bodyOf(const std::string& response);

// QueryStats over a real gRPC channel.
struct StatsResult {
  grpc::Status status;
  std::map<std::string, int64_t> counters;
  std::string raw;
};
class StatsClient {
 public:
  explicit StatsClient(const std::string& target = "127.0.0.1:15490",
                       const std::string& method = "/xray.app.stats.command.StatsService/QueryStats");
  StatsResult query(bool reset, const std::string& pattern = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Raw request bytes, for odd requests.
  StatsResult call(const std::string& request, std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<grpc::Channel> _channel;
  std::string _method;
};

// A v2ray server process (the test's "node"); empty when v2ray is not installed.
std::optional<QString> v2rayPath();

}  // namespace vedovozi::rigs
