/*
 * Measures, copies and deletes folder trees by way of open descriptors. Below the starting folder,
 * entries are reached by name relative to their opened parent and links are not followed, so
 * swapping a folder for a link cannot lead the walk elsewhere; the full paths passed along serve
 * the error messages. treeSize, copyTree and removeTree each open the top and hand it to a
 * recursive helper, and all three helpers list folders with names(). Each level keeps its
 * descriptors open while its children are handled.
 */
#include "internal/installer/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/nas/disks.h"

namespace zevra::installer {

namespace {

using base::errors::Result;
using base::fs::Join;
using base::fs::PathError;

// The open fails if the entry is a link or not a folder, which catches an entry that changed after
// it was looked at.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One descriptor, closed at the end of its scope.
class fd {
 public:
  explicit fd(int v = -1) : v_(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  // The source is left with -1, so just one object closes the descriptor.
  fd(fd&& o) noexcept : v_(o.v_) { o.v_ = -1; }
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      if (v_ >= 0) ::close(v_);
      v_ = o.v_;
      o.v_ = -1;
    }
    return *this;
  }
  ~fd() {
    if (v_ >= 0) ::close(v_);
  }
  int get() const { return v_; }
  // Closes it, answering close's error (0 when fine).
  int close() {
    // Forgotten before closing, so the destructor cannot close the same number again after it has
    // been given to another file.
    const int v = v_;
    v_ = -1;
    return v >= 0 && ::close(v) != 0 ? errno : 0;
  }

 private:
  int v_;
};

// The names in an opened folder, sorted; the descriptor stays the caller's.
Result<std::vector<std::string>> names(int dir, const std::string& shown) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate. The
  // duplicate shares its read position with dir, hence the rewind before reading.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return PathError("open", shown, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return PathError("open", shown, e);
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the loop body may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return PathError("readdirent", shown, e);
  std::sort(out.begin(), out.end());
  return out;
}

// Adds to count as it goes and stops at the first error. Links, pipes, sockets and devices are not
// counted; a file with two names in the tree is counted twice.
Error measure(int dir, const std::string& shown, TreeCount& count) {
  Result<std::vector<std::string>> list = names(dir, shown);
  if (!list.ok()) return list.error();
  for (const std::string& n : *list) {
    const std::string path = Join(shown, n);
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", path, errno);
    if (S_ISREG(st.st_mode)) {
      ++count.files;
      count.bytes += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      fd sub(::openat(dir, n.c_str(), kDirFlags));
      if (sub.get() < 0) return PathError("open", path, errno);
      if (Error err = measure(sub.get(), path, count); !err.ok()) return err;
    }
  }
  return Error();
}

// State of one copyTree call. The references belong to the caller, so a copier must not outlive
// that call.
struct copier {
  const Context& ctx;
  bool owners;
  const std::function<void(const TreeCount&)>& tick;
  const FileCopy& copy;
  TreeCount done{};

  // Owner, mode and times of an opened target from the source's
  // information.
  Error meta(int target, const struct stat& st, const std::string& shown) {
    // The owner is changed before the mode, because a chown can clear the setuid and setgid bits
    // that fchmod then puts back.
    if (owners && ::fchown(target, st.st_uid, st.st_gid) != 0) return PathError("chown", shown, errno);
    // A failed chmod matters only when owners are kept as well.
    if (::fchmod(target, st.st_mode & 07777) != 0 && owners) return PathError("chmod", shown, errno);
    // Both the access and the modification time get the source's modification time; failing to set
    // them is not an error.
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    (void)::futimens(target, times);
    return Error();
  }

