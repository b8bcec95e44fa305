// What stands behind a Conn: a blocking byte stream (a base/net socket, or
// a layer over another stream, layer.h), the bytes put back in front of
// it, and the watch for a peer that goes away. Every read and write runs on
// the caller's thread; only waits for a descriptor to become readable while
// nobody reads it (a watched connection, an idle kept-alive one) go to the
// process's poller thread, or, for a server's plain connections, to the
// event loops (loop.cpp). Internal to base/http; components use conn.h and
// layers layer.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/http/conn.h"
#include "internal/base/http/layer.h"

namespace zevra::base::http::detail {

struct Loop;
// How many connections wait in the loops with nobody serving them, and
// how many loops there are.
size_t LoopsWaiting();
size_t LoopsCount();

// Waits for descriptors to become readable (or to end) on one thread for
// the whole process, each registration once, with an optional deadline.
class Poller {
 public:
  // Runs with the registration's id; timed_out when its deadline passed
  // first. A callback must be short: every other one waits for it.
  using Fn = std::function<void(uint64_t id, bool timed_out)>;
  static Poller& Get();

  // Watches fd until it is readable, ends or fails, or until deadline (zero
  // time: none); then fn runs once on the poller's thread.
  uint64_t Add(int fd, SteadyTime deadline, Fn fn);
  // Ends a registration: once this returns, its callback is not running and
  // never will (except when called from that callback). True when the
  // callback had not been started.
  bool Remove(uint64_t id);
  // How many registrations wait.
  size_t Waiting();

  struct Impl;

 private:
  Poller();
  Impl* impl_;
};

// Written with every request by the thread serving it: on cache lines of
// its own, so that connections accepted one after another and served on
// other cores do not share them.
class alignas(64) ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::unique_ptr<Stream> s, Addr local, Addr remote);
  ~ConnImpl();

  Stream& stream() { return *s_; }

  // The blocking interface of Conn.
  Result<size_t> Read(char* buf, size_t len);
  Result<size_t> Write(std::string_view data);
  void SetReadDeadline(SteadyTime when);
  void SetWriteDeadline(SteadyTime when);
  Error Close();
  // Close without an error to give back, for destructors: the last
  // reference may go on a loop's thread after the program's static
  // objects, the sentinel errors among them.
  void Drop();
  Error CloseWrite();
  void Unread(std::string_view data);

  // Runs fn once if the stream ends or fails before another byte arrives:
  // the peer went away. Bytes that do arrive stay for Read and end the
  // watch. A new watch replaces the old one. fn runs on the poller's
  // thread and may close this connection.
  void Watch(std::function<void()> fn);
  // Gives the function back when it did not run.
  std::function<void()> Unwatch();
  // Hands the wait for the next bytes to the poller: fn(true) runs on its
  // thread once bytes or the end of the stream arrive, fn(false) at the
  // deadline (zero: none). False, and fn dropped, when there is no need to
  // wait (bytes are here already) or no way to (closed, no descriptor).
  // Close ends the wait without running fn; a Watch replaces it.
  bool Park(SteadyTime deadline, std::function<void(bool ready)> fn);
  // Serving from the process's event loops, for a plain socket: fn runs on
  // a loop's thread whenever bytes or the end of the stream arrive while
  // nobody serves the connection, or (timed_out) once the deadline given
  // here or to the last Release passes; the connection is then taken, and
  // stays so until Release. False, and nothing done, for a connection that
  // cannot be served so (TLS, no descriptor, bytes put back, closed). A
  // Watch on an attached connection rides on the loop's own events.
  bool Attach(std::function<void(bool timed_out)> fn, SteadyTime deadline);
  // Takes an attached connection that nobody serves (to close it, say).
  bool Take();
  // Gives a taken connection back to its loop until its next bytes or the
  // deadline (zero: none). False when bytes or the end of the stream came
  // meanwhile, or when it was closed: the caller reads on.
  bool Release(SteadyTime deadline);
  // Takes what has arrived without waiting; 0 when nothing has.
  Result<size_t> TryRead(char* buf, size_t len);

  // Bytes wait to be read.
  bool Buffered();
  // Neither closed here nor ended by the peer.
  bool Open();

  Addr local;
  Addr remote;

 private:
  // Closes once: false when it already was.
  bool closeOnce();
  void onWatch(uint64_t id, int fd);
  // Takes the registration to remove; with mu_ held.
  uint64_t takeWatchLocked();
  // What a read answers before it reaches the stream: the closed error, or
  // bytes put back; nothing when the stream must be read.
  std::optional<Result<size_t>> readUnread(char* buf, size_t len);

  std::unique_ptr<Stream> s_;
  std::mutex mu_;
  bool closed_ = false;
  bool ended_ = false;  // a read saw the end of the stream, or the watch did
  std::string unread_;
  Error wbroken_;
  uint64_t watch_id_ = 0;
  std::function<void()> watch_fn_;
  std::function<void(bool)> park_fn_;

  // One write at a time, so that two writers' bytes do not interleave.
  std::mutex wmu_;

  // Served from a loop; what follows is guarded by the loop's mutex.
  friend struct Loop;
  friend class Loops;
  enum class LoopState { kIdle, kTaken };
  void detachLoop();
  void checkLoopWatch();
  void watchLoop(std::function<void()> fn);
  std::function<void()> unwatchLoop();
  std::atomic<Loop*> loop_{nullptr};  // set once, by Attach, while others may look
  uint64_t loop_id_ = 0;  // 0 once detached
  std::function<void(bool)> serve_fn_;  // set before attaching, then only read
  LoopState lstate_ = LoopState::kIdle;
  bool lnotified_ = false;  // an event came while taken
  bool lended_ = false;     // an event told of the end of the stream (or a failure)
  SteadyTime ldeadline_{};  // the idle connection's deadline
  SteadyTime ltimer_{};     // when its entry in the loop's timers fires; zero: none
  std::function<void()> lwatch_;
};

// What a Conn holds: closing the connection when the last copy goes.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnImpl> i) : impl(std::move(i)) {}
  ~ConnHandle();
  std::shared_ptr<ConnImpl> impl;
};

Conn MakeConn(std::shared_ptr<ConnImpl> impl);

// The socket's own state, without taking a byte: 1 when bytes wait, 0 at
// the end of the stream, -1 when nothing is there yet, -2 on a failure.
int PeekFd(int fd);
inline ConnImpl& ImplOf(const Conn& c) { return *c.handle()->impl; }

// A new epoll set with an eventfd in it under id 0, which wakes its waiter;
// a process that cannot have them cannot serve, so it ends with the reason.
struct WakeSet {
  int ep = -1;
  int wake = -1;
};
WakeSet OpenWakeSet(const char* what);

// Go's *net.OpError text: "op net local->remote: err".
Error OpError(std::string_view op, const Addr& local, const Addr& remote, const Error& err);

}  // namespace zevra::base::http::detail
