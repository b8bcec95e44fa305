/*
 * Runs the mirroring jobs and the tender against a temporary tree of plain files that plays sysfs,
 * procfs, udev's database and systemd's unit folder. A test writes the machine's state with pool,
 * part, mountMedia and setNote, runs a job or a look through Local::Disk, then compares the
 * message, the note's file and the recorded command lines. What one job leaves for the next lies
 * in those files, since each job gets a new Local. Reading the calls empties their log, so an
 * expectation covers just what ran since the last read. The tools do not move the pool along: a
 * test writes the state that follows before it looks again.
 */
#include "internal/installer/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/context/context.h"
#include "internal/base/time/time.h"
#include "internal/installer/jobtree_test.h"
#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/nas/mirror.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;

// Handed to the jobs as their clock, so the times in a note can be compared as text: a member
// first used alone gets exactly "2026-03-01T10:00:00Z".
const base::time::Time kNow = *base::time::ParseRFC3339("2026-03-01T10:00:00Z");

// A machine under a temporary tree with the NAS disk "media" (btrfs
// "f00d-cafe") mounted from sdb1; sdc and nvme0n1 are empty 8 GiB disks
// that may be added. Every tool is a recording stand-in; the pool's sysfs
// folder is the test's to change between looks.
class NasTree : public ::testing::Test, protected testing::JobTree {
 protected:
  // The root is set first because path, write and mkdir work below it. A skip here leaves out the
  // test's body, but TearDown still runs.
  void SetUp() override {
    setRoot(tmp_.Path());
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"dev", "units", "srv/media", "notes", "rules", "scrub", "proc/self"}) mkdir(d);
    disk("sda", "8:0");
    part("sda", "sda1", "8:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=root-1\n");
    disk("sdb", "8:16");
    part("sdb", "sdb1", "8:17", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=f00d-cafe\nE:ID_FS_UUID_SUB=sub-b\n");
    disk("sdc", "8:32");
    disk("nvme0n1", "259:0");
    // Built by the same function the product uses and without the mirror's options, so a test can
    // see when a job adds "degraded" to the unit or leaves it alone.
    write("units/" + nas::UnitName("media"), nas::MountUnit("media", path("srv/media"), "f00d-cafe", "btrfs"));
    mountMedia(true);
    // One device, one member and no operation: the plain single disk each test starts from unless
    // it calls pool again.
    pool({"sdb1"}, 1, "none");
    env("ZEVRA_STANDIN_LOG", path("tools.log"));
    env("ZEVRA_STANDIN_TABLE", path("table"));
    env("ZEVRA_STANDIN_DEV", path("dev"));
    write("table", "");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so what is set here would otherwise reach the
    // tests that run after this one. Unsetting a variable that was not set is no error, which
    // matters after a skip.
    for (const char* v : {"ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE", "ZEVRA_STANDIN_DEV"}) ::unsetenv(v);
  }

  void disk(const std::string& name, const std::string& numbers) {
    // sysfs counts in sectors of 512 bytes whatever the disk's own sector size: 16777216 * 512 is
    // 8 GiB.
    write("sys/block/" + name + "/size", "16777216\n");
    write("sys/block/" + name + "/dev", numbers + "\n");
  }
  void part(const std::string& disk, const std::string& name, const std::string& numbers, const std::string& udev) {
    // Slightly below the disk's 16777216 sectors, as a partition must fit inside its disk.
    write("sys/block/" + disk + "/" + name + "/size", "16777000\n");
    write("sys/block/" + disk + "/" + name + "/dev", numbers + "\n");
    // udev names a block device's record by its numbers, so this must be the same pair as in the
    // dev file above: sdb1 with 8:17 is read from run/udev/data/b8:17.
    write("run/udev/data/b" + numbers, udev);
  }
  void mountMedia(bool mounted) {
    // The root filesystem stays in the table either way, so "not mounted" is a table without
    // media's line and not an empty file. Btrfs reports an anonymous number, here 0:40, so sdb1's
    // 8:17 appears nowhere in its line.
    std::string table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    if (mounted) table += "40 1 0:40 / " + path("srv/media") + " rw - btrfs /dev/sdb1 rw\n";
    write("proc/self/mountinfo", table);
  }
  // The btrfs as sysfs shows it: the devices present, the members known,
  // the exclusive operation, and bytes stored once and twice.
  void pool(const std::vector<std::string>& devices, int members, const std::string& op, int64_t once = 0,
            int64_t twice = 0) {
    const std::string dir = "sys/fs/btrfs/f00d-cafe";
    // Starts from nothing, so that a device of an earlier state does not linger: going from
    // {"sdb1", "sdc1"} to {"sdb1"} has to make sdc1 vanish.
    std::filesystem::remove_all(path(dir));
    for (const std::string& d : devices) write(dir + "/devices/" + d, "");
    // Each member's missing file says 0, so in this tree an absent disk shows as fewer devices
    // than members: {"sdb1"} with 2 members is a mirror that has lost one.
    for (int i = 1; i <= members; ++i) write(dir + "/devinfo/" + std::to_string(i) + "/missing", "0\n");
    write(dir + "/exclusive_operation", op + "\n");
    // Both profiles are written even at 0 bytes. Bytes under single beside bytes under raid1, such
    // as 4096 and 8192, make a mirror whose conversion is not complete.
    write(dir + "/allocation/data/single/used_bytes", std::to_string(once) + "\n");
    write(dir + "/allocation/data/raid1/used_bytes", std::to_string(twice) + "\n");
  }
  // The tool calls since the last look at them.
  std::vector<std::string> calls() {
    // Clears the log after reading it, so a test can also call this for its side effect, to drop
    // what came before.
    std::vector<std::string> out = JobTree::calls();
    write("tools.log", "");
    return out;
  }
  std::string note() const { return read("notes/media.json"); }
  // Goes through saveNote, so the file has the form the jobs read back, and an empty note leaves
  // no file at all.
  void setNote(const nas::MirrorNote& n) {
    DiskConfig dc = config().Disks;
    saveNote(dc, "media", n);
  }

  // Built anew on each call from paths under the temporary tree, so two Locals made from it share
  // files but no settings object.
  Config config() const {
    Config c;
    c.Disks.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")};
    c.Disks.Dev = path("dev");
    c.Disks.UnitDir = path("units");
    c.Disks.MountRoot = path("srv");
    // Each tool is given by its full path, so PATH is not searched and the real wipefs or sgdisk
    // cannot be run by mistake.
    for (auto [field, tool] : {std::pair{&c.Disks.Wipefs, "wipefs"}, {&c.Disks.Sgdisk, "sgdisk"},
                               {&c.Disks.Partprobe, "partprobe"}, {&c.Disks.Udevadm, "udevadm"},
                               {&c.Disks.Systemctl, "systemctl"}, {&c.Disks.Btrfs, "btrfs"},
                               {&c.Disks.SystemdRun, "systemd-run"}}) {
      *field = bin_ + tool;
    }
    c.Disks.NoteDir = path("notes");
    c.Disks.UdevRulesDir = path("rules");
    c.Disks.ScrubDir = path("scrub");
    c.Disks.SharesFile = path("shares.json");
    c.Disks.Wait = 2 * base::time::kSecond;
    // A fixed 1 GiB in use whatever the path, which fits easily on the 8 GiB disks that may be
    // added; no real filesystem is asked.
    c.Disks.UsedOf = [](const std::string&) -> int64_t { return int64_t{1} << 30; };
    c.Disks.Now = [] { return kNow; };
    c.defaults();
    return c;
  }
  // Returns the output and the error side by side, since a failed job can have both. The progress
  // lines are dropped unless the caller passes a vector for them.
  std::pair<std::string, Error> job(const DiskRequest& r, std::vector<std::string>* said = nullptr) {
    Local l(config());
    return l.Disk(Background(), r, [said](const std::string& line) {
      if (said != nullptr) said->push_back(line);
    });
  }
  // One look of the tender: what it said.
  std::string look() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    auto [out, err] = job({.Op = "tend"});
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }

  std::string bin_;
  testsupport::TempDir tmp_{"mirror-jobs"};
};

