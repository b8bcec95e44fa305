/*
 * Checks the pool, note, scrub, timer and unit functions against small trees of made-up files and
 * against tables of cases. The Tree fixture gives each test its own temporary directory, where the
 * test writes what the kernel, the install daemon or a check would have left there and then calls
 * the reader on it. The tests of RecheckDue, the unit options, Size and Fits need no fixture and
 * work on values alone. Times are counted back from a fixed now, so the age limits do not depend
 * on the clock.
 */
#include "internal/nas/pool.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::nas {
namespace {

using base::time::kHour;
using base::time::Time;

class Tree : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  void write(const std::string& rel, const std::string& text) {
    // An ofstream does not create folders and would fail silently, so the parents are made first.
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // a reader opens it.
    std::ofstream(path(rel)) << text;
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(path(rel)); }
  // Sets the file's modification time.
  void touch(const std::string& rel, Time at) {
    // utimes takes the access time first and the modification time second. Both get whole seconds,
    // which keeps the later comparison with At exact.
    const struct timeval tv[2] = {{at.Unix(), 0}, {at.Unix(), 0}};
    ASSERT_EQ(::utimes(path(rel).c_str(), tv), 0);
  }
  // PoolOf looks below these roots, so the tests see the tree in the temporary directory and not
  // the machine's own /sys.
  Roots roots() const { return {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")}; }

  testsupport::TempDir tmp_{"nas-pool"};
};

TEST_F(Tree, PoolOfCountsMembersOpsAndProfiles) {
  const std::string fs = "sys/fs/btrfs/0f0e-11/";
  mkdir(fs + "devices/sdb1");
  write(fs + "devinfo/1/missing", "0\n");
  // The counters here add up to 1 + 2 + 0 + 3 + 0 = 6. Member 2 adds 4, and its line of words is
  // passed over, which gives the expected Errors of 10.
  write(fs + "devinfo/1/error_stats", "write_errs 1\nread_errs 2\nflush_errs 0\ncorruption_errs 3\ngeneration_errs 0\n");
  write(fs + "devinfo/2/missing", "0\n");
  write(fs + "devinfo/2/error_stats", "write_errs 4\nbad line with words\n");
  write(fs + "exclusive_operation", "balance paused\n");
  write(fs + "allocation/data/single/used_bytes", "1000\n");
  write(fs + "allocation/data/raid1/used_bytes", "5000\n");
  write(fs + "allocation/metadata/dup/used_bytes", "300\n");
  write(fs + "allocation/metadata/raid0/used_bytes", "99\n");
  write(fs + "allocation/system/raid1c3/used_bytes", "16\n");
  // A profile folder without used_bytes must add nothing and must not make the read fail.
  mkdir(fs + "allocation/system/raid10");

  auto [pool, known] = PoolOf(roots(), "0f0e-11");
  ASSERT_TRUE(known);
  // Two devinfo entries against one device give Missing = 2 - 1. Twice is 5000 + 16 from raid1 and
  // raid1c3; Once is 1000 + 300 from single and dup, since dup keeps both copies on one disk.
  EXPECT_EQ(pool, (Pool{.UUID = "0f0e-11", .Devices = {"sdb1"}, .Missing = 1, .Members = 2, .Op = "balance paused",
                        .Twice = 5016, .Once = 1300, .Errors = 10}));
  EXPECT_TRUE(pool.Mirrored());

  // A member flagged missing while both are still listed.
  const std::string two = "sys/fs/btrfs/aa-22/";
  mkdir(two + "devices/sdb1");
  mkdir(two + "devices/sdc1");
  write(two + "devinfo/1/missing", "0\n");
  // Counting devices gives 2 - 2 = 0 here, so the expected 1 can come from this flag alone.
  write(two + "devinfo/2/missing", "1\n");
  write(two + "exclusive_operation", "none\n");
  auto [flagged, ok] = PoolOf(roots(), "aa-22");
  ASSERT_TRUE(ok);
  EXPECT_EQ(flagged.Missing, 1);
  EXPECT_EQ(flagged.Op, "");

  // One device, no devinfo: a single disk, nothing missing.
  mkdir("sys/fs/btrfs/bb-33/devices/sdd1");
  auto [single, known_single] = PoolOf(roots(), "bb-33");
  ASSERT_TRUE(known_single);
  EXPECT_EQ(single.Missing, 0);
  EXPECT_FALSE(single.Mirrored());

  // The folder exists, so a refusal of "with.dot" comes from the form of the name and not from a
  // missing path. Likewise "" and "../btrfs" would lead to the btrfs folder itself.
  mkdir("sys/fs/btrfs/with.dot/devices");
  for (const char* uuid : {"cc-44", "with.dot", "", "../btrfs"}) EXPECT_FALSE(PoolOf(roots(), uuid).second) << uuid;
}

TEST_F(Tree, NotesReadLeniently) {
  EXPECT_EQ(ReadNote(path("mirrors"), "photos"), MirrorNote{});
  write("mirrors/empty.json", "{}");
  EXPECT_EQ(ReadNote(path("mirrors"), "empty"), MirrorNote{});
  write("mirrors/junk.json", "not json");
  EXPECT_EQ(ReadNote(path("mirrors"), "junk"), MirrorNote{});
  // Wrong types ("yes" for a bool, 7 for a string), an unknown member and a null each leave their
  // field empty, while the good members around them are still read.
  write("mirrors/mixed.json",
        R"({"alone_from":"sub-1","alone_at":"2026-01-02T03:04:05.5Z","recheck":"yes","tries":2,)"
        R"("work":7,"unknown":true,"held":"plug it in","recheck_at":null})");
  EXPECT_EQ(ReadNote(path("mirrors"), "mixed"),
            (MirrorNote{.AloneFrom = "sub-1",
                        .AloneAt = base::time::Unix(1767323045, 500000000),
                        .Tries = 2,
                        .Held = "plug it in"}));
  EXPECT_EQ(NotePath("/var/db/zevra/nas/mirrors", "photos"), "/var/db/zevra/nas/mirrors/photos.json");

  // Empty strings, false flags and a zero Tries are left out of the written note, but the two
  // times are written even when zero.
  auto written = base::json::MarshalIndent(MirrorNote{.Recheck = true});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written,
            "{\n  \"alone_at\": \"0001-01-01T00:00:00Z\",\n  \"recheck\": true,\n"
            "  \"recheck_at\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST_F(Tree, ScrubResults) {
  const Time now = base::time::Unix(1767225600);
  EXPECT_FALSE(ScrubResult(path("scrub/none.txt"), now).second);

  // An empty result file is judged by its age: at 2 hours the check counts as running, at 25 hours
  // as interrupted.
  write("scrub/fresh.txt", "");
  touch("scrub/fresh.txt", now.Add(-2 * kHour));
  write("scrub/old.txt", "");
  touch("scrub/old.txt", now.Add(-25 * kHour));
  // Two devices' counters are summed over the whole file: read and csum errors make 1 + 2 + 1 + 2
  // = 6. The corrected and uncorrectable counts are kept apart and do not enter that sum.
  write("scrub/two.txt",
        "UUID: x\nStatus:       finished\nread_errors: 1\ncsum_errors: 2\nverify_errors: 0\n"
        "corrected_errors: 1\n  read_errors: 1\ncsum_errors: 2\nuncorrectable_errors: 3\n");
  write("scrub/aborted.txt", "Status:   Aborted\nread_errors: 0\n");
  // Counters without a Status line count as a finished check. The reverse, a status without
  // counters, is unreadable.
  write("scrub/nostatus.txt", "super_errors: 4\n");
  write("scrub/words.txt", "Status: finished\nno counters here\n");
  struct Case {
    const char* file;
    const char* state;
    int64_t errors, corrected, uncorrectable;
  };
  const Case cases[] = {
      {"fresh", "running", 0, 0, 0},        {"old", "interrupted", 0, 0, 0},     {"two", "finished", 6, 1, 3},
      {"aborted", "interrupted", 0, 0, 0},  {"nostatus", "finished", 4, 0, 0},  {"words", "unreadable", 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto [s, have] = ScrubResult(path(std::string("scrub/") + c.file + ".txt"), now);
    ASSERT_TRUE(have) << c.file;
    EXPECT_EQ(s.State, c.state) << c.file;
    EXPECT_EQ(s.Errors, c.errors) << c.file;
    EXPECT_EQ(s.Corrected, c.corrected) << c.file;
    EXPECT_EQ(s.Uncorrectable, c.uncorrectable) << c.file;
  }
  EXPECT_EQ(ScrubResult(path("scrub/fresh.txt"), now).first.At, now.Add(-2 * kHour));
}

TEST_F(Tree, ScrubTimersAreTheEnabledChecksOfValidNames) {
  EXPECT_TRUE(ScrubTimers(path("units")).empty()) << "no timers folder";
  // Two of these entries pass. The others fail on an empty name, a capital letter, a leading
  // digit, the wrong suffix or the wrong prefix.
  for (const char* entry : {"zevra-scrub@media.timer", "zevra-scrub@b2.timer", "zevra-scrub@.timer",
                            "zevra-scrub@Media.timer", "zevra-scrub@media.service", "other@media.timer",
                            "zevra-scrub@9lives.timer"}) {
    write(std::string("units/timers.target.wants/") + entry, "");
  }
  EXPECT_EQ(ScrubTimers(path("units")), (std::set<std::string>{"b2", "media"}));
  EXPECT_EQ(ScrubTimerUnit("media"), "zevra-scrub@media.timer");
}

TEST(RecheckDue, Rows) {
  const Time now = base::time::Unix(1767225600);
  // 50 hours lies just past the 48 after which a check without a result of its own is given up as
  // lost.
  const Time started = now.Add(-50 * kHour);
  struct Case {
    const char* what;
    MirrorNote note;
    Scrub scrub;
    bool have;
    Recheck want;
  };
  // In the row "lost after 48 hours" the result is an hour older than RecheckAt. It belongs to an
  // earlier check, so its "finished" must not settle the owed one.
  const MirrorNote owed{.Recheck = true, .RecheckAt = started};
  const Case cases[] = {
      {"nothing owed", {.RecheckAt = started}, {}, false, {}},
      {"never started", {.Recheck = true}, {}, false, {.due = true}},
      {"running", owed, {.At = started.Add(kHour), .State = "running"}, true, {}},
      {"finished", owed, {.At = started.Add(kHour), .State = "finished"}, true, {.done = true}},
      {"interrupted", owed, {.At = started.Add(kHour), .State = "interrupted"}, true, {.due = true}},
      {"lost after 48 hours", owed, {.At = started.Add(-kHour), .State = "finished"}, true, {.due = true}},
      {"waiting within 48 hours", {.Recheck = true, .RecheckAt = now.Add(-kHour)}, {}, false, {}},
  };
  for (const Case& c : cases) {
    const Recheck got = RecheckDue(c.note, c.scrub, c.have, now);
    EXPECT_EQ(got.due, c.want.due) << c.what;
    EXPECT_EQ(got.done, c.want.done) << c.what;
  }
}

TEST(UnitOptions, MirroredAndRewritten) {
  const std::string unit = MountUnit("photos", "/srv/photos", "0f0e-11", "btrfs");
  EXPECT_FALSE(UnitMirrored(unit));
  const std::string mirrored = WithOptions(unit, "nofail,noatime,compress=zstd:1,degraded");
  EXPECT_TRUE(UnitMirrored(mirrored));
  EXPECT_NE(mirrored.find("\nOptions=nofail,noatime,compress=zstd:1,degraded\n"), std::string::npos);
  EXPECT_EQ(mirrored.back(), '\n');
  // Putting the plain options back must give the first unit byte for byte, so switching a disk to
  // a mirror and back leaves no trace.
  EXPECT_EQ(WithOptions(mirrored, Options("btrfs")), unit);
  // The option is matched as a whole word between commas; "degraded2" does not count.
  EXPECT_FALSE(UnitMirrored("[Mount]\nOptions=nofail,noatime,degraded2\n"));
  // Without an Options= line nothing is added, not even a final newline.
  EXPECT_EQ(WithOptions("[Mount]\nWhere=/srv/x", "a"), "[Mount]\nWhere=/srv/x");
}

TEST(Size, ForPeople) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // One decimal is shown below ten units and none from there on, so 10239 (9.999K) rounds to
  // "10.0K" and 10240 becomes "10K". P is the largest unit, hence 1024P for 2^60.
  const Case cases[] = {{0, "0B"},       {1023, "1023B"},          {1024, "1.0K"},
                        {1536, "1.5K"},  {10239, "10.0K"},         {10240, "10K"},
                        {1073741824, "1.0G"}, {2000398934016, "1.8T"}, {int64_t{1} << 60, "1024P"}};
  for (const Case& c : cases) EXPECT_EQ(Size(c.n), c.want) << c.n;
}

TEST(Fits, KeepsATwentiethFree) {
  // A twentieth of 1000204886016, rounded down, is 50010244300. That leaves 950194641716 bytes,
  // the last value that fits; one more does not.
  EXPECT_TRUE(Fits(1000204886016, 950194641716));
  EXPECT_FALSE(Fits(1000204886016, 950194641717));
  EXPECT_TRUE(Fits(0, 0));
  EXPECT_FALSE(Fits(0, 1));
}

}  // namespace
}  // namespace zevra::nas
