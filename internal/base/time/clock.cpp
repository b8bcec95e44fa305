#include "internal/base/time/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "internal/base/time/timers.h"

namespace zevra::base::time {
namespace detail {

struct TimerState {
  enum : int { kPending, kFired, kStopped };
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  // Where the entry sits in the system clock's heap (kNotQueued once it
  // left it), kept under that clock's lock; FakeClock timers never queue.
  size_t slot = kNotQueued;
  bool system = false;

  // Runs the callback unless it was stopped first; only one of Fire and
  // Stop wins, so the callback runs at most once.
  void Fire() {
    int expected = kPending;
    if (!state.compare_exchange_strong(expected, kFired)) return;
    auto f = std::move(fn);
    fn = nullptr;
    if (f) f();
  }
};

}  // namespace detail

bool Timer::Pending() const {
  return state_ && state_->state.load() == detail::TimerState::kPending;
}

void Clock::Sleep(Duration d) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wake>();
  After(d, [w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}

// The process's timers: a heap ordered by due time, served by one thread.
class SystemClockImpl : public Clock {
 public:
  Time Now() override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Unix(ts.tv_sec, ts.tv_nsec);
  }

  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }

  Timer At(SteadyTime when, std::function<void()> fn) override {
    auto s = std::make_shared<detail::TimerState>();
    s->fn = std::move(fn);
    s->system = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      push(Entry{when, seq_++, s});
      if (!thread_started_) {
        startLocked();
      } else if (when < wakes_at_) {
        // Only a timer due before the thread's next wake-up needs it
        // woken. While timers wait, that wake-up is never more than
        // kLongestSleep away, so a timer armed and stopped for every call
        // (a call's deadline, due far later) costs the call no hand-off to
        // the thread, whatever else is queued.
        cv_.notify_one();
      }
    }
    return Timer(s);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    if (!thread_started_ && !heap_.empty()) startLocked();
  }

  // Takes a stopped timer's entry out of the heap at once, so a process
  // that arms and stops a timer for every request (a call's deadline)
  // keeps only the timers still pending, however many it has stopped.
  void Drop(detail::TimerState& s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s.slot != detail::TimerState::kNotQueued) removeAt(s.slot);
  }

  size_t Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return heap_.size();
  }

  SteadyTime WakesAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_at_;
  }

 private:
  struct Entry {
    SteadyTime when;
    uint64_t seq;
    std::shared_ptr<detail::TimerState> state;
    bool Before(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };

  // A binary min-heap that keeps each entry's place in its state, so that
  // any entry, not only the first, can leave it.
  void place(size_t i, Entry e) {
    e.state->slot = i;
    heap_[i] = std::move(e);
  }

  void siftUp(size_t i) {
    Entry e = std::move(heap_[i]);
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!e.Before(heap_[parent])) break;
      place(i, std::move(heap_[parent]));
      i = parent;
    }
    place(i, std::move(e));
  }

  void siftDown(size_t i) {
    Entry e = std::move(heap_[i]);
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].Before(heap_[child])) child++;
      if (!heap_[child].Before(e)) break;
      place(i, std::move(heap_[child]));
      i = child;
    }
    place(i, std::move(e));
  }

  void push(Entry e) {
    heap_.push_back(std::move(e));
    siftUp(heap_.size() - 1);
  }

  // The entry leaves the heap; its state is freed here unless a Timer
  // still holds it.
  void removeAt(size_t i) {
    heap_[i].state->slot = detail::TimerState::kNotQueued;
    Entry last = std::move(heap_.back());
    heap_.pop_back();
    if (i < heap_.size()) {
      const bool up = i > 0 && last.Before(heap_[(i - 1) / 2]);
      place(i, std::move(last));
      if (up) {
        siftUp(i);
      } else {
        siftDown(i);
      }
    }
    // A burst of timers (calls under load) leaves no lasting array behind.
    if (heap_.capacity() > 1024 && heap_.size() < heap_.capacity() / 4) heap_.shrink_to_fit();
  }

  void startLocked() {
    if (held_) return;
    thread_started_ = true;
    // The clock lives until the process ends, so the thread never has to
    // be joined (and exit from a callback cannot deadlock on it).
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wakes_at_ = SteadyTime::max();
        cv_.wait(lock);
        wakes_at_ = SteadyTime::min();
        continue;
      }
      const Entry& top = heap_.front();
      if (top.state->state.load() != detail::TimerState::kPending) {
        removeAt(0);
        continue;
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      if (top.when > now) {
        // A copy: the wait reads it again after the heap may have grown.
        const SteadyTime when = std::min(top.when, now + kLongestSleep);
        wakes_at_ = when;
        cv_.wait_until(lock, when);
        wakes_at_ = SteadyTime::min();
        continue;
      }
      auto s = top.state;
      removeAt(0);
      lock.unlock();
      s->Fire();
      s.reset();
      lock.lock();
    }
  }

  // The longest the thread sleeps while timers wait, before it looks at
  // the heap again.
  static constexpr std::chrono::seconds kLongestSleep{1};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  // When the thread wakes by itself: the due time it waits for (at most
  // kLongestSleep on), the greatest time while it waits with nothing
  // queued, and the least while it is awake (it looks at the heap again
  // before it waits).
  SteadyTime wakes_at_ = SteadyTime::min();
  bool thread_started_ = false;
  bool held_ = false;
};

