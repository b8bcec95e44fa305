// Shared folders: the checks before a folder on a NAS disk is shared, and
// handing a writable share's tree to the share account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"

namespace zevra::installer {

// Gives every entry of the tree at dir (the folder itself first, then the
// entries in lexical order, folder by folder) to uid:gid, and every folder
// group rwx and setgid. Share users can write the tree while it runs, so
// it goes by descriptors and never follows a link: a folder swapped for a
// link under it ends the walk instead of leading elsewhere, and each entry
// is judged by what its own descriptor shows. A file with more names than
// the tree holds (a hard link whose other name lies outside it; the names
// inside are counted over the whole tree first) keeps its owner: its path
// goes to passed, when given. before, when set, is called
// with each entry's path once it has been looked at and before it is
// changed.
base::errors::Error walkShare(const base::context::Context& ctx, const std::string& dir, uid_t uid, gid_t gid,
                              const std::function<void(const std::string&)>& before = {},
                              std::vector<std::string>* passed = nullptr);

// Makes the folders of path below the existing folder base (which must be
// a prefix of it), parents 0755 and the last 0775, never through a link,
// and gives the last to uid:gid with mode 02775.
base::errors::Error makeShareFolder(const std::string& base, const std::string& path, uid_t uid, gid_t gid);

// The wsdd2 drop-in that keeps Windows' discovery to WSD alone.
extern const char* const kWsddDropIn;

}  // namespace zevra::installer
