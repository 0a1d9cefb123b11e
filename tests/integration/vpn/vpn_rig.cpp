#include "tests/integration/vpn/vpn_rig.h"

#include "app/platform/preferences.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn_log.h"
#include "tests/support/test_env.h"
#include "tests/support/helper_process.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vedovozi::vpntest {

qint64 FakeBackend::reportedUp() const {
  qint64 n = 0;
  for (const auto& r : reports) n += r.first;
  return n;
}

qint64 FakeBackend::reportedDown() const {
  qint64 n = 0;
  for (const auto& r : reports) n += r.second;
  return n;
}

QCoro::Task<void> FakeBackend::registerDevice() {
  ++registerCalls;
  if (registerDelay.count() > 0) co_await QCoro::sleepFor(registerDelay);
  if (registerNetworkError) throw NetworkError(QStringLiteral("Connection refused"));
  if (registerStatus != 0) throw ApiException(QStringLiteral("Device limit reached"), registerStatus);
}

QCoro::Task<void> FakeBackend::reportUsage(qint64 up, qint64 down) {
  attempts.append({up, down});
  if (reportDelay.count() > 0) co_await QCoro::sleepFor(reportDelay);
  if (failReports > 0) {
    --failReports;
    throw ApiException(QStringLiteral("Server error"), 500);
  }
  reports.append({up, down});
}

LocalHttp::LocalHttp() {
  _port = _server.bind_to_any_port("127.0.0.1");
  _thread = std::thread([this] { _server.listen_after_bind(); });
  while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHttp::~LocalHttp() {
  _server.stop();
  if (_thread.joinable()) _thread.join();
}

QString LocalHttp::hostPort() const {
  return QStringLiteral("127.0.0.1:%1").arg(_port);
}

int closedPort() {
  // Bound and closed again: nothing listens there for the moments a test needs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

QString closedHostPort() {
  return QStringLiteral("127.0.0.1:%1").arg(closedPort());
}

QByteArray userRegistry(UserProxy user) {
  const QByteArray inet =
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  QByteArray out;
  auto value = [&](const char* name, const char* type, const char* data) {
    out += inet + '\t' + name + '\t' + type + '\t' + data + '\n';
  };
  switch (user) {
    case UserProxy::enabledCorp:
      value("ProxyEnable", "REG_DWORD", "0x1");
      value("ProxyServer", "REG_SZ", "corp-proxy:8080");
      break;
    case UserProxy::disabledNoServer:
      value("ProxyEnable", "REG_DWORD", "0x0");
      break;
    case UserProxy::disabledWithServer:
      value("ProxyEnable", "REG_DWORD", "0x0");
      value("ProxyServer", "REG_SZ", "old-proxy:3128");
      break;
    case UserProxy::enabledEmptyServer:
      value("ProxyEnable", "REG_DWORD", "0x1");
      value("ProxyServer", "REG_SZ", "");
      break;
  }
  value("User Agent", "REG_SZ", "Mozilla/4.0 (compatible; MSIE 8.0; Win32)");
  out += inet + "\\ZoneMap\n" + inet + "\\Zones\n";
  return out;
}

QString registryFile() {
  return qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") + QStringLiteral("/fake-registry.txt");
}

void setRegistry(const QByteArray& content) {
  test::writeFile(registryFile(), content);
}

QByteArray registry() {
  return test::readFile(registryFile());
}

QStringList regCalls() {
  const QString text = QString::fromUtf8(test::readFile(qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") +
                                                        QStringLiteral("/fake-reg-calls.log")));
  QStringList lines = text.split(QLatin1Char('\n'));
  lines.removeAll(QString());
  return lines;
}

void clearRegCalls() {
  QFile::remove(qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") + QStringLiteral("/fake-reg-calls.log"));
}

QString gsettingsFile() {
  return qEnvironmentVariable("VEDOVOZI_FAKE_STATE_DIR") + QStringLiteral("/fake-gsettings.txt");
}

namespace {
void clearCoreEnvironment() {
  for (const QString& entry : QProcessEnvironment::systemEnvironment().keys())
    if (entry.startsWith(QLatin1String("FAKE_CORE_"))) qunsetenv(entry.toLatin1().constData());
}
}  // namespace

CoreEnv::CoreEnv(const std::map<QString, QString>& vars) {
  clearCoreEnvironment();
  _log = test::freshDir(QStringLiteral("core-log")) + QStringLiteral("/events.log");
  set(QStringLiteral("FAKE_CORE_LOG"), _log);
  for (const auto& [k, v] : vars) set(k, v);
}

CoreEnv::~CoreEnv() {
  clearCoreEnvironment();
}

void CoreEnv::set(const QString& name, const QString& value) {
  qputenv(name.toLatin1().constData(), value.toUtf8());
}

QStringList CoreEnv::events() const {
  QStringList lines = QString::fromUtf8(test::readFile(_log)).split(QLatin1Char('\n'));
  lines.removeAll(QString());
  return lines;
}

QList<qint64> CoreEnv::startedPids() const {
  QList<qint64> pids;
  static const QRegularExpression re(QStringLiteral("^start pid=(\\d+)"));
  for (const QString& line : events()) {
    const auto m = re.match(line);
    if (m.hasMatch()) pids.append(m.captured(1).toLongLong());
  }
  return pids;
}

bool anyAlive(const QList<qint64>& pids) {
  for (qint64 pid : pids)
    if (processAlive(pid)) return true;
  return false;
}

QString fakeCorePath() {
  return test::binDir() + QStringLiteral("/fake-core-dir/xray");
}

QString adapterPath() {
  return test::binDir() + QStringLiteral("/xray-adapter/xray");
}

V2rayNode::V2rayNode(const QString& v2ray, const std::string& password) {
  port = closedPort();
  Json config = Json::parse(R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "protocol": "shadowsocks",
                  "settings": {"method": "aes-128-gcm", "network": "tcp,udp"}}],
    "outbounds": [{"protocol": "freedom"}]})");
  config["inbounds"][0]["port"] = port;
  config["inbounds"][0]["settings"]["password"] = password;
  const QString file = test::freshDir(QStringLiteral("node")) + QStringLiteral("/node.json");
  test::writeFile(file, QByteArray::fromStdString(config.dump(2)));
  process.setProgram(v2ray);
  process.setArguments({QStringLiteral("-config"), file});
  process.setProcessChannelMode(QProcess::MergedChannels);
  test::endsWithThisProcess(process);
  start();
}

