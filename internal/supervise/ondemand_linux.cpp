#include <sys/select.h>

#include <cerrno>

#include "internal/supervise/group.h"

namespace zevra::supervise {

bool waitReadable(const base::context::Context& ctx, int fd) {
  // select() covers only the first FD_SETSIZE descriptors; a child whose
  // socket lies beyond them is started without waiting.
  if (fd < 0 || fd >= FD_SETSIZE) return !ctx.Done();
  for (;;) {
    if (ctx.Done()) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    // A short timeout, so that the end of the context is seen soon.
    struct timeval tv = {0, 250 * 1000};
    const int rc = ::select(fd + 1, &readable, nullptr, nullptr, &tv);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rc == 0) continue;
    return !ctx.Done();
  }
}

}  // namespace zevra::supervise
