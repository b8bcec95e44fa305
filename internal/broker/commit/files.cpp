#include "internal/broker/commit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::broker::commit {

namespace fs = base::fs;

namespace {

// Writes all of data to fd, going on after interruptions.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes, flushes and closes fd; the first failure wins, and the file is
// closed in every case.
Error FinishWrite(int fd, const std::string& path, std::string_view data) {
  if (int code = WriteAll(fd, data)) {
    ::close(fd);
    return fs::PathError("write", path, code);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return fs::PathError("sync", path, code);
  }
  if (::close(fd) != 0) return fs::PathError("close", path, errno);
  return Error();
}

}  // namespace

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fs::PathError("open", path, errno);
  return FinishWrite(fd, path, data);
}

Error CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fs::PathError("open", path, errno);
  Error err;
  if (::fchmod(fd, mode) != 0) {
    err = fs::PathError("chmod", path, errno);
    ::close(fd);
  } else {
    err = FinishWrite(fd, path, data);
  }
  if (err) ::unlink(path.c_str());
  return err;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::WithPayload("rename " + from + " " + to + ": " + fs::ErrnoText(errno), fs::Errno{errno});
  }
  return Error();
}

Result<mode_t> PermBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fs::PathError("stat", path, errno);
  return static_cast<mode_t>(st.st_mode & 0777);
}

Result<std::vector<std::string>> ListNames(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - suffix.size()) == suffix) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace zevra::broker::commit
