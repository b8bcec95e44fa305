/*
 * Runs the disk functions against small fixture trees in place of the machine's own /sys, /proc
 * and /run, and against hand-made disk lists. The first tests cover which devices are listed and
 * with what values, the next one which disk counts as in use, and the rest the refusals, the sizes
 * in words and the partition paths. Messages are compared in full, because they are what the
 * administrator gets to read.
 */
#include "internal/install/disks.h"

#include <gtest/gtest.h>

#include "internal/install/fixture_test.h"

namespace zevra::install {
namespace {

std::vector<std::string> names(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const Disk& d : disks) out.push_back(d.Name);
  return out;
}

TEST(Disks, ExcludedDevices) {
  for (const char* name : {"loop0", "ram0", "zram0", "sr0", "dm-0", "md127", "fd0", "mmcblk0boot0", "mmcblk0boot1",
                           "mmcblk0rpmb"}) {
    EXPECT_TRUE(excluded(name)) << name;
  }
  // "mmcblk0boot" has no number after "boot", so it is not taken for a boot area.
  for (const char* name : {"mmcblk0", "sda", "vda", "nvme0n1", "mmcblk0boot"}) EXPECT_FALSE(excluded(name)) << name;
}

TEST(Disks, ListsEligibleDisksWithTheirPartitions) {
  FixtureMachine m;
  // These exist in the fixture only to be left out, so the list checked below must hold none of
  // them.
  for (const char* d : {"loop0", "sr0", "dm-0", "md127", "mmcblk0boot0", "mmcblk0rpmb", "zram0"}) m.device(d);
  // The partitions are given in reverse and the model with stray blanks, to show that the listing
  // sorts the one and trims the other.
  m.disk({.name = "sda", .bytes = 1000 * 512, .model = "  EXAMPLE DISK 1 ", .parts = {"sda2", "sda1"}});
  m.disk({.name = "nvme0n1", .removable = true, .ro = true});
  m.disk({.name = "mmcblk0", .parts = {"mmcblk0p1"}});
  // Replaces the size with text that is no number. The disk must stay in the list with 0 bytes
  // instead of failing the whole listing.
  m.write("sys/devices/pci0000:00/nvme0n1/block/nvme0n1/size", "garbage\n");

  base::errors::Result<std::vector<Disk>> disks = Disks(m.path("sys"));
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  // Sorted by name, which is why index 2 below is sda and index 1 is nvme0n1.
  EXPECT_EQ(names(*disks), (std::vector<std::string>{"mmcblk0", "nvme0n1", "sda"}));
  const Disk& sda = (*disks)[2];
  EXPECT_EQ(sda.Bytes, 1000 * 512);
  EXPECT_EQ(sda.Model, "EXAMPLE DISK 1");
  EXPECT_EQ(sda.Partitions, (std::vector<std::string>{"sda1", "sda2"}));
  EXPECT_FALSE(sda.Removable);
  const Disk& nvme = (*disks)[1];
  EXPECT_EQ(nvme.Bytes, 0);
  EXPECT_TRUE(nvme.Removable);
  EXPECT_TRUE(nvme.ReadOnly);
  EXPECT_TRUE(nvme.Partitions.empty());

  // Without a block directory there is nothing to list, and that one case is an error.
  EXPECT_FALSE(Disks(m.path("nothing")).ok());
}

TEST(Disks, WhatTheMachineRunsFrom) {
  struct Case {
    const char* what;
    std::function<void(FixtureMachine&)> setup;
    bool live;
    std::string protected_disk;
    bool marked;
  } cases[] = {
      {"live medium on a stick's partition", [](FixtureMachine& m) { m.liveFrom("/dev/sdb1"); }, true, "sdb", true},
      {"live medium on a whole stick", [](FixtureMachine& m) { m.liveFrom("/dev/sdb"); }, true, "sdb", true},
      {"live medium on an optical drive", [](FixtureMachine& m) { m.liveFrom("/dev/sr0"); }, true, "sr0", false},
      {"live medium from a device the kernel does not list",
       [](FixtureMachine& m) { m.liveFrom("/dev/sdz1"); }, true, "sdz1", false},
      {"live marker without a medium", [](FixtureMachine& m) { m.liveMarker(); }, true, "", false},
      {"installed on sda", [](FixtureMachine& m) { m.rootOn("8:1"); }, false, "sda", true},
      {"installed on a device-mapper volume", [](FixtureMachine& m) { m.rootOn("254:0"); }, false, "dm-0", false},
      {"installed, root not found", [](FixtureMachine&) {}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each case, so that one setup's mounts cannot leak into the next.
    FixtureMachine m;
    m.disk({.name = "sda", .parts = {"sda1", "sda2"}, .dev = "8:0"});
    m.disk({.name = "sdb", .removable = true, .parts = {"sdb1"}, .dev = "8:16"});
    // The optical drive and the mapper volume can be traced by their numbers but are excluded from
    // the listing. They can therefore be Protected without being Marked.
    m.device("sr0", "11:0");
    m.device("dm-0", "254:0");
    c.setup(m);
    base::errors::Result<Situation> s = m.roots().Look();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Live, c.live);
    EXPECT_EQ(s->Protected, c.protected_disk);
    EXPECT_EQ(s->Marked, c.marked);
    // The same two disks are expected in each case, since what the machine runs from must not
    // change the listing.
    EXPECT_EQ(names(s->Disks), (std::vector<std::string>{"sda", "sdb"}));
  }
}

TEST(Disks, ChooseRefusesInOrder) {
  // Each disk fails for its own reason: sdb is one sector too small, sdc is large but read-only,
  // and sde has no known size. sda is exactly the minimum, which is enough.
  const std::vector<Disk> disks = {
      {.Name = "sda", .Bytes = kMinInstall},
      {.Name = "sdb", .Bytes = kMinInstall - 512},
      {.Name = "sdc", .Bytes = int64_t{500} << 30, .ReadOnly = true},
      {.Name = "sdd", .Bytes = int64_t{500} << 30},
      {.Name = "sde"},
  };
  const std::string none =
      "no disk named: say which one, as it is listed above. Nothing is chosen for you, because on a machine with one "
      "disk the wrong guess is total";
  struct Case {
    std::string typed, booted, chosen, problem;
  } cases[] = {
      {"sda", "", "sda", ""},
      {" /dev/sda\t", "", "sda", ""},
      {"", "", "", none},
      {"   ", "", "", none},
      {"/dev/", "", "", none},
      {"sdx", "", "", "there is no disk called \"sdx\" here"},
      {" SDA ", "", "", "there is no disk called \" SDA \" here"},
      {"sdb", "", "", "/dev/sdb is 4GB, and an install needs at least 4GB"},
      {"sde", "", "", "/dev/sde is 0B, and an install needs at least 4GB"},
      {"sdc", "", "", "/dev/sdc is read-only"},
      {"sdc", " /dev/sdc ", "",
       "/dev/sdc is the device this machine booted from. Installing onto it would destroy the installer part way "
       "through and leave nothing that boots"},
      {"sdd", "sda", "sdd", ""},
  };
  // The typed name is the trace text. sdc appears twice to pin the order of the checks: alone it
  // is refused as read-only, but as the boot device it gets the boot message. The sdb message says
  // 4GB on both sides because its size rounds up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    base::errors::Result<Disk> d = Choose(disks, c.typed, c.booted);
    if (c.problem.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->Name, c.chosen);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.problem);
    }
  }
  // Even a single suitable disk must not be picked when no name is given.
  EXPECT_FALSE(Choose({{.Name = "sda", .Bytes = kMinInstall}}, "", "").ok()) << "one disk, none named";
}

