// What the system clock's timer heap holds, for tests and diagnostics.
#pragma once

#include <cstddef>

#include "internal/base/time/clock.h"

namespace zevra::base::time {

// The number of timers in the system clock's heap: armed, and neither run
// nor stopped yet.
size_t QueuedSystemTimers();

// When the system clock's timer thread wakes by itself: the due time it
// waits for, or a second after it went to sleep when that is sooner;
// SteadyTime::max() while it waits with nothing queued, and
// SteadyTime::min() while it is awake or not started.
SteadyTime SystemTimerThreadWakesAt();

}  // namespace zevra::base::time
