/*
 * Opens, connects, accepts and adopts Unix, TCP and UDP sockets, and wraps them as Conn and
 * Listener with errors worded the way Go words them. Addresses pass through unixAddr or resolve
 * into SockAddr values, which listenUnix, listenTcp and connectTo hand to the kernel; ConnMaker
 * and ListenerMaker then read the real addresses back. Reads, writes, accepts and connects give
 * the shared detail::Socket a callback that tries one system call and reports a count, an errno or
 * the need to wait. The descriptors are non-blocking and close-on-exec, which those callbacks rely
 * on.
 */
#include "internal/base/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/socket.h"

namespace zevra::base::net {

// Never destroyed: a connection may be closed, and its error made, on a
// thread that outlives main (the HTTP event loops').
const Error& ErrTimeout = *new Error(errors::New("i/o timeout"));
// Also what the methods report on a Conn or Listener with no socket, either default-made or moved
// from.
const Error& ErrClosed = *new Error(errors::New("use of closed network connection"));

using detail::Dir;
using detail::Socket;
using format::Errorf;
using format::Format;

namespace {

// Go's *net.OpError text: "op net source->addr: err".
Error opError(std::string_view op, std::string_view net, const std::string& source, const std::string& addr,
              const Error& err) {
  std::string s(op);
  if (!net.empty()) s += " " + std::string(net);
  if (!source.empty()) s += " " + source + "->" + addr;
  else if (!addr.empty()) s += " " + addr;
  return Errorf("%s: %w", s, err);
}

Error errnoError(std::string_view call, int code) { return fs::SyscallError(call, code); }

// Room for an address of any family used here. len is the length the kernel gave or expects; for
// Unix sockets it is part of the address, because an abstract name ends by length and not by a
// NUL.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

std::string textOf(const SockAddr& sa) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  switch (sa.family()) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(&sa.ss);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa.ss);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      } else {
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        char ifname[IF_NAMESIZE] = {};
        if (in6->sin6_scope_id != 0) {
          // An interface that has gone since has no name any more; its number then serves as the
          // zone.
          std::string zone = ::if_indextoname(in6->sin6_scope_id, ifname) ? ifname
                                                                          : std::to_string(in6->sin6_scope_id);
          return JoinHostPort(std::string(host) + "%" + zone, std::to_string(ntohs(in6->sin6_port)));
        }
      }
      return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(&sa.ss);
      // An unnamed socket, such as the usual client end, has only the family in its address: n is
      // 0 and the text is empty.
      size_t n = sa.len > offsetof(sockaddr_un, sun_path) ? sa.len - offsetof(sockaddr_un, sun_path) : 0;
      if (n == 0) return "";
      // An abstract name starts with a NUL, shown as "@". Its length comes from n, since further
      // NULs would belong to the name.
      if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
      return std::string(un->sun_path, strnlen(un->sun_path, n));
    }
  }
  return "";
}

// Knows only two names; datagram connections get theirs from ConnMaker::Datagram afterwards.
std::string networkOf(int family) { return family == AF_UNIX ? "unix" : "tcp"; }

Addr localAddr(int fd, int family) {
  SockAddr sa;
  sa.len = sizeof sa.ss;
  // A failure leaves the address empty and is not reported, so a connection can still be made
  // around the descriptor.
  if (::getsockname(fd, sa.get(), &sa.len) != 0) sa.len = 0;
  return Addr{networkOf(family), sa.len ? textOf(sa) : ""};
}

Addr remoteAddr(int fd, int family) {
  SockAddr sa;
  sa.len = sizeof sa.ss;
  // This fails when the peer has already gone, for one; the remote address is then empty.
  if (::getpeername(fd, sa.get(), &sa.len) != 0) sa.len = 0;
  return Addr{networkOf(family), sa.len ? textOf(sa) : ""};
}

