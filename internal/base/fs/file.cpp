#include "internal/base/fs/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

errors::Result<std::string> ReadFile(std::string_view path_view) {
  const std::string path(path_view);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return PathError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace zevra::base::fs
