// Shared pieces of the VPN engine tests: a scriptable backend, local HTTP servers standing in for the
// geolocation and connectivity hosts, the fake registry holding "the user's" proxy values, the fake
// core's environment, and a service wired to all of them with short test timings.
#pragma once

#include "app/errors.h"
#include "app/services/vpn/vpn_service.h"

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vedovozi::vpntest {

// The two backend calls of the engine, scripted.
class FakeBackend : public VpnBackend {
 public:
  int registerStatus = 0;  // 0: accepted; otherwise an ApiException with this status
  bool registerNetworkError = false;
  std::chrono::milliseconds registerDelay{0};
  int failReports = 0;  // the next N reports fail
  std::chrono::milliseconds reportDelay{0};

  int registerCalls = 0;
  QList<std::pair<qint64, qint64>> attempts;  // every reportUsage call
  QList<std::pair<qint64, qint64>> reports;   // the ones that succeeded

  qint64 reportedUp() const;
  qint64 reportedDown() const;

  QCoro::Task<void> registerDevice() override;
  QCoro::Task<void> reportUsage(qint64 up, qint64 down) override;
  QString signedIn = QStringLiteral("http://backend.test ada@example.com");
  QString account() const override { return signedIn; }
};

// An HTTP server on 127.0.0.1 (ephemeral port) in its own thread.
class LocalHttp {
 public:
  LocalHttp();
  ~LocalHttp();
  int port() const { return _port; }
  QString hostPort() const;
  httplib::Server& server() { return _server; }

 private:
  httplib::Server _server;
  int _port = 0;
  std::thread _thread;
};

// A loopback port with nothing listening on it.
int closedPort();
QString closedHostPort();

// The fake reg's state file, written as the user's own settings before a scenario.
enum class UserProxy { enabledCorp, disabledNoServer, disabledWithServer, enabledEmptyServer };
QByteArray userRegistry(UserProxy user);
QString registryFile();
void setRegistry(const QByteArray& content);
QByteArray registry();
QStringList regCalls();  // one entry per call, arguments joined by TAB
void clearRegCalls();

// The fake gsettings' state file.
QString gsettingsFile();

// Sets FAKE_CORE_* variables for cores started while it lives; clears every FAKE_CORE_* after.
class CoreEnv {
 public:
  explicit CoreEnv(const std::map<QString, QString>& vars = {});
  ~CoreEnv();
  void set(const QString& name, const QString& value);
  QString logFile() const { return _log; }
  // Pids of every core started under this environment (from the core's event log).
  QList<qint64> startedPids() const;
  QStringList events() const;

 private:
  QString _log;
};

bool anyAlive(const QList<qint64>& pids);

QString fakeCorePath();
// The v2ray-backed core adapter (tools/xray-adapter), installed as bin/xray-adapter/xray.
QString adapterPath();

// A Shadowsocks server run by v2ray on a free loopback port: the node for tests with the real core.
class V2rayNode {
 public:
  V2rayNode(const QString& v2ray, const std::string& password);
  ~V2rayNode();
  // Stopped and started again on the same port (a node that goes away and comes back).
  void start();
  void stop();
  int port = 0;
  QProcess process;
};
// The node's outbound as the backend would deliver it.
VpnNode loopbackNode(int port, const std::string& password, const QString& name = QStringLiteral("Loopback SS"));
bool portOpen(int port);

// What the local geolocation host answers (changeable while it runs).
struct GeoAnswer {
  std::mutex mutex;
  std::string body = R"({"query":"127.0.0.1","country":"Loopback"})";
  std::string type = "application/json";
  void set(std::string b, std::string t) {
    std::lock_guard lock(mutex);
    body = std::move(b);
    type = std::move(t);
  }
};

struct Rig {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<GeoAnswer> geoAnswer = std::make_shared<GeoAnswer>();
  std::unique_ptr<LocalHttp> geo;           // answers /json/ like the geolocation service
  std::unique_ptr<LocalHttp> connectivity;  // answers /generate_204
  QString tempDir;
  QString prefsFile;
  VpnServiceOptions options;
};

// Test timings: short waits instead of 900 ms / 1200 ms, statistics timer off (tests flush by hand).
Rig makeRig(SystemProxyKind proxy = SystemProxyKind::reg);

// Records every status of the stream.
class StatusLog : public QObject {
 public:
  explicit StatusLog(VpnService& service);
  QList<VpnStatus> all;
  QList<VpnPhase> phases() const;
};

// Log lines (without time stamps) since the last VpnLog reset, the level letter first ("I connect: ...").
QStringList logLines();
bool hasLogLine(const QString& text);  // a line containing text
int countLogLines(const QString& text);

VpnNode testNode(const QString& name = QStringLiteral("Frankfurt 1"));

// Temp-folder files of the core configuration.
QStringList configFiles(const QString& tempDir);

}  // namespace vedovozi::vpntest

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}
