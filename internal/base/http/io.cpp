// The asynchronous engine under Conn and Listener: Asio sockets on a few
// I/O threads, one strand per connection, and the waits that turn them into
// blocking calls with deadlines.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/http/conn_impl.h"
#include "internal/base/http/detail.h"

namespace zevra::base::http {

namespace detail {

using format::Errorf;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

bool isZero(SteadyTime t) { return t == SteadyTime{}; }

// Waits on cv until pred holds or deadline (zero: none) passes; false on
// the deadline.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const SteadyTime& deadline, Pred pred) {
  while (!pred()) {
    if (isZero(deadline)) {
      cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return pred();
    } else {
      cv.wait_until(lock, deadline);
    }
  }
  return true;
}

std::string tcpText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string unixText(const unix_stream::endpoint& ep) {
  std::string p = ep.path();
  if (p.empty()) return "@";
  if (p[0] == '\0') p[0] = '@';
  return p;
}

Addr addrOf(const tcp::endpoint& ep) { return Addr{"tcp", tcpText(ep)}; }
Addr addrOf(const unix_stream::endpoint& ep) { return Addr{"unix", unixText(ep)}; }

// Go's *net.OpError text: "op net local->remote: err".
Error opError(std::string_view op, const Addr& local, const Addr& remote, const Error& err) {
  return Errorf("%s %s %s->%s: %w", op, local.network, local.address, remote.address, err);
}

template <class Socket>
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(Socket s) : s_(std::move(s)), fd_(s_.native_handle()) {}
  int DirectFd() const override { return fd_; }
  void ReadSome(asio::mutable_buffer buf, IoHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void WriteAll(asio::const_buffer buf, IoHandler h) override { asio::async_write(s_, buf, std::move(h)); }
  void ShutdownWrite() override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    s_.close(ec);
  }

 private:
  Socket s_;
  const int fd_;
};

