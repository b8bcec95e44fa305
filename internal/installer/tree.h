// Folder trees the app jobs measure, copy and delete as root. Those trees
// are written by app accounts and household users, so nothing here ever
// follows a symbolic link inside a tree: every step works relative to an
// opened folder, opening each next element with O_NOFOLLOW, and owners,
// modes and times are set on what was opened. A link planted anywhere in
// a tree is copied, counted or deleted as a link, never as what it names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"

namespace zevra::installer {

using base::context::Context;
using base::errors::Error;

// The regular files of a tree and the sum of their sizes; links, folders,
// devices, pipes and sockets are not counted.
struct TreeCount {
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const TreeCount&) const = default;
};

// a is b or lies inside it, or the other way round.
bool overlaps(const std::string& a, const std::string& b);

base::errors::Result<TreeCount> treeSize(const std::string& root);

// The bytes an unprivileged user may still write at path, asking the
// nearest existing parent; false when not even "/" answers.
std::pair<int64_t, bool> freeAt(const std::string& path);

// A byte count for people, in steps of 1000: "999 bytes", "1.5 kB".
std::string human(int64_t n);

// Copies the bytes of one opened regular file into another; the copy of
// every file of copyTree goes through such a function.
using FileCopy = std::function<base::errors::Result<int64_t>(int from, int to)>;
base::errors::Result<int64_t> copyFile(int from, int to);

// Copies the tree at source to destination, which must not exist: links
// as links, modes with their set-id and sticky bits, modification times,
// and with owners the owners; devices, pipes and sockets are passed over.
// A folder's own mode and time are set once everything in it is written.
// tick gets the running totals after every file. On an error the totals
// say what was copied, and the partial copy is the caller's to delete.
std::pair<TreeCount, Error> copyTree(const Context& ctx, const std::string& source, const std::string& destination,
                                     bool owners, const std::function<void(const TreeCount&)>& tick,
                                     const FileCopy& copy = copyFile);

// Deletes path and everything in it, never following a link; nothing
// there is no error.
Error removeTree(const std::string& path);

// Makes the folder rel below root (each missing element with mode), then
// sets the last one's owner and mode on the opened folder. root is
// trusted; a link anywhere in rel is refused.
Error ownFolder(const std::string& root, const std::string& rel, mode_t mode, uid_t uid, gid_t gid);

}  // namespace zevra::installer
