// The dump request on a netfilter netlink socket.
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "internal/base/fs/syserr.h"
#include "internal/base/format/format.h"
#include "internal/conntrack/conntrack.h"

namespace zevra::conntrack {

namespace {

Error sysErr(int code) { return base::fs::SyscallError("netlink", code); }

// A bound netfilter netlink socket whose reads give up after 5 s.
struct nlSocket {
  int fd = -1;
  // Closes the descriptor on every way out of the owner, including a bind that fails after the
  // socket was made.
  ~nlSocket() {
    if (fd >= 0) ::close(fd);
  }
  Error open(sockaddr_nl& sa) {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return sysErr(errno);
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A zero port id lets the kernel choose one at bind, and as a destination it means the kernel
    // itself. That is why callers can pass the same sa to sendto.
    sa = sockaddr_nl{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysErr(errno);
    return Error();
  }
};

// Runs one dump of the whole table (IPv4 and IPv6), handing each entry's
// payload to fn as its datagram arrives.
Error dumpEach(const std::function<void(std::string_view)>& fn) {
  nlSocket sock;
  sockaddr_nl sa{};
  if (Error err = sock.open(sa); !err.ok()) return err;
  const int fd = sock.fd;

  // Sixteen bytes of message header and four of netfilter header. Bytes 12 to 19 stay zero, which
  // leaves the address family unspecified, so both IPv4 and IPv6 entries come back.
  unsigned char req[20] = {};
  const uint32_t len = 20;
  const uint16_t type = 0x0101, flags = 0x0301;
  const uint32_t seq = 1;
  std::memcpy(req, &len, 4);
  std::memcpy(req + 4, &type, 2);
  std::memcpy(req + 6, &flags, 2);
  std::memcpy(req + 8, &seq, 4);
  if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return sysErr(errno);

  auto buf = std::make_unique<char[]>(65536);
  for (;;) {
    // The buffer is reused for each datagram, so fn must copy what it wants to keep. Silence for 5
    // s makes recv fail, which ends the dump with an error.
    ssize_t n = ::recv(fd, buf.get(), 65536, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr(errno);
    }
    Result<bool> done = dumpDatagram(std::string_view(buf.get(), static_cast<size_t>(n)), fn);
    if (!done.ok()) return done.error();
    if (*done) return Error();
  }
}

}  // namespace

// Adds an element for every entry, empty if it has no source, just as procSources does for the
// text form. An error discards what was gathered.
Result<std::vector<std::string>> dumpTable() {
  std::vector<std::string> out;
  if (Error err = dumpEach([&](std::string_view e) { out.push_back(sourceOf(e)); }); !err.ok()) return err;
  return out;
}

// Entries that flowOf cannot read are left out, so this list can be shorter than dumpTable's.
Result<std::vector<Flow>> dumpFlowsTable() {
  std::vector<Flow> out;
  if (Error err = dumpEach([&](std::string_view e) {
        if (auto f = flowOf(e)) out.push_back(std::move(*f));
      });
      !err.ok()) {
    return err;
  }
  return out;
}

// Sends one request and waits for its acknowledgement, so an ok result means the kernel has
// answered. The request is built before the socket is opened, and a flow that cannot be expressed
// costs no system call.
Error Delete(const Flow& f) {
  const std::string req = deleteRequest(f, 1);
  if (req.empty()) return base::errors::New("conntrack: only a TCP or UDP connection can be ended: " + f.Proto);
  nlSocket sock;
  sockaddr_nl sa{};
  if (Error err = sock.open(sa); !err.ok()) return err;
  const int fd = sock.fd;
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return sysErr(errno);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr(errno);
    }
    // The reply is read with the dump's parser: a zero code comes back as true and a kernel error
    // as an error. There are no entries to collect, so the callback is empty.
    Result<bool> done = dumpDatagram(std::string_view(buf, static_cast<size_t>(n)), [](std::string_view) {});
    if (!done.ok()) {
      // Gone already: ended by its own close, or by another's delete.
      if (base::fs::IsNotExist(done.error())) return Error();
      return done.error();
    }
    if (*done) return Error();
  }
}

}  // namespace zevra::conntrack
