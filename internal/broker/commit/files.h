// The small file steps of a commit, each failing with the system's own
// words ("open /etc/x: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"

namespace zevra::broker::commit {

using base::errors::Error;
using base::errors::Result;

// The words joined with single blanks, as commands are shown in messages.
std::string JoinArgs(const std::vector<std::string>& argv);

// Creates the file, or cuts an existing one to nothing, writes data and
// flushes it to disk. The file is rewritten in place, not replaced.
using base::fs::WriteFileSync;

// Whether a step waits for the data to reach the disk, or leaves it to a
// later SyncFile (or to nobody, for a file that is removed again); kBegin leaves it to a later SyncFile
// too, but has the disk begin writing the data at once, so that the sync
// finds less or nothing left to wait for.
enum class Flush { kWait, kLater, kBegin };

// Creates a file that must not exist yet, without following a link, with
// exactly mode (the file-creation mask does not narrow it, and the mask is
// never changed, so no other thread's files are affected), writes data and
// flushes it. On failure nothing is left behind.
Error CreateExclusive(const std::string& path, std::string_view data, mode_t mode, Flush flush = Flush::kWait);

// Flushes a file's data to disk, with what reading it back needs (its
// size), as fdatasync(2) does: a file whose data is there already costs no
// journal commit for a changed link count or time.
Error SyncFile(const std::string& path);

// rename(2), failing as "rename OLD NEW: text".
Error Rename(const std::string& from, const std::string& to);

// The permission bits (rwxrwxrwx) of the file a path names, a link
// followed.
Result<mode_t> PermBits(const std::string& path);

// The names in dir that begin with prefix and end with suffix, unsorted.
Result<std::vector<std::string>> ListNames(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix);

}  // namespace zevra::broker::commit
