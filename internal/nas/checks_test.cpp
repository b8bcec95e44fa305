/*
 * Feeds the disk checks a made-up machine and compares the exact sentence of each refusal with the
 * one expected, so both the wording and the order of the rules are held. The tables share one list
 * of disks and, but for the mirror checks, one list of the zevra's own mounts; an empty expected
 * text means the check passes. The mirror checks take pool states built in the test itself. The
 * last test instead mounts a real btrfs on loop devices, reads it through Disks and passes the
 * result to the same checks. It skips itself where the machine cannot offer that.
 */
#include "internal/nas/checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::nas {
namespace {

// Equal to kMinDisk in common.h, so a disk of kGiB - 1 bytes is one byte too small and a disk of
// exactly kGiB is just large enough.
constexpr int64_t kGiB = int64_t{1} << 30;

// A machine's disks, each showing one rule.
std::vector<Disk> machine() {
  // Some disks break two rules at once to show which is tested first: sdc is both read-only and
  // too small, and sda1 is mounted as well as being on the system disk. The disk sdf has exactly
  // the smallest size allowed, so it gets past that rule to the one about the zevra's own disks.
  // Changing a disk here shifts the expected sentences of several tests.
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

// The UUIDs p-1 and 5566 are those of sdf1 and sdh5. Neither partition is shown as mounted, so
// their refusals can come only from matching the UUID against this list.
const std::vector<Mounted> kZevra = {{"photos", "p-1", "btrfs", "/srv/photos"}, {"music", "5566", "ntfs", "/srv/music"}};

// Turns success into "" so that one string comparison covers both outcomes; a row that wants ""
// fails with the refusal's sentence if the check says no.
std::string text(const base::errors::Error& e) { return e.ok() ? "" : e.message(); }

// The rows pin what is decided first: sda is refused as the system disk although sda1 is also
// mounted, and sdc as read-only although it is also too small. The typed confirmation may carry
// white space and a /dev/ prefix, as " /dev/sdj " and the row with a tab and newline show, but
// "SDJ" and "sdj1" are refused. An empty confirmation never counts as agreement. The name is
// judged in the rows where disk and confirmation already pass.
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
  // With no disks at all the lookup fails first, and the sentence repeats the name as it was
  // given: sdb without /dev/ here, /dev/sdz with it in the table.
  EXPECT_EQ(text(CheckFormat({}, "sdb", "sdb", "x", {})), "there is no disk sdb here");
}

// A whole disk without partitions, such as sdj, is not found here, since the lookup goes by
// partition. The partitions of sdh each stop at a different rule: sdh4 has a type but no UUID,
// sdh2 a UUID with a dot, sdh5 the UUID of a disk in kZevra, and sdh3 a UUID but no type. Only
// sdh1 gets as far as the name, once with a taken one and once with a free one.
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
      {"sdg1", "x", "/dev/sdg1 is a disk of a btrfs in use"},
      {"sdb1", "x", "/dev/sdb1 is vfat, which the zevra does not mount; it uses btrfs, ext4, exFAT and NTFS"},
      {"sdh3", "x",
       "/dev/sdh3 is a filesystem it does not recognise, which the zevra does not mount; it uses btrfs, ext4, exFAT "
       "and NTFS"},
      {"sdh1", "music", "a disk is already called music"},
      {"/dev/sdh1", "usbstick", ""},
  };
  // The part is printed on failure because many rows share the name x and would otherwise be hard
  // to tell apart.
  for (const Case& c : cases) EXPECT_EQ(text(CheckMount(machine(), c.part, c.name, kZevra)), c.want) << c.part;
}

// Holds the length limit from both sides, 24 letters passing and 25 failing. The row " photos"
// shows that a name is not trimmed, unlike the typed confirmation: the space makes it malformed
// rather than taken.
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

// Besides the refusal, the disk that comes back is checked. It is filled in even when the target
// is refused, as for sda or a wrong confirmation, and has an empty name only when no such disk
// exists. A caller must therefore look at the error, not at the disk, to know whether the target
// may be used.
TEST(CheckTarget, RulesInOrder) {
  struct Case {
    const char *target, *typed, *want, *found;
  };
  const Case cases[] = {
      {"/dev/sdz", "sdz", "there is no disk /dev/sdz here", ""},
      {"sda", "sda", "/dev/sda is the disk this machine runs from, and is never used for anything here", "sda"},
      {"sdd", "sdd", "/dev/sdd is in use by dm-0 (an encrypted, LVM or RAID volume)", "sdd"},
      {"sdc", "sdc", "/dev/sdc is read-only", "sdc"},
      {"sde", "sde", "/dev/sde is too small to hold anything worth keeping", "sde"},
      {"sdb", "sdb", "/dev/sdb2 is in use (mounted at /media/usb); eject it first", "sdb"},
      {"sdg", "sdg", "/dev/sdg1 is a disk of a btrfs in use", "sdg"},
      {"sdf", "sdf", "/dev/sdf1 is the zevra's disk photos already", "sdf"},
      {"sdj", "sdj1", "that does not match sdj, so nothing was done", "sdj"},
      {"/dev/sdj", " /dev/sdj", "", "sdj"},
  };
  for (const Case& c : cases) {
    auto [disk, err] = checkTarget(machine(), c.target, c.typed, kZevra);
    EXPECT_EQ(text(err), c.want) << c.target;
    EXPECT_EQ(disk.Name, c.found) << c.target;
  }
}

