// Conn and Listener on base/net's blocking sockets: every read and write
// on the caller's thread, and one poller thread for the descriptors that
// nobody reads while they wait (watched and idle connections).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/http/conn_impl.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

namespace detail {

using format::Errorf;

namespace {

bool isZero(SteadyTime t) { return t == SteadyTime{}; }

int peek(int fd) { return PeekFd(fd); }

Addr addrOf(const net::Addr& a) {
  // An unnamed Unix peer reads as "@", as it always has here.
  if (a.network == "unix" && a.address.empty()) return Addr{"unix", "@"};
  return Addr{a.network, a.address};
}

// The layer at the bottom: a base/net socket.
class FdStream : public Stream {
 public:
  explicit FdStream(net::Conn c) : c_(std::move(c)), fd_(c_.fd()) {}
  Result<size_t> Read(char* buf, size_t len) override { return c_.Read(buf, len); }
  Result<size_t> Write(std::string_view data) override { return c_.Write(data); }
  Result<size_t> TryRead(char* buf, size_t len) override { return c_.TryRead(buf, len); }
  void SetReadDeadline(SteadyTime when) override { c_.SetReadDeadline(when); }
  void SetWriteDeadline(SteadyTime when) override { c_.SetWriteDeadline(when); }
  Error Close() override { return c_.Close(); }
  Error CloseWrite() override { return c_.CloseWrite(); }
  int Fd() const override { return fd_; }

