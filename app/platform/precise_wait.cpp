#include "app/platform/precise_wait.h"

#include "app/platform/signal_wait.h"

#include <QTimer>

namespace vedovozi {

QCoro::Task<std::chrono::nanoseconds> waitAtLeast(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + duration;
  for (Clock::duration left = deadline - start; left > Clock::duration::zero();
       left = deadline - Clock::now()) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    // Whole milliseconds, rounded up.
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(left));
    co_await signalOrTimeout(&timer, std::chrono::milliseconds(-1), &QTimer::timeout);
  }
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace vedovozi
