/*
 * Puts together the texts a btrfs mirror's upkeep needs and returns them as strings, writing no
 * file itself. The unit templates leave %i for systemd to fill in with the disk's name, so one
 * text serves all disks. The last method turns the member named in a note into the partition that
 * holds it now.
 */
#include "internal/nas/mirror.h"

#include "internal/nas/disks.h"
#include "internal/nas/pool.h"

namespace zevra::nas {

namespace {

// The module version that first wrote these units; a fixed text, so the
// templates do not change (and reload systemd) with every release.
constexpr std::string_view kHeader =
    "# zevra-nas: monthly check\n"
    "# Written by the zevra's NAS module (1.119.0).\n";

}  // namespace

// UnitMirrored looks for this very item to recognise a mirror's unit.
std::string MirrorOptions() { return Options("btrfs") + ",degraded"; }

// -B keeps the scrub in the foreground, so the oneshot service lasts as long as the check. -R
// prints the raw counters ScrubResult parses, and truncate: empties the old result at the start,
// which ScrubResult takes as running.
std::string ScrubService(std::string_view btrfs, std::string_view mount_root, std::string_view scrub_dir) {
  const std::string root(mount_root);
  return std::string(kHeader) +
         "[Unit]\n"
         "Description=zevra: checking every file on the disk %i\n"
         "ConditionPathIsMountPoint=" + root + "/%i\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "Nice=19\n"
         "IOSchedulingClass=idle\n"
         "ExecStart=" + std::string(btrfs) + " scrub start -B -R " + root + "/%i\n"
         "StandardOutput=truncate:" + std::string(scrub_dir) + "/%i.txt\n"
         "StandardError=journal\n";
}

// A Sunday dated 1 to 7 is the month's first. Persistent catches up on a run missed while the
// machine was off.
std::string ScrubTimer() {
  return std::string(kHeader) +
         "[Unit]\n"
         "Description=zevra: the monthly check of the disk %i\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=Sun *-*-01..07 03:00:00\n"
         "Persistent=true\n"
         "RandomizedDelaySec=30min\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string DegradedRuleName(std::string_view uuid) { return "65-zevra-mirror-" + std::string(uuid) + ".rules"; }

// Both UUIDs must match, so only the chosen member is declared ready to systemd.
std::string DegradedRule(std::string_view uuid, std::string_view uuid_sub) {
  return "# Written by the zevra's NAS module: a disk of this mirror is missing, and it is mounted from this one.\n"
         "SUBSYSTEM==\"block\", ENV{ID_FS_UUID}==\"" + std::string(uuid) + "\", ENV{ID_FS_UUID_SUB}==\"" +
         std::string(uuid_sub) + "\", ENV{SYSTEMD_READY}=\"1\"\n";
}

std::string MirrorNote::UnmirrorPart(const std::vector<Disk>& disks) const {
  constexpr std::string_view kSub = "sub:";
  // Only a "sub:" value needs a lookup; it holds a member's own id because names like sdb1 can
  // change between boots.
  if (Unmirror.empty() || Unmirror == "missing" || Unmirror.compare(0, kSub.size(), kSub) != 0) return Unmirror;
  const std::string id = Unmirror.substr(kSub.size());
  for (const Disk& d : disks) {
    for (const Part& p : d.Parts) {
      if (p.UUIDSub == id) return p.Name;
    }
  }
  return "missing";
}

}  // namespace zevra::nas
