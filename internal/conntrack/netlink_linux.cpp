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

// Runs one dump of the whole table (IPv4 and IPv6), handing each entry's
// payload to fn as its datagram arrives.
Error dumpEach(const std::function<void(std::string_view)>& fn) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return sysErr(errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  timeval tv{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysErr(errno);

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

Result<std::vector<std::string>> dumpTable() {
  std::vector<std::string> out;
  if (Error err = dumpEach([&](std::string_view e) { out.push_back(sourceOf(e)); }); !err.ok()) return err;
  return out;
}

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

}  // namespace zevra::conntrack