  Error file(int sdir, int ddir, const std::string& n, const std::string& from, const std::string& to) {
    fd in(::openat(sdir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return PathError("open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return PathError("stat", from, errno);
    // Swapped for something else since it was looked at: passed over as
    // that something else would be.
    if (!S_ISREG(st.st_mode)) return Error();
    // An existing target is an error and is not overwritten. Mode 0600 keeps the contents private
    // until meta sets the final mode.
    fd out(::openat(ddir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return PathError("open", to, errno);
    Result<int64_t> n_bytes = copy(in.get(), out.get());
    if (!n_bytes.ok()) return n_bytes.error();
    if (Error err = meta(out.get(), st, to); !err.ok()) return err;
    // Closed by hand because some file systems report a failed write only at close. The file is
    // counted after that.
    if (const int e = out.close(); e != 0) return PathError("close", to, e);
    ++done.files;
    done.bytes += *n_bytes;
    if (tick) tick(done);
    return Error();
  }

  Error link(int sdir, int ddir, const std::string& n, const std::string& from, const std::string& to) {
    // readlinkat adds no ending zero, so the string is cut to the length it returns.
    std::string target(4096, '\0');
    const ssize_t len = ::readlinkat(sdir, n.c_str(), target.data(), target.size());
    if (len < 0) return PathError("readlink", from, errno);
    target.resize(static_cast<size_t>(len));
    if (::symlinkat(target.c_str(), ddir, n.c_str()) != 0) return PathError("symlink", to, errno);
    struct stat st {};
    if (::fstatat(sdir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", from, errno);
    // The link itself gets the owner; its times are not carried over.
    if (owners && ::fchownat(ddir, n.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("lchown", to, errno);
    }
    return Error();
  }

  // Copies what is in the opened folder sdir into ddir, then gives ddir
  // the source folder's owner, mode and time.
  Error folder(int sdir, int ddir, const std::string& from, const std::string& to) {
    Result<std::vector<std::string>> list = names(sdir, from);
    if (!list.ok()) return list.error();
    for (const std::string& n : *list) {
      // Cancelling takes effect between entries; a file already being copied is left to the copy
      // function.
      if (ctx.Done()) return ctx.Err();
      const std::string f = Join(from, n), t = Join(to, n);
      struct stat st {};
      if (::fstatat(sdir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", f, errno);
      // Stays without error for pipes, sockets and devices, which match no branch below and are
      // left out of the copy.
      Error err;
      if (S_ISDIR(st.st_mode)) {
        fd s(::openat(sdir, n.c_str(), kDirFlags));
        if (s.get() < 0) return PathError("open", f, errno);
        if (::mkdirat(ddir, n.c_str(), 0700) != 0) return PathError("mkdir", t, errno);
        fd d(::openat(ddir, n.c_str(), kDirFlags));
        if (d.get() < 0) return PathError("open", t, errno);
        err = folder(s.get(), d.get(), f, t);
      } else if (S_ISREG(st.st_mode)) {
        err = file(sdir, ddir, n, f, t);
      } else if (S_ISLNK(st.st_mode)) {
        err = link(sdir, ddir, n, f, t);
      }
      if (!err.ok()) return err;
    }
    // Done after the entries, since creating them changes the folder's time and a source mode
    // without write permission could prevent creating them.
    struct stat st {};
    if (::fstat(sdir, &st) != 0) return PathError("stat", from, errno);
    return meta(ddir, st, to);
  }
};

// Deletes the entry n of the opened folder dir, a folder with everything
// in it.
Error removeAt(int dir, const std::string& n, const std::string& shown) {
  // Tried as a plain entry first. A folder answers EISDIR on Linux and EPERM by POSIX; both lead
  // on to the folder path. An entry that is already gone counts as deleted.
  if (::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR && errno != EPERM) return PathError("unlinkat", shown, errno);
  fd sub(::openat(dir, n.c_str(), kDirFlags));
  if (sub.get() < 0) {
    if (errno == ENOENT) return Error();
    return PathError("open", shown, errno);
  }
  // The full list is read before anything is deleted, so the deletions cannot disturb the reading.
  Result<std::vector<std::string>> list = names(sub.get(), shown);
  if (!list.ok()) return list.error();
  for (const std::string& c : *list) {
    if (Error err = removeAt(sub.get(), c, Join(shown, c)); !err.ok()) return err;
  }
  sub.close();
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return PathError("unlinkat", shown, errno);
  return Error();
}

}  // namespace

bool overlaps(const std::string& a, const std::string& b) { return nas::Under(a, b) || nas::Under(b, a); }

// A root that is a plain file counts as one file of its size; a link or other special entry gives
// zero counts without an error.
Result<TreeCount> treeSize(const std::string& root) {
  TreeCount count;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return PathError("lstat", root, errno);
  if (S_ISREG(st.st_mode)) return TreeCount{1, st.st_size};
  if (!S_ISDIR(st.st_mode)) return count;
  fd dir(::open(root.c_str(), kDirFlags));
  if (dir.get() < 0) return PathError("open", root, errno);
  if (Error err = measure(dir.get(), root, count); !err.ok()) return err;
  return count;
}

// Climbs to the nearest ancestor that answers, so a destination not yet created works: with
// /mnt/a/b and /mnt/a missing, /mnt is measured. f_bavail leaves out the blocks reserved for root.
std::pair<int64_t, bool> freeAt(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) {
      return {static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize), true};
    }
    if (p == "/" || p == ".") return {0, false};
    p = base::fs::Dir(p);
  }
}

std::string human(int64_t n) {
  if (n < 1000) return base::format::Format("%d bytes", n);
  static constexpr char kLetters[] = "kMGTPE";
  int64_t div = 1000;
  size_t letter = 0;
  // Decimal units: 1500000 / 1000 is 1500, so div becomes 1000000 and the result is "1.5 MB". The
  // letter bound stops at E, where div is 10^18 and still fits in int64_t.
  while (n / div >= 1000 && letter + 1 < sizeof kLetters - 1) {
    div *= 1000;
    ++letter;
  }
  return base::format::Format("%.1f %sB", static_cast<double>(n) / static_cast<double>(div),
                              std::string(1, kLetters[letter]));
}

Result<int64_t> copyFile(int from, int to) {
  char buf[128 << 10];
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fs::SyscallError("read", errno);
    if (n == 0) return total;
    // write may take less than it was given: if 65536 of 131072 bytes are taken, the next round
    // goes on from offset 65536.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fs::SyscallError("write", errno);
      off += w;
    }
    total += n;
  }
}

// The destination must not exist yet, though its parent must. On an error the counts so far are
// returned with it, and what was already copied stays in place.
std::pair<TreeCount, Error> copyTree(const Context& ctx, const std::string& source, const std::string& destination,
                                     bool owners, const std::function<void(const TreeCount&)>& tick,
                                     const FileCopy& copy) {
  copier c{ctx, owners, tick, copy};
  if (ctx.Done()) return {c.done, ctx.Err()};
  fd s(::open(source.c_str(), kDirFlags));
  if (s.get() < 0) return {c.done, PathError("open", source, errno)};
  if (::mkdir(destination.c_str(), 0700) != 0) return {c.done, PathError("mkdir", destination, errno)};
  fd d(::open(destination.c_str(), kDirFlags));
  if (d.get() < 0) return {c.done, PathError("open", destination, errno)};
  Error err = c.folder(s.get(), d.get(), source, destination);
  return {c.done, err};
}

// A path that does not exist is a success. If the path is itself a link, the link is deleted and
// not what it points to.
Error removeTree(const std::string& path) {
  const std::string clean = base::fs::Clean(path);
  if (clean == "/") return PathError("unlinkat", clean, EBUSY);
  fd parent(::open(base::fs::Dir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno == ENOENT ? Error() : PathError("open", base::fs::Dir(clean), errno);
  return removeAt(parent.get(), base::fs::Base(clean), clean);
}

// Creates the missing folders of rel one at a time under root. Only the last one gets the owner
// and exact mode; with an empty rel that is root itself.
Error ownFolder(const std::string& root, const std::string& rel, mode_t mode, uid_t uid, gid_t gid) {
  fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return PathError("open", root, errno);
  std::string shown = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string n = rel.substr(start, end - start);
    start = end + 1;
    // Skips the empty parts of "a//b" or a trailing slash.
    if (n.empty() || n == ".") continue;
    shown = Join(shown, n);
    // Refused because it would climb back up, possibly above root.
    if (n == "..") return PathError("open", shown, EINVAL);
    if (::mkdirat(cur.get(), n.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", shown, errno);
    fd next(::openat(cur.get(), n.c_str(), kDirFlags));
    if (next.get() < 0) return PathError("open", shown, errno);
    cur = std::move(next);
  }
  if (::fchown(cur.get(), uid, gid) != 0) return PathError("chown", shown, errno);
  // mkdirat's mode is cut by the umask and does nothing for a folder that already existed, so the
  // mode is set again here.
  if (::fchmod(cur.get(), mode) != 0) return PathError("chmod", shown, errno);
  return Error();
}

}  // namespace zevra::installer
