#include "internal/base/fs/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

using errors::Error;
using errors::Result;

const Error ErrUnsafePath = errors::Error::New("unsafe path");

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMostLinks = 40;

Error refused(const std::string& path, const std::string& why) {
  return Error::Wrap(base::format::Format("refused %s: %s", path, why), ErrUnsafePath);
}

void split(std::string_view path, std::deque<std::string>* front) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  front->insert(front->begin(), parts.begin(), parts.end());
}

std::string shown(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether the link st, in the open directory at, is root's or the
// caller's where nobody else may rename it: a directory not writable by
// its group or others, or sticky. Such a link is followed.
bool trustedLink(int at, const struct stat& st, bool* parent_ok) {
  struct stat parent;
  *parent_ok = ::fstat(at, &parent) == 0;
  if (!*parent_ok) return false;
  const bool settled = (parent.st_mode & S_ISVTX) != 0 || (parent.st_mode & 022) == 0;
  return trustedOwner(st.st_uid) && settled;
}

}  // namespace

Result<DirFd> OpenDirNoFollow(std::string_view dir, const WalkOptions& opts) {
  if (dir.empty() || dir.front() != '/') return PathError("open", dir, EINVAL);
  // The directories walked so far, the root first, and their names.
  std::vector<DirFd> stack;
  std::vector<std::string> names;
  // Every directory on the way is opened as a path only: it is looked at
  // and gone on from, never read, so a confined program whose rules leave
  // out the root and the folders above its own walks as any other does.
  stack.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (stack.back().get() < 0) return PathError("open", "/", errno);
  std::deque<std::string> rest;
  split(dir, &rest);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Back to a directory already walked and checked.
      if (stack.size() > 1) {
        stack.pop_back();
        names.pop_back();
      }
      continue;
    }
    const bool last = rest.empty();
    names.push_back(name);
    const std::string path = shown(names);
    const int at = stack.back().get();
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !opts.make) return PathError("stat", path, errno);
      if (::mkdirat(at, name.c_str(), last ? opts.mode : opts.parent_mode) != 0 && errno != EEXIST) {
        return PathError("mkdir", path, errno);
      }
      // Whatever is there now, made here or put there meanwhile, is looked
      // at as anything found would be.
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      bool parent_ok = false;
      const bool trusted = trustedLink(at, st, &parent_ok);
      if (!parent_ok) return PathError("stat", shown({names.begin(), names.end() - 1}), errno);
      if (!trusted) {
        return refused(path, base::format::Format("a symbolic link of uid %d is in its place", st.st_uid));
      }
      if (++links > kMostLinks) return PathError("open", path, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at, name.c_str(), target, sizeof target - 1);
      if (n < 0) return PathError("readlink", path, errno);
      const std::string_view to(target, static_cast<size_t>(n));
      names.pop_back();
      if (!to.empty() && to.front() == '/') {
        stack.resize(1);
        names.clear();
      }
      split(to, &rest);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refused(path, "a file with other names is in its place");
      return PathError("mkdir", path, ENOTDIR);
    }
    DirFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link or a file put there since it was looked at.
      if (errno == ELOOP || errno == ENOTDIR) return refused(path, "it changed while being looked at");
      return PathError("open", path, errno);
    }
    // The owner of what was opened, not of what was looked at: nothing
    // can be swapped in between.
    if (::fstat(next.get(), &st) != 0) return PathError("stat", path, errno);
    const bool own = trustedOwner(st.st_uid) || (last && opts.owner >= 0 && st.st_uid == static_cast<uid_t>(opts.owner));
    if (!own) return refused(path, base::format::Format("it belongs to uid %d", st.st_uid));
    stack.push_back(std::move(next));
  }
  if (opts.path_only) return std::move(stack.back());
  // The directory reached, opened again through itself for reading: the
  // same directory, whatever has been renamed on the way since.
  DirFd readable(::openat(stack.back().get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) return PathError("open", dir, errno);
  return readable;
}

Result<DirFd> ClaimDir(std::string_view dir_view, mode_t mode, std::string* cleared) {
  const std::string dir(dir_view);
  const std::string name(Base(dir));
  if (name.empty() || name == "/" || name == "." || name == "..") return OpenDirNoFollow(dir);
  WalkOptions to_parent;
  to_parent.path_only = true;
  ZEVRA_ASSIGN_OR_RETURN(DirFd parent, OpenDirNoFollow(Dir(dir), to_parent));
  struct stat st;
  bool parent_ok = false;
  // A link of root's own where nobody else may rename it stays: an
  // administrator's, to the directory moved elsewhere, which the walk
  // then follows and checks as it checks every directory.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      (S_ISLNK(st.st_mode) ? !trustedLink(parent.get(), st, &parent_ok)
                           : !trustedOwner(st.st_uid) || st.st_nlink > 1)) {
    // Removing a name never follows it, whatever it names.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return PathError("remove", dir, errno);
    if (cleared != nullptr) {
      *cleared = base::format::Format("removed %s of uid %d from %s, where a directory belongs",
                                      S_ISLNK(st.st_mode) ? "a symbolic link" : "a file", st.st_uid, dir);
    }
  }
  WalkOptions opts;
  opts.mode = mode;
  return OpenDirNoFollow(dir, opts);
}

