// A wait that is never shorter than asked. Qt's default timers are coarse: they may fire up to 5 %
// early (a 900 ms wait ended after 856 ms). This one runs a precise timer and, should that still
// return early by the steady clock, waits again for the rest.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

namespace vedovozi {

// Resumes once `duration` has passed on the steady clock (at once for zero or less); gives the time
// it really took.
QCoro::Task<std::chrono::nanoseconds> waitAtLeast(std::chrono::nanoseconds duration);

}  // namespace vedovozi
