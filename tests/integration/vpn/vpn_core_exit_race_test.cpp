// A connect whose core ends a few milliseconds either side of the end of the start-up wait, round
// after round, some rounds disconnected at once: the core's exit and the 1 ms "has it ended?"
// wait then land in the same event-loop pass. With QCoro 0.8's waitForFinished(timeout) that pass
// resumed the connect from the time-out and then ran the queued exit call on the freed coroutine
// (a crash in a few rounds per hundred under CPU load). Every round must end in a failed connect
// or a clean disconnect, with nothing left behind.
//   VEDOVOZI_RACE_ROUNDS  rounds (default 60)
//   VEDOVOZI_RACE_LOAD    busy processes started for the run (default 0; the load is the caller's)
#include "app/errors.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"
#include "tests/integration/vpn/vpn_rig.h"
#include "tests/support/test_env.h"

#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vedovozi {
namespace {

using namespace vpntest;
using namespace std::chrono_literals;

TEST(CoreExitRaceTest, CoreEndingAroundTheStartupWaitNeverCrashesTheClient) {
  const int rounds = qEnvironmentVariableIsSet("VEDOVOZI_RACE_ROUNDS")
                         ? qEnvironmentVariableIntValue("VEDOVOZI_RACE_ROUNDS")
                         : 60;
  std::vector<std::unique_ptr<QProcess>> load;
  for (int i = 0; i < qEnvironmentVariableIntValue("VEDOVOZI_RACE_LOAD"); ++i) {
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
    load.push_back(std::move(p));
  }
  std::mt19937 random(20241218);
  int connected = 0;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Rig rig = makeRig();
    const int wait = static_cast<int>(rig.options.startupWait.count());
    // The core's own clock starts a little after the client's start-up wait does.
    const int exitAfter = wait - 20 + static_cast<int>(random() % 30);
    CoreEnv env(std::map<QString, QString>{{QStringLiteral("FAKE_CORE_EXIT_AFTER_MS"), QString::number(exitAfter)}});
    VpnService service(rig.options);
    const bool disconnectAtOnce = random() % 3 == 0;
    QCoro::Task<void> connecting = service.connect(testNode());
    if (disconnectAtOnce) QTimer::singleShot(wait + static_cast<int>(random() % 4), &service, [&service] {
      service.disconnect();
    });
    try {
      test::await(std::move(connecting));
      ++connected;
    } catch (const AppException&) {
      ++failed;
    }
    test::await(service.disconnect());
    ASSERT_TRUE(test::waitUntil([&] { return service.inspect().openConnections == 0; }, 10s));
    EXPECT_FALSE(anyAlive(env.startedPids()));
  }
  for (auto& p : load) {
    p->kill();
    p->waitForFinished();
  }
  RecordProperty("connected", connected);
  RecordProperty("failed", failed);
}

}  // namespace
}  // namespace vedovozi
