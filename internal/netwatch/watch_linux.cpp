// The kernel side of the watchers and the record readers: netlink sockets
// through libmnl, and inotify with epoll for files. Every loop wakes at least once a second
// (a receive time-out or an epoll time-out) to look at its context, so a
// watcher is stopped by its context and never by closing a descriptor
// another thread is blocked on.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "internal/base/fs/syserr.h"
#include "internal/netwatch/attrs.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::netwatch {

using detail::kGetAddr;
using detail::kGetLink;
using detail::kGetNeigh;
using detail::kGetRoute;
using detail::kNewAddr;
using detail::kNewLink;
using detail::kNewNeigh;
using detail::kNewRoute;

namespace fs = base::fs;

namespace {

// The size in bytes that subscribe asks for when it opens a socket. It is read once per socket, so
// a later change does not touch a watcher already running. Atomic, since a test sets it from
// another thread.
std::atomic<int> receive_buffer{1 << 20};
// Counts the ENOBUFS receives of Watch alone; WatchConntrack answers its own without counting. It
// is not reset, so a reader compares two values.
std::atomic<int> overflows{0};
// The room for one receive. libmnl reports a longer datagram as an error instead of handing over a
// cut one, and the receive loops then return that error.
constexpr size_t kBuffer = 65536;

struct closer {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, closer>;

// A netlink socket of the protocol bound to the group mask, the port left
// to the kernel. The receive time-out lets the loops look at their
// context; the large buffer absorbs bursts. Neither setting is fatal.
Result<Socket> subscribe(int protocol, unsigned groups) {
  Socket s(mnl_socket_open2(protocol, SOCK_CLOEXEC));
  if (s == nullptr) return fs::SyscallError("socket", errno);
  // The error is built from errno before the socket's owner closes it, so the close cannot
  // overwrite the code.
  if (mnl_socket_bind(s.get(), groups, MNL_SOCKET_AUTOPID) < 0) return fs::SyscallError("bind", errno);
  int fd = mnl_socket_get_fd(s.get());
  // One second and no microseconds: a quiet socket then fails with EAGAIN, which the watch loops
  // take as the moment to look at their context.
  timeval tv{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Only a request: Linux caps it at the system's limit and raises a tiny value to its minimum.
  int size = receive_buffer.load();
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

}  // namespace

void SetReceiveBufferForTest(int bytes) { receive_buffer = bytes; }
int OverflowsForTest() { return overflows.load(); }

// Walks the inotify records packed into one read: a 16-byte header whose last four bytes, at
// offset 12, give the length of the name field that follows. With a length of 16 the next record
// starts 32 bytes on. True if one record names the file exactly.
bool mentions(std::string_view records, std::string_view file) {
  bool ours = false;
  while (records.size() >= 16) {
    uint32_t len;
    std::memcpy(&len, records.data() + 12, 4);
    std::string_view name = records.substr(16, std::min<size_t>(len, records.size() - 16));
    // The kernel pads names with NULs, so the comparison stops at the first one; a name without
    // any is compared whole.
    if (name.substr(0, name.find('\0')) == file) ours = true;
    // A length beyond the bytes left ends the walk, since remove_prefix must not go past the end.
    if (len > records.size() - 16) break;
    records.remove_prefix(16 + len);
  }
  return ours;
}

namespace {

// One dump of the request type and family (0: all families): fn sees
// every message of the reply but the closing one.
Error dumpEach(uint16_t type, unsigned char family, const std::function<void(const Message&)>& fn) {
  // Each dump has a socket of its own, in no group, so its reply cannot mix with the notifications
  // queued for a watcher.
  Socket sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (sock == nullptr) return fs::SyscallError("socket", errno);
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fs::SyscallError("bind", errno);
  // Here a time-out is a failure: the loop below retries EINTR only, so five silent seconds end
  // the dump with an error.
  timeval tv{5, 0};
  (void)setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The header and one byte of family, padded.
  alignas(4) char req[NLMSG_HDRLEN + 4] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(req);
  // 16 bytes of header and one of family make 17; the send rounds this up to 20, the size of req.
  h->nlmsg_len = NLMSG_HDRLEN + 1;
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = 1;
  req[NLMSG_HDRLEN] = static_cast<char>(family);
  if (mnl_socket_sendto(sock.get(), req, NLMSG_ALIGN(h->nlmsg_len)) < 0) return fs::SyscallError("sendto", errno);
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::vector<Message> msgs;
  // A dump may take many datagrams, so only the closing message or an error ends the loop.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.get(), buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SyscallError("recvfrom", errno);
    }
    if (!SplitMessages(std::string_view(buf.get(), static_cast<size_t>(n)), &msgs)) {
      return base::errors::New("netlink: malformed dump reply");
    }
    for (const Message& m : msgs) {
      if (m.type == NLMSG_DONE) return Error();
      // The body starts with a negative errno: -1 becomes EPERM through the negation below. Zero
      // is an acknowledgement and is passed over, as is a body too short to hold a code.
      if (m.type == NLMSG_ERROR) {
        int code = 0;
        if (m.data.size() >= 4) std::memcpy(&code, m.data.data(), 4);
        if (code == 0) continue;
        return fs::SyscallError("netlinkrib", -code);
      }
      fn(m);
    }
  }
}

// The bodies of the reply's messages of type want. A dump the kernel
// marks as interrupted (the table changed under it) is read again, a few
// times at most, and then kept as it is, as ip keeps it.
Result<std::vector<std::string>> dumpBodies(uint16_t type, unsigned char family, uint16_t want) {
  std::vector<std::string> out;
  for (int attempt = 0;; ++attempt) {
    // A repeated dump starts from nothing, or entries of the interrupted one would appear twice.
    out.clear();
    bool interrupted = false;
    Error err = dumpEach(type, family, [&](const Message& m) {
      interrupted = interrupted || (m.flags & NLM_F_DUMP_INTR) != 0;
      if (m.type == want) out.emplace_back(m.data);
    });
    if (!err.ok()) return err;
    // Attempts run from 0 to 3, so the fourth reading is returned even if it was interrupted too.
    if (!interrupted || attempt == 3) return out;
  }
}

}  // namespace

// Loads one table into s. The changes Apply returns are dropped, so a first reading reports
// nothing.
Error dump(State& s, uint16_t type) {
  return dumpEach(type, 0, [&s](const Message& m) { s.Apply(m, false); });
}

Result<std::vector<linuxnetinfo::Interface>> ReadInterfaces() {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> links, dumpBodies(kGetLink, 0, kNewLink));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> addrs, dumpBodies(kGetAddr, 0, kNewAddr));
  return InterfacesOf(links, addrs);
}