// How background work begins in the log. systemd-run returns once the unit is started, so the
// copying outlives the job. The fixed unit name lets a later look ask whether it still runs and
// keeps a second one from starting beside it; --collect unloads the unit even after a failure,
// which frees the name for the next try. The logged arguments are joined by spaces, hence no
// quotes around the description.
const char* kBg =
    "systemd-run --unit=zevra-nas-media --collect --quiet --description=zevra: the disk media, copying -p Nice=10 "
    "-p IOSchedulingClass=idle -- ";

// Two rounds because the partition's name depends on the disk's: sdc gives sdc1, while a name
// ending in a digit takes a "p" first, so nvme0n1 gives nvme0n1p1.
TEST_F(NasTree, MirrorAddsTheDiskAndLeavesTheBalanceRunning) {
  for (const char* target : {"sdc", "nvme0n1"}) {
    SCOPED_TRACE(target);
    // Left over from earlier work that was given up; the job has to clear it, or the new mirror
    // would begin as stopped.
    setNote({.Work = "convert", .Stopped = "old"});
    // Written again because the first round put "degraded" into the unit, and the second has to
    // show that change being made too.
    write("units/" + nas::UnitName("media"), nas::MountUnit("media", path("srv/media"), "f00d-cafe", "btrfs"));
    const std::string part = std::string(target) == "sdc" ? "sdc1" : "nvme0n1p1";
    std::vector<std::string> said;
    auto [out, err] = job({.Op = "mirror", .Typed = target, .Name = "media", .Target = target}, &said);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out, "both disks are in; the copying goes on in the background");
    // T stands for the temporary root. The order matters: old signatures go before the new
    // partition is made, and udev has to settle before the node is used. The change event after
    // the add makes udev read the member's new btrfs signature. The balance comes last, and --bg
    // lets it return at once. It has no "soft", so it rewrites all chunks.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           std::string("wipefs -a T/dev/") + target,
                           std::string("sgdisk --zap-all T/dev/") + target,
                           std::string("sgdisk -n1:0:0 -t1:8300 -c1:media-mirror T/dev/") + target,
                           std::string("partprobe T/dev/") + target,
                           "udevadm settle --timeout=10",
                           "btrfs device add -f T/dev/" + part + " T/srv/media",
                           "udevadm trigger --action=change T/dev/" + part,
                           "udevadm settle --timeout=10",
                           "systemctl daemon-reload",
                           "btrfs balance start --bg -dconvert=raid1 -mconvert=raid1 T/srv/media",
                       }));
    EXPECT_EQ(said, (std::vector<std::string>{"clearing " + path("dev/") + target,
                                              "adding " + path("dev/" + part) + " to media",
                                              "copying everything onto both disks, in the background"}));
    // "degraded" lets the filesystem mount with one member absent; without it a mirror that lost a
    // disk would not come up at boot.
    EXPECT_NE(read("units/srv-media.mount").find("\nOptions=nofail,noatime,compress=zstd:1,degraded\n"),
              std::string::npos);
    EXPECT_FALSE(exists("notes/media.json")) << "an earlier note is gone";
    // Removes the partition's node this round left behind, so the next round does not start with
    // it.
    std::filesystem::remove(path("dev/" + part));
  }
}

