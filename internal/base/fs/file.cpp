#include "internal/base/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

namespace {

// The file created or cut to nothing, for writing; -1 with errno set.
int openTruncated(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

errors::Result<std::string> ReadFile(std::string_view path_view) {
  const std::string path(path_view);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  // Read straight into the text, sized as the file is now: no copy, and
  // no growing for a large file (the one byte more lets the read that
  // finds the end go without it). A file that says nothing of its size
  // (as those in /proc) or grows meanwhile grows the text as it is read.
  auto readInto = [fd](char* at, size_t room) {
    ssize_t n;
    do {
      n = ::read(fd, at, room);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  auto failed = [fd, &path] {
    const int code = errno;
    ::close(fd);
    return PathError("read", path, code);
  };
  std::string data;
  size_t have = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.resize(static_cast<size_t>(st.st_size) + 1);
  } else {
    // Most of those are a few kilobytes: they are read on the stack first,
    // so that the text is made once at its size, with no room zeroed.
    char small[16384];
    while (have < sizeof small) {
      const ssize_t n = readInto(small + have, sizeof small - have);
      if (n < 0) return failed();
      if (n == 0) {
        ::close(fd);
        return std::string(small, have);
      }
      have += static_cast<size_t>(n);
    }
    data.assign(small, have);
    data.resize(2 * have);
  }
  for (;;) {
    if (have == data.size()) data.resize(std::max<size_t>(2 * data.size(), 65536));
    const ssize_t n = readInto(data.data() + have, data.size() - have);
    if (n < 0) return failed();
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  if (data.capacity() > 2 * have + 4096) data.shrink_to_fit();
  return data;
}

errors::Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", std::string(name), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Error();
}

errors::Error FinishWriteSync(int fd, std::string_view data, std::string_view name) {
  if (errors::Error err = WriteAll(fd, data, name); !err.ok()) {
    ::close(fd);
    return err;
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return PathError("sync", std::string(name), code);
  }
  if (::close(fd) != 0) return PathError("close", std::string(name), errno);
  return errors::Error();
}

errors::Error WriteFile(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  const int fd = openTruncated(path, mode);
  if (fd < 0) return PathError("open", path, errno);
  errors::Error err = WriteAll(fd, data, path);
  if (::close(fd) != 0 && err.ok()) err = PathError("close", path, errno);
  return err;
}

errors::Error WriteFileSync(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  const int fd = openTruncated(path, mode);
  if (fd < 0) return PathError("open", path, errno);
  return FinishWriteSync(fd, data, path);
}

}  // namespace zevra::base::fs