 private:
  net::Conn c_;
  const int fd_;
};

void tuneTcp(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // As Go does for every TCP connection: probes after 15 s of silence, so
  // a peer that vanished without a word is noticed by a long stream.
  int secs = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Conn adopt(net::Conn c) {
  if (c.network() == "tcp") tuneTcp(c.fd());
  Addr local = addrOf(c.LocalAddr()), remote = addrOf(c.RemoteAddr());
  return MakeConn(std::make_shared<ConnImpl>(std::make_unique<FdStream>(std::move(c)), std::move(local),
                                             std::move(remote)));
}

}  // namespace

int PeekFd(int fd) {
  if (fd < 0) return -2;
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 1;
  if (n == 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

Error OpError(std::string_view op, const Addr& local, const Addr& remote, const Error& err) {
  return Errorf("%s %s %s->%s: %w", op, local.network, local.address, remote.address, err);
}

// ---- the poller ----

namespace {

// How late a deadline may be seen: a new one this close to the poller's
// next wake-up does not wake it, so that a steady stream of them costs no
// system call each.
constexpr auto kPollerSlack = std::chrono::milliseconds(5);
// How long a watch waits before its socket joins the epoll set.
constexpr auto kWatchAfter = std::chrono::milliseconds(10);
// How often a TLS connection with bytes waiting is looked at again.
constexpr auto kTLSWatchAgain = std::chrono::milliseconds(250);

// Whether the peer has shut its sending side (or the socket has failed).
bool shutDown(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct Poller::Impl {
  struct Entry {
    int fd;  // -1: a deadline only
    SteadyTime deadline;
    Fn fn;
  };
  std::mutex mu;
  std::condition_variable cv;
  int ep = -1;
  int wake = -1;
  uint64_t next_id = 0;
  std::map<uint64_t, Entry> entries;
  std::set<std::pair<SteadyTime, uint64_t>> deadlines;
  // When the thread wakes up by itself; the largest time while it waits
  // for events only.
  SteadyTime sleeps_until = SteadyTime::max();
  uint64_t running = 0;
  std::thread::id thread_id;
  std::thread thread;
  bool exiting = false;
  pid_t pid = ::getpid();  // a forked child has no poller thread

  void wakeLocked() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    sleeps_until = SteadyTime::min();
  }

  // Takes an entry out, with mu held; its descriptor leaves the epoll set
  // (without the lock) before the entry runs or goes.
  Entry takeLocked(std::map<uint64_t, Entry>::iterator it) {
    Entry e = std::move(it->second);
    if (!isZero(e.deadline)) deadlines.erase({e.deadline, it->first});
    entries.erase(it);
    return e;
  }

  void run(uint64_t id, Entry e, bool timed_out, std::unique_lock<std::mutex>& lock) {
    running = id;
    lock.unlock();
    if (e.fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, e.fd, nullptr);
    try {
      e.fn(id, timed_out);
    } catch (...) {
      // A callback that throws must not end every other wait with it.
    }
    e.fn = nullptr;
    lock.lock();
    running = 0;
    cv.notify_all();
  }

  void loop() {
    epoll_event evs[64];
    std::unique_lock<std::mutex> lock(mu);
    thread_id = std::this_thread::get_id();
    for (;;) {
      int timeout = -1;
      sleeps_until = SteadyTime::max();
      if (!deadlines.empty()) {
        sleeps_until = deadlines.begin()->first;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(sleeps_until - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      }
      lock.unlock();
      const int n = ::epoll_wait(ep, evs, 64, timeout);
      lock.lock();
      if (exiting) return;
      for (int i = 0; i < n; i++) {
        const uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
          continue;
        }
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        run(id, takeLocked(it), false, lock);
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const uint64_t id = deadlines.begin()->second;
        auto it = entries.find(id);
        if (it == entries.end()) {
          deadlines.erase(deadlines.begin());
          continue;
        }
        run(id, takeLocked(it), true, lock);
      }
    }
  }
};

WakeSet OpenWakeSet(const char* what) {
  WakeSet w;
  w.ep = ::epoll_create1(EPOLL_CLOEXEC);
  w.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w.ep < 0 || w.wake < 0) {
    std::fprintf(stderr, "fatal: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(w.ep, EPOLL_CTL_ADD, w.wake, &ev);
  return w;
}

Poller::Poller() : impl_(new Impl()) {
  const WakeSet w = OpenWakeSet("http poller");
  impl_->ep = w.ep;
  impl_->wake = w.wake;
  impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

namespace {

Poller::Impl* poller_impl = nullptr;

// At exit the thread stops, and is waited for, before the static objects
// made before it are destroyed: a callback still running then (a watch
// ending a request's context) would use them after their end. What waits
// then is never run.
void stopPoller() {
  Poller::Impl* p = poller_impl;
  std::unique_lock<std::mutex> lock(p->mu);
  p->exiting = true;
  p->wakeLocked();
  lock.unlock();
  if (p->pid != ::getpid() || p->thread.get_id() == std::this_thread::get_id()) {
    p->thread.detach();  // not ours to wait for, or exit called from a callback
  } else if (p->thread.joinable()) {
    p->thread.join();
  }
}

}  // namespace

Poller& Poller::Get() {
  // Never destroyed: connections may outlive every other object.
  static Poller* p = [] {
    auto* made = new Poller();
    poller_impl = made->impl_;
    std::atexit(stopPoller);
    return made;
  }();
  return *p;
}

uint64_t Poller::Add(int fd, SteadyTime deadline, Fn fn) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    id = ++impl_->next_id;
    impl_->entries.emplace(id, Impl::Entry{fd, deadline, std::move(fn)});
    if (!isZero(deadline)) {
      impl_->deadlines.insert({deadline, id});
      if (deadline + kPollerSlack < impl_->sleeps_until) impl_->wakeLocked();
    }
  }
  if (fd < 0) return id;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor epoll cannot take counts as ready at once: the callback
    // looks for itself.
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->entries.find(id);
    if (it != impl_->entries.end()) {
      if (!isZero(it->second.deadline)) impl_->deadlines.erase({it->second.deadline, id});
      it->second.fd = -1;
      it->second.deadline = std::chrono::steady_clock::now();
      impl_->deadlines.insert({it->second.deadline, id});
      impl_->wakeLocked();
    }
  }
  return id;
}

bool Poller::Remove(uint64_t id) {
  if (id == 0) return false;
  std::unique_lock<std::mutex> lock(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it != impl_->entries.end()) {
    Impl::Entry e = impl_->takeLocked(it);
    lock.unlock();
    // Out of the set before the caller closes the descriptor; e (and what
    // its callback holds) goes without the lock.
    if (e.fd >= 0) ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, e.fd, nullptr);
    return true;
  }
  if (std::this_thread::get_id() != impl_->thread_id) {
    impl_->cv.wait(lock, [&] { return impl_->running != id; });
  }
  return false;
}

size_t Poller::Waiting() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->entries.size();
}

// ---- ConnImpl ----

ConnImpl::ConnImpl(std::unique_ptr<Stream> s, Addr l, Addr r)
    : local(std::move(l)), remote(std::move(r)), s_(std::move(s)) {}

ConnImpl::~ConnImpl() {
  uint64_t w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = takeWatchLocked();
  }
  if (w != 0) Poller::Get().Remove(w);
  detachLoop();
}

uint64_t ConnImpl::takeWatchLocked() {
  watch_fn_ = nullptr;
  park_fn_ = nullptr;
  return std::exchange(watch_id_, 0);
}

std::optional<Result<size_t>> ConnImpl::readUnread(char* buf, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Result<size_t>(OpError("read", local, remote, ErrClosed));
  if (unread_.empty()) return std::nullopt;
  const size_t n = std::min(len, unread_.size());
  std::memcpy(buf, unread_.data(), n);
  unread_.erase(0, n);
  return Result<size_t>(n);
}

Result<size_t> ConnImpl::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (std::optional<Result<size_t>> early = readUnread(buf, len)) return std::move(*early);
  Result<size_t> n = s_->Read(buf, len);
  if (!n.ok() && !errors::Is(n.error(), ErrTimeout)) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  return n;
}

