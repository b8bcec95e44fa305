/*
 * Opens an uploaded file for root to read, and looks up the uid of the account that uploads.
 * OpenSpool opens first and judges afterwards: type, link count and owner come from fstat on the
 * open descriptor, so a rename at the path cannot swap the file after the checks. SpoolUID's -1
 * falls in the range OpenSpool leaves unchecked, so a caller that depends on the owner check must
 * look for -1 first.
 */
#include "internal/installer/spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::installer {

using base::errors::Error;
using base::format::Errorf;

base::errors::Result<int> OpenSpool(const std::string& path, int64_t owner) {
  // The folder is walked to without following what another account could
  // have put on the way; the folder itself is the uploader's.
  base::errors::Result<base::fs::DirFd> dir = base::fs::OpenOthersDir(base::fs::Dir(path));
  if (!dir.ok()) {
    // A missing folder is reported against the whole path, so IsNotExist answers the same for it
    // as for a missing file.
    if (base::fs::IsNotExist(dir.error())) return base::fs::PathError("open", path, ENOENT);
    return Errorf("the upload's folder could not be opened: %v", dir.error());
  }
  const std::string name = base::fs::Base(path);
  const int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return base::fs::PathError("open", path, e);
    if (e == ELOOP) return Error::New("the upload is a link, not a file; it was not read");
    return Errorf("the upload could not be opened: %v", base::fs::PathError("open", path, e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("the upload could not be examined: %v", base::fs::PathError("stat", path, e));
  }
  // Closes the descriptor on a refusal; only a successful return hands it to the caller.
  auto refuse = [fd](Error err) {
    ::close(fd);
    return err;
  };
  if (!S_ISREG(st.st_mode)) return refuse(Error::New("the upload is not a plain file; it was not read"));
  if (st.st_nlink != 1) {
    return refuse(Error::New("the upload has another name elsewhere on this machine; it was not read"));
  }
  if (owner > 0 && static_cast<int64_t>(st.st_uid) != owner) {
    return refuse(Errorf("the upload belongs to uid %d, not to the account that uploads; it was not read",
                         static_cast<int64_t>(st.st_uid)));
  }
  // Reading a plain file does not block; the flag was only for the open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int64_t SpoolUID(const std::string& account) {
  if (account.empty()) return -1;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // An unknown name gives 0 with found left null, so both results are tested.
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
  return static_cast<int64_t>(found->pw_uid);
}

}  // namespace zevra::installer
