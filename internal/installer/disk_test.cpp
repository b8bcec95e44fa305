#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/context/context.h"
#include "internal/base/time/time.h"
#include "internal/installer/jobtree_test.h"
#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

// Each row pairs a request with the exact refusal expected, an empty text meaning it is accepted.
// The lengths are tried on both sides of their limits: a name of 24 letters passes and 25 fails, a
// partition of 31 passes and 32 fails. The ops tend and folder pass without a name, while an
// unknown op without one is refused for the name.
TEST(DiskRequest, Check) {
  struct Case {
    DiskRequest r;
    const char* problem;
  };
  const Case cases[] = {
      {{.Op = "format", .Disk = "sdb", .Name = "photos"}, ""},
      {{.Op = "format", .Disk = "/dev/sdb", .Name = "photos"}, "which disk?"},
      {{.Op = "format", .Name = "photos"}, "which disk?"},
      {{.Op = "format", .Disk = "sdb"}, "\"\" is not a disk's name"},
      {{.Op = "format", .Disk = "sdb", .Name = "Photos"}, "\"Photos\" is not a disk's name"},
      {{.Op = "format", .Disk = "sdb", .Name = std::string(25, 'a')},
       "\"aaaaaaaaaaaaaaaaaaaaaaaaa\" is not a disk's name"},
      {{.Op = "format", .Disk = "sdb", .Name = std::string(24, 'a')}, ""},
      {{.Op = "mount", .Part = "sdb1", .Name = "photos"}, ""},
      {{.Op = "mount", .Part = "..", .Name = "photos"}, "which partition?"},
      {{.Op = "mount", .Part = "sdb/1", .Name = "photos"}, "which partition?"},
      {{.Op = "mount", .Part = std::string(32, 'a'), .Name = "photos"}, "which partition?"},
      {{.Op = "mount", .Part = std::string(31, 'a'), .Name = "photos"}, ""},
      {{.Op = "mirror", .Name = "photos", .Target = "sdc"}, ""},
      {{.Op = "mirror", .Name = "photos"}, "which disk?"},
      {{.Op = "replace", .Name = "photos", .Target = "sd c"}, "which disk?"},
      {{.Op = "unmirror", .Name = "photos", .Which = "missing"}, ""},
      {{.Op = "unmirror", .Name = "photos", .Which = "sdc1"}, ""},
      {{.Op = "unmirror", .Name = "photos"}, "which of its disks?"},
      {{.Op = "eject", .Name = "photos"}, ""},
      {{.Op = "eject", .Name = "9photos"}, "\"9photos\" is not a disk's name"},
      {{.Op = "unhold", .Name = "photos"}, ""},
      {{.Op = "tryagain", .Name = "x"}, ""},
      {{.Op = "tend"}, ""},
      {{.Op = "folder", .Path = "/srv/photos/family"}, ""},
      {{.Op = "folder", .Path = "/srv/photos/../etc"}, "\"/srv/photos/../etc\" is not a folder that can be shared"},
      {{.Op = "erase", .Name = "photos"}, "a disk is not asked to \"erase\" here"},
      {{.Op = "scrub", .Name = "photos"}, "a disk is not asked to \"scrub\" here"},
      {{.Op = "", .Name = "photos"}, "a disk is not asked to \"\" here"},
      // The name is looked at before the op.
      {{.Op = "scrub"}, "\"\" is not a disk's name"},
  };
  for (const Case& c : cases) {
    const Error err = Check(c.r);
    // An accepted request is turned into an empty text first, so that one comparison covers both
    // outcomes.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem) << c.r.Op << " " << c.r.Name;
  }
}

