// Durable replacement of a whole file: a reader sees the old content or the
// new, never a mix, and a crash or power loss at any point leaves one of the
// two in place.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

using errors::Error;

// The steps of ReplaceFile, in order.
enum class ReplaceStep {
  kOpen,     // create the temporary file beside the target
  kWrite,    // write the bytes
  kOwner,    // give it the owner and group (only when there is one to give)
  kMode,     // give it the permission bits
  kSync,     // flush it to disk
  kClose,    // close it
  kRename,   // rename it over the target
  kSyncDir,  // flush the directory, so the rename itself is durable
};
std::string_view ReplaceStepName(ReplaceStep step);

struct ReplaceOptions {
  // The permission bits of a new file. Without keep_existing, of the
  // replaced file too.
  mode_t mode = 0600;
  // When the target exists (a symbolic link is followed), the new file
  // takes its owner, group and permission bits (rwxrwxrwx only; set-id
  // and sticky bits are not carried over), so a file an administrator
  // gave to a group stays readable by that group.
  bool keep_existing = true;
  // Owner and group to give the file; they win over the kept ones.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Called before each step; an error it returns fails that step as if the
  // system call had failed. Lets tests prove that a failure anywhere
  // leaves the old or the new file and no temporary behind.
  std::function<Error(ReplaceStep)> step_hook;
};

// Replaces the file at path with data. The temporary file is "." + the
// file's name + ".tmp" in the same directory; it is created exclusively and
// without following links, so a link or a hard link planted under that
// name cannot redirect the write (a leftover of an earlier crash is
// removed first). After a failure before the rename the target is
// untouched and the temporary is removed. A failure of the last step
// (flushing the directory) is reported although the new content is
// already in place.
//
// There is no lock: writers of the same path must take turns.
Error ReplaceFile(std::string_view path, std::string_view data, const ReplaceOptions& opts = {});

// Opens the directory, flushes it to disk and closes it.
Error SyncDir(std::string_view dir);

}  // namespace zevra::base::fs