void setKeepAlive(int fd) {
  // As Go does for every TCP connection: probes after 15 s of silence, so
  // a peer that vanished without a word is noticed by a long stream.
  int on = 1, secs = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Asio makes its sockets without close-on-exec: a program we start would
// otherwise keep our connections and listeners open after we close them.
void keepFromChildren(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Conn tcpConn(Strand strand, tcp::socket s) {
  keepFromChildren(s.native_handle());
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  setKeepAlive(s.native_handle());
  Addr local = addrOf(s.local_endpoint(ec));
  Addr remote = addrOf(s.remote_endpoint(ec));
  auto t = std::make_unique<SocketTransport<tcp::socket>>(std::move(s));
  return MakeConn(std::make_shared<ConnImpl>(std::move(strand), std::move(t), std::move(local), std::move(remote)));
}

Conn unixConn(Strand strand, unix_stream::socket s) {
  keepFromChildren(s.native_handle());
  error_code ec;
  Addr local = addrOf(s.local_endpoint(ec));
  Addr remote = addrOf(s.remote_endpoint(ec));
  auto t = std::make_unique<SocketTransport<unix_stream::socket>>(std::move(s));
  return MakeConn(std::make_shared<ConnImpl>(std::move(strand), std::move(t), std::move(local), std::move(remote)));
}

}  // namespace

// ---- I/O threads ----

namespace {

struct IoThreads {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  pid_t pid = ::getpid();  // a forked child has none of the threads
};
// Never destroyed: the context outlives every connection, whatever order
// the program's objects go in.
IoThreads* io_threads = nullptr;

// At exit the threads stop, and are waited for, before the static objects
// made before them are destroyed: a handler still running then (the last
// reference to a closing connection let go) would destroy copies of the
// error sentinels after the sentinels themselves. What is still queued
// stays queued, never run.
void stopIoThreads() {
  if (io_threads->pid != ::getpid()) return;
  io_threads->io.stop();
  for (std::thread& t : io_threads->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // exit called from a handler: this thread is ending anyway
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

asio::io_context& Io() {
  static IoThreads* threads = [] {
    auto* t = new IoThreads();
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; i++) {
      t->threads.emplace_back([t] {
        for (;;) {
          try {
            t->io.run();
            return;
          } catch (...) {
            // A handler that throws must not take the process's network
            // down with it; the operation it served has failed already.
          }
        }
      });
    }
    io_threads = t;
    std::atexit(stopIoThreads);
    return t;
  }();
  return threads->io;
}

Strand NewStrand() { return asio::make_strand(Io()); }

Error IoError(const error_code& ec, std::string_view op) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  if (ec == asio::error::timed_out) return ErrTimeout;
  if (ec.category() == boost::system::system_category()) return fs::SyscallError(op, ec.value());
  return Errorf("%s: %s", op, ec.message());
}

error_code CodeOf(const Error& err) {
  if (errors::Is(err, ErrEOF)) return asio::error::eof;
  if (errors::Is(err, ErrClosed)) return asio::error::operation_aborted;
  if (errors::Is(err, ErrTimeout)) return asio::error::timed_out;
  return asio::error::connection_reset;
}

// ---- Completion ----

void Completion::Done(Error err) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->done = true;
  s_->err = std::move(err);
  s_->cv.notify_all();
}

Error Completion::Wait(const Context& ctx, const std::function<void()>& cancel) {
  auto s = s_;
  context::AfterFuncHandle wake = context::AfterFunc(ctx, [s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  bool cancelled = false;
  while (!s->done) {
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      lock.unlock();
      cancel();
      lock.lock();
      continue;
    }
    s->cv.wait(lock);
  }
  lock.unlock();
  wake.Stop();
  return s->err;
}

// ---- ConnImpl ----

ConnImpl::ConnImpl(Strand strand, std::unique_ptr<Transport> t, Addr l, Addr r)
    : local(std::move(l)),
      remote(std::move(r)),
      strand_(std::move(strand)),
      t_(std::move(t)),
      fd_(t_->DirectFd()),
      scratch_(kReadChunk) {}

ConnImpl::~ConnImpl() = default;

size_t ConnImpl::takeLocked(char* buf, size_t len) {
  const size_t n = std::min(len, rbuf_.size() - rpos_);
  std::memcpy(buf, rbuf_.data() + rpos_, n);
  rpos_ += n;
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  return n;
}

void ConnImpl::startReadLocked() {
  reading_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->t_->ReadSome(asio::buffer(self->scratch_), [self](const error_code& ec, size_t n) { self->onRead(ec, n); });
  });
}

void ConnImpl::onRead(const error_code& ec, size_t n) {
  std::unique_ptr<AsyncRead> waiter;
  std::function<void()> watch;
  size_t given = 0;
  Error failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = false;
    if (n > 0) {
      if (rpos_ > 0) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
      }
      rbuf_.append(scratch_.data(), n);
      watch_ = nullptr;
    } else if (ec) {
      rerr_ = closed_ ? ErrClosed : IoError(ec, "read");
      watch.swap(watch_);
    }
    waiter.swap(async_read_);
    if (waiter) {
      if (rpos_ < rbuf_.size()) {
        given = takeLocked(static_cast<char*>(waiter->buf.data()), waiter->buf.size());
      } else if (!rerr_.ok()) {
        failure = rerr_;
      } else {
        // Nothing came (a zero-length read); wait for more.
        async_read_ = std::move(waiter);
        startReadLocked();
      }
    }
    cv_.notify_all();
  }
  if (waiter) waiter->h(!failure.ok() ? CodeOf(failure) : error_code(), given);
  if (watch) watch();
}

