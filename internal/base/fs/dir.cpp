/*
 * Makes a directory path from the top down by calling itself for the parent before making the last
 * part.
 */
#include "internal/base/fs/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::base::fs {

errors::Error MkdirAll(std::string_view dir_view, mode_t mode) {
  const std::string dir(dir_view);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = Dir(dir);
  // The recursion ends at an existing directory, at "." or where a path is its own parent.
  if (parent != dir && parent != ".") ZEVRA_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved now because the stat below may overwrite errno.
    const int code = errno;
    // Made by someone else meanwhile: as good as made here.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Error();
    return PathError("mkdir", dir, code);
  }
  return errors::Error();
}

}  // namespace zevra::base::fs
