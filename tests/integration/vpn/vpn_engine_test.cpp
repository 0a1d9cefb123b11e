// The VPN engine against the fake core: every path of connect, disconnect, the core's exit, the
// self-check and usage, with the fake reg holding the user's proxy values.
#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"
#include "app/services/vpn/core_process.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"
#include "tests/support/test_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <csignal>
#include <functional>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

const QString kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

QString failureOf(QCoro::Task<void>&& task) {
  try {
    test::await(std::move(task));
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return QString();
}

void settle(std::chrono::milliseconds ms = 100ms) {
  test::waitUntil([] { return false; }, ms);
}

bool selfCheckDone() {
  return hasLogLine(QStringLiteral("self-check: probe 2 — OK")) ||
         hasLogLine(QStringLiteral("self-check: probe 3 — direct internet")) ||
         hasLogLine(QStringLiteral("self-check: flipping UI")) ||
         hasLogLine(QStringLiteral("self-check: aborted"));
}

QString regLine(const QStringList& args) {
  return args.join(QLatin1Char('\t'));
}

// The system's runner, with every "reg add" held back for a while, so that restores queue up.
class SlowRegRunner : public ProcessRunner {
 public:
  std::chrono::milliseconds delay{0};
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs) override {
    if (delay.count() > 0 && program == QLatin1String("reg") && arguments.value(0) == QLatin1String("add"))
      co_await QCoro::sleepFor(delay);
    co_return co_await _inner->run(program, arguments, timeoutMs);
  }

 private:
  std::shared_ptr<ProcessRunner> _inner = ProcessRunner::system();
};

// The system's runner, calling `onRun` before each program it runs.
class WatchingRunner : public ProcessRunner {
 public:
  std::function<void(const QString&, const QStringList&)> onRun;
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs) override {
    if (onRun) onRun(program, arguments);
    co_return co_await _inner->run(program, arguments, timeoutMs);
  }

 private:
  std::shared_ptr<ProcessRunner> _inner = ProcessRunner::system();
};

class VpnEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    user = userRegistry(UserProxy::enabledCorp);
    setRegistry(user);
    clearRegCalls();
    rig = makeRig();
  }

  void TearDown() override {
    if (service) {
      if (service->isConnected()) test::await(service->disconnect());
      test::waitUntil([&] { return service->inspect().openConnections == 0; }, 5s);
      settle();
    }
    EXPECT_TRUE(test::waitUntil([&] { return !anyAlive(env->startedPids()); }, 5s))
        << "a core process is still running";
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user))
        << "the user's proxy values are not back";
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty())
        << configFiles(rig.tempDir).join(QLatin1Char(' ')).toStdString();
    service.reset();
  }

  // The old environment goes first: its end clears every FAKE_CORE_* variable.
  void newEnv(const std::map<QString, QString>& vars) {
    env.reset();
    env = std::make_unique<CoreEnv>(vars);
  }

  VpnService& make() {
    service = std::make_unique<VpnService>(rig.options);
    statuses = std::make_unique<StatusLog>(*service);
    return *service;
  }

  void connectOk() {
    ASSERT_EQ(failureOf(service->connect(testNode())), QString());
    ASSERT_TRUE(test::waitUntil(selfCheckDone, 15s)) << logLines().join(QLatin1Char('\n')).toStdString();
    settle(50ms);
  }

  QByteArray user;
  Rig rig;
  std::unique_ptr<CoreEnv> env = std::make_unique<CoreEnv>();
  std::unique_ptr<VpnService> service;
  std::unique_ptr<StatusLog> statuses;
};

TEST_F(VpnEngineTest, MissingCoreFailsBeforeAnythingChanges) {
  rig.options.corePath = rig.tempDir + QStringLiteral("/nowhere/xray");
  VpnService& s = make();
  const QString text = failureOf(s.connect(testNode()));
  const QString message = QStringLiteral(
      "xray.exe was not found next to the app. Place xray.exe in the same folder as revididi_voduzi.exe "
      "(dev: build\\windows\\x64\\runner\\Debug\\).");
  EXPECT_EQ(text, QStringLiteral("Exception: ") + message);
  settle();
  ASSERT_EQ(statuses->phases(), (QList<VpnPhase>{VpnPhase::connecting, VpnPhase::disconnected}));
  EXPECT_EQ(statuses->all[0].nodeName, QStringLiteral("Frankfurt 1"));
  EXPECT_EQ(statuses->all[1].nodeName, QStringLiteral("Frankfurt 1"));
  EXPECT_EQ(statuses->all[1].error, QStringLiteral("Exception: ") + message);
  EXPECT_EQ(s.status(), statuses->all[1]);
  EXPECT_TRUE(hasLogLine(
      QStringLiteral("I connect: VLESS \"Frankfurt 1\" → node.example:443 security=tls network=tcp")));
  EXPECT_TRUE(hasLogLine(QStringLiteral("E connect: FAILED on VLESS \"Frankfurt 1\"")));
  // No backup was taken, so nothing is "restored" over the user's values.
  EXPECT_TRUE(regCalls().isEmpty()) << regCalls().join(QLatin1Char('\n')).toStdString();
}

TEST_F(VpnEngineTest, MalformedOutboundFailsBeforeAnyStatusOrLogLine) {
  VpnService& s = make();
  VpnNode node = testNode();
  node.outbound["streamSettings"] = "tls";
  EXPECT_TRUE(failureOf(s.connect(node)).contains(QStringLiteral("streamSettings")));
  settle();
  EXPECT_TRUE(statuses->all.isEmpty());
  EXPECT_EQ(s.status(), VpnStatus::initial());
  EXPECT_TRUE(logLines().isEmpty()) << logLines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(env->startedPids().isEmpty());
  EXPECT_TRUE(regCalls().isEmpty());
}

