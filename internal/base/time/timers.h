// What the system clock's timer heap holds, for tests and diagnostics.
#pragma once

#include <cstddef>

namespace zevra::base::time {

// The number of timers in the system clock's heap: armed, and neither run
// nor stopped yet.
size_t QueuedSystemTimers();

}  // namespace zevra::base::time
