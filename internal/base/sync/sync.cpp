/*
 * Runs tasks on pooled threads and wakes waiters from signals, periodic ticks and delayed calls.
 * Waiting follows one pattern: state changes under a mutex, a condition variable announces it, and
 * the waiter checks its condition again. The timed parts go through a clock whose callbacks hold
 * only weak references, so a late one finds its state gone and returns. A delayed call passes from
 * the armed map to the due queue to the worker thread, and an atomic state decides whether it runs
 * or is stopped. Clock timers are armed and stopped outside the locks their callbacks take.
 */
#include "internal/base/sync/sync.h"

#include <chrono>
#include <map>

namespace zevra::base::sync {

// The thread_local initializer runs once per thread, so later calls return the same number.
// Relaxed order is enough because only distinctness matters. Numbers of ended threads are not
// handed out again.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// ---- TaskGroup ----

namespace {

// How long a thread whose task has returned waits for the next, and how
// many may wait.
constexpr auto kTaskThreadIdle = std::chrono::seconds(5);
constexpr size_t kMostWaitingTaskThreads = 16;

}  // namespace

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  running_++;
  // The lock is held until the new thread is in the list, so the thread's
  // own "finished" mark can never be reaped before it is listed.
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  // A waiter that was notified but has not woken still counts in waiting_, so tasks already handed
  // over are set against it. With 2 waiting and 2 in handing_, both are spoken for and a new
  // thread starts.
  if (waiting_ > handing_.size()) {
    handing_.push_back(std::move(fn));
    handed_.notify_one();
    return;
  }
  threads_.emplace_back([this, fn = std::move(fn)]() mutable { serve(std::move(fn)); });
}

void TaskGroup::serve(std::function<void()> fn) {
  for (;;) {
    fn();
    // What the task holds goes before it counts as returned.
    fn = nullptr;
    running_--;
    std::unique_lock<std::mutex> lock(mu_);
    if (waits_ == 0 && waiting_ < kMostWaitingTaskThreads) {
      waiting_++;
      handed_.wait_for(lock, kTaskThreadIdle, [this] { return !handing_.empty() || waits_ > 0; });
      waiting_--;
      // Checked whatever ended the wait, a timeout or a Wait included: Go counted on this thread,
      // and a task left here could have nobody to run it.
      if (!handing_.empty()) {
        fn = std::move(handing_.front());
        handing_.pop_front();
        continue;
      }
    }
    finished_.push_back(std::this_thread::get_id());
    return;
  }
}

// Joining under mu_ cannot deadlock: a thread lists its id as its last act under that lock and
// never takes it again.
void TaskGroup::reapLocked() {
  if (finished_.empty()) return;
  for (std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() != id) continue;
      // The thread has ended but for its last steps.
      it->join();
      threads_.erase(it);
      break;
    }
  }
  finished_.clear();
}

void TaskGroup::Wait() {
  {
    // The waiting threads end now, and the others once their tasks return.
    std::lock_guard<std::mutex> lock(mu_);
    waits_++;
    handed_.notify_all();
  }
  // A task that starts another adds its thread before it returns, so once
  // a round of joins is over every new thread is in the list.
  for (;;) {
    std::vector<std::thread> round;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // These threads are joined through round instead. A thread id may be reused after a join, so
      // a stale one could later match a running thread.
      finished_.clear();
      if (threads_.empty()) {
        waits_--;
        return;
      }
      round.swap(threads_);
    }
    // Joined without mu_, which the threads need in order to finish and their tasks need to call
    // Go.
    for (auto& t : round) t.join();
  }
}

// ---- Kick ----

void Kick::Signal() {
  std::lock_guard<std::mutex> lock(w_->mu);
  w_->pending = true;
  w_->cv.notify_all();
}

bool Kick::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(w_->mu);
  // The signal is checked before ctx, so one already pending is taken even when ctx has ended.
  if (!WaitReady(w_, lock, ctx, [&] { return w_->pending; })) return false;
  w_->pending = false;
  return true;
}

bool Kick::TryWait() {
  std::lock_guard<std::mutex> lock(w_->mu);
  bool had = w_->pending;
  w_->pending = false;
  return had;
}

// ---- Ticker ----

struct Ticker::State : Waiter {
  Clock* clock = nullptr;
  Duration period;
  // Raised by each Reset and Stop; a callback or an Arm that carries an older number gives up.
  uint64_t generation = 0;
  bool pending = false;
  bool stopped = false;
  time::Timer timer;
};

Ticker::Ticker(Duration period, Clock& clock) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm(const std::shared_ptr<State>& s, uint64_t generation, time::SteadyTime when) {
  std::weak_ptr<State> weak = s;
  auto fire = [weak, generation, when] {
    auto st = weak.lock();
    if (!st) return;
    time::SteadyTime next;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->stopped || st->generation != generation) return;
      st->pending = true;
      st->cv.notify_all();
      // Keep the phase; a tick that came late skips the periods it missed.
      next = when + st->period;
      time::SteadyTime now = st->clock->Steady();
      // With period 10, a tick due at 100 that runs at 135 has next = 110; 25 / 10 gives 2 whole
      // periods, plus 1 is 3, so next becomes 140. The plus 1 keeps next later than now even when
      // the two were equal.
      if (next <= now) next = next + st->period * ((Duration(now - next) / st->period) + 1);
    }
    Arm(st, generation, next);
  };
  // Armed without the lock: a clock may make a due call at once.
  time::Timer t = s->clock->At(when, std::move(fire));
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    keep = !s->stopped && s->generation == generation;
    if (keep) s->timer = t;
  }
  // A Stop or Reset that came after the clock was armed could not see this timer in the state, so
  // it is cancelled here.
  if (!keep) t.Stop();
}