TEST_F(VpnEngineTest, UnwritableConfigurationTouchesNoProxy) {
  rig.options.tempDir = rig.tempDir + QStringLiteral("/missing-folder");
  VpnService& s = make();
  EXPECT_TRUE(failureOf(s.connect(testNode()))
                  .startsWith(QStringLiteral("Exception: Cannot write the core configuration")));
  EXPECT_TRUE(regCalls().isEmpty());
  EXPECT_FALSE(s.inspect().configFile.has_value());
}

TEST_F(VpnEngineTest, CoreRejectingItsConfiguration) {
  const struct {
    const char* stderrText;
    int code;
    const char* failure;
    const char* stopped;
  } cases[] = {
      {"line 1\\nline 2\\nline 3\\nline 4\\nline 5", 23,
       "Xray core failed to start: line 3 | line 4 | line 5", "Xray core stopped (exit code 23)."},
      {"", 1, "Xray core failed to start", "Xray core stopped (exit code 1)."},
      {"only line", 0, "Xray core failed to start: only line", "Xray core stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    VpnLog::resetForTests();
    newEnv(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_EXIT_CODE"), QString::number(c.code)},
                                      {QStringLiteral("FAKE_CORE_STDERR"), QString::fromUtf8(c.stderrText)}});
    VpnService& s = make();
    EXPECT_EQ(failureOf(s.connect(testNode())), QStringLiteral("Exception: ") + QString::fromUtf8(c.failure));
    settle();
    ASSERT_EQ(statuses->phases(),
              (QList<VpnPhase>{VpnPhase::connecting, VpnPhase::disconnected, VpnPhase::disconnected}));
    EXPECT_EQ(statuses->all[1].error, QString::fromUtf8(c.stopped));
    EXPECT_EQ(statuses->all[2].error, QStringLiteral("Exception: ") + QString::fromUtf8(c.failure));
    const QStringList lines = logLines();
    const int exited =
        lines.indexOf(QStringLiteral("W windows: xray.exe exited on its own (code %1)").arg(c.code));
    const QString tail = QString::fromUtf8(c.failure).section(QStringLiteral(": "), 1);
    const int rejected =
        lines.indexOf(QStringLiteral("W windows: xray.exe rejected the config — stderr: ") + tail);
    EXPECT_GE(exited, 0);
    EXPECT_GT(rejected, exited);
    // The proxy was never pointed at the core.
    for (const QString& call : regCalls()) EXPECT_FALSE(call.contains(QStringLiteral("127.0.0.1:10809")));
    EXPECT_TRUE(test::waitUntil([] { return registry() == userRegistry(UserProxy::enabledCorp); }, 3s));
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty());
  }
}

TEST_F(VpnEngineTest, CoreErrorOutputThatIsLongOrNotText) {
  // Long output: only the last few KB are kept, and the last three lines still end the message.
  QByteArray longText;
  for (int i = 1; i <= 2000; ++i) longText += "warning line " + QByteArray::number(i) + "\\n";
  newEnv({{QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("23")}});
  qputenv("FAKE_CORE_STDERR", longText);
  VpnService& s = make();
  EXPECT_EQ(
      failureOf(s.connect(testNode())),
      QStringLiteral(
          "Exception: Xray core failed to start: warning line 1998 | warning line 1999 | warning line 2000"));

  // Output that is not UTF-8: the decoding failure is the connect's failure, without the warning line.
  VpnLog::resetForTests();
  qputenv("FAKE_CORE_STDERR", QByteArray("bad \xff\xfe bytes"));
  EXPECT_TRUE(failureOf(s.connect(testNode()))
                  .startsWith(QStringLiteral("Exception: The core's error output is not valid UTF-8")));
  EXPECT_FALSE(hasLogLine(QStringLiteral("rejected the config")));
  EXPECT_TRUE(hasLogLine(QStringLiteral("E connect: FAILED on VLESS")));
  EXPECT_EQ(s.status().phase, VpnPhase::disconnected);
}

