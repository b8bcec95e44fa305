/*
 * Compares the generated mirror texts with their exact wording and checks how a note's member is
 * found among the disks. The inputs are made up in memory, so neither a btrfs nor systemd is
 * needed.
 */
#include "internal/nas/mirror.h"

#include <gtest/gtest.h>

#include "internal/nas/pool.h"

namespace zevra::nas {
namespace {

TEST(MirrorTexts, TheTemplatesAndTheRule) {
  EXPECT_EQ(MirrorOptions(), "nofail,noatime,compress=zstd:1,degraded");
  // The whole text is compared, so any change to the template has to be made here too. The paths
  // go in as given, while %i must stay in the text.
  EXPECT_EQ(ScrubService("/usr/bin/btrfs", "/srv", "/var/db/zevra/nas/scrub"),
            "# zevra-nas: monthly check\n"
            "# Written by the zevra's NAS module (1.119.0).\n"
            "[Unit]\n"
            "Description=zevra: checking every file on the disk %i\n"
            "ConditionPathIsMountPoint=/srv/%i\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "Nice=19\n"
            "IOSchedulingClass=idle\n"
            "ExecStart=/usr/bin/btrfs scrub start -B -R /srv/%i\n"
            "StandardOutput=truncate:/var/db/zevra/nas/scrub/%i.txt\n"
            "StandardError=journal\n");
  // Only the part from [Timer] on is compared; the heading and description above it are not
  // checked here.
  EXPECT_EQ(ScrubTimer().substr(ScrubTimer().find("[Timer]")),
            "[Timer]\nOnCalendar=Sun *-*-01..07 03:00:00\nPersistent=true\nRandomizedDelaySec=30min\n\n"
            "[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(DegradedRuleName("1234-ab"), "65-zevra-mirror-1234-ab.rules");
  // The first UUID is the filesystem's, the second the member's; swapped arguments would fail
  // here.
  EXPECT_EQ(DegradedRule("1234-ab", "99-cd"),
            "# Written by the zevra's NAS module: a disk of this mirror is missing, and it is mounted from this one.\n"
            "SUBSYSTEM==\"block\", ENV{ID_FS_UUID}==\"1234-ab\", ENV{ID_FS_UUID_SUB}==\"99-cd\", "
            "ENV{SYSTEMD_READY}=\"1\"\n");
}

// sub:bbb is held by the second disk, so the search must go past the first. An id that no part
// bears gives missing, while the empty text and missing itself come back unchanged.
TEST(MirrorNote, UnmirrorPart) {
  std::vector<Disk> disks(2);
  disks[0].Parts = {Part{.Name = "sdb1", .UUIDSub = "aaa"}};
  disks[1].Parts = {Part{.Name = "sdc1", .UUIDSub = "bbb"}};
  const struct {
    const char* unmirror;
    const char* want;
  } cases[] = {{"", ""}, {"missing", "missing"}, {"sub:bbb", "sdc1"}, {"sub:zzz", "missing"}};
  for (const auto& c : cases) EXPECT_EQ(MirrorNote{.Unmirror = c.unmirror}.UnmirrorPart(disks), c.want) << c.unmirror;
}

}  // namespace
}  // namespace zevra::nas
