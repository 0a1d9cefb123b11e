// The client killed with SIGKILL while connected, and the next start. The killed client leaves the
// system proxy pointing at its dead core, its configuration file (which holds the node's
// credentials) in the temporary folder and its crash record. Its core must not outlive it: the
// stand-in cores here are told not to end with their parent (as the real core does not), so only
// the client's own tie can end them. The next start must put the user's own proxy values back
// exactly and delete the file, whether or not the backend answers then, and the next connect and
// disconnect must leave the user's values exact. Linux runs the real gsettings on dconf in a
// session bus of the test's own and the real core adapter (v2ray) on a loopback node; the reg
// cases run the fake reg (the only reg there is here) with the fake core.
#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "app/services/vpn/process_identity.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"
#include "app/services/vpn_log.h"
#include "app/shell/startup.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/dconf_session.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "wire/crypto.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

enum class Core { fake, adapter };

struct CrashCase {
  const char* name;
  Core core;
  SystemProxyKind proxy;
  UserProxy reg;           // the user's values for reg
  const char* gsettings[3];  // mode, host, port for gsettings
  bool backendDown;        // the next start runs the start-up sequence against a backend that refuses
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

constexpr int kCorePorts[] = {10808, 10809, 15490};

bool corePortsClosed() {
  for (int port : kCorePorts)
    if (portOpen(port)) return false;
  return true;
}

// A process that is gone (a zombie not yet reaped counts as gone: it holds nothing).
bool gone(qint64 pid) {
  return !identifyProcess(pid).has_value();
}

TEST_P(CrashTest, KilledWhileConnectedNoCoreIsLeftAndTheNextStartPutsTheUsersProxyBack) {
  const CrashCase& c = GetParam();
  // A core an earlier case ended may take a moment to let go of its ports.
  ASSERT_TRUE(test::waitUntil(corePortsClosed, 5s)) << "another program holds the core's ports";
  VpnLog::resetForTests();
  std::unique_ptr<test::DconfSession> dconf;
  std::unique_ptr<V2rayNode> node;
  QString user;
  auto proxyNow = [&] { return c.proxy == SystemProxyKind::gsettings ? dconf->proxy() : QString::fromUtf8(registry()); };
  if (c.proxy == SystemProxyKind::gsettings) {
    dconf = std::make_unique<test::DconfSession>();
    ASSERT_TRUE(dconf->ok()) << dconf->error().toStdString();
    ASSERT_TRUE(dconf->setProxy(QString::fromUtf8(c.gsettings[0]), QString::fromUtf8(c.gsettings[1]),
                                QString::fromUtf8(c.gsettings[2])));
  } else {
    setRegistry(userRegistry(c.reg));
  }
  user = proxyNow();
  if (c.core == Core::adapter) {
    const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
    ASSERT_FALSE(v2ray.isEmpty()) << "v2ray is not installed (scripts/setup.sh)";
    ASSERT_TRUE(QFileInfo::exists(adapterPath()));
    node = std::make_unique<V2rayNode>(v2ray, "crash-secret");
    ASSERT_TRUE(test::waitUntil([&] { return portOpen(node->port); }, 10s));
  }
  const QString temp = test::freshDir(QStringLiteral("crash-tmp"));
  const QString prefsFile = test::freshDir(QStringLiteral("crash-prefs")) + QStringLiteral("/prefs.ini");
  CoreEnv coreEnv;  // the child's core inherits FAKE_CORE_* from this process

  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEDOVOZI_CRASH_PREFS"), prefsFile);
  env.insert(QStringLiteral("VEDOVOZI_CRASH_TEMP"), temp);
  env.insert(QStringLiteral("VEDOVOZI_CRASH_PROXY"),
             c.proxy == SystemProxyKind::gsettings ? QStringLiteral("gsettings") : QStringLiteral("reg"));
  // The stand-ins end with their parent unless told otherwise; the real core does not.
  env.insert(QStringLiteral("FAKE_CORE_OUTLIVE_PARENT"), QStringLiteral("1"));
  env.insert(QStringLiteral("XRAY_ADAPTER_OUTLIVE_PARENT"), QStringLiteral("1"));
  if (c.core == Core::adapter) {
    env.insert(QStringLiteral("VEDOVOZI_CRASH_CORE"), adapterPath());
    env.insert(QStringLiteral("VEDOVOZI_CRASH_NODE_PORT"), QString::number(node->port));
  }
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&client, &QProcess::readyRead, [&] { output += client.readAll(); });
  client.start(test::binDir() + QStringLiteral("/vpn_crash_client"));
  ASSERT_TRUE(client.waitForStarted(5000));
  ASSERT_TRUE(test::waitUntil(
      [&] { return output.contains("connected core=") || client.state() == QProcess::NotRunning; }, 60s));
  static const QRegularExpression coreLine(QStringLiteral("connected core=(\\d+)\n"));
  ASSERT_TRUE(test::waitUntil([&] { return coreLine.match(QString::fromUtf8(output)).hasMatch(); }, 5s))
      << output.toStdString();
  const qint64 core = coreLine.match(QString::fromUtf8(output)).captured(1).toLongLong();
  ASSERT_GT(core, 0);
  ASSERT_FALSE(gone(core));