TEST_F(VpnEngineTest, ConnectAndDisconnectPutBackEveryKindOfUserSetting) {
  const UserProxy users[] = {UserProxy::enabledCorp, UserProxy::disabledNoServer,
                             UserProxy::disabledWithServer};
  for (UserProxy u : users) {
    SCOPED_TRACE(static_cast<int>(u));
    user = userRegistry(u);
    setRegistry(user);
    clearRegCalls();
    VpnLog::resetForTests();
    VpnService& s = make();
    connectOk();

    // Connected: statuses, proxy values, the file and the crash record.
    ASSERT_GE(statuses->all.size(), 3);
    EXPECT_EQ(statuses->all[0].phase, VpnPhase::connecting);
    EXPECT_EQ(statuses->all[1].phase, VpnPhase::connected);
    EXPECT_EQ(statuses->all[1].elapsed, QStringLiteral("00:00:00"));
    EXPECT_FALSE(statuses->all[1].error.has_value());
    EXPECT_EQ(s.status().phase, VpnPhase::connected);
    ASSERT_TRUE(s.status().exitInfo.has_value());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^127\\.0\\.0\\.1 \\(Loopback\\) · \\d+ ms$"))
                    .match(*s.status().exitInfo)
                    .hasMatch())
        << s.status().exitInfo->toStdString();
    EXPECT_EQ(s.status().error, QString());
    const QByteArray live = registry();
    EXPECT_TRUE(live.contains("ProxyEnable\tREG_DWORD\t0x1\n"));
    EXPECT_TRUE(live.contains("ProxyServer\tREG_SZ\t127.0.0.1:10809\n"));
    QStringList calls = regCalls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0], regLine({QStringLiteral("query"), kKey}));
    // The two values are written at once, in either order.
    QStringList adds = calls.mid(1);
    adds.sort();
    EXPECT_EQ(adds[0],
              regLine({QStringLiteral("add"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyEnable"),
                       QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"),
                       QStringLiteral("1"), QStringLiteral("/f")}));
    EXPECT_EQ(adds[1],
              regLine({QStringLiteral("add"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyServer"),
                       QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                       QStringLiteral("127.0.0.1:10809"), QStringLiteral("/f")}));
    ASSERT_TRUE(s.inspect().configFile.has_value());
    const QFileInfo file(*s.inspect().configFile);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^vedovozi_xray_\\d{13}\\.json$"))
                    .match(file.fileName())
                    .hasMatch());
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                    QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(test::readFile(*s.inspect().configFile).toStdString(),
              serializeXrayConfig(buildXrayConfig(testNode().outbound)));
    EXPECT_TRUE(env->events().contains(
        QStringLiteral("start pid=%1 config=%2").arg(s.inspect().corePid).arg(*s.inspect().configFile)));
    EXPECT_TRUE(Preferences::openFile(rig.prefsFile)->contains(QString::fromLatin1(kProxyRecordKey)));
    EXPECT_TRUE(s.inspect().statsChannel);
    EXPECT_TRUE(s.inspect().usageTimer);
    EXPECT_EQ(failureOf(s.connect(testNode(QStringLiteral("Other")))),
              QStringLiteral("Exception: Already connected — disconnect first."));
    EXPECT_FALSE(hasLogLine(QStringLiteral("connect: VLESS \"Other\"")));

    const qsizetype before = statuses->all.size();
    const qint64 pid = s.inspect().corePid;
    test::await(s.disconnect());
    settle();
    ASSERT_EQ(statuses->all.size(), before + 2);
    const VpnStatus& going = statuses->all[before];
    EXPECT_EQ(going.phase, VpnPhase::disconnecting);
    EXPECT_EQ(going.nodeName, QStringLiteral("Frankfurt 1"));
    EXPECT_EQ(going.upTotal + going.downTotal + going.upSpeed + going.downSpeed, 0);
    EXPECT_FALSE(going.exitInfo.has_value());
    EXPECT_EQ(statuses->all[before + 1], VpnStatus::initial());
    EXPECT_TRUE(hasLogLine(QStringLiteral("I disconnect: requested (phase=connected)")));
    EXPECT_TRUE(hasLogLine(QStringLiteral("I disconnect: done")));
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(Preferences::openFile(rig.prefsFile)->contains(QString::fromLatin1(kProxyRecordKey)));
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty());
    EXPECT_FALSE(s.isConnected());

    // A second disconnect does nothing at all.
    const int lines = logLines().size();
    test::await(s.disconnect());
    settle(50ms);
    EXPECT_EQ(statuses->all.size(), before + 2);
    EXPECT_EQ(logLines().size(), lines);
  }
}

TEST_F(VpnEngineTest, CoreExitingByItselfLaterReleasesEverything) {
  const struct {
    int code;
    const char* error;
  } cases[] = {{0, "Xray core stopped."}, {3, "Xray core stopped (exit code 3)."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VpnLog::resetForTests();
    newEnv(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QStringLiteral("1500")},
                                      {QStringLiteral("FAKE_CORE_EXIT_CODE"), QString::number(c.code)}});
    VpnService& s = make();
    connectOk();
    ASSERT_EQ(s.status().phase, VpnPhase::connected);
    ASSERT_TRUE(test::waitUntil([&] { return s.status().phase == VpnPhase::disconnected; }, 10s));
    settle();
    EXPECT_EQ(s.status().error, QString::fromUtf8(c.error));
    EXPECT_EQ(s.status().nodeName, QStringLiteral("Frankfurt 1"));
    EXPECT_EQ(statuses->all.last(), s.status());
    EXPECT_TRUE(hasLogLine(QStringLiteral("W windows: xray.exe exited on its own (code %1)").arg(c.code)));
    EXPECT_TRUE(test::waitUntil([&] { return s.inspect().openConnections == 0; }, 3s));
    EXPECT_EQ(s.inspect().corePid, 0);
    EXPECT_FALSE(s.inspect().usageTimer);
    EXPECT_FALSE(s.inspect().statsChannel);
    EXPECT_FALSE(s.inspect().configFile.has_value());
    EXPECT_TRUE(test::waitUntil([&] { return registry() == user; }, 3s));
    EXPECT_TRUE(test::waitUntil(
        [&] { return !Preferences::openFile(rig.prefsFile)->contains(QString::fromLatin1(kProxyRecordKey)); },
        3s));
    // Disconnected already: a disconnect has nothing to do, and a new connect is accepted.
    EXPECT_FALSE(s.isConnected());
  }
}

TEST_F(VpnEngineTest, ConnectWhileAFailedConnectIsStillCleaningUpKeepsItsOwnFile) {
  // The first core exits at once: its watcher shows the connection as disconnected while the failed
  // connect is still releasing it (reg is slow here). A connect made in that moment must keep its
  // own configuration file.
  auto runner = std::make_shared<SlowRegRunner>();
  rig.options.processRunner = runner;
  newEnv({{QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("23")}});
  VpnService& s = make();
  runner->delay = 400ms;
  QCoro::Task<void> first = s.connect(testNode());
  ASSERT_TRUE(test::waitUntil([] { return hasLogLine(QStringLiteral("E connect: FAILED on")); }, 5s));
  ASSERT_EQ(s.status().phase, VpnPhase::disconnected);
  qunsetenv("FAKE_CORE_EXIT_CODE");
  EXPECT_EQ(failureOf(s.connect(testNode(QStringLiteral("Second")))), QString());
  EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("Exception: Xray core failed to start"));
  runner->delay = 0ms;
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_EQ(s.status().nodeName, QStringLiteral("Second"));
  ASSERT_TRUE(s.inspect().configFile.has_value());
  EXPECT_TRUE(QFile::exists(*s.inspect().configFile));
  EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809\n"));
  ASSERT_TRUE(test::waitUntil(selfCheckDone, 15s));
}