TEST_F(NasTree, MirrorFailuresSayWhatFailed) {
  table("btrfs\tdevice add\t1\tERROR: device is busy\\nmore\n");
  auto [out, err] = job({.Op = "mirror", .Typed = "sdc", .Name = "media", .Target = "sdc"});
  EXPECT_EQ(err.message(), "adding " + path("dev/sdc1") + " to media: ERROR: device is busy");
  EXPECT_EQ(out, "ERROR: device is busy\nmore");
  // The unit gets the mirror's options after the disk is in, so a failed add leaves it as it was.
  EXPECT_EQ(read("units/srv-media.mount").find("degraded"), std::string::npos);

  // The failed add came after the partitioning, so the node exists by now. It has to go, or the
  // case below that waits for it would find it at once.
  std::filesystem::remove(path("dev/sdc1"));
  table("sgdisk\t--zap-all\t2\tno such disk\n");
  EXPECT_EQ(job({.Op = "mirror", .Typed = "sdc", .Name = "media", .Target = "sdc"}).second.message(),
            "partitioning " + path("dev/sdc") + ": no such disk");
  // "*" matches whatever the arguments are. partprobe fails without a word and the node does not
  // turn up; the error then names the missing partition, not the tool.
  table("partprobe\t*\t1\t\n");
  EXPECT_EQ(job({.Op = "mirror", .Typed = "sdc", .Name = "media", .Target = "sdc"}).second.message(),
            path("dev/sdc1") + " did not appear after partitioning " + path("dev/sdc"));
  EXPECT_EQ(job({.Op = "mirror", .Typed = "sdc", .Name = "films", .Target = "sdc"}).second.message(),
            "the zevra does not mount a disk called films");
}

