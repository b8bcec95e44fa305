#include "internal/nas/checks.h"

#include <gtest/gtest.h>

namespace zevra::nas {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// A machine's disks, each showing one rule.
std::vector<Disk> machine() {
  return {
      {.Name = "sda", .Bytes = 100 * kGiB, .System = true, .Parts = {{.Name = "sda1", .Mounted = "/"}}},
      {.Name = "sdb",
       .Bytes = 500 * kGiB,
       .Parts = {{.Name = "sdb1", .FSType = "vfat", .UUID = "AB12-CD34"},
                 {.Name = "sdb2", .FSType = "ext4", .UUID = "u-sdb2", .Mounted = "/media/usb"}}},
      {.Name = "sdc", .Bytes = kGiB - 1, .ReadOnly = true},
      {.Name = "sdd", .Bytes = 500 * kGiB, .Parts = {{.Name = "sdd1", .Holders = {"dm-0"}}}},
      {.Name = "sde", .Bytes = kGiB - 1},
      {.Name = "sdf", .Bytes = kGiB, .Parts = {{.Name = "sdf1", .FSType = "btrfs", .UUID = "p-1"}}},
      // The second member of a btrfs mounted through its other member.
      {.Name = "sdg", .Bytes = 500 * kGiB, .Parts = {{.Name = "sdg1", .FSType = "btrfs", .UUID = "r-1", .InBtrfs = true}}},
      {.Name = "sdh",
       .Bytes = 500 * kGiB,
       .Parts = {{.Name = "sdh1", .FSType = "exfat", .UUID = "12AB-34CD"},
                 {.Name = "sdh2", .FSType = "ntfs", .UUID = "with.dot"},
                 {.Name = "sdh3", .UUID = "77-77"},
                 {.Name = "sdh4", .FSType = "ext4"},
                 {.Name = "sdh5", .FSType = "ntfs", .UUID = "5566"}}},
      {.Name = "sdi", .Bytes = 2 * kGiB, .Holders = {"md0"}, .Parts = {{.Name = "sdi1", .Holders = {"md1"}}}},
      {.Name = "sdj", .Bytes = 2 * kGiB},
  };
}

const std::vector<Mounted> kZevra = {{"photos", "p-1", "btrfs", "/srv/photos"}, {"music", "5566", "ntfs", "/srv/music"}};

std::string text(const base::errors::Error& e) { return e.ok() ? "" : e.message(); }

TEST(CheckFormat, RulesInOrder) {
  struct Case {
    const char *disk, *typed, *name, *want;
  };
  const Case cases[] = {
      {"/dev/sdz", "sdz", "x", "there is no disk /dev/sdz here"},
      {"sda", "sda", "x", "/dev/sda is the disk this machine runs from, and is never formatted here"},
      {"sdd", "sdd", "x", "/dev/sdd is in use by dm-0 (an encrypted, LVM or RAID volume); nothing was done"},
      {"sdi", "sdi", "x", "/dev/sdi is in use by md0, md1 (an encrypted, LVM or RAID volume); nothing was done"},
      {"sdc", "sdc", "x", "/dev/sdc is read-only"},
      {"sde", "sde", "x", "/dev/sde is too small to hold anything worth sharing"},
      {"sdb", "sdb", "x", "/dev/sdb2 is in use (mounted at /media/usb); eject it first"},
      {"sdg", "sdg", "x", "/dev/sdg1 is a disk of a btrfs in use"},
      {"sdf", "sdf", "x", "/dev/sdf1 is the zevra's disk photos; eject it first"},
      {"sdh", "sdh", "x", "/dev/sdh5 is the zevra's disk music; eject it first"},
      {"sdj", "SDJ", "x", "that does not match sdj, so nothing was done"},
      {"sdj", "sdj1", "x", "that does not match sdj, so nothing was done"},
      {"sdj", "", "x", "that does not match sdj, so nothing was done"},
      {"sdj", " /dev/sdj ", "media", "media is a folder the apps use; choose another name"},
      {"sdj", "sdj", "photos", "a disk is already called photos"},
      {"/dev/sdj", "sdj", "Photos", "a disk's name is letters and digits, starting with a letter, up to 24: \"Photos\" is not"},
      {"sdj", "\tsdj\n", "backup", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(CheckFormat(machine(), c.disk, c.typed, c.name, kZevra)), c.want) << c.disk << " " << c.typed;
  }
  EXPECT_EQ(text(CheckFormat({}, "sdb", "sdb", "x", {})), "there is no disk sdb here");
}

TEST(CheckMount, RulesInOrder) {
  struct Case {
    const char *part, *name, *want;
  };
  const Case cases[] = {
      {"/dev/sdz1", "x", "there is no partition /dev/sdz1 here"},
      {"sdj", "x", "there is no partition sdj here"},
      {"sda1", "x", "/dev/sda1 is on the disk this machine runs from"},
      {"sdd1", "x", "/dev/sdd1 is in use by dm-0 (an encrypted, LVM or RAID volume)"},
      {"sdb2", "x", "/dev/sdb2 is already mounted at /media/usb"},
      {"sdh4", "x", "/dev/sdh4 has no filesystem the zevra can read; format the disk to use it"},
      {"sdh2", "x", "/dev/sdh2 has a filesystem UUID the zevra does not use (\"with.dot\")"},
      {"sdh5", "x", "/dev/sdh5 is already the zevra's disk music"},
      {"sdb1", "x", "/dev/sdb1 is vfat, which the zevra does not mount; it uses btrfs, ext4, exFAT and NTFS"},
      {"sdh3", "x",
       "/dev/sdh3 is a filesystem it does not recognise, which the zevra does not mount; it uses btrfs, ext4, exFAT "
       "and NTFS"},
      {"sdh1", "music", "a disk is already called music"},
      {"/dev/sdh1", "usbstick", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(CheckMount(machine(), c.part, c.name, kZevra)), c.want) << c.part;
}

TEST(CheckName, PatternReservedTaken) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"Photos", "a disk's name is letters and digits, starting with a letter, up to 24: \"Photos\" is not"},
      {" photos", "a disk's name is letters and digits, starting with a letter, up to 24: \" photos\" is not"},
      {std::string(25, 'a'), "a disk's name is letters and digits, starting with a letter, up to 24: \"" +
                                 std::string(25, 'a') + "\" is not"},
      {std::string(24, 'a'), ""},
      {"sync", "sync is a folder the apps use; choose another name"},
      {"disks", "disks is a folder the apps use; choose another name"},
      {"photos", "a disk is already called photos"},
      {"photos2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(checkName(c.name, {"photos"})), c.want) << c.name;
}

}  // namespace
}  // namespace zevra::nas