  // Connected: our proxy applied, the file written, the record kept, the core running.
  const QString live = proxyNow();
  if (c.proxy == SystemProxyKind::gsettings) {
    EXPECT_EQ(live, QStringLiteral("'manual' '127.0.0.1' 10809"));
  } else {
    EXPECT_TRUE(live.contains(QStringLiteral("ProxyEnable\tREG_DWORD\t0x1\n"))) << live.toStdString();
    EXPECT_TRUE(live.contains(QStringLiteral("ProxyServer\tREG_SZ\t127.0.0.1:10809\n"))) << live.toStdString();
  }
  ASSERT_EQ(configFiles(temp).size(), 1);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  EXPECT_TRUE(Preferences::openFile(prefsFile)->contains(key));

  client.kill();  // SIGKILL
  ASSERT_TRUE(client.waitForFinished(10000));
  EXPECT_EQ(client.exitStatus(), QProcess::CrashExit);
  // The core ends with the client, and with it everything that held the core's ports.
  EXPECT_TRUE(test::waitUntil([&] { return gone(core); }, 5s)) << "the core outlived the client";
  EXPECT_TRUE(test::waitUntil(corePortsClosed, 5s));
  if (!gone(core)) killProcess(core, 3s);
  // Nothing else was undone.
  EXPECT_EQ(proxyNow(), live);
  EXPECT_EQ(configFiles(temp).size(), 1);