Result<SockAddr> unixAddr(std::string_view path) {
  SockAddr sa;
  auto* un = reinterpret_cast<sockaddr_un*>(&sa.ss);
  un->sun_family = AF_UNIX;
  // The >= keeps a byte free for the closing NUL: sun_path has 108 bytes on Linux, so the longest
  // path is 107. Refusing an empty path also lets the code below and listenUnix read path[0].
  if (path.empty() || path.size() >= sizeof un->sun_path) {
    return Error::New(Format("invalid unix socket address %q", path));
  }
  std::memcpy(un->sun_path, path.data(), path.size());
  // "@name" is a name in the abstract namespace, with no file.
  if (path[0] == '@') un->sun_path[0] = '\0';
  // A path counts its closing NUL and an abstract name does not, or the NUL would become part of
  // the name. With the two-byte family in front, "/a/b" gives 2 + 4 + 1 = 7 and "@ab" gives 2 + 3
  // = 5.
  sa.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return sa;
}

bool isTcp(std::string_view network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }

// The addresses a host and port stand for, in the resolver's order.
Result<std::vector<SockAddr>> resolve(std::string_view network, std::string_view address, bool passive) {
  ZEVRA_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  // Port 0 lets the kernel choose a free one when listening; the listener's address, read back
  // after bind, shows which.
  if (hp.port.empty()) hp.port = "0";
  const bool digits = hp.port.find_first_not_of("0123456789") == std::string::npos;
  // The length is tested first so that stoi sees five digits at most and cannot overflow: "99999"
  // gets as far as the comparison and fails there, "99999999999" does not.
  if (digits && (hp.port.size() > 5 || std::stoi(hp.port) > 65535)) {
    return Error::New(Format("address %s: invalid port", hp.port));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  // Keeps getaddrinfo from looking a numeric port up as a service name.
  if (digits) hints.ai_flags |= AI_NUMERICSERV;
  std::vector<SockAddr> out;
  if (hp.host.empty() && passive) {
    // Every interface: one IPv6 socket that takes IPv4 too, as Go does,
    // unless IPv4 alone was asked for.
    SockAddr sa;
    int port = digits ? std::stoi(hp.port) : 0;
    if (!digits) {
      servent se{}, *res = nullptr;
      char buf[1024];
      if (::getservbyname_r(hp.port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || !res) {
        return Error::New(Format("lookup %s: unknown port", hp.port));
      }
      // The service entry holds its port in network order; it is turned round here and back again
      // by htons below.
      port = ntohs(static_cast<uint16_t>(res->s_port));
    }
    if (network == "tcp4") {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa.ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      sa.len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      sa.len = sizeof *in6;
    }
    out.push_back(sa);
    return out;
  }
  addrinfo* res = nullptr;
  // With no host and without AI_PASSIVE, getaddrinfo answers with loopback, so dialling ":80" goes
  // to this machine.
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno, so it has to be read before another call
    // changes it.
    std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? fs::ErrnoText(errno) : gai_strerror(rc);
    return Error::New(Format("lookup %s: %s", hp.host.empty() ? hp.port : hp.host, why));
  }
  // The addresses are copied out, as the list is freed right after the loop.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.ss, ai->ai_addr, ai->ai_addrlen);
    sa.len = ai->ai_addrlen;
    out.push_back(sa);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New(Format("lookup %s: no suitable address", hp.host));
  return out;
}

Error setNonBlocking(int fd) {
  // The flags are read first and written back with one added, so that the others set on the
  // descriptor stay.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errnoError("fcntl", errno);
  return Error();
}

int sockInt(int fd, int level, int name, int* out) {
  socklen_t len = sizeof *out;
  return ::getsockopt(fd, level, name, out, &len);
}

// A failure with an errno that reads "descriptor 3: ...".
Error fdError(int fd, std::string_view why, int code = 0) {
  std::string msg = Format("descriptor %d: %s", fd, why);
  // With an errno the error carries it as a payload, so callers can test the code and not the
  // text.
  if (code) return Error::WithPayload(std::move(msg), fs::Errno{code});
  return Error::New(std::move(msg));
}

}  // namespace

// Builds connections and listeners around a descriptor that is ready.
struct ConnMaker {
  // Hands fd over to a new Socket. The other overload is for connectTo, whose Socket exists before
  // the connection does.
  static Conn Make(int fd, int family) { return Make(std::make_shared<Socket>(fd), fd, family); }
  static Conn Make(std::shared_ptr<Socket> sock, int fd, int family) {
    Conn c;
    c.sock_ = std::move(sock);
    c.raw_fd_ = fd;
    c.local_ = localAddr(fd, family);
    c.remote_ = remoteAddr(fd, family);
    return c;
  }
  // networkOf takes anything that is not Unix for "tcp" and cannot tell a datagram socket; the
  // true name is written over both addresses here.
  static void Datagram(Conn& c, const char* network = "unixgram") { c.local_.network = c.remote_.network = network; }
};