// Of the note before, alone_from and alone_at survive, because they tell which disk was written to
// alone. "stopped" goes, since this is new work, and a recheck is asked for.
TEST_F(NasTree, ReplaceKeepsTheNoteAndStartsTheRemoval) {
  pool({"sdb1"}, 2, "none");
  setNote({.AloneFrom = "sub-b", .AloneAt = kNow, .Stopped = "earlier"});
  auto [out, err] = job({.Op = "replace", .Typed = "sdc", .Name = "media", .Target = "sdc"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "the new disk is in; the copying goes on in the background");
  std::vector<std::string> c = calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), std::string(kBg) + bin_ + "btrfs device remove missing T/srv/media");
  // Empty strings, zero counts and false flags are left out of the file, but times are written
  // even when unset, so "0001-01-01T00:00:00Z" under recheck_at means that no check has been
  // started yet.
  EXPECT_EQ(note(),
            "{\n  \"alone_from\": \"sub-b\",\n  \"alone_at\": \"2026-03-01T10:00:00Z\",\n  \"recheck\": true,\n"
            "  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n  \"replace\": true,\n  \"tries\": 1,\n"
            "  \"work\": \"remove\"\n}\n");
}

TEST_F(NasTree, UnmirrorByMemberOrTheMissingOne) {
  part("sdc", "sdc1", "8:33", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=f00d-cafe\nE:ID_FS_UUID_SUB=sub-c\n");
  pool({"sdb1", "sdc1"}, 2, "none");
  // The typed name is compared without the spaces around it. The member to take out is given by
  // its kernel name.
  auto [out, err] = job({.Op = "unmirror", .Typed = " media ", .Name = "media", .Which = "sdc1"});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "it goes on in the background; media stays where it is, on one disk");
  // After the script, "sh" fills $0, so $1 is btrfs, $2 the mount point and $3 the member. The
  // conversion has to come first, because btrfs will not drop below the two devices raid1 needs,
  // and "&&" keeps the member in if it fails. "soft" passes over chunks already converted, so a
  // second run goes on where the first ended. -f is required for touching the system chunks.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         std::string(kBg) +
                         "/bin/sh -c \"$1\" balance start -f -dconvert=single,soft -mconvert=dup,soft "
                         "-sconvert=dup,soft \"$2\" && \"$1\" device remove \"$3\" \"$2\" sh " +
                         bin_ + "btrfs T/srv/media T/dev/sdc1"}));
  // The note holds the member's own UUID and not "sdc1", as kernel names can change at the next
  // boot.
  EXPECT_NE(note().find("\"unmirror\": \"sub:sub-c\""), std::string::npos) << note();

  // A member udev cannot tell apart changes nothing.
  std::filesystem::remove(path("notes/media.json"));
  // Without ID_FS_UUID_SUB there is nothing lasting to write into the note, so the job refuses
  // before it writes the note or starts a tool.
  part("sdc", "sdc1", "8:33", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=f00d-cafe\n");
  EXPECT_EQ(job({.Op = "unmirror", .Typed = "media", .Name = "media", .Which = "sdc1"}).second.message(),
            "sdc1 cannot be told apart from the other disk (udev has no ID_FS_UUID_SUB for it)");
  EXPECT_FALSE(exists("notes/media.json"));
  EXPECT_TRUE(calls().empty());

  // An absent member has no kernel name or udev record; the word "missing" takes its place both in
  // the note and as the last argument of the script.
  pool({"sdb1"}, 2, "none");
  ASSERT_TRUE(job({.Op = "unmirror", .Typed = "media", .Name = "media", .Which = "missing"}).second.ok());
  EXPECT_NE(note().find("\"unmirror\": \"missing\""), std::string::npos) << note();
  EXPECT_NE(calls().back().find(" T/srv/media missing"), std::string::npos);
}