  // The next start, with this process standing in for the new client.
  Rig rig = makeRig(c.proxy);
  rig.options.preferences = Preferences::openFile(prefsFile);
  rig.options.tempDir = temp;
  if (c.core == Core::adapter) rig.options.corePath = adapterPath();
  VpnService next(rig.options);
  if (!c.backendDown) {
    test::await(next.recoverFromCrash());
  } else {
    // The whole start-up sequence, with a saved sign-in that cannot reach the backend.
    const QString dir = test::freshDir(QStringLiteral("crash-api"));
    auto session = std::make_shared<SessionStore>(
        Preferences::openFile(dir + QStringLiteral("/prefs.ini")),
        test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    ApiService api(std::make_shared<DedavCrypto>(
                       QString::fromStdString(wire::base64Encode(wire::x25519Generate().publicKey))),
                   session);
    StartupSteps steps = StartupSteps::with(api, next);
    steps.initApi = [&api]() -> QCoro::Task<void> {
      co_await api.init();
      co_await api.setServerUrl(QStringLiteral("http://") + closedHostPort());
    };
    steps.session = [] {
      return StoredSession{std::nullopt, QStringLiteral("ada@example.com"), true, QStringLiteral("secret pw"),
                           false};
    };
    const StartupResult result = test::await(runStartupSequence(steps));
    EXPECT_FALSE(result.hasToken);
    EXPECT_TRUE(hasLogLine(QStringLiteral("auto-login: failed, showing login screen")));
  }
  EXPECT_EQ(proxyNow(), user);
  EXPECT_TRUE(configFiles(temp).isEmpty()) << configFiles(temp).join(QLatin1Char(' ')).toStdString();
  EXPECT_FALSE(Preferences::openFile(prefsFile)->contains(key));
  EXPECT_TRUE(hasLogLine(QStringLiteral("recover: restored the system proxy left applied by an earlier run")));
  EXPECT_FALSE(next.isConnected());

  // It starts normally: a connect and a disconnect leave the user's values exact.
  test::await(next.connect(c.core == Core::adapter ? loopbackNode(node->port, "crash-secret") : testNode()));
  ASSERT_TRUE(next.isConnected());
  EXPECT_NE(proxyNow(), user);
  test::await(next.disconnect());
  EXPECT_EQ(proxyNow(), user);
  EXPECT_TRUE(test::waitUntil(corePortsClosed, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CrashTest,
    ::testing::Values(
        CrashCase{"FakeCoreRegProxyOnBackendUp", Core::fake, SystemProxyKind::reg, UserProxy::enabledCorp, {}, false},
        CrashCase{"FakeCoreRegProxyOffWithServerBackendDown", Core::fake, SystemProxyKind::reg,
                  UserProxy::disabledWithServer, {}, true},
        CrashCase{"FakeCoreRegProxyOffNoServerBackendDown", Core::fake, SystemProxyKind::reg,
                  UserProxy::disabledNoServer, {}, true},
        CrashCase{"RealCoreGsettingsNoneWithOldProxyBackendDown", Core::adapter, SystemProxyKind::gsettings, {},
                  {"'none'", "'oldproxy.example'", "3128"}, true},
        CrashCase{"RealCoreGsettingsManualBackendUp", Core::adapter, SystemProxyKind::gsettings, {},
                  {"'manual'", "'corp.example'", "8080"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A core that an earlier client left running (one from before its life was tied to the client's,
// or one whose client was ended before the tie took hold) holds the fixed ports; the next start ends
// it before anything binds them. It is found by its configuration file's name in the temporary
// folder (Linux) or through the crash record's core id and start time (how Windows finds it).
TEST(LeftOverCoreTest, TheNextStartEndsTheCoreOfADeadClient) {
  const struct {
    const char* what;
    bool configInTemp;
    bool recordNamesCore;
    qint64 startTimeShift;  // the record's core start time against the real one
    bool ended;
  } cases[] = {
      {"found by its configuration file's name", true, false, 0, true},
      {"found by the crash record", false, true, 0, true},
      {"a record whose core id now names another process", false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A core an earlier case ended may take a moment to let go of its ports.
    ASSERT_TRUE(test::waitUntil(corePortsClosed, 5s)) << "another program holds the core's ports";
    VpnLog::resetForTests();
    setRegistry(userRegistry(UserProxy::enabledCorp));
    Rig rig = makeRig();
    const QString elsewhere = test::freshDir(QStringLiteral("elsewhere"));
    const QString config = (c.configInTemp ? rig.tempDir : elsewhere) + QStringLiteral("/vedovozi_xray_1700000000000.json");
    test::writeFile(config, QByteArray::fromStdString(serializeXrayConfig(buildXrayConfig(testNode().outbound))));
    // Detached: its parent is not this process, as after its client died.
    CoreEnv coreEnv(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_OUTLIVE_PARENT"), QStringLiteral("1")}});
    qint64 core = 0;
    // Whatever happens below, the detached core does not outlive the case.
    std::shared_ptr<void> endCore(nullptr, [&core](void*) { if (core > 0) killProcess(core, 3s); });
    ASSERT_TRUE(QProcess::startDetached(fakeCorePath(), {QStringLiteral("run"), QStringLiteral("-c"), config},
                                        QString(), &core));
    ASSERT_TRUE(test::waitUntil([] { return portOpen(10809); }, 10s));
    if (c.recordNamesCore) {
      const auto identity = identifyProcess(core);
      ASSERT_TRUE(identity);
      Json record = Json::object();
      QProcess dead;
      dead.start(QStringLiteral("true"), {});
      ASSERT_TRUE(dead.waitForStarted());
      record["pid"] = dead.processId();
      dead.waitForFinished();
      record["kind"] = "reg";
      record["proxy_enable"] = true;
      record["proxy_server"] = "corp-proxy:8080";
      record["core_pid"] = identity->pid;
      record["core_start"] = identity->startTime + c.startTimeShift;
      record["core_exe"] = identity->executable.toStdString();
      rig.options.preferences->setString(QString::fromLatin1(kProxyRecordKey), QString::fromStdString(record.dump()));
    }
    VpnService next(rig.options);
    test::await(next.recoverFromCrash());
    EXPECT_EQ(gone(core), c.ended);
    EXPECT_EQ(hasLogLine(QStringLiteral("recover: ended the core left running by an earlier run (pid %1)").arg(core)),
              c.ended);
    if (!c.ended) continue;
    // The ports are free for the next connect.
    test::await(next.connect(testNode()));
    EXPECT_TRUE(next.isConnected());
    test::await(next.disconnect());
    EXPECT_EQ(registry(), userRegistry(UserProxy::enabledCorp));
  }
}

}  // namespace
}  // namespace vedovozi