TEST(Disks, Human) {
  // The values sit on both sides of each unit's limit. One byte below 1 MiB is still printed in
  // bytes, and one below 1 GiB rounds to 1024MB instead of moving up a unit.
  const int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30, kTiB = int64_t{1} << 40;
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {kMiB - 1, "1048575B"},
      {kMiB, "1MB"},
      {kGiB - 1, "1024MB"},
      {kGiB, "1GB"},
      {static_cast<int64_t>(465.8 * static_cast<double>(kGiB)), "466GB"},
      {kTiB, "1.0TB"},
      {static_cast<int64_t>(1.82 * static_cast<double>(kTiB)), "1.8TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// A disk name that ends in a digit needs a "p" before the partition number, or nvme0n1 and 1 would
// run together as nvme0n11. The "/dev/" in front of the disk is optional and must not be doubled.
TEST(Disks, PartName) {
  struct Case {
    const char* disk;
    int n;
    const char* want;
  } cases[] = {
      {"sda", 1, "/dev/sda1"},
      {"/dev/sdb", 12, "/dev/sdb12"},
      {"nvme0n1", 1, "/dev/nvme0n1p1"},
      {"/dev/mmcblk0", 2, "/dev/mmcblk0p2"},
  };
  for (const Case& c : cases) EXPECT_EQ(PartName(c.disk, c.n), c.want) << c.disk;
}

}  // namespace
}  // namespace zevra::install