struct ListenerMaker {
  static Listener Make(int fd, int family) {
    Listener l;
    l.sock_ = std::make_shared<Socket>(fd);
    l.raw_fd_ = fd;
    l.addr_ = localAddr(fd, family);
    return l;
  }
  // Notes which file the bind made, by device and inode, for Listener::Close to compare. If stat
  // fails no path is kept, and the file is then left alone on close.
  static void RemoveOnClose(Listener& l, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    l.unlink_path_ = path;
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
};

// Conn.

Conn::Conn() = default;
Conn::~Conn() {
  if (sock_) sock_->Drop();
}
Conn::Conn(Conn&&) noexcept = default;
// The connection held so far is dropped before the new one is taken over. The source is left
// without a socket, so its methods answer ErrClosed.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (sock_) sock_->Drop();
    sock_ = std::move(o.sock_);
    raw_fd_ = std::exchange(o.raw_fd_, -1);
    local_ = std::move(o.local_);
    remote_ = std::move(o.remote_);
  }
  return *this;
}

Result<size_t> Conn::Read(char* buf, size_t len) { return read(buf, len, false); }

Result<size_t> Conn::ReadWhenReady(char* buf, size_t len) { return read(buf, len, true); }

// Errors come from two levels: t itself fails when the wait ends without a result, as at a
// deadline, and t->err is the errno of read. Both are wrapped with the addresses, but the end of
// the stream is returned as plain ErrEOF.
Result<size_t> Conn::read(char* buf, size_t len, bool wait_first) {
  if (!sock_) return opError("read", network(), local_.address, remote_.address, ErrClosed);
  // Answered before the system call, because a read of no bytes returns 0 and would be taken for
  // the end of the stream.
  if (len == 0) return size_t{0};
  Result<Socket::Try> t = sock_->Io(
      Dir::kRead, POLLIN, [&](int fd) { return Socket::FromSyscall(::read(fd, buf, len)); }, wait_first);
  if (!t.ok()) return opError("read", network(), local_.address, remote_.address, t.error());
  if (t->err) return opError("read", network(), local_.address, remote_.address, errnoError("read", t->err));
  if (t->n == 0) return ErrEOF;
  return static_cast<size_t>(t->n);
}

// One attempt with no waiting. A size of 0 for a non-empty buffer means that nothing is there yet;
// the end of the stream is ErrEOF, so the two cannot be confused.
Result<size_t> Conn::TryRead(char* buf, size_t len) {
  if (!sock_) return opError("read", network(), local_.address, remote_.address, ErrClosed);
  if (len == 0) return size_t{0};
  Result<Socket::Try> t = sock_->Once([&](int fd) { return Socket::FromSyscall(::read(fd, buf, len)); });
  if (!t.ok()) return opError("read", network(), local_.address, remote_.address, t.error());
  if (t->wait) return size_t{0};
  if (t->err) return opError("read", network(), local_.address, remote_.address, errnoError("read", t->err));
  if (t->n == 0) return ErrEOF;
  return static_cast<size_t>(t->n);
}