// Starts from an empty configuration and expects the machine's real paths, then starts from a
// partly filled one and expects the filled fields untouched. The second half matters to the job
// tests below: a default written over a test's own path would send a job to the real machine.
TEST(DiskConfig, Defaults) {
  DiskConfig c;
  c.defaults();
  EXPECT_EQ(c.Roots.Sys, "/sys");
  EXPECT_EQ(c.Roots.Proc, "/proc");
  EXPECT_EQ(c.Roots.Run, "/run");
  EXPECT_EQ(c.Dev, "/dev");
  EXPECT_EQ(c.UnitDir, "/etc/systemd/system");
  EXPECT_EQ(c.MountRoot, "/srv");
  EXPECT_EQ(c.MkfsBtrfs, "mkfs.btrfs");
  EXPECT_EQ(c.SharesFile, "/var/db/zevra/nas/shares.json");
  EXPECT_EQ(c.Wait, 15 * base::time::kSecond);
  EXPECT_EQ(c.Btrfs, "/usr/bin/btrfs");
  EXPECT_EQ(c.NoteDir, "/var/db/zevra/nas/mirrors");
  EXPECT_EQ(c.UdevRulesDir, "/run/udev/rules.d");
  EXPECT_TRUE(c.UsedOf != nullptr);
  // The roots go together: a Proc of a test's own is kept with its Sys.
  DiskConfig kept{.Roots = {.Sys = "/t/sys", .Proc = "/t/proc", .Run = "/t/run"}, .MountRoot = "/t/srv"};
  kept.defaults();
  EXPECT_EQ(kept.Roots.Proc, "/t/proc");
  EXPECT_EQ(kept.MountRoot, "/t/srv");
}

// The context is cancelled before the first call, so a wait that ignored it would hang for the
// hour instead of failing quickly.
TEST(WaitFor, AnEndedContextGivesFalseAtOnce) {
  testsupport::TempDir dir;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  // An hour: only the ended context can make it answer.
  EXPECT_FALSE(waitFor(ctx, dir.File("never"), 3600 * base::time::kSecond));
  // The folder exists, so the answer is true although the context has ended: what is already there
  // counts before the cancellation does.
  EXPECT_TRUE(waitFor(ctx, dir.Path(), 3600 * base::time::kSecond));
}

