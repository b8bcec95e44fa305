// Threads and the queues between them, after Go's goroutines and channels.
//
// TaskGroup starts threads and waits for them; Kick is a queue that holds
// at most one signal; Channel<T> is a bounded queue that can be closed;
// Ticker ticks at a fixed period; TimerService runs callbacks after a delay
// with handles that cancel them. Every blocking call takes a Context, and
// everything that waits on time takes a Clock, so tests never sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::sync {

using context::Context;
using time::Clock;
using time::Duration;

// The lock and condition variable of a waitable object. They are held
// through a shared_ptr so that a context's AfterFunc, which may still be
// running when a wait has returned, never reaches a destroyed object.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
};

// With lock held on w->mu: waits until ready() or ctx ends and says whether
// ready() holds. The lock is let go for a moment to register with ctx (a
// context that has ended runs its AfterFunc at once, which takes the lock).
template <class Ready>
bool WaitReady(const std::shared_ptr<Waiter>& w, std::unique_lock<std::mutex>& lock, const Context& ctx,
               Ready ready) {
  if (ready()) return true;
  if (ctx.Done()) return false;
  lock.unlock();
  context::AfterFuncHandle wake = context::AfterFunc(ctx, [w] {
    std::lock_guard<std::mutex> g(w->mu);
    w->cv.notify_all();
  });
  lock.lock();
  w->cv.wait(lock, [&] { return ready() || ctx.Done(); });
  wake.Stop();
  return ready();
}

// A small number of the calling thread's own, handed out in turn as
// threads first ask (0, 1, 2, ...): work spread over shards by it keeps
// threads on different cores apart, each on memory of its own as a rule.
size_t ThreadSlot();

// Starts threads and waits for all of them. Tasks may start more tasks.
// A thread whose task has returned waits a few seconds for the next one,
// so that a burst of short tasks does not start a thread each; a task is
// never queued behind another, though: with no thread waiting, a new one
// starts. A task may thus run on a thread an earlier Go started from some
// other thread, with that thread's state rather than its caller's: a task
// leaves what is the thread's own (its network namespace, signal mask,
// credentials) as it found it, and one that needs its caller's runs on a
// std::thread of its own.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task, so no thread outlives the group.
  ~TaskGroup();

  // Runs fn on a thread of its own: a waiting one, or a new one. Threads
  // that have ended are joined here, so a long-lived group holds only its
  // running tasks and the few threads that wait.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far, and every task they started,
  // has returned, and their threads have ended. Never call it from one of
  // the group's own tasks.
  void Wait();
  // The number of tasks that have not returned yet.
  size_t Running() const { return running_.load(); }

 private:
  // A thread's life: fn, then whatever task is handed to it while it waits.
  void serve(std::function<void()> fn);
  // Joins the threads that have ended; mu_ is held.
  void reapLocked();

  std::mutex mu_;
  std::condition_variable handed_;  // a task for a waiting thread, or a Wait
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::deque<std::function<void()>> handing_;  // tasks the waiting threads take
  size_t waiting_ = 0;                          // threads waiting for a task
  int waits_ = 0;                               // Waits under way: no thread stays
  std::atomic<size_t> running_{0};
};

// A queue that holds at most one signal: Signal never blocks, and signals
// sent while one is waiting to be taken merge into it.
class Kick {
 public:
  Kick() : w_(std::make_shared<State>()) {}

  void Signal();
  // Takes the signal, waiting for one; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Takes the signal if there is one.
  bool TryWait();

 private:
  struct State : Waiter {
    bool pending = false;
  };
  std::shared_ptr<State> w_;
};

// A bounded queue between threads, like a buffered Go channel. Close ends
// sending; receivers drain what is left, then get nothing.
template <class T>
class Channel {
 public:
  // capacity is at least 1.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), w_(std::make_shared<Waiter>()) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false (and v dropped) when ctx ended first or the
  // channel is closed.
  bool Send(const Context& ctx, T v) {
    std::unique_lock<std::mutex> lock(w_->mu);
    if (!WaitReady(w_, lock, ctx, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
      return false;
    }
    items_.push_back(std::move(v));
    w_->cv.notify_all();
    return true;
  }

  // Queues v if there is room; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lock(w_->mu);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    w_->cv.notify_all();
    return true;
  }

  // The next value, waiting for one; nothing once the channel is closed and
  // drained, or when ctx ended first.
  std::optional<T> Recv(const Context& ctx = context::Background()) {
    std::unique_lock<std::mutex> lock(w_->mu);
    if (!WaitReady(w_, lock, ctx, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
      return std::nullopt;
    }
    return Pop();
  }

  // The next value if one is queued.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(w_->mu);
    if (items_.empty()) return std::nullopt;
    return Pop();
  }

  // Ends sending and wakes every waiter; later calls do nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(w_->mu);
    closed_ = true;
    w_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(w_->mu);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(w_->mu);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T Pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    w_->cv.notify_all();
    return v;
  }

  const size_t capacity_;
  std::shared_ptr<Waiter> w_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Ticks every period of clock's steady time, keeping the phase of its
// start: tick n falls at start + n * period. Like Go's ticker it holds at
// most one tick, so a slow reader misses ticks instead of piling them up.
class Ticker {
 public:
  // A period that is not positive makes a ticker that never ticks.
  explicit Ticker(Duration period, Clock& clock = time::SystemClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Waits for the next tick; false when ctx ended first or the ticker is
  // stopped.
  bool Wait(const Context& ctx);
  // No further ticks; wakes whoever waits.
  void Stop();
  // Starts again with a new period, the first tick one period from now.
  void Reset(Duration period);

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s, uint64_t generation, time::SteadyTime when);
  std::shared_ptr<State> s_;
};

namespace detail {
struct PendingCall;
class TimerQueue;
}  // namespace detail

// The handle of a call that a TimerService will make.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Keeps the call from being made. True when this call did; false when it
  // has started or finished, or was stopped before. Racing the firing is
  // safe: exactly one of the two wins.
  bool Stop();
  // True until the call starts or is stopped.
  bool Pending() const;

 private:
  friend class TimerService;
  explicit TimerHandle(std::shared_ptr<detail::PendingCall> c) : call_(std::move(c)) {}
  std::shared_ptr<detail::PendingCall> call_;
};

// Makes calls after a delay, one at a time on a thread of its own, so a
// slow call holds up neither the clock's other timers nor the caller.
class TimerService {
 public:
  explicit TimerService(Clock& clock = time::SystemClock());
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;
  // Close().
  ~TimerService();

  // Calls fn once d has passed on the clock. After Close it never does.
  TimerHandle AfterFunc(Duration d, std::function<void()> fn);
  // Waits until every call that has fallen due has been made.
  void Flush();
  // Stops every pending call and waits for the one running, if any.
  void Close();

 private:
  Clock& clock_;
  std::shared_ptr<detail::TimerQueue> q_;
  std::thread worker_;
};

// AfterFunc on one TimerService of the process, on the system clock.
TimerHandle AfterFunc(Duration d, std::function<void()> fn);

}  // namespace zevra::base::sync