Result<DirFd> OpenOthersDir(std::string_view dir) {
  const std::string name(Base(dir));
  if (name.empty() || name == "/" || name == "." || name == "..") return PathError("open", dir, EINVAL);
  WalkOptions walk;
  walk.make = false;
  walk.path_only = true;
  ZEVRA_ASSIGN_OR_RETURN(DirFd parent, OpenDirNoFollow(Dir(dir), walk));
  int fd;
  do {
    fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refused(std::string(dir), "it is not a directory of its own");
    return PathError("open", dir, errno);
  }
  return DirFd(fd);
}

namespace {

// OpenFileAt and ReadFileAt, their failures naming the file as shown.
Result<FileFd> openFileAt(const DirFd& dir, const std::string& name, const std::string& shown,
                          const ReadOptions& opts) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return PathError("open", shown, EINVAL);
  }
  int fd;
  do {
    fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return refused(shown, "it is a symbolic link");
    return PathError("open", shown, errno);
  }
  FileFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return PathError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return refused(shown, "it is not a regular file");
  uid_t want = static_cast<uid_t>(opts.owner);
  if (opts.owner < 0) {
    struct stat d;
    if (::fstat(dir.get(), &d) != 0) return PathError("stat", shown, errno);
    want = d.st_uid;
  }
  if (st.st_uid != want) {
    return refused(shown, base::format::Format("it belongs to uid %d, not %d", st.st_uid, want));
  }
  if (static_cast<uint64_t>(st.st_size) > opts.limit) {
    return refused(shown, base::format::Format("it holds more than %d bytes", opts.limit));
  }
  // Reading a regular file never waits; the flag was for the open alone.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<std::string> readFileAt(const DirFd& dir, const std::string& name, const std::string& shown,
                               const ReadOptions& opts) {
  ZEVRA_ASSIGN_OR_RETURN(FileFd file, openFileAt(dir, name, shown, opts));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n;
    do {
      n = ::read(file.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PathError("read", shown, errno);
    if (n == 0) return data;
    // A file that grew since it was looked at is held to the bound too.
    if (data.size() + static_cast<size_t>(n) > opts.limit) {
      return refused(shown, base::format::Format("it holds more than %d bytes", opts.limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<FileFd> OpenFileAt(const DirFd& dir, std::string_view name, const ReadOptions& opts) {
  return openFileAt(dir, std::string(name), std::string(name), opts);
}

Result<std::string> ReadFileAt(const DirFd& dir, std::string_view name, const ReadOptions& opts) {
  return readFileAt(dir, std::string(name), std::string(name), opts);
}

Result<std::string> ReadFileNoFollow(std::string_view path, const ReadOptions& opts) {
  WalkOptions walk;
  walk.make = false;
  walk.path_only = true;
  ZEVRA_ASSIGN_OR_RETURN(DirFd dir, OpenDirNoFollow(Dir(path), walk));
  return readFileAt(dir, std::string(Base(path)), std::string(path), opts);
}

Error PrepareDir(std::string_view dir, const DirFor& want) {
  WalkOptions opts;
  opts.mode = want.mode;
  opts.parent_mode = want.parent_mode;
  opts.owner = want.uid;
  ZEVRA_ASSIGN_OR_RETURN(DirFd fd, OpenDirNoFollow(dir, opts));
  if (::geteuid() != 0) return Error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", dir, errno);
  const bool owner_right = (want.uid < 0 || st.st_uid == static_cast<uid_t>(want.uid)) &&
                           (want.gid < 0 || st.st_gid == static_cast<gid_t>(want.gid));
  const bool mode_right = (st.st_mode & 07777) == want.mode;
  if (owner_right && mode_right) return Error();
  auto chown = [&](int uid, int gid) {
    int rc;
    do {
      rc = ::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Error() : PathError("chown", dir, errno);
  };
  // The mode before the owner: while the directory is the caller's own,
  // changing its mode needs no capability; one that belongs to another
  // account would need CAP_FOWNER, which a program may have given up
  // while it keeps CAP_CHOWN. Such a directory is taken back first and
  // then given away.
  if (!mode_right) {
    if (st.st_uid != ::geteuid()) ZEVRA_RETURN_IF_ERROR(chown(static_cast<int>(::geteuid()), -1));
    if (::fchmod(fd.get(), want.mode) != 0) return PathError("chmod", dir, errno);
  }
  return chown(want.uid >= 0 ? want.uid : static_cast<int>(st.st_uid), want.gid);
}

}  // namespace zevra::base::fs