Result<size_t> ConnImpl::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return opError("read", local, remote, ErrClosed);
    if (rpos_ < rbuf_.size()) return takeLocked(buf, len);
    if (!rerr_.ok()) {
      if (errors::Is(rerr_, ErrEOF)) return ErrEOF;
      return opError("read", local, remote, rerr_);
    }
    if (!isZero(rdeadline_) && std::chrono::steady_clock::now() >= rdeadline_) {
      return opError("read", local, remote, ErrTimeout);
    }
    // With no read in flight the socket is ours: take what is there now.
    // The descriptor stays open while closed_ is false under mu_.
    if (!reading_ && wbroken_.ok() && fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        rerr_ = ErrEOF;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        rerr_ = fs::SyscallError("read", errno);
        continue;
      }
    }
    if (!reading_) startReadLocked();
    if (isZero(rdeadline_)) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, rdeadline_);
    }
  }
}

Result<size_t> ConnImpl::Write(std::string_view data) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !writing_ || closed_; });
  if (closed_) return opError("write", local, remote, ErrClosed);
  if (!wbroken_.ok()) return opError("write", local, remote, wbroken_);
  if (data.empty()) return size_t{0};
  if (!isZero(wdeadline_) && std::chrono::steady_clock::now() >= wdeadline_) {
    return opError("write", local, remote, ErrTimeout);
  }
  // What the socket takes at once goes without a thread switch.
  size_t direct = 0;
  while (fd_ >= 0 && direct < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + direct, data.size() - direct, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      direct += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      wbroken_ = fs::SyscallError("write", errno);
      return opError("write", local, remote, wbroken_);
    }
    break;
  }
  if (direct == data.size()) return data.size();
  data.remove_prefix(direct);
  writing_ = true;
  wdone_ = false;
  asio::post(strand_, [self = shared_from_this(), data] {
    self->t_->WriteAll(asio::buffer(data.data(), data.size()), [self](const error_code& ec, size_t) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->wdone_ = true;
      self->wec_ = ec;
      self->cv_.notify_all();
    });
  });
  bool timed_out = false;
  while (!wdone_) {
    if (!isZero(wdeadline_) && std::chrono::steady_clock::now() >= wdeadline_) {
      timed_out = true;
      break;
    }
    if (isZero(wdeadline_)) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wdeadline_);
    }
  }
  if (timed_out) {
    // The peer may hold part of the data, so the stream cannot go on. The
    // transport is closed so that the write lets go of the caller's buffer.
    wbroken_ = ErrTimeout;
    asio::post(strand_, [self = shared_from_this()] { self->t_->Close(); });
    cv_.wait(lock, [&] { return wdone_; });
  }
  writing_ = false;
  cv_.notify_all();
  if (timed_out) return opError("write", local, remote, ErrTimeout);
  if (wec_) {
    if (closed_) return opError("write", local, remote, ErrClosed);
    wbroken_ = IoError(wec_, "write");
    return opError("write", local, remote, wbroken_);
  }
  return direct + data.size();
}

void ConnImpl::SetReadDeadline(SteadyTime when) {
  std::lock_guard<std::mutex> lock(mu_);
  rdeadline_ = when;
  cv_.notify_all();
}

void ConnImpl::SetWriteDeadline(SteadyTime when) {
  std::lock_guard<std::mutex> lock(mu_);
  wdeadline_ = when;
  cv_.notify_all();
}

Error ConnImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return opError("close", local, remote, ErrClosed);
    closed_ = true;
    watch_ = nullptr;
    cv_.notify_all();
  }
  asio::post(strand_, [self = shared_from_this()] { self->t_->Close(); });
  return Error();
}

Error ConnImpl::CloseWrite() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return opError("close", local, remote, ErrClosed);
  }
  asio::post(strand_, [self = shared_from_this()] { self->t_->ShutdownWrite(); });
  return Error();
}

void ConnImpl::Unread(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  rbuf_.erase(0, rpos_);
  rpos_ = 0;
  rbuf_.insert(0, data);
  cv_.notify_all();
}