Result<size_t> ConnImpl::Write(std::string_view data) {
  std::lock_guard<std::mutex> wlock(wmu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return OpError("write", local, remote, ErrClosed);
    if (!wbroken_.ok()) return wbroken_;
  }
  if (data.empty()) return size_t{0};
  Result<size_t> n = s_->Write(data);
  if (n.ok()) return n;
  uint64_t w = 0;
  const bool timed_out = errors::Is(n.error(), ErrTimeout);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return n.error();
    wbroken_ = n.error();
    if (timed_out) w = takeWatchLocked();
  }
  if (timed_out) {
    // The peer may hold part of the data, so the stream cannot go on.
    if (w != 0) Poller::Get().Remove(w);
    detachLoop();
    (void)s_->Close();
  }
  return n.error();
}

void ConnImpl::SetReadDeadline(SteadyTime when) { s_->SetReadDeadline(when); }
void ConnImpl::SetWriteDeadline(SteadyTime when) { s_->SetWriteDeadline(when); }

Error ConnImpl::Close() {
  if (!closeOnce()) return OpError("close", local, remote, ErrClosed);
  return Error();
}

void ConnImpl::Drop() { (void)closeOnce(); }

bool ConnImpl::closeOnce() {
  uint64_t w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    w = takeWatchLocked();
  }
  // The poller and the loop let go of the descriptor before it closes.
  if (w != 0) Poller::Get().Remove(w);
  detachLoop();
  (void)s_->Close();
  return true;
}

Error ConnImpl::CloseWrite() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return OpError("close", local, remote, ErrClosed);
  }
  return s_->CloseWrite();
}

void ConnImpl::Unread(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  unread_.insert(0, data);
}

void ConnImpl::Watch(std::function<void()> fn) {
  if (loop_.load()) {
    watchLoop(std::move(fn));
    return;
  }
  Unwatch();
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || !unread_.empty() || s_->Pending()) return;
  if (ended_) {
    lock.unlock();
    fn();
    return;
  }
  const int fd = s_->Fd();
  if (fd < 0) return;
  watch_fn_ = std::move(fn);
  // Most watches end within a moment (a request answered at once): the
  // socket joins the epoll set only for one that lasts, which sees a peer
  // that went away meanwhile all the same.
  watch_id_ = Poller::Get().Add(-1, std::chrono::steady_clock::now() + kWatchAfter, [this, fd](uint64_t id, bool) {
    std::lock_guard<std::mutex> lock(mu_);
    if (watch_id_ != id) return;
    watch_id_ = Poller::Get().Add(fd, SteadyTime{}, [this, fd](uint64_t next, bool) { onWatch(next, fd); });
  });
}

void ConnImpl::onWatch(uint64_t id, int fd) {
  // The descriptor is open: Close waits for this callback before it lets
  // the socket go.
  const int state = peek(fd);
  std::function<void()> fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (watch_id_ != id) return;
    if (state == 1 && s_->TLS() != nullptr) {
      // Under TLS the bytes waiting may be the client's close_notify, its
      // end of stream close behind: looked at again a little later for as
      // long as they wait and the client has not shut its side.
      if (!shutDown(fd)) {
        watch_id_ = Poller::Get().Add(-1, std::chrono::steady_clock::now() + kTLSWatchAgain,
                                      [this, fd](uint64_t next, bool) { onWatch(next, fd); });
        return;
      }
    } else if (state == 1) {
      takeWatchLocked();
      return;
    }
    if (state == -1) {
      watch_id_ = Poller::Get().Add(fd, SteadyTime{}, [this, fd](uint64_t next, bool) { onWatch(next, fd); });
      return;
    }
    ended_ = true;
    watch_id_ = 0;
    fire.swap(watch_fn_);
  }
  if (fire) fire();
}

