// The engine's own "signal or time-out" wait: which event wins, and that nothing runs for a waiter
// that has moved on (the fault of QCoro 0.8's waits: a signal queued in the same pass as the
// time-out ran on the freed coroutine).
#include "app/platform/signal_wait.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

// A sender whose `timeout` signal the test fires by hand.
QCoro::Task<bool> waitOnce(QTimer* sender, std::chrono::milliseconds limit, int* resumptions) {
  const bool fired = co_await signalOrTimeout(sender, limit, &QTimer::timeout);
  ++*resumptions;
  co_return fired;
}

TEST(SignalWaitTest, FirstEventWins) {
  const struct {
    const char* what;
    int signalAfterMs;  // -1: never
    std::chrono::milliseconds limit;
    bool destroySender;
    bool fired;
  } cases[] = {
      {"signal first", 5, 2000ms, false, true},
      {"time-out first", 200, 5ms, false, false},
      {"no time-out", 20, -1ms, false, true},
      {"sender destroyed", -1, 2000ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* sender = new QTimer;
    sender->setSingleShot(true);
    if (c.signalAfterMs >= 0) sender->start(c.signalAfterMs);
    if (c.destroySender) QTimer::singleShot(5, [sender] { delete sender; });
    int resumptions = 0;
    EXPECT_EQ(test::await(waitOnce(sender, c.limit, &resumptions)), c.fired);
    // Whatever else was due still comes and finds nobody.
    test::await(QCoro::sleepFor(30ms));
    EXPECT_EQ(resumptions, 1);
    if (!c.destroySender) delete sender;
  }
}

TEST(SignalWaitTest, SignalAndTimeOutInOnePassResumeOnceAndLeaveNothingBehind) {
  // Both due at the same moment, many times over: the waiter is resumed exactly once, and the loser
  // (queued behind the winner) never reaches the coroutine, which has finished and been freed.
  int resumptions = 0;
  int fired = 0;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    QTimer sender;
    sender.setSingleShot(true);
    sender.start(1);
    // Keeps the event loop busy, so that both events are due when it next looks.
    QTimer::singleShot(0, [] {
      const auto until = std::chrono::steady_clock::now() + 3ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    fired += test::await(waitOnce(&sender, 1ms, &resumptions)) ? 1 : 0;
    QCoreApplication::processEvents();
  }
  test::await(QCoro::sleepFor(20ms));
  EXPECT_EQ(resumptions, kRounds);
  RecordProperty("signal_won", fired);
}

}  // namespace
}  // namespace vedovozi
