// The core's start-up wait is never shorter than asked (a coarse timer may fire 5 % early). Only
// the lower bound is checked: a busy machine makes waits longer, never shorter.
#include "app/platform/precise_wait.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;

TEST(PreciseWaitTest, NeverShorterThanAsked) {
  using Clock = std::chrono::steady_clock;
  // Odd lengths on purpose: a whole-millisecond timer rounds, and 900 ms is the core's wait.
  for (const std::chrono::nanoseconds asked :
       {std::chrono::nanoseconds(900ms), std::chrono::nanoseconds(37ms), std::chrono::nanoseconds(1500us),
        std::chrono::nanoseconds(1)}) {
    SCOPED_TRACE(asked.count());
    for (int i = 0; i < 3; ++i) {
      const Clock::time_point start = Clock::now();
      const std::chrono::nanoseconds reported = test::await(waitAtLeast(asked));
      const Clock::duration measured = Clock::now() - start;
      EXPECT_GE(reported, asked);
      EXPECT_GE(measured, asked);
      EXPECT_LE(reported, measured);
    }
  }
}

TEST(PreciseWaitTest, NothingLeftToWaitReturnsAtOnce) {
  for (const std::chrono::nanoseconds asked : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
    const std::chrono::nanoseconds reported = test::await(waitAtLeast(asked));
    EXPECT_LT(reported, 50ms);  // no timer ran: nothing but the call itself
  }
}

}  // namespace
}  // namespace vedovozi