V2rayNode::~V2rayNode() {
  stop();
}

void V2rayNode::start() {
  if (process.state() != QProcess::NotRunning) return;
  process.start();
  process.waitForStarted();
}

void V2rayNode::stop() {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(3000);
}

VpnNode loopbackNode(int port, const std::string& password, const QString& name) {
  VpnNode node;
  node.name = name;
  node.protocol = QStringLiteral("shadowsocks");
  node.outbound = Json::parse(R"({"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",
      "method": "aes-128-gcm"}]}, "streamSettings": {"network": "tcp"}})");
  node.outbound["settings"]["servers"][0]["port"] = port;
  node.outbound["settings"]["servers"][0]["password"] = password;
  return node;
}

bool portOpen(int port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  return socket.waitForConnected(200);
}

Rig makeRig(SystemProxyKind proxy) {
  Rig rig;
  rig.geo = std::make_unique<LocalHttp>();
  rig.geo->server().Get("/json/",
                        [answer = rig.geoAnswer](const httplib::Request& req, httplib::Response& res) {
                          EXPECT_EQ(req.get_param_value("fields"), "query,country");
                          std::lock_guard lock(answer->mutex);
                          res.set_content(answer->body, answer->type);
                        });
  rig.connectivity = std::make_unique<LocalHttp>();
  rig.connectivity->server().Get("/generate_204",
                                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  rig.tempDir = test::freshDir(QStringLiteral("tmp"));
  rig.prefsFile = test::freshDir(QStringLiteral("prefs")) + QStringLiteral("/prefs.ini");

  VpnServiceOptions& o = rig.options;
  o.preferences = Preferences::openFile(rig.prefsFile);
  o.backend = rig.backend;
  o.corePath = fakeCorePath();
  o.tempDir = rig.tempDir;
  o.geoHost = rig.geo->hostPort();
  o.connectivityHost = rig.connectivity->hostPort();
  o.systemProxy = proxy;
  o.startupWait = std::chrono::milliseconds(250);
  o.probeWait = std::chrono::milliseconds(40);
  o.portTimeout = std::chrono::milliseconds(500);
  o.tunnelTimeout = std::chrono::milliseconds(1500);
  o.directTimeout = std::chrono::milliseconds(1500);
  o.usageInterval = std::chrono::hours(1);
  o.liveInterval = std::chrono::hours(1);
  return rig;
}

StatusLog::StatusLog(VpnService& service) {
  QObject::connect(&service, &VpnService::statusChanged, this, [this](const VpnStatus& s) { all.append(s); });
}

QList<VpnPhase> StatusLog::phases() const {
  QList<VpnPhase> out;
  for (const VpnStatus& s : all) out.append(s.phase);
  return out;
}

QStringList logLines() {
  QStringList out;
  for (const QString& line : VpnLog::lines()) {
    // "HH:mm:ss.zzz I/[VedovOZI] text" -> "I text"
    const int slash = line.indexOf(QStringLiteral("/[VedovOZI] "));
    if (slash < 1) continue;
    out.append(line.mid(slash - 1, 1) + QLatin1Char(' ') + line.mid(slash + 12));
  }
  return out;
}

bool hasLogLine(const QString& text) {
  return countLogLines(text) > 0;
}

int countLogLines(const QString& text) {
  int n = 0;
  for (const QString& line : logLines())
    if (line.contains(text)) ++n;
  return n;
}

VpnNode testNode(const QString& name) {
  VpnNode node;
  node.name = name;
  node.protocol = QStringLiteral("vless");
  node.outbound = Json::parse(R"({"protocol": "vless",
      "settings": {"vnext": [{"address": "node.example", "port": 443, "users": [{"id": "u-1"}]}]},
      "streamSettings": {"network": "tcp", "security": "tls"}})");
  return node;
}

QStringList configFiles(const QString& tempDir) {
  return QDir(tempDir).entryList({QStringLiteral("vedovozi_xray_*")}, QDir::Files);
}

}  // namespace vedovozi::vpntest
