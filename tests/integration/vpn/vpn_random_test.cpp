// Randomised sequences of connects (succeeding and failing), disconnects, cores dying and self-check
// verdicts, interleaved at random moments. Every connect ends as its step allows, no core outlives
// its connection, a connection that is up is ended only by its own disconnect or core, and at the
// end of each sequence the user's proxy values are back and nothing is left behind.
#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/services/vpn/system_proxy.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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

// The error text a task ended with; empty when it succeeded.
QString outcomeOf(QCoro::Task<void>&& task) {
  try {
    test::await(std::move(task));
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return QString();
}

// Problems in the order of the statuses: a connection that reached "connected" is ended only by its
// own disconnect ("disconnecting") or by its core's end; never by a status of another connection.
QStringList streamProblems(const QList<VpnStatus>& statuses) {
  QStringList problems;
  std::optional<QString> connected;  // the node of the connection that is up
  VpnStatus previous = VpnStatus::initial();
  for (const VpnStatus& s : statuses) {
    const QString what = phaseName(s.phase) + QLatin1Char('(') + s.nodeName + QLatin1Char(')');
    if (s.phase == VpnPhase::connected && !connected) {
      if (previous.phase != VpnPhase::connecting || previous.nodeName != s.nodeName)
        problems << QStringLiteral("connected without its own connecting: ") + what;
      connected = s.nodeName;
    } else if (connected) {
      const QString error = s.error.value_or(QString());
      const bool coreEnded = s.phase == VpnPhase::disconnected &&
                             (error.startsWith(QLatin1String("Xray core stopped")) ||
                              error == QLatin1String("The VPN core was stopped by the system."));
      if (s.nodeName != *connected) {
        problems << QStringLiteral("status of another connection while %1 is up: ").arg(*connected) + what;
        connected.reset();
      } else if (s.phase == VpnPhase::disconnecting || coreEnded) {
        connected.reset();
      } else if (s.phase != VpnPhase::connected) {
        problems << QStringLiteral("connected %1 ended by ").arg(*connected) + what +
                        QStringLiteral(" error=") + error;
        connected.reset();
      }
    }
    previous = s;
  }
  return problems;
}

TEST(VpnRandomTest, EverySequenceEndsWithTheUsersValuesAndNoCore) {
  // --gtest_repeat=N runs the seeds from the given one upwards, one per run.
  static unsigned run = 0;
  const unsigned seed = (qEnvironmentVariableIsSet("VPN_RANDOM_SEED")
                             ? static_cast<unsigned>(qEnvironmentVariableIntValue("VPN_RANDOM_SEED"))
                             : 20241218u) +
                        run++;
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

  StatusLog statuses(service);
  // VPN_RANDOM_SEQUENCES: fewer sequences per run, for many runs with different seeds under load.
  const int sequences = qEnvironmentVariableIsSet("VPN_RANDOM_SEQUENCES")
                            ? qEnvironmentVariableIntValue("VPN_RANDOM_SEQUENCES")
                            : 200;
  for (int seq = 0; seq < sequences; ++seq) {
    SCOPED_TRACE(seq);
    const QByteArray user = userRegistry(users[pick(3)]);
    setRegistry(user);
    CoreEnv env;
    std::vector<QCoro::Task<void>> pending;
    QStringList steps;
    const qsizetype firstStatus = statuses.all.size();

    // A connect whose outcome must be one of `allowed` (prefixes of the error text; an empty entry
    // allows success). A connect while not disconnected may only be refused.
    auto checkConnect = [&](QCoro::Task<void>&& task, bool wasConnected, QStringList allowed) {
      const QString error = outcomeOf(std::move(task));
      if (wasConnected) allowed = QStringList{QStringLiteral("Exception: Already connected — disconnect first.")};
      const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const QString& a) {
        return a.isEmpty() ? error.isEmpty() : !error.isEmpty() && error.startsWith(a);
      });
      if (!ok)
        ADD_FAILURE() << "unexpected connect outcome \"" << error.toStdString() << "\" after "
                      << steps.join(QLatin1Char(' ')).toStdString();
    };

    const int count = 2 + pick(6);
    for (int step = 0; step < count; ++step) {
      // Variables of the previous step's core are gone before the next one starts.
      for (const char* v : {"FAKE_CORE_EXIT_CODE", "FAKE_CORE_STDERR", "FAKE_CORE_LISTEN",
                            "FAKE_CORE_EXIT_AFTER_MS", "FAKE_CORE_HTTP_MODE"})
        qunsetenv(v);
      rig.backend->registerStatus = 0;
      rig.backend->registerDelay = std::chrono::milliseconds(pick(40));
      rig.backend->failReports = pick(2);
      // Every connect has a node of its own, so the stream shows whose status it is.
      const VpnNode node = testNode(QStringLiteral("N%1.%2").arg(seq).arg(step));
      const bool wasConnected = service.isConnected();
      switch (pick(8)) {
        case 0:
        case 1: {  // connect, the core behaving in one of several ways
          const int how = pick(4);
          QStringList allowed{QString()};
          if (how == 1)
            env.set(QStringLiteral("FAKE_CORE_LISTEN"), QStringLiteral("none"));  // self-check: dead
          if (how == 2) {
            env.set(QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QString::number(30 + pick(300)));
            allowed << QStringLiteral("Exception: Xray core stopped")
                    << QStringLiteral("Exception: Xray core failed to start");
          }
          if (how == 3) env.set(QStringLiteral("FAKE_CORE_HTTP_MODE"), QStringLiteral("reply"));
          steps << QStringLiteral("connect/%1").arg(how);
          checkConnect(service.connect(node), wasConnected, allowed);
          break;
        }
        case 2: {  // a connect that fails
          const int how = pick(3);
          steps << QStringLiteral("fail/%1").arg(how);
          if (how == 0) {
            env.set(QStringLiteral("FAKE_CORE_EXIT_CODE"), QStringLiteral("23"));
            env.set(QStringLiteral("FAKE_CORE_STDERR"), QStringLiteral("a\\nb\\nc\\nd\\ne"));
            // A core slower to exit than the short start-up wait is found dead at the next wait.
            checkConnect(service.connect(node), wasConnected,
                         {QStringLiteral("Exception: Xray core failed to start: c | d | e"),
                          QStringLiteral("Exception: Xray core stopped (exit code 23).")});
          } else if (how == 1) {
            rig.backend->registerStatus = 403;
            checkConnect(service.connect(node), wasConnected, {QStringLiteral("Device limit reached")});
          } else {
            QFile::remove(coreLink);
            checkConnect(service.connect(node), wasConnected,
                         {QStringLiteral("Exception: xray.exe was not found next to the app.")});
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
          QCoro::Task<void> connecting = service.connect(node);
          spin(std::chrono::milliseconds(wait));
          awaitQuietly(service.disconnect());
          checkConnect(std::move(connecting), wasConnected,
                       {QString(), QStringLiteral("Exception: Connect was cancelled by a disconnect.")});
          break;
        }
        case 5: {  // the core dies
          steps << QStringLiteral("kill");
          const qint64 pid = service.inspect().corePid;
#ifndef _WIN32
          if (pid > 0) ::kill(static_cast<pid_t>(pid), pick(2) ? SIGKILL : SIGTERM);
#else
          (void)pid;
#endif
          break;
        }
        case 6:  // a disconnect left running while things go on
          steps << QStringLiteral("disconnect-async");
          pending.push_back(service.disconnect());
          break;
        default:  // time for watchers, ticks and self-check verdicts
          steps << QStringLiteral("wait");
          spin(std::chrono::milliseconds(pick(200)));
          break;
      }
      // No core outlives the connection that started it: every running core is held by a
      // connection that has not finished closing.
      const bool noStray = test::waitUntil(
          [&] {
            const QList<qint64> held = service.inspect().heldCorePids;
            for (qint64 pid : env.startedPids())
              if (!held.contains(pid) && processAlive(pid)) return false;
            return true;
          },
          5s);
      EXPECT_TRUE(noStray) << "a core outlived its connection after " << steps.join(QLatin1Char(' ')).toStdString();
    }

    for (QCoro::Task<void>& t : pending) awaitQuietly(std::move(t));
    if (service.isConnected()) awaitQuietly(service.disconnect());
    const bool ended = test::waitUntil(
        [&] {
          return service.inspect().openConnections == 0 && !anyAlive(env.startedPids()) && registry() == user;
        },
        10s);
    spin(150ms);
    const QString trail = steps.join(QLatin1Char(' '));
    EXPECT_TRUE(ended) << trail.toStdString();
    EXPECT_FALSE(service.isConnected()) << trail.toStdString();
    EXPECT_FALSE(anyAlive(env.startedPids())) << trail.toStdString();
    EXPECT_EQ(QString::fromUtf8(registry()), QString::fromUtf8(user)) << trail.toStdString();
    EXPECT_TRUE(configFiles(rig.tempDir).isEmpty()) << trail.toStdString();
    EXPECT_FALSE(Preferences::openFile(rig.prefsFile)->contains(QString::fromLatin1(kProxyRecordKey)))
        << trail.toStdString();
    const QStringList problems = streamProblems(statuses.all.mid(firstStatus));
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString() << "\nafter "
                                    << trail.toStdString();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vedovozi