void ConnImpl::AsyncReadSome(asio::mutable_buffer buf, IoHandler h) {
  std::unique_lock<std::mutex> lock(mu_);
  // A read of nothing completes at once: the SSL stream uses one to
  // complete an operation outside its initiating call.
  if (buf.size() == 0 || rpos_ < rbuf_.size() || !rerr_.ok() || closed_) {
    size_t n = 0;
    Error failure;
    if (buf.size() == 0) {
      // nothing to give, nothing to fail
    } else if (rpos_ < rbuf_.size()) {
      n = takeLocked(static_cast<char*>(buf.data()), buf.size());
    } else {
      failure = !rerr_.ok() ? rerr_ : ErrClosed;
    }
    lock.unlock();
    asio::post(strand_, [h = std::move(h), n, failure] { h(!failure.ok() ? CodeOf(failure) : error_code(), n); });
    return;
  }
  async_read_ = std::make_unique<AsyncRead>(AsyncRead{buf, std::move(h)});
  if (!reading_) startReadLocked();
}

void ConnImpl::AsyncWriteAll(asio::const_buffer buf, IoHandler h) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (buf.size() == 0) {
      asio::post(strand_, [h = std::move(h)] { h(error_code(), 0); });
      return;
    }
    if (closed_) {
      asio::post(strand_, [h = std::move(h)] { h(asio::error::operation_aborted, 0); });
      return;
    }
  }
  t_->WriteAll(buf, std::move(h));
}

void ConnImpl::Watch(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || rpos_ < rbuf_.size()) return;
  if (!rerr_.ok()) {
    lock.unlock();
    fn();
    return;
  }
  watch_ = std::move(fn);
  if (!reading_) startReadLocked();
}

bool ConnImpl::Buffered() {
  std::lock_guard<std::mutex> lock(mu_);
  return rpos_ < rbuf_.size();
}

bool ConnImpl::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  return !closed_ && rerr_.ok();
}

void ConnImpl::Unwatch() {
  std::lock_guard<std::mutex> lock(mu_);
  watch_ = nullptr;
}

ConnHandle::~ConnHandle() {
  if (impl) (void)impl->Close();
}

Conn MakeConn(std::shared_ptr<ConnImpl> impl) { return Conn(std::make_shared<ConnHandle>(std::move(impl))); }

void WatchConn(const Conn& c, std::function<void()> fn) {
  if (c) c.handle()->impl->Watch(std::move(fn));
}

void UnwatchConn(const Conn& c) {
  if (c) c.handle()->impl->Unwatch();
}

bool HasBuffered(const Conn& c) { return c && c.handle()->impl->Buffered(); }
bool IsOpen(const Conn& c) { return c && c.handle()->impl->Open(); }

std::string Chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out += "\r\n";
  return out;
}

// ---- listeners ----

namespace {

template <class Protocol>
class AcceptorListener : public Listener {
 public:
  using Acceptor = typename Protocol::acceptor;