Result<size_t> Conn::Write(std::string_view data) {
  if (!sock_) return opError("write", network(), local_.address, remote_.address, ErrClosed);
  size_t done = 0;
  // The kernel may take only part of the data: if 4 of 10 bytes go out, the next round sends 6
  // from offset 4. Success therefore means that all of it was handed over; on failure the count
  // sent so far is not reported. Empty data makes no system call.
  while (done < data.size()) {
    Result<Socket::Try> t = sock_->Io(Dir::kWrite, POLLOUT, [&](int fd) {
      // MSG_NOSIGNAL: a peer that went away is an EPIPE error here, not a
      // SIGPIPE that ends the program.
      return Socket::FromSyscall(::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
    });
    if (!t.ok()) return opError("write", network(), local_.address, remote_.address, t.error());
    if (t->err) return opError("write", network(), local_.address, remote_.address, errnoError("write", t->err));
    done += static_cast<size_t>(t->n);
  }
  return done;
}

void Conn::SetDeadline(SteadyTime when) {
  if (sock_) sock_->SetDeadline(when);
}
void Conn::SetReadDeadline(SteadyTime when) {
  if (sock_) sock_->SetDeadline(Dir::kRead, when);
}
void Conn::SetWriteDeadline(SteadyTime when) {
  if (sock_) sock_->SetDeadline(Dir::kWrite, when);
}
// Fixed as a point in time when it is called. Later reads do not push it on, so a caller who wants
// the limit for each read sets it before each one.
void Conn::SetReadTimeout(Duration d) { SetReadDeadline(std::chrono::steady_clock::now() + d.Chrono()); }
void Conn::SetWriteTimeout(Duration d) { SetWriteDeadline(std::chrono::steady_clock::now() + d.Chrono()); }

// sock_ stays in place after the close, so that later calls are answered by the closed Socket and
// the addresses remain readable for error texts.
Error Conn::Close() {
  if (!sock_) return opError("close", network(), local_.address, remote_.address, ErrClosed);
  if (Error err = sock_->Close(); !err.ok()) return opError("close", network(), local_.address, remote_.address, err);
  return Error();
}

// Ends only the sending side: the peer reads to the end of the stream while this side can go on
// reading its answer.
Error Conn::CloseWrite() {
  if (!sock_) return opError("close", network(), local_.address, remote_.address, ErrClosed);
  Error err = sock_->With([](int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? Error() : errnoError("shutdown", errno); });
  if (!err.ok()) return opError("close", network(), local_.address, remote_.address, err);
  return Error();
}

// Ends both directions but leaves the descriptor open, so the number cannot be reused under
// another thread; Close is still needed to free it.
Error Conn::Shutdown() {
  if (!sock_) return opError("close", network(), local_.address, remote_.address, ErrClosed);
  Error err = sock_->With([](int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? Error() : errnoError("shutdown", errno); });
  if (!err.ok()) return opError("close", network(), local_.address, remote_.address, err);
  return Error();
}

// The kernel records these ids when the connection is made, so they tell who connected, not who
// holds the other end now. Datagram connections are refused too, their network being "unixgram".
Result<PeerCred> Conn::PeerCredentials() {
  if (!sock_) return ErrClosed;
  if (network() != "unix") return Error::New("peer credentials exist only for unix sockets");
  PeerCred pc;
  Error err = sock_->With([&](int fd) {
    struct ucred uc {};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return errnoError("getsockopt", errno);
    pc.pid = uc.pid;
    pc.uid = uc.uid;
    pc.gid = uc.gid;
    return Error();
  });
  if (!err.ok()) return err;
  return pc;
}

// The Conn keeps ownership: the number is for looking at or setting options, and the caller must
// not close it. Asking sock_ first also covers a moved-from Conn, where raw_fd_ may still hold the
// old number.
int Conn::fd() const { return sock_ && !sock_->closed() ? raw_fd_ : -1; }

// Listener.

Listener::Listener() = default;
// Goes through Close and does not merely let go of the socket, because Close also removes the
// socket file.
Listener::~Listener() {
  if (sock_ && !sock_->closed()) (void)Close();
}
Listener::Listener(Listener&&) noexcept = default;
// Closes what was held before, file included, then takes over the path together with the device
// and inode that identify its file.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (sock_ && !sock_->closed()) (void)Close();
    sock_ = std::move(o.sock_);
    raw_fd_ = std::exchange(o.raw_fd_, -1);
    addr_ = std::move(o.addr_);
    unlink_path_ = std::move(o.unlink_path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

// The callback may run several times before a connection is there. The new descriptor is made
// non-blocking and close-on-exec by accept4 itself, so no program started meanwhile on another
// thread can inherit it.
Result<Conn> Listener::Accept() {
  if (!sock_) return opError("accept", network(), "", addr_.address, ErrClosed);
  int family = AF_UNIX;
  Result<Socket::Try> t = sock_->Io(Dir::kRead, POLLIN, [&](int fd) {
    SockAddr sa;
    sa.len = sizeof sa.ss;
    Socket::Try r = Socket::FromSyscall(::accept4(fd, sa.get(), &sa.len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // Taken from the peer's address, and decides how the new connection's own addresses are
    // labelled.
    family = sa.family();
    // A connection that died before it was taken is no failure of the
    // listener: wait for the next one.
    if (r.err == ECONNABORTED) r.wait = true;
    return r;
  });
  if (!t.ok()) return opError("accept", network(), "", addr_.address, t.error());
  if (t->err) return opError("accept", network(), "", addr_.address, errnoError("accept", t->err));
  return ConnMaker::Make(static_cast<int>(t->n), family);
}

void Listener::SetDeadline(SteadyTime when) {
  if (sock_) sock_->SetDeadline(Dir::kRead, when);
}

Error Listener::Close() {
  if (!sock_) return opError("close", network(), "", addr_.address, ErrClosed);
  if (Error err = sock_->Close(); !err.ok()) return opError("close", network(), "", addr_.address, err);
  if (!unlink_path_.empty()) {
    struct stat st;
    // The path may by now belong to another listener that replaced the file. Only the very file
    // that this one made, by device and inode, is removed.
    if (::stat(unlink_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(unlink_path_.c_str());
    }
    // Cleared so that a second Close cannot look at the path again.
    unlink_path_.clear();
  }
  return Error();
}

int Listener::fd() const { return sock_ && !sock_->closed() ? raw_fd_ : -1; }

// Making sockets.

namespace {

Result<Listener> listenUnix(std::string_view path, const mode_t* mode) {
  auto fail = [&](const Error& err) { return opError("listen", "unix", "", std::string(path), err); };
  Result<SockAddr> sa = unixAddr(path);
  if (!sa.ok()) return fail(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket", errno));
  if (::bind(fd, sa->get(), sa->len) != 0) {
    // errno is saved before close can change it. The file is not removed here: when bind fails
    // because the path exists, that file is someone else's.
    Error err = errnoError("bind", errno);
    ::close(fd);
    return fail(err);
  }
  const bool named = path[0] != '@';
  // The mode is in place before listen: until then a connect is refused,
  // so no one gets in under the file-creation mask's looser bits.
  if (mode && named && ::chmod(std::string(path).c_str(), *mode) != 0) {
    Error err = errnoError("chmod", errno);
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return fail(err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = errnoError("listen", errno);
    ::close(fd);
    // From bind on the file is this function's own, so a failure has to take it away, or the next
    // bind to the path would find it in use.
    if (named) ::unlink(std::string(path).c_str());
    return fail(err);
  }
  Listener l = ListenerMaker::Make(fd, AF_UNIX);
  if (named) ListenerMaker::RemoveOnClose(l, std::string(path));
  return l;
}

Result<Listener> listenTcp(std::string_view network, std::string_view address) {
  Result<std::vector<SockAddr>> addrs = resolve(network, address, true);
  if (!addrs.ok()) return opError("listen", network, "", std::string(address), addrs.error());
  Error last;
  // The first address that can be bound and listened on wins, and only that one is used. When none
  // works, the error of the last one tried is returned.
  for (const SockAddr& sa : *addrs) {
    int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind its port while old connections linger in
    // TIME_WAIT.
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set either way, since the system's default can be changed: "tcp6" takes IPv6 alone, and the
    // other networks let an IPv6 socket serve IPv4 as well.
    if (sa.family() == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, network == "tcp6" ? &one : &zero, sizeof one);
    }
    if (::bind(fd, sa.get(), sa.len) != 0) {
      last = errnoError("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = errnoError("listen", errno);
      ::close(fd);
      continue;
    }
    return ListenerMaker::Make(fd, sa.family());
  }
  return opError("listen", network, "", std::string(address), last);
}

// Connects one socket to sa, waiting until the deadline or the end of
// ctx at most.
Result<Conn> connectTo(const SockAddr& sa, SteadyTime deadline, const context::Context& ctx, bool datagram = false) {
  int fd = ::socket(sa.family(), (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", errno);
  auto sock = std::make_shared<Socket>(fd);  // owns fd from here
  // The end of a connect shows as the socket becoming writable, so the write deadline is the one
  // that bounds it.
  sock->SetDeadline(Dir::kWrite, deadline);
  // The context's end (by cancel or by its deadline, on its own clock)
  // wakes the wait for the connection, but only while it lasts: a
  // connection made is no longer the context's.
  struct Watch {
    std::mutex mu;
    bool over = false;
  };
  // Shared with the callback, which may still be running on another thread when this function
  // returns. The socket itself is held weakly, so a callback not yet released does not keep it
  // open.
  auto watch = std::make_shared<Watch>();
  std::weak_ptr<Socket> weak = sock;
  context::AfterFuncHandle stop = context::AfterFunc(ctx, [watch, weak, ctx] {
    // Held across the Interrupt too: once over is set below, no late end of the context can reach
    // the finished connection.
    std::lock_guard<std::mutex> lock(watch->mu);
    if (watch->over) return;
    if (auto s = weak.lock()) s->Interrupt(ctx.Err());
  });
  bool started = false;
  Result<Socket::Try> t = sock->Io(Dir::kWrite, POLLOUT, [&](int s) {
    Socket::Try r;
    // The first run starts the connect; later runs come after a wait and only ask SO_ERROR how it
    // went. 0 means connected, while a refusal appears there as ECONNREFUSED.
    if (!started) {
      started = true;
      if (::connect(s, sa.get(), sa.len) == 0) return r;
      r.err = errno;
      // EAGAIN from a Unix socket means its backlog is full: a failure,
      // not a wait.
      r.wait = r.err == EINPROGRESS || r.err == EINTR;
      return r;
    }
    int soerr = 0;
    if (sockInt(s, SOL_SOCKET, SO_ERROR, &soerr) != 0) soerr = errno;
    r.err = soerr;
    return r;
  });
  // The order matters. Stop and over first rule out any further interrupt, and only then is one
  // that may already have been set cleared; clearing first could let a late one stick.
  stop.Stop();
  {
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->over = true;
  }
  sock->Interrupt(Error());
  if (!t.ok()) return t.error();
  if (t->err) return errnoError("connect", t->err);
  // Without this the dial's deadline would stay on the connection and fail writes made long after.
  sock->SetDeadline(Dir::kWrite, SteadyTime());
  Conn c = ConnMaker::Make(std::move(sock), fd, sa.family());
  if (datagram) ConnMaker::Datagram(c);
  return c;
}

}  // namespace

// For "unix" the file's mode is left to the process's file-creation mask; ListenUnix sets one
// explicitly.
Result<Listener> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") return listenUnix(address, nullptr);
  if (isTcp(network)) return listenTcp(network, address);
  return opError("listen", network, "", std::string(address), Error::New(Format("unknown network %s", network)));
}

Result<Listener> ListenUnix(std::string_view path, mode_t mode) { return listenUnix(path, &mode); }

Result<Conn> Dial(std::string_view network, std::string_view address, Duration timeout) {
  return DialContext(context::Background(), network, address, timeout);
}

Result<Conn> DialContext(const context::Context& ctx, std::string_view network, std::string_view address,
                         Duration timeout) {
  SteadyTime deadline;
  // One deadline for the whole dial, shared by all the addresses tried. A zero or negative timeout
  // leaves it unset, which means no limit but the context's. It is taken before resolving, so a
  // slow lookup uses up part of it, though the lookup itself is not cut short.
  if (timeout > Duration()) deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  auto fail = [&](const Error& err) { return opError("dial", network, "", std::string(address), err); };
  std::vector<SockAddr> addrs;
  if (network == "unixgram") {
    Result<SockAddr> sa = unixAddr(address);
    if (!sa.ok()) return fail(sa.error());
    Result<Conn> c = connectTo(*sa, deadline, ctx, true);
    if (!c.ok()) return fail(c.error());
    return c;
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    // A connected datagram socket: every Write is one datagram to address,
    // Read takes one from there only.
    const std::string stream = "tcp" + std::string(network.substr(3));
    // resolve knows only the tcp names, so "udp4" is looked up as "tcp4"; host and port come out
    // the same for both.
    Result<std::vector<SockAddr>> r = resolve(stream, address, false);
    if (!r.ok()) return fail(r.error());
    if (r->empty()) return fail(Error::New("no address"));
    // Only the first address is tried. Connecting a datagram socket sends nothing, so success does
    // not show that anyone is listening there.
    Result<Conn> c = connectTo(r->front(), deadline, ctx, true);
    if (!c.ok()) return fail(c.error());
    // connectTo has labelled it "unixgram", the default for datagrams; this puts "udp" in its
    // place, for "udp4" and "udp6" too.
    ConnMaker::Datagram(*c, "udp");
    return c;
  }
  if (network == "unix") {
    Result<SockAddr> sa = unixAddr(address);
    if (!sa.ok()) return fail(sa.error());
    addrs.push_back(*sa);
  } else if (isTcp(network)) {
    Result<std::vector<SockAddr>> r = resolve(network, address, false);
    if (!r.ok()) return fail(r.error());
    addrs = std::move(*r);
  } else {
    return fail(Error::New(Format("unknown network %s", network)));
  }
  Error first;
  for (const SockAddr& sa : addrs) {
    if (Error err = ctx.Err(); !err.ok()) return fail(err);
    Result<Conn> c = connectTo(sa, deadline, ctx);
    if (c.ok()) return c;
    // The error of the resolver's preferred address is kept, not that of a later fallback.
    if (first.ok()) first = c.error();
    // The time and the context are shared, so once either has run out the remaining addresses
    // could not succeed.
    if (errors::Is(c.error(), ErrTimeout) || ctx.Done()) break;
  }
  return fail(first);
}

namespace {

struct Adopted {
  int fd;
  int domain;
};

// A non-blocking duplicate of fd, once fd has proved to be a stream
// socket of a known family that listens (or, for a connection, does not).
Result<Adopted> adopt(int fd, bool want_listening) {
  // The caller keeps fd and still has to close it; the result owns the duplicate. Numbers start at
  // 3 so that it never lands on a free standard input, output or error.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fdError(fd, errno == EBADF ? "not open" : fs::ErrnoText(errno), errno);
  // Each later refusal goes through here, so the duplicate is not leaked. The messages name the
  // caller's fd, the number the caller knows.
  auto fail = [&](Error err) {
    ::close(dup);
    return err;
  };
  int type = 0, listening = 0, domain = 0;
  if (sockInt(dup, SOL_SOCKET, SO_TYPE, &type) != 0) return fail(fdError(fd, fs::ErrnoText(errno), errno));
  if (type != SOCK_STREAM) return fail(fdError(fd, "not a stream socket"));
  if (sockInt(dup, SOL_SOCKET, SO_ACCEPTCONN, &listening) != 0) listening = 0;
  if (want_listening && !listening) return fail(fdError(fd, "not a listening socket"));
  if (!want_listening && listening) return fail(fdError(fd, "a listening socket, not a connection"));
  if (sockInt(dup, SOL_SOCKET, SO_DOMAIN, &domain) != 0) return fail(fdError(fd, fs::ErrnoText(errno), errno));
  if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) {
    return fail(fdError(fd, "not a unix or internet socket"));
  }
  // Non-blocking mode belongs to the open socket and not to the number, so the caller's own fd
  // becomes non-blocking as well.
  if (Error err = setNonBlocking(dup); !err.ok()) return fail(err);
  return Adopted{dup, domain};
}

}  // namespace

// No path is noted for an adopted listener: a Unix socket's file stays when it is closed, as
// whoever made it may still use it.
Result<Listener> ListenerFromFd(int fd) {
  ZEVRA_ASSIGN_OR_RETURN(Adopted a, adopt(fd, true));
  return ListenerMaker::Make(a.fd, a.domain);
}

Result<Conn> ConnFromFd(int fd) {
  ZEVRA_ASSIGN_OR_RETURN(Adopted a, adopt(fd, false));
  return ConnMaker::Make(a.fd, a.domain);
}

Result<Conn> UnixConnFromFd(int fd) {
  ZEVRA_ASSIGN_OR_RETURN(Conn c, ConnFromFd(fd));
  // On refusal c goes out of scope and takes only the duplicate with it; the caller's fd stays
  // open.
  if (c.network() != "unix") return fdError(fd, "not a unix socket");
  return c;
}

// Two connected Unix streams without names, so both addresses of each end are empty text. What is
// written to one end is read from the other.
Result<std::pair<Conn, Conn>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    return errnoError("socketpair", errno);
  }
  return std::make_pair(ConnMaker::Make(sv[0], AF_UNIX), ConnMaker::Make(sv[1], AF_UNIX));
}

}  // namespace zevra::base::net
