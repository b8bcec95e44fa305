// Whether a request that erases, mounts or reshapes a disk may go ahead.
// The broker asks before it starts a disk job so that a refusal reaches the
// administrator at once, and the install daemon asks again before it
// touches the disk, since the machine may have changed in between. A check
// changes nothing: it answers no error, or one whose text is the sentence
// the administrator reads.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/nas/disks.h"

namespace zevra::nas {

// Erasing disk (the kernel name, "/dev/" allowed) to make a new NAS disk
// called name; typed is the administrator's confirmation.
base::errors::Error CheckFormat(const std::vector<Disk>& disks, std::string_view disk, std::string_view typed,
                                std::string_view name, const std::vector<Mounted>& zevra);

// Taking the filesystem on part into use, unerased, as the NAS disk name.
base::errors::Error CheckMount(const std::vector<Disk>& disks, std::string_view part, std::string_view name,
                               const std::vector<Mounted>& zevra);

// What a new NAS disk may be called.
base::errors::Error checkName(std::string_view name, const std::set<std::string>& taken);

}  // namespace zevra::nas