  AcceptorListener(Strand strand, Acceptor a, Addr addr, std::string unlink_path)
      : strand_(std::move(strand)), a_(std::move(a)), addr_(std::move(addr)), unlink_path_(std::move(unlink_path)) {
    struct stat st {};
    if (!unlink_path_.empty() && ::stat(unlink_path_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~AcceptorListener() override { (void)Close(); }

  Result<Conn> Accept() override {
    if (closed_.load()) return opError("accept", addr_, addr_, ErrClosed);
    Strand strand = NewStrand();
    auto sock = std::make_shared<typename Protocol::socket>(strand);
    Completion done;
    auto ec = std::make_shared<error_code>();
    asio::post(strand_, [this, sock, done, ec]() mutable {
      a_.async_accept(*sock, [done, ec](const error_code& e) mutable {
        *ec = e;
        done.Done();
      });
    });
    (void)done.Wait(context::Background(), [] {});
    if (*ec) {
      if (closed_.load()) return Errorf("accept %s %s: %w", addr_.network, addr_.address, ErrClosed);
      return Errorf("accept %s %s: %w", addr_.network, addr_.address, IoError(*ec, "accept"));
    }
    if constexpr (std::is_same_v<Protocol, tcp>) {
      return tcpConn(std::move(strand), std::move(*sock));
    } else {
      return unixConn(std::move(strand), std::move(*sock));
    }
  }

  Error Close() override {
    if (closed_.exchange(true)) return Errorf("close %s %s: %w", addr_.network, addr_.address, ErrClosed);
    Completion done;
    asio::post(strand_, [this, done]() mutable {
      error_code ec;
      a_.close(ec);
      done.Done();
    });
    (void)done.Wait(context::Background(), [] {});
    struct stat st {};
    if (!unlink_path_.empty() && ::stat(unlink_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(unlink_path_.c_str());
    }
    return Error();
  }

  Addr Address() const override { return addr_; }

 private:
  Strand strand_;
  Acceptor a_;
  Addr addr_;
  std::string unlink_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace {

Result<int> socketFamily(int fd, bool want_listener) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fs::SyscallError("getsockopt", errno);
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return fs::SyscallError("getsockopt", errno);
  }
  if (type != SOCK_STREAM) return errors::New("not a stream socket");
  if (want_listener && !listening) return errors::New("not a listening socket");
  if (!want_listener && listening) return errors::New("a listening socket, not a connection");
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fs::SyscallError("getsockname", errno);
  return static_cast<int>(ss.ss_family);
}

Result<int> dupFd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fs::SyscallError("dup", errno);
  return d;
}

}  // namespace
}  // namespace detail

namespace asio = detail::asio;
using detail::Completion;
using detail::ImplOf;
using detail::Strand;
using format::Errorf;
using tcp = detail::tcp;
using unix_stream = detail::unix_stream;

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

const TLSState* Conn::TLS() const { return h_ ? h_->impl->transport().TLS() : nullptr; }

void Conn::Unread(std::string_view data) {
  if (h_) h_->impl->Unread(data);
}

Result<std::string> TLSState::ExportKeyingMaterial(std::string_view label, std::optional<std::string_view> ctx,
                                                   size_t length) const {
  if (!exporter) return errors::New("crypto/tls: ExportKeyingMaterial is unavailable");
  return exporter(label, ctx, length);
}

// ---- dialling ----

Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  const std::string net(network), addr(address);
  auto fail = [&](const Error& err) { return Errorf("dial %s %s: %w", net, addr, err); };
  if (ctx.Done()) return fail(ctx.Err());
  Strand strand = detail::NewStrand();

  if (net == "unix") {
    auto sock = std::make_shared<unix_stream::socket>(strand);
    auto ec = std::make_shared<detail::error_code>();
    Completion done;
    asio::post(strand, [sock, ec, done, addr]() mutable {
      sock->async_connect(unix_stream::endpoint(addr), [ec, done](const detail::error_code& e) mutable {
        *ec = e;
        done.Done();
      });
    });
    (void)done.Wait(ctx, [sock, strand] {
      asio::post(strand, [sock] {
        detail::error_code ignored;
        sock->close(ignored);
      });
    });
    if (ctx.Done() && *ec) return fail(ctx.Err());
    if (*ec) return fail(detail::IoError(*ec, "connect"));
    return detail::unixConn(std::move(strand), std::move(*sock));
  }

  if (net != "tcp" && net != "tcp4" && net != "tcp6") return fail(errors::New("unknown network " + net));
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return fail(hp.error());
  std::string host = hp->host, port = hp->port;
  if (host.empty()) host = net == "tcp6" ? "::1" : "127.0.0.1";

