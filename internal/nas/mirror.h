// The texts a NAS btrfs disk's upkeep writes: the mirror's mount options,
// the monthly check's service and timer templates, and the udev rule that
// lets a mirror mount from one disk while its other is missing.
#pragma once

#include <string>
#include <string_view>

namespace zevra::nas {

// The btrfs options with ",degraded": a mirror still mounts with a member
// missing.
std::string MirrorOptions();

// The templates zevra-scrub@.service and zevra-scrub@.timer.
std::string ScrubService(std::string_view btrfs, std::string_view mount_root, std::string_view scrub_dir);
std::string ScrubTimer();

// The one-disk rule's file name and text for a filesystem and the member
// it is mounted from.
std::string DegradedRuleName(std::string_view uuid);
std::string DegradedRule(std::string_view uuid, std::string_view uuid_sub);

}  // namespace zevra::nas