bool ConnImpl::Park(SteadyTime deadline, std::function<void(bool ready)> fn) {
  Unwatch();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ended_ || !unread_.empty() || s_->Pending()) return false;
  const int fd = s_->Fd();
  if (fd < 0) return false;
  park_fn_ = std::move(fn);
  watch_id_ = Poller::Get().Add(fd, deadline, [this](uint64_t id, bool timed_out) {
    std::function<void(bool)> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (watch_id_ != id) return;
      watch_id_ = 0;
      fire.swap(park_fn_);
    }
    if (fire) fire(!timed_out);
  });
  return true;
}

std::function<void()> ConnImpl::Unwatch() {
  if (loop_.load()) return unwatchLoop();
  uint64_t w;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn.swap(watch_fn_);
    w = takeWatchLocked();
  }
  if (w != 0) Poller::Get().Remove(w);
  return fn;
}

bool ConnImpl::Buffered() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!unread_.empty()) return true;
  if (closed_) return false;
  if (s_->Pending()) return true;
  // Under TLS, bytes on the socket need not be data (a ticket, an alert).
  return s_->TLS() == nullptr && peek(s_->Fd()) == 1;
}

bool ConnImpl::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ended_ || !wbroken_.ok()) return false;
  const int state = peek(s_->Fd());
  return state == 1 || state == -1;
}

ConnHandle::~ConnHandle() {
  if (impl) impl->Drop();
}

Conn MakeConn(std::shared_ptr<ConnImpl> impl) { return Conn(std::make_shared<ConnHandle>(std::move(impl))); }

void WatchConn(const Conn& c, std::function<void()> fn) {
  if (c) c.handle()->impl->Watch(std::move(fn));
}

std::function<void()> UnwatchConn(const Conn& c) {
  return c ? c.handle()->impl->Unwatch() : std::function<void()>();
}

bool ParkConn(const Conn& c, SteadyTime deadline, std::function<void(bool ready)> fn) {
  return c && c.handle()->impl->Park(deadline, std::move(fn));
}

bool AttachConn(const Conn& c, std::function<void(bool timed_out)> fn, SteadyTime deadline) {
  return c && c.handle()->impl->Attach(std::move(fn), deadline);
}
bool TakeConn(const Conn& c) { return c && c.handle()->impl->Take(); }
bool ReleaseConn(const Conn& c, SteadyTime deadline) { return c && c.handle()->impl->Release(deadline); }
Result<size_t> TryReadConn(const Conn& c, char* buf, size_t len) {
  if (!c) return ErrClosed;
  return c.handle()->impl->TryRead(buf, len);
}

bool HasBuffered(const Conn& c) { return c && c.handle()->impl->Buffered(); }
bool IsOpen(const Conn& c) { return c && c.handle()->impl->Open(); }

void AppendChunk(std::string& out, std::string_view data) {
  // The size in lower-case hex, written backwards into a small buffer.
  char size[2 * sizeof(size_t)];
  char* at = size + sizeof size;
  size_t n = data.size();
  do {
    *--at = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n != 0);
  out.reserve(out.size() + static_cast<size_t>(size + sizeof size - at) + data.size() + 4);
  out.append(at, size + sizeof size);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

// ---- listeners ----

namespace {

class NetListener : public Listener {
 public:
  explicit NetListener(net::Listener l) : l_(std::move(l)), addr_(addrOf(l_.Address())) {}
  Result<Conn> Accept() override {
    Result<net::Conn> c = l_.Accept();
    if (!c.ok()) return c.error();
    return adopt(std::move(*c));
  }
  Error Close() override { return l_.Close(); }
  Addr Address() const override { return addr_; }

 private:
  net::Listener l_;
  Addr addr_;
};

bool streamNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "unix"; }

}  // namespace
}  // namespace detail

using detail::ImplOf;
using format::Errorf;

// ---- Conn ----

Conn::Conn() = default;
Conn::~Conn() = default;
Conn::Conn(const Conn&) = default;
Conn& Conn::operator=(const Conn&) = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::Conn(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}

Result<size_t> Conn::Read(char* buf, size_t len) {
  if (!h_) return ErrClosed;
  return h_->impl->Read(buf, len);
}