TEST_F(VpnEngineTest, RegistrationRefusedUndoesTheConnect) {
  for (int code : {403, 400}) {
    SCOPED_TRACE(code);
    VpnLog::resetForTests();
    newEnv({});
    rig.backend->registerStatus = code;
    VpnService& s = make();
    EXPECT_EQ(failureOf(s.connect(testNode())), QStringLiteral("Device limit reached"));
    settle();
    const QStringList lines = logLines();
    const int refused =
        lines.indexOf(QStringLiteral("W connect: device register refused (HTTP %1) — aborting").arg(code));
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(
        lines.value(refused + 1).startsWith(QStringLiteral("E connect: FAILED on VLESS \"Frankfurt 1\"")));
    ASSERT_EQ(statuses->phases(), (QList<VpnPhase>{VpnPhase::connecting, VpnPhase::disconnected}));
    EXPECT_EQ(statuses->all[1].error, QStringLiteral("Device limit reached"));
    ASSERT_EQ(env->startedPids().size(), 1);
    EXPECT_FALSE(processAlive(env->startedPids()[0]));
    EXPECT_EQ(s.inspect().corePid, 0);
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty());
    EXPECT_EQ(registry(), user);
    // The failure clean-up reads no statistics and reports nothing.
    for (const QString& e : env->events())
      EXPECT_FALSE(e.startsWith(QStringLiteral("stats"))) << e.toStdString();
    EXPECT_TRUE(rig.backend->attempts.isEmpty());
  }
}

TEST_F(VpnEngineTest, RegistrationFailingOtherwiseStillConnects) {
  rig.backend->registerStatus = 500;
  VpnService& s = make();
  connectOk();
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_TRUE(
      hasLogLine(QStringLiteral("W connect: device register failed (non-fatal): Device limit reached")));
  test::await(s.disconnect());

  VpnLog::resetForTests();
  rig.backend->registerStatus = 0;
  rig.backend->registerNetworkError = true;
  connectOk();
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_TRUE(
      hasLogLine(QStringLiteral("W connect: device register failed (non-fatal): Connection refused")));
}

TEST_F(VpnEngineTest, ProbeOneFindsOnlyTheSocksInbound) {
  env->set(QStringLiteral("FAKE_CORE_LISTEN"), QStringLiteral("socks,api"));
  VpnService& s = make();
  connectOk();
  const QStringList lines = logLines();
  const int warn =
      lines.indexOf(QStringLiteral("W self-check: probe 1 attempt 1 — port 10809 not listening yet"));
  const int up = lines.indexOf(
      QStringLiteral("I self-check: probe 1 — inbound 127.0.0.1:10808 is UP (attempt 1, core alive)"));
  ASSERT_GE(warn, 0);
  EXPECT_EQ(up, warn + 1);
  EXPECT_EQ(
      lines.value(up + 1),
      QStringLiteral("I self-check: battery-optimization exemption = true (false = Doze may kill the core)"));
  EXPECT_TRUE(hasLogLine(QStringLiteral("E self-check: probe 2 — tunnel request FAILED")));
  EXPECT_TRUE(hasLogLine(QStringLiteral(
      "I self-check: probe 3 — direct internet: OK (network is online, node is unreachable)")));
  ASSERT_TRUE(s.status().error.has_value());
  EXPECT_TRUE(s.status().error->startsWith(QStringLiteral("Node unreachable from this network (")));
  EXPECT_TRUE(s.status().error->endsWith(QStringLiteral(") — try another node.")));
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
}

TEST_F(VpnEngineTest, ProbeTwoOutcomes) {
  const QString closed = closedHostPort();
  const struct {
    const char* what;
    const char* geoBody;  // nullptr: the geolocation host does not answer
    bool direct;
    const char* httpMode;
    const char* exitPattern;
    const char* error;
  } cases[] = {
      {"json", R"({"query":"203.0.113.7","country":"Testland"})", true, "forward",
       "^203\\.0\\.113\\.7 \\(Testland\\) · \\d+ ms$", ""},
      {"json without country", R"({"query":"203.0.113.7"})", true, "forward",
       "^203\\.0\\.113\\.7 \\(null\\) · \\d+ ms$", ""},
      {"html", "<html><body>blocked</body></html>", true, "forward", "^ok \\(\\d+ ms\\)$", ""},
      {"unreachable, online", nullptr, true, "forward", nullptr,
       "Node unreachable from this network (HTTP 502 Bad Gateway from the tunnel) — try another node."},
      {"unreachable, offline", nullptr, false, "forward", nullptr,
       "No internet on this network — the tunnel cannot work."},
      {"time-out, online", R"({})", true, "stall", nullptr,
       "Node unreachable from this network (Timed out after 600 ms waiting for "
       "http://GEO/json/?fields=query,country) "
       "— try another node."},
      {"closed, offline", R"({})", false, "close", nullptr,
       "No internet on this network — the tunnel cannot work."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VpnLog::resetForTests();
    newEnv(
        std::map<QString, QString>{{QStringLiteral("FAKE_CORE_HTTP_MODE"), QString::fromUtf8(c.httpMode)}});
    rig = makeRig();
    rig.options.tunnelTimeout = 300ms;
    const std::string body = c.geoBody ? c.geoBody : "";
    rig.geoAnswer->set(body, body.starts_with("<") ? "text/html" : "application/json");
    if (!c.geoBody) rig.options.geoHost = closed;
    if (!c.direct) rig.options.connectivityHost = closedHostPort();
    VpnService& s = make();
    connectOk();
    EXPECT_EQ(s.status().phase, VpnPhase::connected);
    if (c.exitPattern) {
      ASSERT_TRUE(s.status().exitInfo.has_value());
      EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.exitPattern)).match(*s.status().exitInfo).hasMatch())
          << s.status().exitInfo->toStdString();
      EXPECT_EQ(s.status().error, QString());
    } else {
      EXPECT_FALSE(s.status().exitInfo.has_value());
      QString expected = QString::fromUtf8(c.error);
      expected.replace(QStringLiteral("GEO"), rig.options.geoHost);
      EXPECT_EQ(s.status().error, expected);
      EXPECT_TRUE(hasLogLine(QStringLiteral("E self-check: probe 2 — tunnel request FAILED")));
      EXPECT_TRUE(hasLogLine(
          c.direct ? QStringLiteral("probe 3 — direct internet: OK (network is online, node is unreachable)")
                   : QStringLiteral("probe 3 — direct internet: FAILED (no internet at all)")));
    }
    test::await(s.disconnect());
  }
}