  struct State {
    explicit State(const Strand& s) : resolver(s), sock(s) {}
    tcp::resolver resolver;
    tcp::socket sock;
    detail::error_code ec;
    Error err;
  };
  auto st = std::make_shared<State>(strand);
  Completion done;
  auto flags = tcp::resolver::numeric_service;
  asio::post(strand, [st, done, host, port, flags, net]() mutable {
    st->resolver.async_resolve(host, port, flags, [st, done, host, net](const detail::error_code& e,
                                                                    tcp::resolver::results_type results) mutable {
      if (e) {
        st->err = e == asio::error::host_not_found || e == asio::error::host_not_found_try_again
                      ? Errorf("lookup %s: no such host", host)
                      : Errorf("lookup %s: %s", host, e.message());
        done.Done();
        return;
      }
      std::vector<tcp::endpoint> eps;
      for (const auto& r : results) {
        const auto& ep = r.endpoint();
        if ((net == "tcp4" && !ep.address().is_v4()) || (net == "tcp6" && !ep.address().is_v6())) continue;
        eps.push_back(ep);
      }
      if (eps.empty()) {
        st->err = Errorf("lookup %s: no suitable address", host);
        done.Done();
        return;
      }
      asio::async_connect(st->sock, eps, [st, done](const detail::error_code& ce, const tcp::endpoint&) mutable {
        st->ec = ce;
        done.Done();
      });
    });
  });
  (void)done.Wait(ctx, [st, strand] {
    asio::post(strand, [st] {
      detail::error_code ignored;
      st->resolver.cancel();
      st->sock.close(ignored);
    });
  });
  if (ctx.Done() && (st->ec || !st->err.ok())) return fail(ctx.Err());
  if (!st->err.ok()) return Errorf("dial %s: %w", net, st->err);
  if (st->ec) return fail(detail::IoError(st->ec, "connect"));
  return detail::tcpConn(std::move(strand), std::move(st->sock));
}

Result<Conn> ConnFromFd(int fd) {
  ZEVRA_ASSIGN_OR_RETURN(int family, detail::socketFamily(fd, false));
  ZEVRA_ASSIGN_OR_RETURN(int d, detail::dupFd(fd));
  Strand strand = detail::NewStrand();
  detail::error_code ec;
  if (family == AF_UNIX) {
    unix_stream::socket s(strand);
    s.assign(unix_stream(), d, ec);
    if (ec) {
      ::close(d);
      return detail::IoError(ec, "assign");
    }
    return detail::unixConn(std::move(strand), std::move(s));
  }
  if (family != AF_INET && family != AF_INET6) {
    ::close(d);
    return errors::New("not a TCP or Unix socket");
  }
  tcp::socket s(strand);
  s.assign(family == AF_INET ? tcp::v4() : tcp::v6(), d, ec);
  if (ec) {
    ::close(d);
    return detail::IoError(ec, "assign");
  }
  return detail::tcpConn(std::move(strand), std::move(s));
}

Result<Conn> ConnFromNet(net::Conn c) {
  auto conn = ConnFromFd(c.fd());
  (void)c.Close();
  return conn;
}

Result<std::pair<Conn, Conn>> SocketPair() {
  Strand s1 = detail::NewStrand(), s2 = detail::NewStrand();
  unix_stream::socket a(s1), b(s2);
  detail::error_code ec;
  asio::local::connect_pair(a, b, ec);
  if (ec) return detail::IoError(ec, "socketpair");
  return std::make_pair(detail::unixConn(std::move(s1), std::move(a)), detail::unixConn(std::move(s2), std::move(b)));
}

// ---- listening ----

Result<ListenerPtr> Listen(std::string_view network, std::string_view address) {
  const std::string net(network), addr(address);
  auto fail = [&](const Error& err) { return Errorf("listen %s %s: %w", net, addr, err); };
  Strand strand = detail::NewStrand();
  detail::error_code ec;
  if (net == "unix") {
    unix_stream::acceptor a(strand);
    a.open(unix_stream(), ec);
    if (!ec) detail::keepFromChildren(a.native_handle());
    if (!ec) a.bind(unix_stream::endpoint(addr), ec);
    if (ec) return fail(detail::IoError(ec, "bind"));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(detail::IoError(ec, "listen"));
    return ListenerPtr(std::make_shared<detail::AcceptorListener<unix_stream>>(std::move(strand), std::move(a),
                                                                               Addr{"unix", addr}, addr));
  }
  if (net != "tcp" && net != "tcp4" && net != "tcp6") return fail(errors::New("unknown network " + net));
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return fail(hp.error());
  const std::string host = hp->host, port = hp->port;
  int port_num = 0;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return fail(errors::New("invalid port"));
    port_num = std::stoi(port);
    if (port_num > 65535) return fail(errors::New("invalid port"));
  }
  tcp::endpoint ep;
  if (host.empty()) {
    ep = net == "tcp4" ? tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num))
                       : tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
  } else {
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return fail(errors::New("listening needs an IP address, not " + host));
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port_num));
  }
  tcp::acceptor a(strand);
  a.open(ep.protocol(), ec);
  if (ec && host.empty() && net == "tcp") {
    // No IPv6 on this machine: all IPv4 addresses then.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num));
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(detail::IoError(ec, "socket"));
  detail::keepFromChildren(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) return fail(detail::IoError(ec, "bind"));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(detail::IoError(ec, "listen"));
  Addr bound = detail::addrOf(a.local_endpoint(ec));
  return ListenerPtr(
      std::make_shared<detail::AcceptorListener<tcp>>(std::move(strand), std::move(a), std::move(bound), ""));
}

