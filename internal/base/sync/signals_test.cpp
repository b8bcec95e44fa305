#include "internal/base/sync/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zevra::base::sync {
namespace {

// Records the signals the watcher passes on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> sigs;

  void Add(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    sigs.push_back(sig);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return sigs.size() >= n; });
  }
};

// Each case runs in a child of its own: a process-directed signal goes to
// any thread that does not block it, and the test program's other cases
// may have left threads that started before the mask was set.
template <class Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    BlockShutdownSignals();
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class ShutdownSignals : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignals, FirstSignalIsPassedOnOnce) {
  const int want = GetParam();
  const int code = inChild([want] {
    Seen seen;
    {
      ShutdownWatcher watcher([&](int sig) { seen.Add(sig); });
      if (::kill(::getpid(), want) != 0) return 2;
      if (!seen.WaitFor(1)) return 3;
      // A second signal after the first changes nothing: it stays pending.
      if (::kill(::getpid(), want) != 0) return 2;
    }
    std::lock_guard<std::mutex> lock(seen.mu);
    return seen.sigs == std::vector<int>{want} ? 0 : 4;
  });
  EXPECT_EQ(code, 0) << "2: kill failed, 3: no call, 4: wrong calls, 100+N: killed by signal N";
}

INSTANTIATE_TEST_SUITE_P(BothSignals, ShutdownSignals, ::testing::Values(SIGINT, SIGTERM));

TEST(ShutdownWatcher, EndsWithoutASignal) {
  const int code = inChild([] {
    std::atomic<int> calls{0};
    { ShutdownWatcher watcher([&](int) { calls++; }); }
    return calls.load() == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(ShutdownWatcher, SignalNames) {
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace zevra::base::sync