Result<std::vector<linuxnetinfo::Neighbor>> ReadNeighbors() {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> links, dumpBodies(kGetLink, 0, kNewLink));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> neighbours, dumpBodies(kGetNeigh, 0, kNewNeigh));
  return NeighborsOf(links, neighbours);
}

// Only IPv4 routes are asked for, but of every kind; DefaultRoutesOf picks out the defaults.
// Routes name their link by index, hence the link dump.
Result<std::vector<linuxnetinfo::Route>> ReadDefaultRoutes() {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> links, dumpBodies(kGetLink, 0, kNewLink));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> routes, dumpBodies(kGetRoute, AF_INET, kNewRoute));
  return DefaultRoutesOf(links, routes);
}

Result<State> Read() {
  State s;
  for (uint16_t type : {kGetLink, kGetAddr, kGetRoute, kGetNeigh}) {
    Error err = dump(s, type);
    if (!err.ok()) return err;
  }
  return s;
}

Error Watch(const base::context::Context& ctx, const std::function<void(const std::vector<Change>&)>& fn) {
  // Subscribing comes before the first reading: a change made during the dumps then waits in the
  // socket, where the other order would lose it.
  Result<Socket> sock = subscribe(NETLINK_ROUTE, 0x555);
  if (!sock.ok()) return sock.error();
  Result<State> state = Read();
  if (!state.ok()) return state.error();
  State held = std::move(*state);
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::vector<Message> msgs;
  while (!ctx.Done()) {
    ssize_t n = mnl_socket_recvfrom(sock->get(), buf.get(), kBuffer);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      // The kernel dropped notifications, so the held state can no longer be trusted. A full
      // reading replaces it and the difference is reported; what came and went in the gap leaves
      // no trace.
      if (e == ENOBUFS) {
        ++overflows;
        Result<State> fresh = Read();
        if (!fresh.ok()) return fresh.error();
        std::vector<Change> changes = Diff(held, *fresh);
        held = std::move(*fresh);
        if (!changes.empty()) fn(changes);
        continue;
      }
      return fs::SyscallError("recvfrom", e);
    }
    if (!SplitMessages(std::string_view(buf.get(), static_cast<size_t>(n)), &msgs)) continue;
    std::vector<Change> batch;
    bool reread = false;
    for (const Message& m : msgs) {
      for (Change& c : held.Apply(m, true)) {
        reread = reread || c.Kind == "link" || c.Kind == "address";
        batch.push_back(std::move(c));
      }
    }
    // The kernel can remove routes along with an address or link without announcing them. They are
    // read again once per datagram, and their changes follow those that caused them.
    if (reread) {
      std::vector<Change> routes = held.rereadRoutes();
      batch.insert(batch.end(), routes.begin(), routes.end());
    }
    // The callback runs on this thread, so nothing is received until it returns; a slow one can
    // bring on the overflow handled above.
    if (!batch.empty()) fn(batch);
  }
  return Error();
}

