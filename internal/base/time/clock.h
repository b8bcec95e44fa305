// Clocks and timers that tests can replace.
//
// Everything that waits on time (context deadlines, tickers, back-offs)
// takes a Clock, so a test hands in a FakeClock and moves time on with
// Advance instead of sleeping. A clock reads wall time (Now), reads a steady
// time that never jumps (Steady), and runs callbacks when the steady time
// reaches a point (At, After).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/time/time.h"

namespace zevra::base::time {

// A point of the steady clock; a FakeClock's points are on the same scale.
using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime operator+(SteadyTime t, Duration d) { return t + d.Chrono(); }
inline SteadyTime operator-(SteadyTime t, Duration d) { return t - d.Chrono(); }

namespace detail {
struct TimerState;
}

// The handle of a callback waiting on a clock. Dropping the handle does not
// stop the callback.
class Timer {
 public:
  Timer() = default;
  // Keeps the callback from running. True when this call stopped it; false
  // when it had already run or started, or was stopped before. It does not
  // wait for a callback that is running, so it is safe to call from the
  // callback itself and while holding locks the callback takes.
  bool Stop();
  // True until the callback starts or the timer is stopped.
  bool Pending() const;

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall time, shown in the local zone.
  virtual Time Now() = 0;
  // The steady time, for measuring and for deadlines.
  virtual SteadyTime Steady() = 0;
  // Runs fn once the steady time reaches when (at once when it has). The
  // callback runs on the clock's timer thread (a FakeClock: on the thread
  // that calls Advance), so it must be short and must not block; anything
  // longer belongs on a thread of its own.
  virtual Timer At(SteadyTime when, std::function<void()> fn) = 0;

  Timer After(Duration d, std::function<void()> fn) { return At(Steady() + d, std::move(fn)); }
  // Blocks the calling thread for d of this clock's time.
  void Sleep(Duration d);
  Duration Since(SteadyTime t) { return Duration(Steady() - t); }
};

// The machine's clocks: CLOCK_REALTIME and CLOCK_MONOTONIC, with one timer
// thread for every timer of the process (started at the first timer).
Clock& SystemClock();

// Keeps the system clock from starting its timer thread until
// ReleaseTimerThread. A program that confines itself before it has any
// thread holds it from its start: timers armed meanwhile (a command's time
// limit, a commit's confirm window taken up again) wait in the heap and
// fire, late when their time has passed, once the thread is let start.
// Nothing may wait on a timer while it is held.
void HoldTimerThread();
void ReleaseTimerThread();

// A clock for tests. Time stands still until Advance moves it; Advance runs
// the timers that fall due, in order of their times, each seeing the clock
// at its own time, so a callback that arms the next timer (a ticker) fires
// again within the same Advance when that is due too.
class FakeClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(Time start = Unix(1767225600));

  Time Now() override;
  SteadyTime Steady() override;
  Timer At(SteadyTime when, std::function<void()> fn) override;

  // Moves wall and steady time forward by d, firing what falls due.
  void Advance(Duration d);
  // Sets the wall time only, as when the system clock is stepped.
  void SetWall(Time t);

  // The number of timers waiting to fire.
  size_t Waiting();
  // Blocks until at least n timers are waiting, so a test advances only
  // once the code under test is waiting on the clock. Gives up after limit
  // of real time (a safety net for broken code, not a measurement) and
  // says whether they came.
  bool BlockUntil(size_t n, Duration limit = 10 * kSecond);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Time wall_;
  SteadyTime steady_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<SteadyTime, uint64_t>, std::shared_ptr<detail::TimerState>> timers_;
};

}  // namespace zevra::base::time