TEST_F(VpnEngineTest, CoreThatNeverListensIsDeclaredDeadAndTornDown) {
  env->set(QStringLiteral("FAKE_CORE_LISTEN"), QStringLiteral("none"));
  VpnService& s = make();
  connectOk();
  ASSERT_TRUE(test::waitUntil([&] { return s.status().phase == VpnPhase::disconnected; }, 5s));
  settle();
  for (int n = 1; n <= 6; ++n) {
    for (int port : {10809, 10808})
      EXPECT_EQ(countLogLines(QStringLiteral("W self-check: probe 1 attempt %1 — port %2 not listening yet")
                                  .arg(n)
                                  .arg(port)),
                1);
  }
  EXPECT_EQ(countLogLines(QStringLiteral("not listening yet")), 12);
  EXPECT_TRUE(hasLogLine(QStringLiteral("I self-check: battery-optimization exemption = true")));
  EXPECT_TRUE(hasLogLine(QStringLiteral(
      "W self-check: flipping UI to disconnected (core dead after all retries, batteryExempt=true)")));
  EXPECT_EQ(s.status().error, QStringLiteral("The VPN core was stopped by the system."));
  EXPECT_EQ(s.status().nodeName, QStringLiteral("Frankfurt 1"));
  EXPECT_FALSE(s.inspect().usageTimer);
  EXPECT_EQ(s.inspect().corePid, 0);
  EXPECT_FALSE(s.inspect().statsChannel);
  EXPECT_TRUE(configFiles(rig.tempDir).isEmpty());
  EXPECT_EQ(registry(), user);
  EXPECT_FALSE(anyAlive(env->startedPids()));
}

TEST_F(VpnEngineTest, DisconnectDuringTheFirstProbeWaitAbortsTheSelfCheck) {
  // The disconnect's final statistics read is slow, so the first wait ends while it is disconnecting.
  env->set(QStringLiteral("FAKE_CORE_STATS_DELAY_MS"), QStringLiteral("900"));
  rig.options.probeWait = 300ms;
  VpnService& s = make();
  ASSERT_EQ(failureOf(s.connect(testNode())), QString());
  test::await(s.disconnect());
  settle(500ms);
  QStringList checks;
  for (const QString& line : logLines())
    if (line.contains(QStringLiteral("self-check:"))) checks << line;
  EXPECT_EQ(checks,
            (QStringList{
                QStringLiteral("I self-check: probe 1 — local inbound 127.0.0.1:10809/10808…"),
                QStringLiteral("I self-check: aborted — phase changed to disconnecting while probing"),
            }));
}

