// Directories a root program makes or fixes for another account, often
// inside a directory that account (or another) may write. Such a path is
// never looked up by name: it is walked from "/" one component at a time,
// each opened with O_NOFOLLOW on the descriptor of the one before, and the
// owner and mode are changed through the directory's own descriptor. A
// link, a file or a directory that someone else could have put in the way
// is refused, never followed.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

// Every refusal below wraps it, so a caller can tell a planted path from
// a failed call.
extern const errors::Error ErrUnsafePath;  // "unsafe path"

// An open directory, closed with this object.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd();
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct WalkOptions {
  // Missing directories are made: the parents with parent_mode, the last
  // with mode (both as the file-creation mask narrows them), as the
  // caller's own. Otherwise a missing one fails with ENOENT.
  bool make = true;
  mode_t mode = 0750;
  mode_t parent_mode = 0755;
  // Besides root and the caller, the account the last directory may
  // belong to (-1: none): the directory is that account's own, which it
  // may have changed.
  int owner = -1;
  // The last directory is opened only as a place to go on from (O_PATH),
  // as every directory before it is: a confined program reaches what it
  // may open inside a directory it may not read itself.
  bool path_only = false;
};

// Opens the absolute path dir. What lies on the way is trusted only where
// no other account could have put it there: a directory owned by root or
// the caller; a symbolic link only when it is owned by root or the caller
// and lies in a directory nobody else may rename it in (not writable by
// its group or others, or sticky). Anything else on the way, a link of
// another account's included, is refused with ErrUnsafePath.
errors::Result<DirFd> OpenDirNoFollow(std::string_view dir, const WalkOptions& opts = {});

// Opens the caller's own directory dir, made with mode when missing, as
// OpenDirNoFollow walks it. What another account put where it belongs (a
// link, a file, a second name of one) is removed, never followed, and the
// directory made in its place; *cleared then says what was removed. A
// link OpenDirNoFollow trusts (root's or the caller's, where nobody else
// may rename it) is kept and followed. A directory of another account's
// there is refused and left alone.
errors::Result<DirFd> ClaimDir(std::string_view dir, mode_t mode, std::string* cleared);

// Opens the existing directory dir, its parents walked as OpenDirNoFollow
// walks them and dir itself never through a link, whoever's it is: a
// directory another account owns, and may write, for reading what lies
// in it (ReadFileAt). Anything but a directory there is refused.
errors::Result<DirFd> OpenOthersDir(std::string_view dir);

// An open file, closed with this object.
using FileFd = DirFd;

// What a file read from a directory another account may write must be.
struct ReadOptions {
  // The account the file must belong to; -1: the directory's owner, so
  // that a second name the account made of a file of someone else's
  // (root's) is not read as its own.
  int owner = -1;
  // The most bytes read; a larger file is refused, never read in part.
  size_t limit = 1 << 20;
};

// Opens name in the open directory dir for reading: never through a
// link, without waiting on a pipe or a device, and only a regular file
// of the owner opts names, no larger than opts.limit. Anything else there
// is refused with ErrUnsafePath; a missing file fails with ENOENT.
errors::Result<FileFd> OpenFileAt(const DirFd& dir, std::string_view name, const ReadOptions& opts = {});

// The whole of the file OpenFileAt opens, read to its end (or to
// opts.limit, past which it is refused).
errors::Result<std::string> ReadFileAt(const DirFd& dir, std::string_view name, const ReadOptions& opts = {});

// ReadFileAt of the file at the absolute path, its directory walked as
// OpenDirNoFollow walks it (nothing made): for a file root keeps below
// directories another account may write, which that account may have
// made in the place of root's own.
errors::Result<std::string> ReadFileNoFollow(std::string_view path, const ReadOptions& opts = {});

// What PrepareDir leaves a directory as.
struct DirFor {
  int uid = -1;  // the owner; -1 leaves the one it has
  int gid = -1;  // the group; -1 leaves the one it has
  mode_t mode = 0750;
  mode_t parent_mode = 0755;  // for missing parents
};

// Makes or fixes dir for another account: walked and made as
// OpenDirNoFollow does (the last directory may already be want.uid's),
// then its mode and owner set through its descriptor. Run by an account
// other than root, it only makes what is missing.
errors::Error PrepareDir(std::string_view dir, const DirFor& want);

}  // namespace zevra::base::fs
