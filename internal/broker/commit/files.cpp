/*
 * Wraps the POSIX calls a commit needs on files, turning a failed one into an Error that names the
 * operation and path. The functions share no state; each opens and closes what it needs.
 * CreateExclusive and Rename do not sync the directory themselves, so callers that need the new
 * name to survive a power cut follow them with SyncDir, as persistFirst and replaceLive do.
 */
#include "internal/broker/commit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"

namespace zevra::broker::commit {

namespace fs = base::fs;

namespace {

}  // namespace

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    // A blank goes in only once out has text, so {"nft", "-f"} gives "nft -f" and an empty list
    // gives an empty string.
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Error CreateExclusive(const std::string& path, std::string_view data, mode_t mode, Flush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fs::PathError("open", path, errno);
  Error err;
  // open narrows mode by the umask, so 0666 under 022 would end as 0644; fchmod is not subject to
  // it.
  if (::fchmod(fd, mode) != 0) {
    err = fs::PathError("chmod", path, errno);
    ::close(fd);
  } else if (flush == Flush::kWait) {
    err = fs::FinishWriteSync(fd, data, path);
  } else {
    err = fs::WriteAll(fd, data, path);
    // Only a start: a file system that cannot begin early leaves it all
    // to the sync, which reports what fails.
    if (err.ok() && flush == Flush::kBegin) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // The descriptor is closed even after a failed write, but the write's error is the one kept.
    if (::close(fd) != 0 && err.ok()) err = fs::PathError("close", path, errno);
  }
  // Reached only when O_EXCL let this call create the file, so a file that stood there before is
  // never removed.
  if (!err.ok()) ::unlink(path.c_str());
  return err;
}

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path, errno);
  if (::fdatasync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fs::PathError("sync", path, code);
  }
  ::close(fd);
  return Error();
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
  // Drops the file type and the setuid, setgid and sticky bits: 0104755 becomes 0755.
  return static_cast<mode_t>(st.st_mode & 0777);
}

Result<std::vector<std::string>> ListNames(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test keeps the subtraction below from wrapping and stops prefix and suffix from
    // sharing characters: "abc" does not match "ab" with "bc", as 3 < 4.
    if (name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - suffix.size()) == suffix) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace zevra::broker::commit