TEST_F(VpnEngineTest, FailedReportIsRequeuedAndSentWithTheNext) {
  newEnv(std::map<QString, QString>{
      {QStringLiteral("FAKE_CORE_STATS"),
       QStringLiteral(
           "inbound>>>socks-in>>>traffic>>>uplink=1000000;inbound>>>http-in>>>traffic>>>downlink=500000")},
      {QStringLiteral("FAKE_CORE_STATS_AFTER"),
       QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=7;inbound>>>http-in>>>traffic>>>downlink=9")},
      {QStringLiteral("FAKE_CORE_API_BYTES"), QStringLiteral("300,700")},
      // The self-check's own request is answered by the core itself and counts nothing.
      {QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")}});
  rig.backend->failReports = 1;
  VpnService& s = make();
  connectOk();

  test::await(s.reportUsageNow());
  EXPECT_TRUE(hasLogLine(QStringLiteral("W usage: report failed — 1.5 MB re-queued")));
  EXPECT_EQ(s.inspect().pendingUp, 1000000);
  EXPECT_EQ(s.inspect().pendingDown, 500000);
  EXPECT_EQ(s.status().upTotal, 1000000);
  EXPECT_EQ(s.status().downTotal, 500000);

  test::await(s.reportUsageNow());
  ASSERT_EQ(rig.backend->reports.size(), 1);
  EXPECT_EQ(rig.backend->reports[0], (std::pair<qint64, qint64>(1000007, 500009)));
  EXPECT_EQ(s.inspect().pendingUp + s.inspect().pendingDown, 0);
  EXPECT_EQ(s.status().upTotal, 1000007);
  EXPECT_EQ(s.status().downTotal, 500009);

  // Nothing new and nothing pending: the disconnect's final read reports nothing (the api inbound's
  // own bytes do not count).
  test::await(s.disconnect());
  EXPECT_EQ(rig.backend->attempts.size(), 2);
}

TEST_F(VpnEngineTest, FailedOrMalformedStatisticsCallsChangeNoCounter) {
  const struct {
    const char* what;
    const char* variable;
    const char* value;
  } cases[] = {
      {"call fails", "FAKE_CORE_STATS_FAIL_CALLS", "1"},
      {"counter claims 50 bytes and has 1", "FAKE_CORE_STATS_RAW_HEX", "0a 32 0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VpnLog::resetForTests();
    newEnv(std::map<QString, QString>{
        {QStringLiteral("FAKE_CORE_STATS"), QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=500")},
        {QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")},
        {QString::fromLatin1(c.variable), QString::fromLatin1(c.value)}});
    rig.backend->attempts.clear();
    rig.backend->reports.clear();
    VpnService& s = make();
    connectOk();
    const qsizetype before = statuses->all.size();
    test::await(s.reportUsageNow());
    settle(50ms);
    {
      const VpnInspection i = s.inspect();
      EXPECT_EQ(i.pendingUp + i.pendingDown + i.connUp + i.connDown, 0);
    }
    EXPECT_EQ(statuses->all.size(), before);
    EXPECT_TRUE(rig.backend->attempts.isEmpty());
    EXPECT_EQ(s.status().phase, VpnPhase::connected);
    if (QByteArray(c.variable) == "FAKE_CORE_STATS_FAIL_CALLS") {
      // The core reset nothing, so the next tick gets every byte.
      test::await(s.reportUsageNow());
      EXPECT_EQ(s.status().upTotal, 500);
      EXPECT_EQ(rig.backend->reports, (QList<std::pair<qint64, qint64>>{{500, 0}}));
    }
    test::await(s.disconnect());
  }
}

TEST_F(VpnEngineTest, UsageStillPendingIsRetriedByTheDisconnect) {
  env->set(QStringLiteral("FAKE_CORE_STATS"), QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=40"));
  env->set(QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply"));
  rig.backend->failReports = 1;
  VpnService& s = make();
  connectOk();
  test::await(s.reportUsageNow());
  EXPECT_EQ(s.inspect().pendingUp, 40);
  test::await(s.disconnect());
  ASSERT_EQ(rig.backend->reports.size(), 1);
  EXPECT_EQ(rig.backend->reports[0], (std::pair<qint64, qint64>(40, 0)));
}

TEST_F(VpnEngineTest, LiveValuesNeitherLoseNorDoubleCountABytes) {
  newEnv(std::map<QString, QString>{
      {QStringLiteral("FAKE_CORE_STATS_AFTER"),
       QStringLiteral(
           "inbound>>>socks-in>>>traffic>>>uplink=1000;inbound>>>http-in>>>traffic>>>downlink=3000")},
      {QStringLiteral("FAKE_CORE_STATS_EVERY"), QStringLiteral("1")},
      {QStringLiteral("FAKE_CORE_API_BYTES"), QStringLiteral("300,700")},
      // The self-check's own request is answered by the core itself and counts nothing.
      {QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")}});
  rig.options.liveInterval = 30ms;
  rig.options.usageInterval = 170ms;
  VpnService& s = make();
  connectOk();
  settle(1300ms);
  // Resetting reads by hand too, overlapping the timer's and the live ones.
  for (int i = 0; i < 5; ++i) {
    s.reportUsageNow();
    settle(37ms);
  }
  test::await(s.disconnect());

  int calls = 0;
  for (const QString& e : env->events())
    if (e.startsWith(QStringLiteral("stats request="))) ++calls;
  ASSERT_GT(calls, 10);
  // Every call adds 1000/3000 after its answer; the last call's addition is never read.
  EXPECT_EQ(rig.backend->reportedUp(), 1000LL * (calls - 1));
  EXPECT_EQ(rig.backend->reportedDown(), 3000LL * (calls - 1));

  qint64 lastUp = 0;
  qint64 lastDown = 0;
  int live = 0;
  bool ticked = false;
  for (const VpnStatus& st : statuses->all) {
    if (st.phase != VpnPhase::connected) continue;
    EXPECT_GE(st.upTotal, lastUp);
    EXPECT_GE(st.downTotal, lastDown);
    EXPECT_LE(st.upTotal, rig.backend->reportedUp());
    lastUp = st.upTotal;
    lastDown = st.downTotal;
    if (st.upSpeed > 0) ++live;
    ticked |= st.elapsed != QStringLiteral("00:00:00");
  }
  EXPECT_GT(live, 5);
  EXPECT_TRUE(ticked);
}

TEST_F(VpnEngineTest, DisconnectOvertakingAConnectStopsIt) {
  // Once while registering the device, once during the core's start-up wait.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    VpnLog::resetForTests();
    newEnv({});
    rig.backend->registerDelay = 400ms;
    rig.backend->registerCalls = 0;
    VpnService& s = make();
    QCoro::Task<void> connecting = s.connect(testNode());
    if (round == 0) {
      ASSERT_TRUE(test::waitUntil([&] { return rig.backend->registerCalls == 1; }, 5s));
    } else {
      ASSERT_TRUE(
          test::waitUntil([] { return hasLogLine(QStringLiteral("windows: xray.exe spawned")); }, 5s));
    }
    test::await(s.disconnect());
    EXPECT_EQ(failureOf(std::move(connecting)),
              QStringLiteral("Exception: Connect was cancelled by a disconnect."));
    settle(600ms);
    EXPECT_EQ(statuses->all.last(), VpnStatus::initial());
    EXPECT_EQ(statuses->phases(),
              (QList<VpnPhase>{VpnPhase::connecting, VpnPhase::disconnecting, VpnPhase::disconnected}));
    EXPECT_TRUE(hasLogLine(QStringLiteral("connect: stopped — a disconnect came first")));
    EXPECT_FALSE(hasLogLine(QStringLiteral("connect: FAILED")));
    EXPECT_FALSE(hasLogLine(QStringLiteral("self-check:")));
    EXPECT_FALSE(anyAlive(env->startedPids()));
    EXPECT_EQ(registry(), user);
    EXPECT_FALSE(s.inspect().usageTimer);
  }
}

TEST_F(VpnEngineTest, FloodedOutputPipesDoNotBlockTheCore) {
  env->set(QStringLiteral("FAKE_CORE_FLOOD_KB"), QStringLiteral("4096"));
  VpnService& s = make();
  connectOk();
  EXPECT_TRUE(hasLogLine(QStringLiteral("self-check: probe 1 — inbound 127.0.0.1:10809 is UP")));
  EXPECT_TRUE(s.status().exitInfo.has_value());
  EXPECT_GE(s.inspect().discardedCoreOutput, 4096 * 1024);
}

TEST_F(VpnEngineTest, GsettingsSystemProxyOnLinux) {
  rig = makeRig(SystemProxyKind::gsettings);
  const QByteArray gsUser =
      "org.gnome.system.proxy\tmode\t'auto'\norg.gnome.system.proxy.http\thost\t'corp-proxy'\n"
      "org.gnome.system.proxy.http\tport\t8080\n";
  test::writeFile(gsettingsFile(), gsUser);
  VpnService& s = make();
  connectOk();
  const QString live = QString::fromUtf8(test::readFile(gsettingsFile()));
  EXPECT_TRUE(live.contains(QStringLiteral("org.gnome.system.proxy\tmode\t'manual'")));
  EXPECT_TRUE(live.contains(QStringLiteral("org.gnome.system.proxy.http\thost\t'127.0.0.1'")));
  EXPECT_TRUE(live.contains(QStringLiteral("org.gnome.system.proxy.http\tport\t10809")));
  EXPECT_TRUE(hasLogLine(QStringLiteral("I windows: system proxy set to 127.0.0.1:10809")));
  test::await(s.disconnect());
  const QString back = QString::fromUtf8(test::readFile(gsettingsFile()));
  for (const QString& line : QString::fromUtf8(gsUser).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    EXPECT_TRUE(back.contains(line)) << line.toStdString();
  EXPECT_EQ(back.count(QLatin1Char('\n')), 3);
  EXPECT_TRUE(regCalls().isEmpty());
}

TEST_F(VpnEngineTest, WithoutProxyControlTheConnectGoesOnWithALogLine) {
  rig = makeRig(SystemProxyKind::gsettings);
  qputenv("VEDOVOZI_FAKE_GSETTINGS_FAIL", "1");
  VpnService& s = make();
  connectOk();
  qunsetenv("VEDOVOZI_FAKE_GSETTINGS_FAIL");
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_TRUE(hasLogLine(QStringLiteral(
      "I linux: gsettings cannot read org.gnome.system.proxy — the system proxy is left alone; "
      "applications must use the proxy 127.0.0.1:10809")));
  EXPECT_FALSE(hasLogLine(QStringLiteral("system proxy set to")));
  EXPECT_TRUE(s.status().exitInfo.has_value());
}

TEST_F(VpnEngineTest, CoreThatDiesDuringTheConnectsWaitFailsThatConnect) {
  // The core comes up, then ends while the device registration is still under way.
  newEnv({{QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QStringLiteral("700")},
          {QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("3")}});
  rig.backend->registerDelay = 1500ms;
  VpnService& s = make();
  EXPECT_EQ(failureOf(s.connect(testNode())), QStringLiteral("Exception: Xray core stopped (exit code 3)."));
  settle();
  ASSERT_EQ(statuses->phases(),
            (QList<VpnPhase>{VpnPhase::connecting, VpnPhase::disconnected, VpnPhase::disconnected}));
  EXPECT_EQ(statuses->all[1].error, QStringLiteral("Xray core stopped (exit code 3)."));
  EXPECT_EQ(statuses->all[2].error, QStringLiteral("Exception: Xray core stopped (exit code 3)."));
  EXPECT_TRUE(hasLogLine(QStringLiteral("E connect: FAILED on VLESS \"Frankfurt 1\"")));
  EXPECT_FALSE(hasLogLine(QStringLiteral("self-check:")));
  EXPECT_TRUE(test::waitUntil([&] { return registry() == user; }, 3s));
}

TEST_F(VpnEngineTest, TheUsersProxyIsBackBeforeTheCoreIsKilled) {
  auto runner = std::make_shared<WatchingRunner>();
  rig.options.processRunner = runner;
  VpnService& s = make();
  connectOk();
  const qint64 pid = s.inspect().corePid;
  ASSERT_GT(pid, 0);
  QList<bool> coreAliveAtRestore;
  runner->onRun = [&](const QString& program, const QStringList& args) {
    if (program == QLatin1String("reg") && args.value(0) == QLatin1String("add"))
      coreAliveAtRestore.append(processAlive(pid));
  };
  test::await(s.disconnect());
  ASSERT_FALSE(coreAliveAtRestore.isEmpty());
  EXPECT_EQ(coreAliveAtRestore, QList<bool>(coreAliveAtRestore.size(), true));
  EXPECT_FALSE(processAlive(pid));
}

TEST_F(VpnEngineTest, SelfCheckOfAnEndedConnectionLeavesTheNextOneAlone) {
  // The first connection's self-check waits long; meanwhile it is disconnected and a second one is up.
  rig.options.probeWait = 1500ms;
  VpnService& s = make();
  ASSERT_EQ(failureOf(s.connect(testNode(QStringLiteral("First")))), QString());
  test::await(s.disconnect());
  ASSERT_EQ(failureOf(s.connect(testNode(QStringLiteral("Second")))), QString());
  ASSERT_TRUE(test::waitUntil([] { return hasLogLine(QStringLiteral("self-check: probe 2 — OK")); }, 10s));
  settle(300ms);
  EXPECT_EQ(countLogLines(QStringLiteral("self-check: aborted — phase changed to ")), 1);
  EXPECT_EQ(countLogLines(QStringLiteral("self-check: probe 1 — inbound 127.0.0.1:10809 is UP")), 1);
  EXPECT_EQ(countLogLines(QStringLiteral("self-check: probe 2 — OK")), 1);
  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_EQ(s.status().nodeName, QStringLiteral("Second"));
}

TEST_F(VpnEngineTest, ALateDisconnectLeavesTheNextConnectionAlone) {
  // The first disconnect waits on a slow usage report; a second one (the window close sends two)
  // finishes the connection, the user connects again, and only then does the first one wake up.
  env->set(QStringLiteral("FAKE_CORE_STATS"), QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=40"));
  env->set(QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply"));
  rig.backend->failReports = 1;
  VpnService& s = make();
  connectOk();
  test::await(s.reportUsageNow());
  ASSERT_EQ(s.inspect().pendingUp, 40);
  rig.backend->reportDelay = 3000ms;
  QCoro::Task<void> first = s.disconnect();
  ASSERT_TRUE(test::waitUntil([&] { return rig.backend->attempts.size() == 2; }, 3s));
  rig.backend->reportDelay = 0ms;
  test::await(s.disconnect());
  ASSERT_EQ(s.status(), VpnStatus::initial());
  ASSERT_EQ(failureOf(s.connect(testNode(QStringLiteral("Next")))), QString());
  const qint64 pid = s.inspect().corePid;
  const qsizetype before = statuses->all.size();
  test::await(std::move(first));
  settle(300ms);

  EXPECT_EQ(s.status().phase, VpnPhase::connected);
  EXPECT_EQ(s.status().nodeName, QStringLiteral("Next"));
  for (const VpnStatus& st : statuses->all.mid(before)) EXPECT_EQ(st.nodeName, QStringLiteral("Next"));
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(s.inspect().corePid, pid);
  ASSERT_TRUE(s.inspect().configFile.has_value());
  EXPECT_TRUE(QFile::exists(*s.inspect().configFile));
  EXPECT_TRUE(registry().contains("ProxyServer\tREG_SZ\t127.0.0.1:10809\n"));
  EXPECT_EQ(countLogLines(QStringLiteral("disconnect: done")), 1);
  // The slow report got through: the bytes were reported once.
  EXPECT_EQ(rig.backend->reportedUp(), 40);
}

TEST_F(VpnEngineTest, ProxyValuesAreRestoredOnlyWhenThisConnectionAppliedThem) {
  // A disabled proxy whose server has a blank: a restore from the backup would give "http=a:1".
  user = userRegistry(UserProxy::disabledNoServer);
  user.replace("ProxyEnable\tREG_DWORD\t0x0\n",
               "ProxyEnable\tREG_DWORD\t0x0\n"
               "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
               "Settings\tProxyServer\tREG_SZ\thttp=a:1 https=b:2\n");
  setRegistry(user);
  const struct {
    const char* what;
    std::map<QString, QString> core;
  } cases[] = {
      {"the core rejects its configuration", {{QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("1")}}},
      {"the core ends during the start-up wait", {{QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QStringLiteral("50")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    newEnv(c.core);
    clearRegCalls();
    VpnService& s = make();
    EXPECT_TRUE(failureOf(s.connect(testNode())).startsWith(QStringLiteral("Exception: Xray core")));
    settle(300ms);
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
    EXPECT_EQ(regCalls(), QStringList{regLine({QStringLiteral("query"), kKey})});
  }
}

TEST_F(VpnEngineTest, PendingUsageIsNeverDroppedAndStaysWithItsAccount) {
  const QString ada = rig.backend->signedIn;
  const QString bob = QStringLiteral("http://backend.test bob@example.com");
  env->set(QStringLiteral("FAKE_CORE_STATS"), QStringLiteral("inbound>>>socks-in>>>traffic>>>uplink=40"));
  env->set(QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply"));
  // The tick's report and the one after the core's own end both fail.
  rig.backend->failReports = 2;
  VpnService& s = make();
  connectOk();
  test::await(s.reportUsageNow());
  ASSERT_EQ(s.inspect().pendingUp, 40);
  ASSERT_TRUE(test::endProcess(s.inspect().corePid));  // SIGKILL
  ASSERT_TRUE(test::waitUntil([&] { return s.status().phase == VpnPhase::disconnected; }, 5s));
  ASSERT_TRUE(test::waitUntil([&] { return rig.backend->attempts.size() == 2; }, 5s));
  ASSERT_TRUE(test::waitUntil([&] { return s.inspect().openConnections == 0; }, 5s));
  EXPECT_EQ(s.inspect().pendingUp, 40);
  EXPECT_TRUE(rig.backend->reports.isEmpty());

  // A restart: a new service reading the same preference file.
  service.reset();
  rig.options.preferences = Preferences::openFile(rig.prefsFile);
  newEnv({{QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply")}});
  // Another account signed in: its connection reports nothing of the first account's bytes.
  rig.backend->signedIn = bob;
  VpnService& again = make();
  EXPECT_EQ(again.inspect().pendingUp, 0);
  connectOk();
  test::await(again.disconnect());
  EXPECT_TRUE(rig.backend->reports.isEmpty());
  EXPECT_EQ(rig.backend->attempts.size(), 2);

  // Back under the first account: the next report carries the kept bytes.
  rig.backend->signedIn = ada;
  EXPECT_EQ(again.inspect().pendingUp, 40);
  connectOk();
  test::await(again.disconnect());
  EXPECT_EQ(rig.backend->reports, (QList<std::pair<qint64, qint64>>{{40, 0}}));
  EXPECT_EQ(again.inspect().pendingUp, 0);
  EXPECT_FALSE(Preferences::openFile(rig.prefsFile)->contains(QStringLiteral("vpn_pending_usage")));
}

}  // namespace
}  // namespace vedovozi