Error WatchConntrack(const base::context::Context& ctx, const std::function<void(int)>& fn) {
  // Groups 1 and 3: connections created and destroyed, not updated.
  Result<Socket> sock = subscribe(NETLINK_NETFILTER, 5);
  if (!sock.ok()) return sock.error();
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::vector<Message> msgs;
  while (!ctx.Done()) {
    ssize_t n = mnl_socket_recvfrom(sock->get(), buf.get(), kBuffer);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      if (e == ENOBUFS) {
        // How many were lost is unknown, so one nudge stands for them all. No state is held here
        // that would need reading again.
        fn(1);
        continue;
      }
      return fs::SyscallError("recvfrom", e);
    }
    if (!SplitMessages(std::string_view(buf.get(), static_cast<size_t>(n)), &msgs)) continue;
    if (!msgs.empty()) fn(static_cast<int>(msgs.size()));
  }
  return Error();
}

// Watches the directory, not the file, so a file renamed into place or not yet created is noticed.
// "/a/b" gives "/a" and "b", "/x" gives "/" and "x", and "x" gives "." and "x". The callback also
// runs on deletion, so it must cope with a missing file.
Error WatchFile(const base::context::Context& ctx, const std::string& path, const std::function<void()>& fn) {
  size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // Non-blocking, so a read that finds nothing returns EAGAIN and cannot hold the loop past the
  // end of its context.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return fs::SyscallError("inotify_init1", errno);
  if (inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
    Error err = fs::PathError("inotify", dir, errno);
    close(in);
    return err;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    Error err = fs::SyscallError("epoll_create1", errno);
    close(in);
    return err;
  }
  // Closes both descriptors on every later way out. The error is an argument, so it is made from
  // errno before either close runs.
  auto finish = [&](Error err) {
    close(ep);
    close(in);
    return err;
  };
  epoll_event want{};
  want.events = EPOLLIN;
  want.data.fd = in;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, in, &want) < 0) return finish(fs::SyscallError("epoll_ctl", errno));
  alignas(inotify_event) char buf[4096];
  while (!ctx.Done()) {
    epoll_event ev{};
    int n = epoll_wait(ep, &ev, 1, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(fs::SyscallError("epoll_wait", errno));
    }
    if (n == 0) continue;
    ssize_t got = read(in, buf, sizeof buf);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return finish(fs::SyscallError("read", errno));
    }
    // One call per read, however many of its records name the file.
    if (mentions(std::string_view(buf, static_cast<size_t>(got)), file)) fn();
  }
  return finish(Error());
}

}  // namespace zevra::netwatch