// A machine of disks under a temporary tree, every disk tool a recording
// stand-in that plays its effect there.
class DiskJobs : public ::testing::Test, protected testing::JobTree {
 protected:
  void SetUp() override {
    setRoot(tmp_.Path());
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"dev", "units", "apps", "srv", "notes", "rules", "proc/self"}) mkdir(d);
    // The root filesystem sits on 8:1, the numbers given to sda1 below. That is what makes sda the
    // disk the machine runs from, which format must refuse.
    write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // sda: the machine's own; sdb: an old disk with one partition;
    // nvme0n1: empty. 8 GiB each.
    disk("sda", "8:0");
    part("sda", "sda1", "8:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=root-1\n");
    disk("sdb", "8:16");
    part("sdb", "sdb1", "8:17", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=0a0b-0c0d\n");
    disk("nvme0n1", "259:0");
    env("ZEVRA_STANDIN_LOG", path("tools.log"));
    env("ZEVRA_STANDIN_TABLE", path("table"));
    env("ZEVRA_STANDIN_DEV", path("dev"));
    env("ZEVRA_STANDIN_MOUNTINFO", path("proc/self/mountinfo"));
    env("ZEVRA_STANDIN_UNITS", path("units"));
    // A row holds the tool, the argument it is matched on, the exit status and the text to print,
    // parted by tabs. The spaces around this UUID are deliberate: the unit must name f00d-cafe
    // without them.
    table("blkid\t-s\t0\t  f00d-cafe  \n");
  }
  // The environment belongs to the whole process, so a name left set would reach the next test.
  // Unsetting one that a test has already removed, or that a skipped SetUp did not set, does no
  // harm.
  void TearDown() override {
    for (const char* v : {"ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE", "ZEVRA_STANDIN_DEV", "ZEVRA_STANDIN_MOUNTINFO",
                          "ZEVRA_STANDIN_UNITS"}) {
      ::unsetenv(v);
    }
  }

  // Sysfs gives sizes in sectors of 512 bytes, so 16777216 of them make 8 GiB.
  void disk(const std::string& name, const std::string& numbers) {
    write("sys/block/" + name + "/size", "16777216\n");
    write("sys/block/" + name + "/dev", numbers + "\n");
  }
  // A partition is a folder inside its disk's, and its filesystem type and UUID come from the udev
  // data file named after its device numbers: sdb1 with 8:17 is described in run/udev/data/b8:17.
  void part(const std::string& disk, const std::string& name, const std::string& numbers, const std::string& udev) {
    write("sys/block/" + disk + "/" + name + "/size", "16777000\n");
    write("sys/block/" + disk + "/" + name + "/dev", numbers + "\n");
    write("run/udev/data/b" + numbers, udev);
  }

  // Every path a job here may write to must lie in the tree. The overrides dev_ and wipefs_ are
  // read on each call, so a test sets them before its first job. The wait is cut to two seconds
  // from the default fifteen, which keeps the test of a partition that never appears short.
  Config config() {
    Config c;
    c.Disks = DiskConfig{.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")},
                         .Dev = dev_.empty() ? path("dev") : dev_,
                         .UnitDir = path("units"),
                         .MountRoot = path("srv"),
                         .Wipefs = wipefs_.empty() ? bin_ + "wipefs" : wipefs_,
                         .Sgdisk = bin_ + "sgdisk",
                         .Partprobe = bin_ + "partprobe",
                         .Udevadm = bin_ + "udevadm",
                         .MkfsBtrfs = bin_ + "mkfs.btrfs",
                         .Blkid = bin_ + "blkid",
                         .Systemctl = bin_ + "systemctl",
                         .NoteDir = path("notes"),
                         .UdevRulesDir = path("rules"),
                         .SharesFile = path("shares.json"),
                         .Wait = 2 * base::time::kSecond};
    c.Apps.UnitDir = path("apps");
    c.Apps.DataRoot = path("data");
    c.defaults();
    return c;
  }
  // Runs one request to its end on a Local of its own, so nothing held in memory passes from one
  // job to the next; what carries over is in the tree. Progress lines are collected when a vector
  // is given and dropped otherwise.
  std::pair<std::string, Error> job(const DiskRequest& r, std::vector<std::string>* said = nullptr) {
    Local l(config());
    return l.Disk(Background(), r, [said](const std::string& line) {
      if (said != nullptr) said->push_back(line);
    });
  }

  // A NAS disk of this system, mounted, as a format or mount left it.
  void mounted(const std::string& name, const std::string& uuid) {
    // Both halves are needed: the unit file marks the disk as this system's, and the mountinfo
    // line shows it mounted. The line is appended so that the root filesystem's entry stays.
    write("units/" + nas::UnitName(name), nas::MountUnit(name, path("srv/" + name), uuid, "btrfs"));
    write("proc/self/mountinfo",
          read("proc/self/mountinfo") + "40 1 8:33 / " + path("srv/" + name) + " rw - btrfs /dev/sdc1 rw\n");
  }

  // Ends in a slash, so a tool's name can be put straight after it.
  std::string bin_;
  // The devices' folder, when not the tree's.
  std::string dev_;
  // The wipe tool, when not the stand-in.
  std::string wipefs_;
  testsupport::TempDir tmp_{"disk-jobs"};
};