TEST_F(NasTree, NoteOps) {
  // With no note there is nothing to clear, yet the answer is the same, and no empty file is left
  // behind.
  EXPECT_EQ(job({.Op = "tryagain", .Name = "media"}).first, "it is tried again within a minute");
  EXPECT_FALSE(exists("notes/media.json")) << "no note, none written";
  setNote({.AloneFrom = "sub-b", .AloneAt = kNow, .Tries = 3, .Work = "convert", .Stopped = "gave up",
           .Held = "held"});
  // Four of five letters: the typed name has to match whole once its spaces are trimmed.
  EXPECT_EQ(job({.Op = "unhold", .Typed = "medi", .Name = "media"}).second.message(),
            "that does not match media, so nothing was done");
  EXPECT_EQ(job({.Op = "unhold", .Typed = " media ", .Name = "media"}).first,
            "it is mounted from the disk here at the next look, within a minute");
  ASSERT_TRUE(job({.Op = "tryagain", .Name = "media"}).second.ok());
  // What the two jobs leave together: the member used alone, its time and the hold are cleared,
  // and so are the tries and the reason for stopping. The kind of work stays.
  EXPECT_EQ(note(), "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n"
                    "  \"work\": \"convert\"\n}\n");
  EXPECT_EQ(job({.Op = "unhold", .Typed = "x", .Name = "x"}).second.message(),
            "the zevra does not mount a disk called x");
}

TEST_F(NasTree, BackgroundWorkIsActiveWhileActivating) {
  Local l(config());
  const DiskConfig dc = l.config().Disks;
  const struct {
    const char* answer;
    bool active;
  } cases[] = {{"0\tactive", true},    {"0\tactivating", true}, {"3\tinactive", false},
               {"3\tfailed", false}, {"4\tunknown", false},     {"3\tactivating", false}};
  // One Local answers all the cases while the table changes under it, so each call has to ask
  // systemctl again and not reuse an earlier answer.
  for (const auto& c : cases) {
    table(std::string("systemctl\tis-active\t") + c.answer + "\n");
    EXPECT_EQ(l.bgActive(Background(), dc, "media"), c.active) << c.answer;
  }
}

