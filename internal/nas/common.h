// What the files of this package share among themselves: the tables built
// at start and the small readers every one of them uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"

namespace zevra::nas {

using base::errors::Error;

// A sentence for the administrator, and nothing else: no code, no cause.
template <class... Args>
Error errorf(std::string_view pattern, const Args&... args) {
  return base::errors::New(base::format::Format(pattern, args...));
}

// The smallest disk worth sharing or keeping a mirror on (1 GiB).
inline constexpr int64_t kMinDisk = int64_t{1} << 30;

// A folder name the apps use beside the disks, never a disk's name.
bool Reserved(std::string_view name);
// The form of a filesystem UUID that may stand in paths and units.
bool ValidUUID(std::string_view uuid);
// The type a mount unit names for a filesystem as udev names it; "" for
// one Zevra does not mount.
std::string MountType(std::string_view fstype);

inline bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The names in a directory, sorted; an error only when it cannot be opened.
base::errors::Result<std::vector<std::string>> listDir(const std::string& dir);
// The same, with nothing for a directory that cannot be opened.
std::vector<std::string> listOrNothing(const std::string& dir);
// The file's text trimmed of white space; "" when unreadable.
std::string read(const std::string& dir, std::string_view name);

}  // namespace zevra::nas