namespace {

// A listener of ours on a duplicate of a base/net listener's descriptor,
// which stays open until ours closes.
class NetListener : public Listener {
 public:
  NetListener(ListenerPtr inner, net::Listener l) : inner_(std::move(inner)), l_(std::move(l)) {}
  ~NetListener() override { (void)Close(); }
  Result<Conn> Accept() override { return inner_->Accept(); }
  Error Close() override {
    Error err = inner_->Close();
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      (void)l_.Close();
    }
    return err;
  }
  Addr Address() const override { return Addr{l_.Address().network, l_.Address().address}; }

 private:
  ListenerPtr inner_;
  std::mutex mu_;
  bool closed_ = false;
  net::Listener l_;
};

}  // namespace

Result<ListenerPtr> ListenerFromNet(net::Listener l) {
  ZEVRA_ASSIGN_OR_RETURN(ListenerPtr inner, ListenerFromFd(l.fd()));
  return ListenerPtr(std::make_shared<NetListener>(std::move(inner), std::move(l)));
}

Result<ListenerPtr> ListenerFromFd(int fd) {
  auto fail = [&](const Error& err) { return Errorf("listener from descriptor %d: %w", fd, err); };
  auto family = detail::socketFamily(fd, true);
  if (!family.ok()) return fail(family.error());
  auto d = detail::dupFd(fd);
  if (!d.ok()) return fail(d.error());
  Strand strand = detail::NewStrand();
  detail::error_code ec;
  if (*family == AF_UNIX) {
    unix_stream::acceptor a(strand);
    a.assign(unix_stream(), *d, ec);
    if (ec) {
      ::close(*d);
      return fail(detail::IoError(ec, "assign"));
    }
    Addr addr = detail::addrOf(a.local_endpoint(ec));
    return ListenerPtr(
        std::make_shared<detail::AcceptorListener<unix_stream>>(std::move(strand), std::move(a), std::move(addr), ""));
  }
  if (*family != AF_INET && *family != AF_INET6) {
    ::close(*d);
    return fail(errors::New("not a TCP or Unix socket"));
  }
  tcp::acceptor a(strand);
  a.assign(*family == AF_INET ? tcp::v4() : tcp::v6(), *d, ec);
  if (ec) {
    ::close(*d);
    return fail(detail::IoError(ec, "assign"));
  }
  Addr addr = detail::addrOf(a.local_endpoint(ec));
  return ListenerPtr(std::make_shared<detail::AcceptorListener<tcp>>(std::move(strand), std::move(a), std::move(addr), ""));
}

}  // namespace zevra::base::http
