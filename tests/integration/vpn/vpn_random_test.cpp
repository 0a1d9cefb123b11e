// Randomised sequences of connects (succeeding and failing), disconnects, cores dying and self-check
// verdicts, interleaved at random moments. Whatever happens, the user's proxy values come back and no
// core process is left behind.
#include "app/platform/preferences.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

void spin(std::chrono::milliseconds ms) {
  test::waitUntil([] { return false; }, ms);
}

void awaitQuietly(QCoro::Task<void>&& task) {
  try {
    test::await(std::move(task));
  } catch (...) {
  }
}

TEST(VpnRandomTest, EverySequenceEndsWithTheUsersValuesAndNoCore) {
  const unsigned seed = qEnvironmentVariableIsSet("VPN_RANDOM_SEED")
                            ? qEnvironmentVariableIntValue("VPN_RANDOM_SEED")
                            : 20241218u;
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::cout << "[ seed     ] " << seed << " (VPN_RANDOM_SEED reproduces a run)" << std::endl;

  Rig rig = makeRig(SystemProxyKind::reg);
  // The core is reached through a link that a "missing core" step takes away for a moment.
  const QString coreDir = test::freshDir(QStringLiteral("core"));
  const QString coreLink = coreDir + QStringLiteral("/xray");
  ASSERT_TRUE(QFile::link(fakeCorePath(), coreLink));
  rig.options.corePath = coreLink;
  rig.options.startupWait = 40ms;
  rig.options.probeWait = 15ms;
  rig.options.portTimeout = 200ms;
  rig.options.tunnelTimeout = 300ms;
  rig.options.directTimeout = 300ms;
  rig.options.usageInterval = 60ms;
  rig.options.liveInterval = 25ms;
  VpnService service(rig.options);
  const UserProxy users[] = {UserProxy::enabledCorp, UserProxy::disabledNoServer,
                             UserProxy::disabledWithServer};

  for (int seq = 0; seq < 200; ++seq) {
    SCOPED_TRACE(seq);
    const QByteArray user = userRegistry(users[pick(3)]);
    setRegistry(user);
    CoreEnv env;
    std::vector<QCoro::Task<void>> pending;
    QStringList steps;

    const int count = 2 + pick(6);
    for (int step = 0; step < count; ++step) {
      // Variables of the previous step's core are gone before the next one starts.
      for (const char* v : {"FAKE_CORE_EXIT_CODE", "FAKE_CORE_STDERR", "FAKE_CORE_LISTEN",
                            "FAKE_CORE_EXIT_AFTER_MS", "FAKE_CORE_HTTP_MODE"})
        qunsetenv(v);
      rig.backend->registerStatus = 0;
      rig.backend->registerDelay = std::chrono::milliseconds(pick(40));
      rig.backend->failReports = pick(2);
      switch (pick(8)) {
        case 0:
        case 1: {  // connect, the core behaving in one of several ways
          const int how = pick(4);
          if (how == 1)
            env.set(QStringLiteral("FAKE_CORE_LISTEN"), QStringLiteral("none"));  // self-check: dead
          if (how == 2) env.set(QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QString::number(30 + pick(300)));
          if (how == 3) env.set(QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply"));
          steps << QStringLiteral("connect/%1").arg(how);
          awaitQuietly(service.connect(testNode()));
          break;
        }
        case 2: {  // a connect that fails
          const int how = pick(3);
          steps << QStringLiteral("fail/%1").arg(how);
          if (how == 0) {
            env.set(QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("23"));
            env.set(QStringLiteral("FAKE_CORE_STDERR"), QStringLiteral("a\\nb\\nc\\nd\\ne"));
            awaitQuietly(service.connect(testNode()));
          } else if (how == 1) {
            rig.backend->registerStatus = 403;
            awaitQuietly(service.connect(testNode()));
          } else {
            QFile::remove(coreLink);
            awaitQuietly(service.connect(testNode()));
            QFile::link(fakeCorePath(), coreLink);
          }
          break;
        }
        case 3:  // disconnect
          steps << QStringLiteral("disconnect");
          awaitQuietly(service.disconnect());
          break;
        case 4: {  // a disconnect overtaking a connect
          const int wait = pick(120);
          steps << QStringLiteral("overtake/%1").arg(wait);
          QCoro::Task<void> connecting = service.connect(testNode());
          spin(std::chrono::milliseconds(wait));
          awaitQuietly(service.disconnect());
          awaitQuietly(std::move(connecting));
          break;
        }
        case 5:  // the core dies
          steps << QStringLiteral("kill");
          // SIGKILL or SIGTERM (on Windows: TerminateProcess, or a WM_CLOSE a console core ignores).
          if (service._process && service._process->processId() > 0) {
            if (pick(2))
              service._process->kill();
            else
              service._process->terminate();
          }
          break;
        case 6:  // a disconnect left running while things go on
          steps << QStringLiteral("disconnect-async");
          pending.push_back(service.disconnect());
          break;
        default:  // time for watchers, ticks and self-check verdicts
          steps << QStringLiteral("wait");
          spin(std::chrono::milliseconds(pick(200)));
          break;
      }
    }

    for (QCoro::Task<void>& t : pending) awaitQuietly(std::move(t));
    if (service.isConnected()) awaitQuietly(service.disconnect());
    const bool ended = test::waitUntil(
        [&] { return !service._process && !anyAlive(env.startedPids()) && registry() == user; }, 10s);
    spin(150ms);
    const QString trail = steps.join(QLatin1Char(' '));
    EXPECT_TRUE(ended) << trail.toStdString();
    EXPECT_FALSE(service.isConnected()) << trail.toStdString();
    EXPECT_FALSE(anyAlive(env.startedPids())) << trail.toStdString();
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user)) << trail.toStdString();
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty()) << trail.toStdString();
    EXPECT_FALSE(Preferences::openFile(rig.prefsFile)->contains(QString::fromLatin1(kProxyRecordKey)))
        << trail.toStdString();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vedovozi