// Formats a disk that has a partition and one that has none. The old partition is wiped before the
// disk that holds it, which gives sdb one call more. The new partition is sdb1 on the one and
// nvme0n1p1 on the other, since a disk name ending in a digit takes a p before the number.
TEST_F(DiskJobs, FormatRunsTheToolsInOrderAndMountsByUUID) {
  struct Case {
    const char* disk;
    // The tree's root, which differs on each run, is written as T in these lines.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"sdb",
       {"wipefs -a T/dev/sdb1", "wipefs -a T/dev/sdb", "sgdisk --zap-all T/dev/sdb",
        "sgdisk -n1:0:0 -t1:8300 -c1:films T/dev/sdb", "partprobe T/dev/sdb", "udevadm settle --timeout=10",
        "mkfs.btrfs -f -L films T/dev/sdb1", "udevadm settle --timeout=10", "blkid -s UUID -o value T/dev/sdb1",
        "systemctl daemon-reload", "systemctl enable --now srv-films.mount"}},
      {"nvme0n1",
       {"wipefs -a T/dev/nvme0n1", "sgdisk --zap-all T/dev/nvme0n1", "sgdisk -n1:0:0 -t1:8300 -c1:films T/dev/nvme0n1",
        "partprobe T/dev/nvme0n1", "udevadm settle --timeout=10", "mkfs.btrfs -f -L films T/dev/nvme0n1p1",
        "udevadm settle --timeout=10", "blkid -s UUID -o value T/dev/nvme0n1p1", "systemctl daemon-reload",
        "systemctl enable --now srv-films.mount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    // The round before left a unit and a mount called films, and either would have this round
    // refused. The log is emptied too, so that the calls compared are this round's alone.
    std::filesystem::remove_all(path("units"));
    mkdir("units");
    std::filesystem::remove_all(path("srv"));
    write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    write("tools.log", "");
    std::vector<std::string> said;
    // The typed name has a space in front and must still match the disk's.
    auto [out, err] = job({.Op = "format", .Disk = c.disk, .Typed = std::string(" ") + c.disk, .Name = "films"}, &said);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out, "mounted at " + path("srv/films"));
    EXPECT_EQ(calls(), c.calls);
    const std::string part = std::string(c.disk) == "sdb" ? "sdb1" : "nvme0n1p1";
    EXPECT_EQ(said, (std::vector<std::string>{"clearing " + path("dev/") + c.disk,
                                              "making a btrfs filesystem on " + path("dev/" + part),
                                              "mounting it at " + path("srv/films")}));
    const std::string unit = read("units/srv-films.mount");
    // A find from the end limited to position 0 asks whether the text starts with the marker. That
    // first line is how the unit is later known as this system's own.
    EXPECT_EQ(unit.rfind("# zevra-nas: films\n", 0), 0u) << unit;
    EXPECT_NE(unit.find("What=/dev/disk/by-uuid/f00d-cafe\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Where=" + path("srv/films") + "\n"), std::string::npos) << unit;
    struct stat st {};
    ASSERT_EQ(::stat(path("srv/films").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so a stray one
    // would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// Four refusals, each with the rest of the request in order, so the message shows which check
// answered: no such disk, the machine's own disk, a typed name that differs, and a name already
// taken.
TEST_F(DiskJobs, FormatRefusesBeforeAnythingRuns) {
  struct Case {
    DiskRequest r;
    std::string problem;
  };
  const Case cases[] = {
      {{.Op = "format", .Disk = "sdz", .Typed = "sdz", .Name = "films"}, "there is no disk sdz here"},
      {{.Op = "format", .Disk = "sda", .Typed = "sda", .Name = "films"},
       "/dev/sda is the disk this machine runs from, and is never formatted here"},
      {{.Op = "format", .Disk = "sdb", .Typed = "sdc", .Name = "films"}, "that does not match sdb, so nothing was done"},
      {{.Op = "format", .Disk = "sdb", .Typed = "sdb", .Name = "photos"}, "a disk is already called photos"},
  };
  // Makes photos a name in use for the last case.
  mounted("photos", "1111-2222");
  for (const Case& c : cases) {
    auto [out, err] = job(c.r);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.problem);
  }
  EXPECT_FALSE(exists("tools.log"));
}

// Disks read from a tree are never erased through the machine's own
// devices: the check would pass on the tree's sdb while the tools wiped
// the machine's. Jobs that erase nothing still run.
TEST_F(DiskJobs, ATreesDisksAreNeverErasedThroughTheMachinesDev) {
  // Sysfs still comes from the tree while the devices would be the machine's, which is the
  // mismatch the jobs must notice.
  dev_ = "/dev";
  mounted("photos", "1111-2222");
  const std::string apart = "the disks are read from " + path("sys") +
                            " but would be changed through the machine's own /dev; nothing was done";
  struct Case {
    DiskRequest r;
    std::string problem;
  };
  const Case cases[] = {
      {{.Op = "format", .Disk = "sdb", .Typed = "sdb", .Name = "films"}, apart},
      {{.Op = "mirror", .Typed = "nvme0n1", .Name = "photos", .Target = "nvme0n1"}, apart},
      {{.Op = "replace", .Typed = "nvme0n1", .Name = "photos", .Target = "nvme0n1"}, apart},
      {{.Op = "eject", .Name = "films"}, "the zevra does not mount a disk called films"},
  };
  for (const Case& c : cases) {
    auto [out, err] = job(c.r);
    EXPECT_EQ(err.message(), c.problem) << c.r.Op;
  }
  // The eject gets past that check to its own answer about the name, and not one of the four
  // requests has started a tool.
  EXPECT_FALSE(exists("tools.log"));
}

// A real disk (a loop device shown as sdx) with the real wipe tool: what
// refuses the mount at the end refuses before anything is written to it.
TEST_F(DiskJobs, AFormatThatCannotMountLeavesTheDiskAsItWas) {
  // The image is 1 GiB. Where a loop device cannot be had the test is skipped, not failed.
  testsupport::LoopDisk loop(path("sdx.img"), int64_t{1} << 30);
  if (!loop.ok()) GTEST_SKIP() << loop.Why();
  std::string out;
  ASSERT_EQ(testsupport::Sh("mkfs.ext4 -q -F " + loop.Dev(), &out), 0) << out;
  // Read before the jobs run, as the mark that the disk's contents are still there.
  const std::string uuid = loop.UUID();
  ASSERT_FALSE(uuid.empty());
  ASSERT_EQ(loop.ShowAs(tmp_.Path(), "sdx"), "");
  // The real tool writes no line in tools.log, so the log alone could not show that it ran. The
  // UUID is compared as well, since wiping the signatures would remove it.
  wipefs_ = "wipefs";
  // Each case starts again from this text, so a mount added by one does not refuse the next for
  // the wrong reason.
  const std::string mountinfo = read("proc/self/mountinfo");
  struct Case {
    // Puts one obstacle in the way, after the loop has cleared those of the earlier cases.
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {[&] { write("srv/films/notes.txt", "mine"); },
       path("srv/films") + " already has files in it, and a disk mounted there would hide them"},
      {[&] { write("units/srv-films.mount", "[Mount]\n"); },
       path("units/srv-films.mount") + " is already there and the zevra did not write it; nothing was changed"},
      {[&] { write("proc/self/mountinfo", mountinfo + "41 1 0:50 / " + path("srv/films") + " rw - tmpfs x rw\n"); },
       "something is already mounted at " + path("srv/films")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::filesystem::remove_all(path("srv/films"));
    std::filesystem::remove(path("units/srv-films.mount"));
    write("proc/self/mountinfo", mountinfo);
    c.make();
    auto [said, err] = job({.Op = "format", .Disk = "sdx", .Typed = "sdx", .Name = "films"});
    EXPECT_EQ(err.message(), c.problem);
    EXPECT_FALSE(exists("tools.log"));
    EXPECT_EQ(loop.UUID(), uuid);
  }
}

// A tool that fails ends the job with its own text in the message, and the log's last line shows
// that nothing ran after it. The second half has blkid succeed but print nothing, which must count
// as a failure although the exit status is 0.
TEST_F(DiskJobs, FormatStopsAtTheStepThatFailed) {
  table("sgdisk\t--zap-all\t2\tCaution: the disk is busy\nblkid\t*\t0\t\n");
  auto [out, err] = job({.Op = "format", .Disk = "nvme0n1", .Typed = "nvme0n1", .Name = "films"});
  EXPECT_EQ(err.message(), "partitioning " + path("dev/nvme0n1") + ": Caution: the disk is busy");
  EXPECT_EQ(out, "Caution: the disk is busy");
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls().back(), "sgdisk --zap-all T/dev/nvme0n1");

  // No UUID printed: the mount unit is never written.
  table("blkid\t*\t0\t\n");
  // Makes sure no partition node is left from before; removing a path that does not exist is no
  // error here.
  std::filesystem::remove(path("dev/nvme0n1p1"));
  auto [out2, err2] = job({.Op = "format", .Disk = "nvme0n1", .Typed = "nvme0n1", .Name = "films"});
  EXPECT_EQ(err2.message(), "the new filesystem on " + path("dev/nvme0n1p1") + " has no UUID: ");
  EXPECT_FALSE(exists("units/srv-films.mount"));
}

TEST_F(DiskJobs, FormatGivesUpWhenThePartitionNeverAppears) {
  ::unsetenv("ZEVRA_STANDIN_DEV");
  auto [out, err] = job({.Op = "format", .Disk = "sdb", .Typed = "sdb", .Name = "films"});
  EXPECT_EQ(err.message(), path("dev/sdb1") + " did not appear after partitioning " + path("dev/sdb"));
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls().back(), "udevadm settle --timeout=10");
}

// A mount that fails must leave no unit behind, or it would be tried again at the next start. The
// unit is disabled and its file removed, then systemd is told to reload. The log holds no blkid
// call: the UUID of sdb1 came from the udev data.
TEST_F(DiskJobs, AMountThatFailsIsUndone) {
  table("systemctl\tenable\t1\tJob for srv-old.mount failed.\nblkid\t*\t0\tf00d\n");
  auto [out, err] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  EXPECT_EQ(err.message(), "it did not mount: Job for srv-old.mount failed.");
  EXPECT_FALSE(exists("units/srv-old.mount"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now srv-old.mount",
                                               "systemctl disable --now srv-old.mount", "systemctl daemon-reload"}));

  // Started, but nothing is mounted there afterwards.
  table("");
  ::unsetenv("ZEVRA_STANDIN_MOUNTINFO");
  // Here systemctl reports success but mountinfo gains no line, so the job has to trust the mount
  // table over the exit status.
  auto [out2, err2] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  EXPECT_EQ(err2.message(), "it did not mount at " + path("srv/old"));
  EXPECT_FALSE(exists("units/srv-old.mount"));
}

// Sets up one obstacle at a time and removes it before the next, so each message has a single
// cause. The last mount succeeds with the same request, which shows that the obstacles were what
// refused it.
TEST_F(DiskJobs, MountRefusesWhatWouldHideOrReplaceSomething) {
  // A mount point holding one file.
  write("srv/old/notes.txt", "mine");
  auto [out, err] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  EXPECT_EQ(err.message(), path("srv/old") + " already has files in it, and a disk mounted there would hide them");
  std::filesystem::remove(path("srv/old/notes.txt"));
  // A unit file of that name someone else wrote.
  write("units/srv-old.mount", "[Mount]\n");
  auto [out2, err2] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  EXPECT_EQ(err2.message(),
            path("units/srv-old.mount") + " is already there and the zevra did not write it; nothing was changed");
  // The foreign unit must still hold exactly what was put there.
  EXPECT_EQ(read("units/srv-old.mount"), "[Mount]\n");
  std::filesystem::remove(path("units/srv-old.mount"));
  // Something mounted there already.
  write("proc/self/mountinfo", read("proc/self/mountinfo") + "41 1 0:50 / " + path("srv/old") + " rw - tmpfs x rw\n");
  auto [out3, err3] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  EXPECT_EQ(err3.message(), "something is already mounted at " + path("srv/old"));
  EXPECT_FALSE(exists("tools.log"));

  // The mount point empty: it mounts.
  write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  auto [out4, err4] = job({.Op = "mount", .Part = "sdb1", .Name = "old"});
  ASSERT_TRUE(err4.ok()) << err4.message();
  // Both the UUID and the type are those in the udev data of sdb1, so an ext4 disk is mounted as
  // ext4 and not as the btrfs a format would make.
  EXPECT_NE(read("units/srv-old.mount")
                .find("What=/dev/disk/by-uuid/0a0b-0c0d\nWhere=" + path("srv/old") + "\nType=ext4\n"),
            std::string::npos);
}

// Goes through what can hold a disk: an app's folder, a share, shares that cannot be read, and a
// running btrfs operation. Each is removed before the next, except the last.
TEST_F(DiskJobs, EjectRefusesWhileSomethingHoldsTheDisk) {
  mounted("photos", "1111-2222");
  const std::string at = path("srv/photos");
  // An app's folder on it.
  write("apps/zevra-tube.service",
        "# Written by the zevra (test)\n# zevra-app: tube 1.0 img:1\n# zevra-folder: media " + at +
            "/films\n\n[Unit]\n");
  auto [out, err] = job({.Op = "eject", .Name = "photos"});
  EXPECT_EQ(err.message(), "tube keeps its data on photos; move it off first");
  std::filesystem::remove(path("apps/zevra-tube.service"));
  // A share on it.
  write("shares.json", R"({"shares":[{"name":"other","path":"/srv/elsewhere","access":{}},)"
                       R"({"name":"family","path":")" +
                           at + R"(/family","access":{}}]})");
  auto [out2, err2] = job({.Op = "eject", .Name = "photos"});
  EXPECT_EQ(err2.message(), "the share family is on photos; remove it first");
  // Shares that cannot be read may name one on it.
  write("shares.json", R"({"shares":[{"name":"family",)");
  auto [out5, err5] = job({.Op = "eject", .Name = "photos"});
  // Only the start is compared, because the parser's own words follow the bracket.
  EXPECT_EQ(err5.message().find("the shares cannot be read ("), 0u) << err5.message();
  std::filesystem::remove(path("shares.json"));
  // A btrfs operation running.
  write("sys/fs/btrfs/1111-2222/exclusive_operation", "balance\n");
  auto [out3, err3] = job({.Op = "eject", .Name = "photos"});
  EXPECT_EQ(err3.message(), "photos is busy (balance); wait for it to finish");
  EXPECT_FALSE(exists("tools.log"));
  // Refused ejects leave the unit in place, so the disk is mounted again at the next start.
  EXPECT_TRUE(exists("units/srv-photos.mount"));

  auto [out4, err4] = job({.Op = "eject", .Name = "films"});
  EXPECT_EQ(err4.message(), "the zevra does not mount a disk called films");
}