namespace {
SystemClockImpl& systemClock() {
  static SystemClockImpl* clock = new SystemClockImpl();  // never destroyed: its thread may outlive main
  return *clock;
}
}  // namespace

Clock& SystemClock() { return systemClock(); }

size_t QueuedSystemTimers() { return systemClock().Queued(); }
SteadyTime SystemTimerThreadWakesAt() { return systemClock().WakesAt(); }

bool Timer::Stop() {
  if (!state_) return false;
  int expected = detail::TimerState::kPending;
  if (!state_->state.compare_exchange_strong(expected, detail::TimerState::kStopped)) return false;
  // The callback can no longer run: free what it holds now rather than
  // when its time comes, and its place in the heap with it.
  state_->fn = nullptr;
  if (state_->system) systemClock().Drop(*state_);
  return true;
}

void HoldTimerThread() { systemClock().Hold(); }
void ReleaseTimerThread() { systemClock().Release(); }

FakeClock::FakeClock(Time start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(24 * 365))) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

Timer FakeClock::At(SteadyTime when, std::function<void()> fn) {
  auto s = std::make_shared<detail::TimerState>();
  s->fn = std::move(fn);
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (when <= steady_) {
      due = true;
    } else {
      timers_.emplace(std::make_pair(when, seq_++), s);
    }
  }
  changed_.notify_all();
  // A time that has come already fires at once, as a real timer would.
  if (due) s->Fire();
  return Timer(s);
}

void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = steady_ + d;
  }
  for (;;) {
    std::shared_ptr<detail::TimerState> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        wall_ = wall_.Add(Duration(target - steady_));
        steady_ = target;
        break;
      }
      // Step the clock to the timer's own time before it runs.
      wall_ = wall_.Add(Duration(it->first.first - steady_));
      steady_ = it->first.first;
      s = std::move(it->second);
      timers_.erase(it);
    }
    s->Fire();
  }
  changed_.notify_all();
}

void FakeClock::SetWall(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

size_t FakeClock::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second->state.load() != detail::TimerState::kPending) {
      it = timers_.erase(it);
    } else {
      n++;
      ++it;
    }
  }
  return n;
}

bool FakeClock::BlockUntil(size_t n, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit.Chrono();
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [&] {
    size_t count = 0;
    for (const auto& [key, s] : timers_) {
      if (s->state.load() == detail::TimerState::kPending) count++;
    }
    return count >= n;
  });
}

}  // namespace zevra::base::time