bool Ticker::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(s_->mu);
  // Stop leaves pending as it is, so a tick that fell before it is still given out once.
  if (!WaitReady(s_, lock, ctx, [&] { return s_->pending || s_->stopped; }) || !s_->pending) return false;
  s_->pending = false;
  return true;
}

void Ticker::Stop() {
  time::Timer t;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopped = true;
    s_->generation++;
    t = s_->timer;
    s_->timer = time::Timer();
    s_->cv.notify_all();
  }
  t.Stop();
}

void Ticker::Reset(Duration period) {
  time::Timer old;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    old = s_->timer;
    s_->timer = time::Timer();
    generation = ++s_->generation;
    s_->period = period;
    s_->pending = false;
    s_->stopped = period <= Duration();
  }
  old.Stop();
  if (period > Duration()) Arm(s_, generation, s_->clock->Steady() + period);
}

// ---- TimerService ----

namespace detail {

// The state leaves kPending once, by compare-exchange, to kRunning or kStopped. Whoever wins that
// exchange alone may touch fn, which therefore needs no lock.
struct PendingCall {
  enum : int { kPending, kRunning, kDone, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  std::mutex mu;  // guards timer
  time::Timer timer;

  bool Stop() {
    int expected = kPending;
    if (!state.compare_exchange_strong(expected, kStopped)) return false;
    fn = nullptr;  // never runs now: let go of what it holds
    time::Timer t;
    {
      std::lock_guard<std::mutex> lock(mu);
      t = timer;
    }
    t.Stop();
    return true;
  }
};

class TimerQueue : public Waiter {
 public:
  std::map<uint64_t, std::shared_ptr<PendingCall>> armed;
  std::deque<std::shared_ptr<PendingCall>> due;
  uint64_t next_id = 0;
  bool running = false;
  bool closed = false;
};

}  // namespace detail

bool TimerHandle::Stop() { return call_ && call_->Stop(); }

bool TimerHandle::Pending() const {
  return call_ && call_->state.load() == detail::PendingCall::kPending;
}

TimerService::TimerService(Clock& clock) : clock_(clock), q_(std::make_shared<detail::TimerQueue>()) {
  worker_ = std::thread([q = q_] {
    std::unique_lock<std::mutex> lock(q->mu);
    for (;;) {
      q->cv.wait(lock, [&] { return q->closed || !q->due.empty(); });
      if (q->due.empty()) return;  // closed
      auto call = std::move(q->due.front());
      q->due.pop_front();
      int expected = detail::PendingCall::kPending;
      if (!call->state.compare_exchange_strong(expected, detail::PendingCall::kRunning)) {
        // Dropping a stopped call may have emptied due, which a Flush could be waiting for.
        q->cv.notify_all();
        continue;
      }
      // Set under the same lock as the pop, so Flush never sees an empty queue while a call is
      // about to run.
      q->running = true;
      lock.unlock();
      auto fn = std::move(call->fn);
      fn();
      fn = nullptr;
      call->state.store(detail::PendingCall::kDone);
      lock.lock();
      q->running = false;
      q->cv.notify_all();
    }
  });
}

TimerService::~TimerService() { Close(); }

TimerHandle TimerService::AfterFunc(Duration d, std::function<void()> fn) {
  auto call = std::make_shared<detail::PendingCall>();
  call->fn = std::move(fn);
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(q_->mu);
    if (q_->closed) {
      call->state.store(detail::PendingCall::kStopped);
      call->fn = nullptr;
      return TimerHandle(call);
    }
    id = q_->next_id++;
    // Listed before the clock is armed, since the callback looks the id up and may run at once.
    q_->armed.emplace(id, call);
  }
  std::weak_ptr<detail::TimerQueue> weak = q_;
  time::Timer t = clock_.After(d, [weak, id] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->mu);
    auto it = q->armed.find(id);
    if (it == q->armed.end()) return;
    if (!q->closed) q->due.push_back(it->second);
    q->armed.erase(it);
    q->cv.notify_all();
  });
  // A Close may already have stopped this call before its timer was stored; the clock's callback
  // then finds the id gone from armed and does nothing.
  std::lock_guard<std::mutex> lock(call->mu);
  call->timer = t;
  return TimerHandle(call);
}

// Calls still armed do not count. A callback must not call this: running is true meanwhile, so it
// would wait for itself.
void TimerService::Flush() {
  std::unique_lock<std::mutex> lock(q_->mu);
  q_->cv.wait(lock, [&] { return q_->closed || (q_->due.empty() && !q_->running); });
}

// The calls are swapped out so that Stop, which destroys their functions, runs without the queue's
// lock. A repeated Close finds nothing left to stop or join. It must not be called from a
// callback, as the worker cannot join itself.
void TimerService::Close() {
  std::map<uint64_t, std::shared_ptr<detail::PendingCall>> armed;
  std::deque<std::shared_ptr<detail::PendingCall>> due;
  {
    std::lock_guard<std::mutex> lock(q_->mu);
    q_->closed = true;
    armed.swap(q_->armed);
    due.swap(q_->due);
    q_->cv.notify_all();
  }
  for (auto& [id, call] : armed) call->Stop();
  for (auto& call : due) call->Stop();
  if (worker_.joinable()) worker_.join();
}

TimerHandle AfterFunc(Duration d, std::function<void()> fn) {
  static TimerService* service = new TimerService();  // lives as long as the process
  return service->AfterFunc(d, std::move(fn));
}

}  // namespace zevra::base::sync
