#include "internal/base/fs/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

std::string_view ReplaceStepName(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::kOpen: return "open";
    case ReplaceStep::kWrite: return "write";
    case ReplaceStep::kOwner: return "chown";
    case ReplaceStep::kMode: return "chmod";
    case ReplaceStep::kSync: return "fsync";
    case ReplaceStep::kClose: return "close";
    case ReplaceStep::kRename: return "rename";
    case ReplaceStep::kSyncDir: return "sync dir";
  }
  return "?";
}

namespace {

using errors::Result;

Error hook(const ReplaceOptions& opts, ReplaceStep step) {
  if (!opts.step_hook) return Error();
  return opts.step_hook(step);
}

// Creates the temporary exclusively. A file already there is a leftover
// of an interrupted write (or something planted): it is unlinked, never
// opened, and the creation is tried again.
Result<int> createTemp(const std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EEXIST || attempt >= 3) return PathError("open", tmp, e);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return PathError("remove", tmp, errno);
  }
}

}  // namespace

Error SyncDir(std::string_view dir) {
  std::string d(dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", d, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", d, errno);
  ::close(fd);
  return err;
}

Error ReplaceFile(std::string_view path_view, std::string_view data, const ReplaceOptions& opts) {
  const std::string path(path_view);
  // No file at all, never one in the working directory.
  if (path.empty()) return PathError("open", path, ENOENT);
  const std::string dir = Dir(path);
  const std::string tmp = Join(dir, "." + Base(path) + ".tmp");

  mode_t mode = opts.mode & 07777;
  std::optional<uid_t> uid = opts.uid;
  std::optional<gid_t> gid = opts.gid;
  struct stat st;
  if (opts.keep_existing && ::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    if (!uid) uid = st.st_uid;
    if (!gid) gid = st.st_gid;
  }

  int fd = -1;
  if (Error err = hook(opts, ReplaceStep::kOpen); !err.ok()) return err;
  {
    Result<int> r = createTemp(tmp);
    if (!r.ok()) return r.error();
    fd = *r;
  }

  // From here on a failure removes the temporary and leaves the target.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  if (Error err = hook(opts, ReplaceStep::kWrite); !err.ok()) return fail(err);
  if (Error err = WriteAll(fd, data, tmp); !err.ok()) return fail(err);

  if (uid || gid) {
    if (Error err = hook(opts, ReplaceStep::kOwner); !err.ok()) {
      return fail(format::Errorf("keeping the ownership of %s: %w", path, err));
    }
    int rc;
    do {
      rc = ::fchown(fd, uid ? *uid : static_cast<uid_t>(-1), gid ? *gid : static_cast<gid_t>(-1));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return fail(format::Errorf("keeping the ownership of %s: %w", path, PathError("chown", tmp, errno)));
    }
  }

  // Set even for a new file, so that the file-creation mask cannot narrow
  // the mode asked for.
  if (Error err = hook(opts, ReplaceStep::kMode); !err.ok()) return fail(format::Errorf("keeping the mode of %s: %w", path, err));
  if (::fchmod(fd, mode) != 0) {
    return fail(format::Errorf("keeping the mode of %s: %w", path, PathError("chmod", tmp, errno)));
  }

  // Flushed after the owner and mode are set, so they are durable too.
  if (Error err = hook(opts, ReplaceStep::kSync); !err.ok()) return fail(err);
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));

  if (Error err = hook(opts, ReplaceStep::kClose); !err.ok()) return fail(err);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));

  if (Error err = hook(opts, ReplaceStep::kRename); !err.ok()) return fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    return fail(Error::WithPayload(format::Format("rename %s %s: %s", tmp, path, ErrnoText(e)), Errno{e}));
  }

  if (Error err = hook(opts, ReplaceStep::kSyncDir); !err.ok()) return err;
  return SyncDir(dir);
}

}  // namespace zevra::base::fs
