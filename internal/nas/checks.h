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
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/nas/disks.h"
#include "internal/nas/pool.h"

namespace zevra::nas {

// Erasing disk (the kernel name, "/dev/" allowed) to make a new NAS disk
// called name; typed is the administrator's confirmation.
base::errors::Error CheckFormat(const std::vector<Disk>& disks, std::string_view disk, std::string_view typed,
                                std::string_view name, const std::vector<Mounted>& zevra);

// Taking the filesystem on part into use, unerased, as the NAS disk name.
base::errors::Error CheckMount(const std::vector<Disk>& disks, std::string_view part, std::string_view name,
                               const std::vector<Mounted>& zevra);
// The rules of CheckMount on the part of disk itself, before its name: what
// decides whether the part is offered for mounting at all.
base::errors::Error CheckMountable(const Disk& disk, const Part& part, const std::vector<Mounted>& zevra);

// What a new NAS disk may be called.
base::errors::Error checkName(std::string_view name, const std::set<std::string>& taken);

// Why the disk cannot be erased and added to a mirror, whatever is typed
// to confirm it: the disk the machine runs from, one in use, read-only or
// too small. The mirror offers only disks without such a problem.
base::errors::Error TargetProblem(const Disk& d, const std::vector<Mounted>& zevra);

// The disk to be erased and added to a mirror, judged; the disk found is
// answered whatever the outcome (empty when none).
std::pair<Disk, base::errors::Error> checkTarget(const std::vector<Disk>& disks, std::string_view target,
                                                 std::string_view typed, const std::vector<Mounted>& zevra);

// What the mirror checks are told of the disk: its btrfs known to the
// kernel and mounted at its place, and the bytes in use there.
struct MirrorFacts {
  Pool pool{};
  bool mounted = false;
  int64_t used = 0;
};

// Making the NAS disk name a mirror with target erased and added.
base::errors::Error CheckMirror(const std::vector<Disk>& disks, std::string_view name, std::string_view target,
                                std::string_view typed, const std::vector<Mounted>& zevra, const MirrorFacts& facts);
// Putting target in place of the mirror's missing disk.
base::errors::Error CheckReplace(const std::vector<Disk>& disks, std::string_view name, std::string_view target,
                                 std::string_view typed, const std::vector<Mounted>& zevra, const MirrorFacts& facts);
// Taking which (a member's kernel name, or "missing") out of the mirror;
// keep is the size of the member that would stay.
base::errors::Error CheckUnmirror(std::string_view name, std::string_view which, std::string_view typed,
                                  const std::vector<Mounted>& zevra, const MirrorFacts& facts, int64_t keep);

}  // namespace zevra::nas