// systemd works from the units it has loaded, so a changed file needs a daemon-reload. Options
// that are already there cause neither, which matters because the tender comes by again and again.
// A unit that cannot be read is an error.
TEST_F(NasTree, SetOptionsWritesOnlyAChange) {
  Local l(config());
  const DiskConfig dc = l.config().Disks;
  const std::string unit = path("units/srv-media.mount");
  ASSERT_TRUE(l.setOptions(Background(), dc, unit, nas::Options("btrfs")).ok());
  EXPECT_TRUE(calls().empty()) << "the options were there already";
  ASSERT_TRUE(l.setOptions(Background(), dc, unit, nas::MirrorOptions()).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl daemon-reload"}));
  EXPECT_FALSE(l.setOptions(Background(), dc, path("units/none.mount"), nas::MirrorOptions()).ok());
}

// The tender's looks, each a row: the machine as it stands, the note
// before, what the look says, the note after and the tools it ran.
TEST_F(NasTree, TheTenderMovesEachMirrorAlong) {
  // The check's units are in place and the timer is on, so the looks
  // below only tend the mirror.
  ASSERT_EQ(look(), "the monthly check of media is set up");
  // The templates have to be written and loaded before a timer can be enabled from them, hence
  // this order. The mirror itself is looked at afterwards.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl daemon-reload",
                                               "systemctl enable --now zevra-scrub@media.timer",
                                               "systemctl is-active zevra-nas-media.service"}));
  EXPECT_EQ(read("units/zevra-scrub@.service"), nas::ScrubService(bin_ + "btrfs", path("srv"), path("scrub")));
  EXPECT_EQ(read("units/zevra-scrub@.timer"), nas::ScrubTimer());
  write("units/timers.target.wants/zevra-scrub@media.timer", "");
  // The unit as a mirror has it, for the rows that need "degraded" to be in the options already.
  const std::string mirror_unit =
      nas::WithOptions(nas::MountUnit("media", path("srv/media"), "f00d-cafe", "btrfs"), nas::MirrorOptions());

  struct Row {
    const char* name;
    std::function<void()> machine;
    nas::MirrorNote before;
    std::string said;
    std::string after;  // the note's file, "" when there is none
    std::vector<std::string> tools;
  };
  // In the rows where media is mounted this comes first: work that is still running must not be
  // started a second time.
  const std::string isActive = "systemctl is-active zevra-nas-media.service";
  // The rows run in order on one tree, and each finds what the earlier ones left. The third puts
  // the mirror's options into the unit, for example, so later rows with two members do not report
  // that again; the last two rely on the held row having unmounted media. Moving or dropping a row
  // can change what the following ones expect.
  const std::vector<Row> rows = {
      {"single, mounted: nothing to do", [&] { pool({"sdb1"}, 1, "none"); }, {}, "", "", {isActive}},
      {"paused: resumed", [&] { pool({"sdb1", "sdc1"}, 2, "balance paused"); }, {},
       "media: resume started in the background (try 1)",
       "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n  \"tries\": 1,\n"
       "  \"work\": \"resume\"\n}\n",
       {isActive, std::string(kBg) + bin_ + "btrfs balance resume T/srv/media"}},
      {"partly single: converted, and the unit made a mirror's",
       [&] { pool({"sdb1", "sdc1"}, 2, "none", 4096, 8192); }, {},
       "media's unit now mounts it as a mirror; media: convert started in the background (try 1)",
       "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n  \"tries\": 1,\n"
       "  \"work\": \"convert\"\n}\n",
       {isActive, "systemctl daemon-reload",
        std::string(kBg) + bin_ +
            "btrfs balance start -dconvert=raid1,soft -mconvert=raid1,soft -sconvert=raid1,soft -f T/srv/media"}},
      {"copying: waits, the one-disk keys cleared",
       [&] {
         // A balance that sysfs shows as running is left alone, even if no background unit is
         // active. The rule file is there to be removed: with both disks present, mounting from
         // one must no longer be allowed, and udev reloads its rules.
         pool({"sdb1", "sdc1"}, 2, "balance");
         write("rules/" + nas::DegradedRuleName("f00d-cafe"), "x");
       },
       {.AloneFrom = "sub-b", .Back = "sdd1", .Held = "x"}, "", "",
       {isActive, "udevadm control --reload"}},
      {"whole: finished work forgotten", [&] { pool({"sdb1", "sdc1"}, 2, "none", 0, 8192); },
       {.Tries = 2, .Work = "convert"}, "", "", {isActive}},
      {"to be checked: the check started",
       [&] { pool({"sdb1", "sdc1"}, 2, "none", 0, 8192); }, {.Recheck = true},
       "media: checking every file, to copy onto both disks what was written while one was missing",
       "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck\": true,\n  \"recheck_at\": \"2026-03-01T10:00:00Z\",\n"
       "  \"tries\": 1,\n  \"work\": \"recheck\"\n}\n",
       {isActive, "systemctl start --no-block zevra-scrub@media.service"}},
      {"checked: done",
       [&] {
         // A finished report without errors ends the recheck. It takes its time from the real
         // clock and not from kNow, so it is later than the note's RecheckAt in January.
         write("scrub/media.txt", "status: finished\nread_errors: 0\ncsum_errors: 0\n");
         std::filesystem::last_write_time(path("scrub/media.txt"), std::filesystem::file_time_type::clock::now());
       },
       {.Recheck = true, .RecheckAt = *base::time::ParseRFC3339("2026-01-01T00:00:00Z"), .Tries = 1,
        .Work = "recheck"},
       "media: every file was checked after a disk was missing", "", {isActive}},
      {"degraded, being replaced: the removal again",
       [&] {
         // Three members and two devices: the new disk was added and the lost one is still on the
         // list. The report goes too, so that the finished check is not there for the new recheck.
         pool({"sdb1", "sdc1"}, 3, "none");
         std::filesystem::remove(path("scrub/media.txt"));
       },
       {.Replace = true, .Tries = 1, .Work = "remove"}, "media: remove started in the background (try 2)",
       "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck\": true,\n  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n"
       "  \"replace\": true,\n  \"tries\": 2,\n  \"work\": \"remove\"\n}\n",
       {isActive, std::string(kBg) + bin_ + "btrfs device remove missing T/srv/media"}},
      {"degraded alone: the member used alone and a returned disk noted",
       [&] {
         // sdc1 carries the same filesystem UUID but is not among the pool's devices: a disk that
         // was away and came back. It is noted under "back" and not joined, because its data is
         // older than what sdb1 holds.
         part("sdc", "sdc1", "8:33", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=f00d-cafe\nE:ID_FS_UUID_SUB=sub-c\n");
         pool({"sdb1"}, 2, "none");
       },
       {}, "",
       "{\n  \"alone_from\": \"sub-b\",\n  \"alone_at\": \"2026-03-01T10:00:00Z\",\n  \"recheck\": true,\n"
       "  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n  \"back\": \"sdc1\"\n}\n",
       {isActive}},
      {"unmirrored: finished",
       [&] {
         // The partition has to go as well, or sdc1 would still look like a disk that came back.
         // With one member left the unit loses the mirror's options, hence the reload, and the
         // pending recheck goes with the rest of the note.
         std::filesystem::remove_all(path("sys/block/sdc/sdc1"));
         pool({"sdb1"}, 1, "none");
         write("units/srv-media.mount", mirror_unit);
       },
       {.Recheck = true, .Unmirror = "sub:sub-c", .Tries = 1, .Work = "unmirror"}, "media is on one disk now", "",
       {isActive, "systemctl daemon-reload"}},
      {"held: only the other member is here",
       [&] {
         // The note says sub-c was last used alone, and here there is just sdb1, which is sub-b.
         // The mount unit's state is asked for, but nothing is started, and the reason is kept in
         // the note.
         mountMedia(false);
         write("units/srv-media.mount", mirror_unit);
       },
       {.AloneFrom = "sub-c"},
       "media: it was last used from its other disk alone, and is not mounted from this one: what was written "
       "there meanwhile would be lost. Plug that disk in again",
       "{\n  \"alone_from\": \"sub-c\",\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n"
       "  \"recheck_at\": \"0001-01-01T00:00:00Z\",\n  \"held\": \"it was last used from its other disk alone, "
       "and is not mounted from this one: what was written there meanwhile would be lost. Plug that disk in "
       "again\"\n}\n",
       {"systemctl is-active srv-media.mount"}},
      {"waiting to mount: systemd still waits for the filesystem",
       [&] { table("systemctl\tis-active\t3\tactivating\n"); }, {}, "", "", {"systemctl is-active srv-media.mount"}},
      {"to mount alone: started, and it did not mount", [&] { table(""); }, {},
       "media could not be mounted from " + path("dev/sdb1") + " alone: systemd started it and it is not mounted", "",
       {"systemctl is-active srv-media.mount", "udevadm control --reload",
        "udevadm trigger --action=change T/dev/sdb1", "udevadm settle --timeout=10",
        "systemctl start srv-media.mount"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.machine();
    setNote(r.before);
    // Drops whatever is in the log, so the tools compared below are those of this one look.
    calls();
    EXPECT_EQ(look(), r.said);
    // No file and an empty string compare alike, so a row with "" asks that the note be gone.
    EXPECT_EQ(exists("notes/media.json") ? note() : "", r.after);
    EXPECT_EQ(calls(), r.tools);
  }
  // The rule the mount alone wrote.
  EXPECT_EQ(read("rules/" + nas::DegradedRuleName("f00d-cafe")), nas::DegradedRule("f00d-cafe", "sub-b"));
}

TEST_F(NasTree, AWorkStartedThreeTimesIsStoppedAndSaidOnce) {
  // The link is there beforehand and the first look writes the templates, so the looks that follow
  // speak of the mirror alone.
  write("units/timers.target.wants/zevra-scrub@media.timer", "");
  (void)look();
  // The pool stays paused however often it is resumed, so no try ever counts as finished.
  pool({"sdb1", "sdc1"}, 2, "balance paused");
  // The count is kept in the note, which is how it lasts from one look to the next.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(look(), "media: resume started in the background (try " + std::to_string(i) + ")");
  }
  // The fourth look gives up and records that it did; the fifth finds the record and stays silent,
  // so the message is not repeated every minute.
  EXPECT_EQ(look(), "media: Going on with the paused copy did not finish after 3 tries; `journalctl -u "
                    "zevra-nas-media` says why");
  EXPECT_EQ(look(), "");
  ASSERT_TRUE(job({.Op = "tryagain", .Name = "media"}).second.ok());
  EXPECT_EQ(look(), "media: resume started in the background (try 1)");
  // The start above was try 1 and this one makes it 2, so a start that keeps failing also comes to
  // an end after three.
  table("systemd-run\t*\t1\tFailed to start transient service unit: Unit zevra-nas-media.service already exists.\n");
  EXPECT_EQ(look(), "media: resume did not start: Failed to start transient service unit: Unit "
                    "zevra-nas-media.service already exists.");
  EXPECT_NE(note().find("\"tries\": 2"), std::string::npos) << "a start that fails counts";
}

TEST_F(NasTree, TimersOfDisksNoLongerMountedAreDisabled) {
  // Two timers without a disk. The look disables "old" and passes over "Bad", which shows up
  // neither in its message nor among the calls.
  write("units/timers.target.wants/zevra-scrub@old.timer", "");
  write("units/timers.target.wants/zevra-scrub@Bad.timer", "");
  // The mount table still lists media, so it is the missing unit that makes it no longer one of
  // the Zevra's disks.
  std::filesystem::remove(path("units/srv-media.mount"));
  EXPECT_EQ(look(), "the monthly check of old, which the zevra no longer mounts, is gone");
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl disable --now zevra-scrub@old.timer"}));
  EXPECT_FALSE(exists("units/zevra-scrub@.service")) << "no btrfs disk: no templates";
}

}  // namespace
}  // namespace zevra::installer
