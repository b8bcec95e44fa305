// The descriptor under every Conn and Listener: a non-blocking socket on
// which calls block by polling, so that a deadline, a Close or a
// cancellation from another thread can end a wait at any time.
//
// Internal to base/net.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::net::detail {

using errors::Error;
using errors::Result;
using SteadyTime = std::chrono::steady_clock::time_point;

// An eventfd per thread that blocks in a socket call, signalled to wake it.
class Waker;

enum class Dir { kRead = 0, kWrite = 1 };

// Every call on it takes its lock: on cache lines of its own, so that the
// sockets of connections opened one after another and used on other cores
// do not share them.
class alignas(64) Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // What one try of a call gave: a value, or an errno and whether to wait
  // for the descriptor and try again.
  struct Try {
    long n = 0;
    int err = 0;
    bool wait = false;
  };
  // Runs op (a read, write, accept or connect step) until it asks no more
  // to wait, waiting for events in between. Fails with ErrClosed once
  // closed, with ErrTimeout once dir's deadline has passed (also before a
  // first try, as Go does), and with what Interrupt gave. Otherwise the
  // last Try, whose err tells a failure of the call itself. With
  // wait_first, op's first try waits for the events too: for a call that
  // would find nothing yet, it saves that try.
  Result<Try> Io(Dir dir, short events, const std::function<Try(int fd)>& op, bool wait_first = false);
  // One try of op, never waiting; fails with ErrClosed once closed.
  Result<Try> Once(const std::function<Try(int fd)>& op);
  // The usual Try of a system call's result: EAGAIN waits, EINTR retries.
  static Try FromSyscall(long rc);

  // Closes the descriptor (once every call using it has returned) and wakes
  // those calls. A second Close fails with ErrClosed.
  Error Close();
  // Close without an error to give back, for destructors: they may run on
  // a thread that outlives the program's static objects, the sentinel
  // errors among them.
  void Drop();
  bool closed();

  // A zero time clears the deadline. Wakes blocked calls so they see it.
  void SetDeadline(Dir dir, SteadyTime when);
  // Both directions' deadlines, under one lock.
  void SetDeadline(SteadyTime when);
  // Makes blocked and later calls fail with err until cleared with an
  // empty Error (used to end a dial when its context ends).
  void Interrupt(Error err);

  // Runs fn with the descriptor while it is open; ErrClosed otherwise.
  Error With(const std::function<Error(int fd)>& fn);

 private:
  // Closes once: false when it already was; err is what close(2) said.
  bool closeOnce(int& err);
  Error acquire();
  void release();
  Error check(Dir dir, SteadyTime* deadline);

  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int users_ = 0;
  SteadyTime deadline_[2] = {};
  Error interrupt_;
  std::vector<Waker*> waiters_;
};

}  // namespace zevra::base::net::detail
