// The client killed with SIGKILL while connected, and the next start. The killed client leaves the
// system proxy pointing at its dead core, its configuration file (which holds the node's
// credentials) in the temporary folder and its crash record; the next start must put the user's
// own proxy values back exactly and delete the file, whether or not the backend answers then.
#include "app/errors.h"
#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/session.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/startup.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_protection.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "wire/crypto.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>


namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

struct CrashCase {
  const char* name;
  UserProxy user;
  bool backendDown;  // the next start runs the start-up sequence against a backend that refuses
};

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

qint64 corePid(const QStringList& events) {
  static const QRegularExpression start(QStringLiteral("^start pid=(\\d+) "));
  for (const QString& e : events)
    if (auto m = start.match(e); m.hasMatch()) return m.captured(1).toLongLong();
  return 0;
}

TEST_P(CrashTest, KilledWhileConnectedTheNextStartPutsTheUsersProxyBack) {
  const CrashCase& c = GetParam();
  VpnLog::resetForTests();
  const QByteArray user = userRegistry(c.user);
  setRegistry(user);
  const QString temp = test::freshDir(QStringLiteral("crash-tmp"));
  const QString prefsFile = test::freshDir(QStringLiteral("crash-prefs")) + QStringLiteral("/prefs.ini");
  CoreEnv coreEnv;  // the child's core inherits FAKE_CORE_LOG from this process

  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEDOVOZI_CRASH_PREFS"), prefsFile);
  env.insert(QStringLiteral("VEDOVOZI_CRASH_TEMP"), temp);
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&client, &QProcess::readyRead, [&] { output += client.readAll(); });
  client.start(test::binDir() + QStringLiteral("/vpn_crash_client"));
  ASSERT_TRUE(client.waitForStarted(5000));
  ASSERT_TRUE(test::waitUntil([&] { return output.contains("connected\n") || client.state() == QProcess::NotRunning; },
                              60s));
  ASSERT_TRUE(output.contains("connected\n")) << output.toStdString();

  // Connected: our proxy applied, the file written, the record kept, the core running.
  const QByteArray live = registry();
  EXPECT_TRUE(live.contains("ProxyEnable\tREG_DWORD\t0x1\n")) << live.toStdString();
  EXPECT_TRUE(live.contains("ProxyServer\tREG_SZ\t127.0.0.1:10809\n")) << live.toStdString();
  ASSERT_EQ(configFiles(temp).size(), 1);
  const QString key = QString::fromLatin1(kProxyRecordKey);
  EXPECT_TRUE(Preferences::openFile(prefsFile)->contains(key));
  const qint64 core = corePid(coreEnv.events());
  ASSERT_GT(core, 0);
  ASSERT_TRUE(processAlive(core));

  client.kill();  // SIGKILL
  ASSERT_TRUE(client.waitForFinished(10000));
  EXPECT_EQ(client.exitStatus(), QProcess::CrashExit);
  // The core dies with its parent; nothing else was undone.
  EXPECT_TRUE(test::waitUntil([&] { return !processAlive(core); }, 5s));
  EXPECT_EQ(registry(), live);
  EXPECT_EQ(configFiles(temp).size(), 1);

  // The next start, with this process standing in for the new client.
  Rig rig = makeRig();
  rig.options.preferences = Preferences::openFile(prefsFile);
  rig.options.tempDir = temp;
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
  EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user));
  EXPECT_TRUE(configFiles(temp).isEmpty()) << configFiles(temp).join(QLatin1Char(' ')).toStdString();
  EXPECT_FALSE(Preferences::openFile(prefsFile)->contains(key));
  EXPECT_TRUE(hasLogLine(QStringLiteral("recover: restored the system proxy left applied by an earlier run")));
  EXPECT_FALSE(next.isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CrashTest,
    ::testing::Values(CrashCase{"ProxyOnBackendUp", UserProxy::enabledCorp, false},
                      CrashCase{"ProxyOffWithServerBackendDown", UserProxy::disabledWithServer, true},
                      CrashCase{"ProxyOffNoServerBackendDown", UserProxy::disabledNoServer, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vedovozi