// The note is filed under the disk's name and the udev rule under its filesystem's UUID, so both
// must be known to clear up. The unmount comes first in the log; the reloads of systemd and udev
// follow it.
TEST_F(DiskJobs, EjectTidiesUpAfterTheUnmount) {
  mounted("photos", "1111-2222");
  write("notes/photos.json", "{}");
  write("rules/65-zevra-mirror-1111-2222.rules", "x");
  std::vector<std::string> said;
  auto [out, err] = job({.Op = "eject", .Name = "photos"}, &said);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "ejected; it can be unplugged");
  EXPECT_EQ(said, std::vector<std::string>{"unmounting " + path("srv/photos")});
  EXPECT_FALSE(exists("units/srv-photos.mount"));
  EXPECT_FALSE(exists("notes/photos.json"));
  EXPECT_FALSE(exists("rules/65-zevra-mirror-1111-2222.rules"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl disable --now srv-photos.mount", "systemctl daemon-reload",
                                               "udevadm control --reload"}));
}

// In the first half systemctl succeeds but the mountinfo line stays, and in the second systemctl
// itself fails. Calling the disk ejected in either case would invite someone to unplug it while in
// use.
TEST_F(DiskJobs, EjectOfADiskStillMountedKeepsItsUnit) {
  mounted("photos", "1111-2222");
  ::unsetenv("ZEVRA_STANDIN_MOUNTINFO");
  auto [out, err] = job({.Op = "eject", .Name = "photos"});
  EXPECT_EQ(err.message(), path("srv/photos") + " is still mounted; something is using it");
  EXPECT_TRUE(exists("units/srv-photos.mount"));
  table("systemctl\tdisable\t1\tFailed to stop: target is busy\n");
  auto [out2, err2] = job({.Op = "eject", .Name = "photos"});
  EXPECT_EQ(err2.message(), "it could not be unmounted -- is something using it? Failed to stop: target is busy");
}

TEST_F(DiskJobs, TheMirrorOpsReachTheirJobs) {
  auto [out, err] = job({.Op = "mirror", .Name = "photos", .Target = "sdc"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "the zevra does not mount a disk called photos");
  // Without a target the request fails the same check as in the table at the top, before the
  // disk's name is looked up.
  auto [out2, err2] = job({.Op = "mirror", .Name = "photos"});
  EXPECT_EQ(err2.message(), "which disk?");
}

}  // namespace
}  // namespace zevra::installer