Result<size_t> Conn::Write(std::string_view data) {
  if (!h_) return ErrClosed;
  return h_->impl->Write(data);
}

void Conn::SetDeadline(SteadyTime when) {
  SetReadDeadline(when);
  SetWriteDeadline(when);
}
void Conn::SetReadDeadline(SteadyTime when) {
  if (h_) h_->impl->SetReadDeadline(when);
}
void Conn::SetWriteDeadline(SteadyTime when) {
  if (h_) h_->impl->SetWriteDeadline(when);
}

Error Conn::Close() { return h_ ? h_->impl->Close() : ErrClosed; }
Error Conn::CloseWrite() { return h_ ? h_->impl->CloseWrite() : ErrClosed; }

const Addr& Conn::LocalAddr() const {
  static const Addr kNone;
  return h_ ? h_->impl->local : kNone;
}
const Addr& Conn::RemoteAddr() const {
  static const Addr kNone;
  return h_ ? h_->impl->remote : kNone;
}
void Conn::SetAddrs(Addr local, Addr remote) {
  if (!h_) return;
  h_->impl->local = std::move(local);
  h_->impl->remote = std::move(remote);
}

const base::tls::State* Conn::TLS() const { return h_ ? h_->impl->stream().TLS() : nullptr; }

void Conn::Unread(std::string_view data) {
  if (h_) h_->impl->Unread(data);
}

Conn ConnOverStream(std::unique_ptr<Stream> s, Addr local, Addr remote) {
  return detail::MakeConn(std::make_shared<detail::ConnImpl>(std::move(s), std::move(local), std::move(remote)));
}

Result<size_t> Stream::TryRead(char*, size_t) {
  return errors::New("http: this connection cannot be read without waiting");
}

int ConnFd(const Conn& c) { return c ? c.handle()->impl->stream().Fd() : -1; }

const Error ErrNoTLSLayer = errors::New("http: no TLS in this program");

namespace {
std::atomic<const TLSLayer*> g_tls_layer{nullptr};
}  // namespace

void SetTLSLayer(const TLSLayer* layer) { g_tls_layer.store(layer, std::memory_order_release); }
const TLSLayer* GetTLSLayer() { return g_tls_layer.load(std::memory_order_acquire); }

// ---- dialling ----

Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  if (!detail::streamNetwork(network)) {
    return Errorf("dial %s %s: %w", network, address, errors::New("unknown network " + std::string(network)));
  }
  if (ctx.Done()) return Errorf("dial %s %s: %w", network, address, ctx.Err());
  ZEVRA_ASSIGN_OR_RETURN(net::Conn c, net::DialContext(ctx, network, address));
  return detail::adopt(std::move(c));
}

Result<Conn> ConnFromFd(int fd) {
  ZEVRA_ASSIGN_OR_RETURN(net::Conn c, net::ConnFromFd(fd));
  return detail::adopt(std::move(c));
}

Result<Conn> ConnFromNet(net::Conn c) {
  if (c.fd() < 0) return ErrClosed;
  return detail::adopt(std::move(c));
}

Result<std::pair<Conn, Conn>> SocketPair() {
  ZEVRA_ASSIGN_OR_RETURN(auto pair, net::SocketPair());
  return std::make_pair(detail::adopt(std::move(pair.first)), detail::adopt(std::move(pair.second)));
}

// ---- listening ----

Result<ListenerPtr> Listen(std::string_view network, std::string_view address) {
  if (!detail::streamNetwork(network)) {
    return Errorf("listen %s %s: %w", network, address, errors::New("unknown network " + std::string(network)));
  }
  ZEVRA_ASSIGN_OR_RETURN(net::Listener l, net::Listen(network, address));
  return ListenerPtr(std::make_shared<detail::NetListener>(std::move(l)));
}

Result<ListenerPtr> ListenerFromNet(net::Listener l) {
  if (l.fd() < 0) return ErrClosed;
  return ListenerPtr(std::make_shared<detail::NetListener>(std::move(l)));
}

Result<ListenerPtr> ListenerFromFd(int fd) {
  auto l = net::ListenerFromFd(fd);
  if (!l.ok()) return Errorf("listener from descriptor %d: %w", fd, l.error());
  return ListenerPtr(std::make_shared<detail::NetListener>(std::move(*l)));
}

}  // namespace zevra::base::http
