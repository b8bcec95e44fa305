#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/clock.h"
#include "internal/dnswatch/dnswatch.h"

namespace zevra::dnswatch {

namespace {

// The system's error as it stands ("operation not permitted").
Error sysErr(int code) { return Error::WithPayload(base::fs::ErrnoText(code), base::fs::Errno{code}); }

}  // namespace

Error Listen(const base::context::Context& ctx, Names& names) {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return base::format::Errorf("packet socket: %w", sysErr(errno));
  // Closed here, by the loop that receives, never from another thread: the
  // number could be reused by then while a receive still waits on it. The
  // 1 s receive time-out bounds how long the end of ctx goes unnoticed.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  sock_filter prog[Filter.size()];
  for (size_t i = 0; i < Filter.size(); ++i) prog[i] = {Filter[i].Code, Filter[i].Jt, Filter[i].Jf, Filter[i].K};
  sock_fprog fprog{static_cast<unsigned short>(Filter.size()), prog};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    return base::format::Errorf("packet filter: %w", sysErr(errno));
  }
  timeval tv{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto buf = std::make_unique<char[]>(65536);
  while (!ctx.Done()) {
    sockaddr_ll from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.get(), 65536, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (ctx.Done()) return Error();
      return base::format::Errorf("packet socket: %w", sysErr(errno));
    }
    const bool ipv6 = from.sll_protocol == htons(ETH_P_IPV6);
    auto msg = Payload(std::string_view(buf.get(), static_cast<size_t>(n)), ipv6);
    if (!msg) continue;
    auto answer = Answer(*msg);
    if (!answer) continue;
    names.Add(answer->first, answer->second, base::time::SystemClock().Now());
  }
  return Error();
}

}  // namespace zevra::dnswatch
