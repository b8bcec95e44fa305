#include "internal/base/net/socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "internal/base/fs/syserr.h"
#include "internal/base/net/net.h"

namespace zevra::base::net::detail {

class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Waker& Current() {
    thread_local Waker w;
    return w;
  }
  int fd() const { return fd_; }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    signalled_.store(true);
  }
  // Only a signalled eventfd is read: most waits never were, and a read
  // that finds nothing is a system call for nothing.
  void Drain() {
    if (!signalled_.exchange(false)) return;
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Error Socket::acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed;
  ++users_;
  return Error();
}

void Socket::release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Socket::check(Dir dir, SteadyTime* deadline) {
  if (closed_) return ErrClosed;
  if (!interrupt_.ok()) return interrupt_;
  *deadline = deadline_[static_cast<int>(dir)];
  if (*deadline != SteadyTime() && std::chrono::steady_clock::now() >= *deadline) return ErrTimeout;
  return Error();
}

Socket::Try Socket::FromSyscall(long rc) {
  Try t;
  if (rc >= 0) {
    t.n = rc;
    return t;
  }
  t.err = errno;
  t.wait = t.err == EAGAIN || t.err == EWOULDBLOCK || t.err == EINTR;
  return t;
}

Result<Socket::Try> Socket::Io(Dir dir, short events, const std::function<Try(int fd)>& op, bool wait_first) {
  Waker& waker = Waker::Current();
  if (waker.fd() < 0) return fs::SyscallError("eventfd", EMFILE);
  bool ready = !wait_first;  // as a rule the first try goes ahead without waiting
  SteadyTime deadline;
  // With mu_ held: whether the call may go on (its state is looked at
  // again), and when it is to wait, its waker registered. Nobody signals
  // a thread that is not registered, so whatever is left in its eventfd
  // is stale.
  auto goOn = [&]() -> Error {
    if (Error err = check(dir, &deadline); !err.ok()) return err;
    if (!ready) {
      waker.Drain();
      waiters_.push_back(&waker);
    }
    return Error();
  };
  {
    // The call becomes a user of the descriptor under the same lock that
    // first looks at the state.
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = goOn(); !err.ok()) return err;
    ++users_;
  }
  struct Release {
    Socket* s;
    ~Release() { s->release(); }
  } guard{this};
  for (;;) {
    if (ready) {
      Try t = op(fd_);
      if (!t.wait) return t;
      ready = false;
      std::lock_guard<std::mutex> lock(mu_);
      if (Error err = goOn(); !err.ok()) return err;
    }
    int timeout = -1;
    if (deadline != SteadyTime()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    struct pollfd fds[2] = {{fd_, events, 0}, {waker.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    int poll_errno = errno;
    if (rc < 0 && poll_errno != EINTR) {
      std::lock_guard<std::mutex> lock(mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waker));
      return fs::SyscallError("poll", poll_errno);
    }
    // Woken, timed out or ready: the state is looked at again, then the
    // call tries when the descriptor said it was ready.
    ready = rc > 0 && fds[0].revents != 0;
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waker));
    if (Error err = goOn(); !err.ok()) return err;
  }
}

Result<Socket::Try> Socket::Once(const std::function<Try(int fd)>& op) {
  if (Error err = acquire(); !err.ok()) return err;
  Try t = op(fd_);
  release();
  return t;
}

Error Socket::Close() {
  int err = 0;
  if (!closeOnce(err)) return ErrClosed;
  if (err != 0) return fs::SyscallError("close", err);
  return Error();
}

void Socket::Drop() {
  int err = 0;
  (void)closeOnce(err);
}

bool Socket::closeOnce(int& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  for (Waker* w : waiters_) w->Wake();
  if (users_ == 0 && fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) err = errno;
  }
  return true;
}

bool Socket::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Socket::SetDeadline(Dir dir, SteadyTime when) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_[static_cast<int>(dir)] = when;
  for (Waker* w : waiters_) w->Wake();
}

void Socket::SetDeadline(SteadyTime when) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_[static_cast<int>(Dir::kRead)] = when;
  deadline_[static_cast<int>(Dir::kWrite)] = when;
  for (Waker* w : waiters_) w->Wake();
}

void Socket::Interrupt(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  interrupt_ = std::move(err);
  for (Waker* w : waiters_) w->Wake();
}

Error Socket::With(const std::function<Error(int fd)>& fn) {
  if (Error err = acquire(); !err.ok()) return err;
  Error err = fn(fd_);
  release();
  return err;
}

}  // namespace zevra::base::net::detail
