#include "internal/base/sync/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <utility>

namespace zevra::base::sync {

namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// How often the watcher looks up from its wait to see whether it should
// stop; only the destructor waits on it.
constexpr long kTickNanos = 100L * 1000 * 1000;

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

ShutdownWatcher::ShutdownWatcher(std::function<void(int)> on_signal)
    : thread_([this, on_signal = std::move(on_signal)] {
        const sigset_t set = shutdownSet();
        const struct timespec tick = {0, kTickNanos};
        while (!stop_.load()) {
          const int sig = ::sigtimedwait(&set, nullptr, &tick);
          if (sig > 0) {
            on_signal(sig);
            return;
          }
        }
      }) {}

ShutdownWatcher::~ShutdownWatcher() {
  stop_.store(true);
  thread_.join();
}

}  // namespace zevra::base::sync