TEST(MirrorChecks, RulesInOrder) {
  const std::vector<Mounted> zevra = {{"photos", "p-1", "btrfs", "/srv/photos"},
                                      {"music", "5566", "ntfs", "/srv/music"},
                                      {"pool", "q-1", "btrfs", "/srv/pool"}};
  const Pool single{.UUID = "p-1", .Devices = {"sdf1"}, .Members = 1};
  const Pool mirror{.UUID = "q-1", .Devices = {"sdk1", "sdl1"}, .Members = 2};
  // One of two members is gone: Devices lists what is left, Missing counts what is not there, and
  // Members stays 2. The row "mirror: already" relies on this, as a pool short of a disk is still
  // refused as a mirror.
  const Pool degraded{.UUID = "q-1", .Devices = {"sdk1"}, .Missing = 1, .Members = 2};
  Pool paused = single;
  paused.Op = "balance paused";
  // Missing stays 1 while no device is left, so the replace check gets past its "none missing"
  // rule and must refuse for having nothing to copy from.
  Pool gone = degraded;
  gone.Devices.clear();
  // The most that may be in use for a target of 2 GiB: 2147483648 less a twentieth, 107374182, is
  // 2040109466 bytes. Exactly this much passes and one byte more is refused, which the rows "edge
  // fits" and "too full" hold from both sides.
  const int64_t fits = 2 * kGiB - 2 * kGiB / 20;
  const MirrorFacts up{.pool = single, .mounted = true, .used = 100};

  struct Case {
    const char* what;
    std::function<base::errors::Error()> check;
    const char* want;
  };
  // Each helper returns a check to be run later by the loop, so the inner lambda copies its
  // arguments; by reference they would be gone once the helper had returned.
  auto mirror_of = [&](const char* name, const char* target, const char* typed, MirrorFacts f) {
    return [=] { return CheckMirror(machine(), name, target, typed, zevra, f); };
  };
  // Passes the target as its own confirmation, so no replace row can fail on the typed name.
  auto replace_of = [&](const char* name, const char* target, MirrorFacts f) {
    return [=] { return CheckReplace(machine(), name, target, target, zevra, f); };
  };
  // The last argument is the room on the disk that would stay. A pool using 1 GiB is refused when
  // that room is also 1 GiB, so an exact fit is not enough. For the word "missing" the rows pass
  // 0, and taking the lost disk out is still allowed.
  auto unmirror_of = [&](const char* which, const char* typed, MirrorFacts f, int64_t keep) {
    return [=] { return CheckUnmirror("pool", which, typed, zevra, f, keep); };
  };
  const Case cases[] = {
      {"mirror: unknown", mirror_of("films", "sdj", "sdj", up), "the zevra does not mount a disk called films"},
      {"mirror: not btrfs", mirror_of("music", "sdj", "sdj", up),
       "music is ntfs; only a btrfs disk can be mirrored -- format one, or move what is on it"},
      {"mirror: unplugged", mirror_of("photos", "sdj", "sdj", {.pool = single}), "photos is not plugged in"},
      {"mirror: already", mirror_of("pool", "sdj", "sdj", {.pool = degraded, .mounted = true}),
       "pool is a mirror already"},
      {"mirror: busy", mirror_of("photos", "sdj", "sdj", {.pool = paused, .mounted = true}),
       "photos is busy (balance paused); wait for it to finish"},
      {"mirror: target", mirror_of("photos", "sdg", "sdg", up), "/dev/sdg1 is a disk of a btrfs in use"},
      {"mirror: too full", mirror_of("photos", "sdj", "sdj", {.pool = single, .mounted = true, .used = fits + 1}),
       "photos holds 1.9G and /dev/sdj has 2.0G: what is on it does not fit"},
      {"mirror: edge fits", mirror_of("photos", "sdj", "sdj", {.pool = single, .mounted = true, .used = fits}), ""},
      {"replace: unknown", replace_of("films", "sdj", up), "the zevra does not mount a disk called films"},
      {"replace: unmounted", replace_of("pool", "sdj", {.pool = degraded}), "pool is not mounted"},
      {"replace: none missing", replace_of("pool", "sdj", {.pool = mirror, .mounted = true}),
       "no disk of pool is missing"},
      {"replace: nothing left", replace_of("pool", "sdj", {.pool = gone, .mounted = true}),
       "pool has no disk left to copy from"},
      {"replace: target", replace_of("pool", "sdz", {.pool = degraded, .mounted = true}), "there is no disk sdz here"},
      {"replace: too full", replace_of("pool", "sdj", {.pool = degraded, .mounted = true, .used = fits + 1}),
       "pool holds 1.9G and /dev/sdj has 2.0G: what is on it does not fit"},
      {"replace: ok", replace_of("pool", "sdj", {.pool = degraded, .mounted = true}), ""},
      {"unmirror: unmounted", unmirror_of("sdk1", "pool", {.pool = mirror}, kGiB), "pool is not mounted"},
      {"unmirror: single", unmirror_of("sdk1", "pool", {.pool = single, .mounted = true}, kGiB),
       "pool is not a mirror"},
      {"unmirror: typed", unmirror_of("sdk1", "Pool", {.pool = mirror, .mounted = true}, kGiB),
       "that does not match pool, so nothing was done"},
      {"unmirror: one missing", unmirror_of("sdk1", " pool ", {.pool = degraded, .mounted = true}, kGiB),
       "a disk of pool is missing: only that one can be taken out now"},
      {"unmirror: not a member", unmirror_of("sdc1", "pool", {.pool = mirror, .mounted = true}, kGiB),
       "sdc1 is not a disk of pool"},
      {"unmirror: too full", unmirror_of("sdk1", "pool", {.pool = mirror, .mounted = true, .used = kGiB}, kGiB),
       "pool holds 1.0G, which does not fit on the disk that would stay"},
      {"unmirror: member", unmirror_of("sdl1", "pool", {.pool = mirror, .mounted = true, .used = 5}, kGiB), ""},
      {"unmirror: missing, none is", unmirror_of("missing", "pool", {.pool = mirror, .mounted = true}, 0),
       "no disk of pool is missing"},
      {"unmirror: missing", unmirror_of("missing", "pool", {.pool = degraded, .mounted = true}, 0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.check()), c.want) << c.what;
  // Stands outside the table because unmirror_of always asks about pool.
  EXPECT_EQ(text(CheckUnmirror("films", "missing", "films", zevra, {}, 0)), "the zevra does not mount a disk called films");
}

// A real btrfs of two loop devices, mounted through the first: neither disk
// may be taken into use again, though the kernel shows the mount under the
// first one only and lists its members under their own names (here sdw and
// sdx stand for them, since loop devices are passed over).
TEST(MountedBtrfs, EveryMemberIsRefused) {
  // Locals are destroyed in reverse order, so this folder, declared first, outlives the loop disks
  // whose images lie in it and the mount point below.
  testsupport::TempDir tmp("nas-btrfs");
  testsupport::LoopDisk a(tmp.File("a.img"), int64_t{1} << 30);
  if (!a.ok()) GTEST_SKIP() << a.Why();
  testsupport::LoopDisk b(tmp.File("b.img"), int64_t{1} << 30);
  if (!b.ok()) GTEST_SKIP() << b.Why();
  std::string out;
  // A missing tool skips the test, while mkfs.btrfs failing once it is there counts as a real
  // failure.
  if (testsupport::Sh("command -v mkfs.btrfs", &out) != 0) GTEST_SKIP() << "mkfs.btrfs is not installed";
  ASSERT_EQ(testsupport::Sh("mkfs.btrfs -q -f -d raid1 -m raid1 " + a.Dev() + " " + b.Dev(), &out), 0) << out;
  ASSERT_EQ(a.ShowAs(tmp.Path(), "sdw"), "");
  ASSERT_EQ(b.ShowAs(tmp.Path(), "sdx"), "");
  const std::string at = tmp.File("mnt");
  std::filesystem::create_directories(at);
  if (testsupport::Sh("mount -t btrfs " + a.Dev() + " " + testsupport::ShellQuote(at), &out) != 0) {
    GTEST_SKIP() << "the btrfs cannot be mounted here: " << out;
  }
  // Unmounts on every way out, a failed ASSERT included. Being declared after the loop disks it is
  // destroyed before them, so the filesystem is let go before its devices are.
  struct Unmount {
    std::string at;
    ~Unmount() { (void)testsupport::Sh("umount " + testsupport::ShellQuote(at)); }
  } unmount{at};
  std::filesystem::create_directories(tmp.File("sys/fs"));
  // Points the made-up sys tree at the kernel's own list of mounted btrfs. Its member names are
  // those of the loop devices, so sdw and sdx match none of them, and Disks must recognise both by
  // the filesystem's UUID.
  std::filesystem::create_symlink("/sys/fs/btrfs", tmp.File("sys/fs/btrfs"));
  const Roots roots{.Sys = tmp.File("sys"), .Proc = "/proc", .Run = tmp.File("run")};

  auto disks = Disks(roots);
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  // No partition table was written, so Disks gives each disk one part with the disk's own name.
  // That is why the same word serves as a partition for CheckMount and as a disk for CheckFormat.
  for (const char* part : {"sdw", "sdx"}) {
    EXPECT_EQ(text(CheckMount(*disks, part, "films", {})), std::string("/dev/") + part + " is a disk of a btrfs in use");
    EXPECT_EQ(text(CheckFormat(*disks, part, part, "films", {})),
              std::string("/dev/") + part + " is a disk of a btrfs in use");
  }
}

}  // namespace
}  // namespace zevra::nas
