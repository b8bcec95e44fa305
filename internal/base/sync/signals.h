// The shutdown signals, SIGINT and SIGTERM, taken by one owned thread.
//
// A program blocks them in its first thread, before any other thread
// starts, so every thread inherits the mask and no thread is ever
// interrupted by them; a ShutdownWatcher then takes the first one on a
// thread it owns and joins when it goes away, so the wait never outlives
// what it would call.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace zevra::base::sync {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards).
void BlockShutdownSignals();

// "interrupt" for SIGINT and "terminated" for SIGTERM, as the system's own
// messages name them; "signal" for any other.
const char* SignalName(int sig);

// Calls on_signal once, with the signal's number, at the first SIGINT or
// SIGTERM sent to the process. Later signals stay blocked and pending and
// change nothing. The signals must be blocked in every thread (see
// BlockShutdownSignals). Destruction stops the watch and joins its thread;
// a call already begun finishes first.
class ShutdownWatcher {
 public:
  explicit ShutdownWatcher(std::function<void(int)> on_signal);
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;
  ~ShutdownWatcher();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zevra::base::sync
