#include "internal/base/sync/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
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

// Takes whatever shutdown signal is still pending, so one case's leftovers
// never reach the next case's watcher.
void drainPending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const struct timespec zero = {0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

class ShutdownSignals : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { BlockShutdownSignals(); }
  void TearDown() override { drainPending(); }
};

TEST_P(ShutdownSignals, FirstSignalIsPassedOnOnce) {
  Seen seen;
  {
    ShutdownWatcher watcher([&](int sig) { seen.Add(sig); });
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    ASSERT_TRUE(seen.WaitFor(1));
    // A second signal after the first changes nothing: it stays pending.
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  }
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.sigs, std::vector<int>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(BothSignals, ShutdownSignals, ::testing::Values(SIGINT, SIGTERM));

TEST(ShutdownWatcher, EndsWithoutASignal) {
  BlockShutdownSignals();
  std::atomic<int> calls{0};
  { ShutdownWatcher watcher([&](int) { calls++; }); }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ShutdownWatcher, SignalNames) {
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace zevra::base::sync
