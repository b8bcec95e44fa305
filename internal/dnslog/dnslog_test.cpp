/*
 * Checks the marker line in both directions, and then the keeper's decisions on a fake clock and a
 * log in a temporary directory. The fixture points the keeper's hooks at counters and buffers.
 * Tests seed the log, move the clock or the file size, call Tick and compare the returned reason,
 * the file's bytes and the counts. One test drives Run on a second thread, which is why the
 * recorded state sits behind a mutex and the hooks signal a condition variable.
 */
#include "internal/dnslog/dnslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::dnslog {
namespace {

using base::time::DateUTC;
using base::time::FakeClock;
using base::time::kHour;
using base::time::kMinute;
using base::time::kSecond;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

TEST(Marker, LooksLikeADnsmasqLine) {
  struct Case {
    Time t;
    std::string reason;
    std::string want;
  };
  // The last row crosses a year: seven seconds into 2026 in UTC is 19:00:07 on 31 December 2025
  // five hours west, so both dates in the marker must come from t's own zone.
  const Case cases[] = {
      {DateUTC(2026, 12, 4, 9, 5, 0), "at midnight",
       "Dec  4 09:05:00 zevra: this log was started 2026-12-04T09:05:00Z, at midnight\n"},
      {DateUTC(2026, 12, 14, 23, 59, 59), "it reached 200 MB",
       "Dec 14 23:59:59 zevra: this log was started 2026-12-14T23:59:59Z, it reached 200 MB\n"},
      {DateUTC(2026, 1, 1, 0, 0, 7).In(-5 * 3600), "at midnight",
       "Dec 31 19:00:07 zevra: this log was started 2025-12-31T19:00:07-05:00, at midnight\n"},
  };
  for (const auto& c : cases) {
    std::string got = Marker(c.t, c.reason);
    EXPECT_EQ(got, c.want);
    // Readers take the time of day from the eighth character on.
    EXPECT_EQ(got.substr(7, 5), c.t.Format("15:04"));
    auto back = ParseMarker(got);
    ASSERT_TRUE(back.has_value()) << got;
    EXPECT_EQ(back->At, c.t);
    // Checked apart from the time because equality compares instants only: in the ReadingRule test
    // a +01:00 marker equals a UTC time.
    EXPECT_EQ(back->At.ZoneOffset(), c.t.ZoneOffset());
    EXPECT_EQ(back->Reason, c.reason);
  }
}

TEST(ParseMarker, ReadingRule) {
  struct Case {
    std::string line;
    bool found;
    Time at;
    std::string reason;
  };
  // Text before the phrase is ignored, blanks around the rest are trimmed, and only the first ", "
  // splits time from reason, so "a, b" stays whole. The row that starts with "zevra:" fails
  // because the phrase begins with a space.
  const Case cases[] = {
      {"Dec  4 09:05:00 zevra: this log was started 2026-12-04T09:05:00Z, at midnight", true,
       DateUTC(2026, 12, 4, 9, 5), "at midnight"},
      {"Dec  4 09:05:00 zevra: this log was started   2026-12-04T09:05:00Z  \r\n", true,
       DateUTC(2026, 12, 4, 9, 5), ""},
      {"x zevra: this log was started 2026-12-04T09:05:00.5+01:00, a, b", true,
       DateUTC(2026, 12, 4, 8, 5).Add(500 * base::time::kMillisecond), "a, b"},
      {"Dec  4 09:05:00 zevra: this log was started yesterday, at midnight", false, {}, ""},
      {"Dec  4 09:05:00 zevra: this log was started 2026-12-04 09:05:00, at midnight", false, {}, ""},
      {"Dec  4 09:05:00 dnsmasq[811]: query[A] example.com from 192.168.1.20", false, {}, ""},
      {"zevra: this log was started 2026-12-04T09:05:00Z, at midnight", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMarker(c.line);
    ASSERT_EQ(got.has_value(), c.found) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->At, c.at) << c.line;
    EXPECT_EQ(got->Reason, c.reason) << c.line;
  }
}

// A temporary directory with the log in it, and a keeper on a fake clock
// that records what it logs, how often it asked dnsmasq to reopen and how
// often the midnight work ran.
class KeeperTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set; no file exists until a test writes one, which the missing-log test
    // relies on.
    path_ = dir_ + "/dnsmasq.log";
    keeper_.Path = path_;
    keeper_.Clock = &clock_;
    keeper_.Logger = base::log::Logger(
        "brokerd: ",
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          logged_.emplace_back(line);
        },
        clock_);
    // Keeps the head of the log as it is at the moment of the call, so a test can prove that the
    // marker was written first. Read takes no lock and may be called here; Reopened() would
    // deadlock, since mu_ is already held.
    keeper_.Reopen = [this]() -> Error {
      std::lock_guard lock(mu_);
      ++reopened_;
      head_at_reopen_ = Read().substr(0, 200);
      changed_.notify_all();
      return reopen_error_;
    };
    keeper_.Midnight = [this](const Context&) {
      std::lock_guard lock(mu_);
      ++midnights_;
      changed_.notify_all();
    };
  }

  // Replaces the whole content and creates the file when needed. The stream is a temporary, so the
  // text is flushed and closed before the next statement runs.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Gives empty text for a missing file.
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes the log exactly n bytes long without writing them.
  void Grow(off_t n) { ASSERT_EQ(truncate(path_.c_str(), n), 0); }

  // The keeper's lines without the logger's date, time and prefix.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : logged_) {
      // "2006/01/02 15:04:05 brokerd: ..." and a line feed.
      EXPECT_EQ(line.substr(20, 9), "brokerd: ") << line;
      // The date and time with their blank take 20 characters and the prefix 9, so the message
      // starts at 29; the length drops those 29 and the line feed, 30 in all.
      out.push_back(line.substr(29, line.size() - 30));
    }
    return out;
  }
  int Reopened() {
    std::lock_guard lock(mu_);
    return reopened_;
  }
  int Midnights() {
    std::lock_guard lock(mu_);
    return midnights_;
  }

  const std::string kDnsmasqLines =
      "Dec  4 09:05:01 dnsmasq[811]: query[A] example.com from 192.168.1.20\n"
      "Dec  4 09:05:01 dnsmasq[811]: forwarded example.com to 127.0.2.1\n";

  testsupport::TempDir tmp_{"zevra-dnslog"};
  // Initialized from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.Path();
  std::string path_;
  // Friday's 09:30 is the base of the tests' sums: 15 hours later it is 00:30 on 5 December, just
  // past one midnight.
  FakeClock clock_{DateUTC(2026, 12, 4, 9, 30)};
  Keeper keeper_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> logged_;
  int reopened_ = 0;
  int midnights_ = 0;
  std::string head_at_reopen_;
  // What the Reopen hook returns; a test sets it before the tick to make the hook fail.
  Error reopen_error_;
};

// The first tick takes the log's day from the marker, 4 December, which is also the clock's day.
TEST_F(KeeperTest, FirstTickOnTheMarkersDayRestartsNothing) {
  Write(Marker(DateUTC(2026, 12, 4, 0, 0, 30), "at midnight") + kDnsmasqLines);
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Reopened(), 0);
  EXPECT_EQ(Midnights(), 0);
  EXPECT_THAT(Read(), StartsWith("Dec  4 00:00:30 zevra: this log was started"));
}

// The marker's day is 3 December and the clock says 09:30 on the 4th, so the restart is made at
// once, hours after midnight, and still carries the midnight reason.
TEST_F(KeeperTest, FirstTickTheDayAfterRestartsAtMidnight) {
  Write(Marker(DateUTC(2026, 12, 3, 0, 0, 30), "at midnight") + kDnsmasqLines);
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  // The fake clock stands still between calls, so the expected marker can be built afterwards and
  // compared byte for byte.
  EXPECT_EQ(Read(), Marker(clock_.Now(), "at midnight"));
  EXPECT_EQ(Reopened(), 1);
  EXPECT_EQ(Midnights(), 1);
  EXPECT_THAT(Logged(), ElementsAre("started the DNS log again, at midnight"));
  // The day is today's now: the next check leaves the log alone.
  clock_.Advance(kMinute);
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Midnights(), 1);
}

TEST_F(KeeperTest, AMarkerPastTheFifthLineIsNotLookedFor) {
  std::string head;
  // Five lines use up the keeper's whole search, which puts the marker on line six. Were it found,
  // its date of 3 December would force a restart.
  for (int i = 0; i < 5; ++i) head += "Dec  3 23:59:5" + std::to_string(i) + " dnsmasq[811]: cached\n";
  Write(head + Marker(DateUTC(2026, 12, 3, 0, 0, 0), "at midnight"));
  EXPECT_EQ(keeper_.Tick(Context()), "") << "a log dnsmasq started itself is today's";
  EXPECT_EQ(Reopened(), 0);
}

TEST_F(KeeperTest, TheDayChangesAtMidnightOfTheClocksZone) {
  // 23:30 UTC is already half past midnight in a zone one hour east.
  constexpr int kEast = 3600;
  Write(Marker(DateUTC(2026, 12, 4, 0, 0, 0).In(kEast), "at midnight"));
  // Now takes precedence over Clock for the time of day, and its zone decides where a day ends:
  // 22:59 UTC is 23:59 here, and 23:00 UTC is 00:00 on the 5th.
  keeper_.Now = [this] { return clock_.Now().In(kEast); };
  clock_.SetWall(DateUTC(2026, 12, 4, 22, 59, 0));
  EXPECT_EQ(keeper_.Tick(Context()), "");
  clock_.SetWall(DateUTC(2026, 12, 4, 23, 0, 0));
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  EXPECT_THAT(Read(), StartsWith("Dec  5 00:00:00 zevra: this log was started "
                                 "2026-12-05T00:00:00+01:00, at midnight\n"));
}

TEST_F(KeeperTest, MarkerInTheMachinesLocalZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards the old pointer is
  // only tested for null.
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  zevra::base::time::ReloadLocalZone();
  // Written at a minute past midnight in the local zone (23:01 UTC the day
  // before): the first tick at 00:30 local that day is on the same day.
  Write(Marker(DateUTC(2026, 12, 3, 23, 1, 0).Local(), "at midnight"));
  keeper_.Now = [this] { return clock_.Now().Local(); };
  clock_.SetWall(DateUTC(2026, 12, 3, 23, 30, 0));
  EXPECT_EQ(keeper_.Tick(Context()), "");
  clock_.SetWall(DateUTC(2026, 12, 4, 23, 0, 0));
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  EXPECT_THAT(Read(), StartsWith("Dec  5 00:00:00 zevra: this log was started "
                                 "2026-12-05T00:00:00+01:00, at midnight\n"));
  // An unset TZ differs from an empty one, so the variable is removed if it was not there before.
  // The checks above are all EXPECT, not ASSERT, so a failing one still reaches this restore and
  // later tests keep their zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  zevra::base::time::ReloadLocalZone();
}

TEST_F(KeeperTest, SizeLimit) {
  Write(kDnsmasqLines);
  // truncate needs an existing file, hence the Write first. Those lines hold no marker, so the
  // first tick takes today as the log's day.
  Grow(kDefaultMax);
  EXPECT_EQ(keeper_.Tick(Context()), "") << "a log of exactly the limit stays";
  Grow(kDefaultMax + 1);
  EXPECT_EQ(keeper_.Tick(Context()), "it reached 200 MB");
  EXPECT_EQ(Read(), Marker(clock_.Now(), "it reached 200 MB"));
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Reopened(), 1);
  EXPECT_EQ(Midnights(), 0);

  // A limit of its own keeps the reason's wording.
  keeper_.Max = 100;
  // The size marker is 84 bytes here, below the limit of 100, so a restart does bring the log
  // under it. A limit smaller than the marker would trigger a restart at each check.
  Grow(101);
  EXPECT_EQ(keeper_.Tick(Context()), "it reached 200 MB");
  // A restart for size leaves the day as it was: midnight still comes.
  clock_.Advance(15 * kHour);
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
}

TEST_F(KeeperTest, TheDayChangeGoesBeforeTheSize) {
  Write(kDnsmasqLines);
  // Needed to fix the day at 4 December. Without it the tick after the advance would be the first
  // one, would take the 5th as the log's day, and would restart for size instead.
  EXPECT_EQ(keeper_.Tick(Context()), "");
  clock_.Advance(15 * kHour);
  Grow(kDefaultMax + 1);
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  EXPECT_EQ(Reopened(), 1) << "one restart per check";
  // The midnight restart emptied the file too, so nothing is left for the size check.
  EXPECT_EQ(keeper_.Tick(Context()), "");
}

TEST_F(KeeperTest, AMissingLogAtMidnightRunsTheMidnightWorkOnce) {
  EXPECT_EQ(keeper_.Tick(Context()), "");
  clock_.Advance(15 * kHour);
  // Empty text means that no restart was made, not that the day stayed: a log that does not exist
  // counts as a finished day change. The open fails before anything is logged or reopened.
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Midnights(), 1);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the keeper never creates the log";
  clock_.Advance(kMinute);
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Midnights(), 1);
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(KeeperTest, AFailedRestartAtMidnightIsTriedAgain) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // cannot be opened for writing
  // A directory opens for reading but cannot be read, so no marker is found and the day becomes
  // today.
  EXPECT_EQ(keeper_.Tick(Context()), "");
  clock_.Advance(15 * kHour);
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_EQ(Midnights(), 0) << "the midnight work waits for the restart";
  EXPECT_THAT(Logged(), ElementsAre("the DNS log could not be started again at midnight: open " +
                                    path_ + ": is a directory"));

  ASSERT_EQ(rmdir(path_.c_str()), 0);
  Write(kDnsmasqLines);
  clock_.Advance(kMinute);
  // The failed tick left the day at 4 December, so this check, at 00:31 on the 5th, sees the
  // change again.
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  EXPECT_EQ(Midnights(), 1);
}

TEST_F(KeeperTest, AFailedRestartForSizeIsLoggedAndTriedAgain) {
  keeper_.Max = 10;
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // a directory has a size too
  // The restart is only tried when the directory's reported size exceeds Max; with 10 bytes or
  // fewer there would be nothing to test.
  if (keeper_.Max >= [&] {
        struct stat st {};
        stat(path_.c_str(), &st);
        return static_cast<int64_t>(st.st_size);
      }()) {
    GTEST_SKIP() << "this file system gives directories no size";
  }
  EXPECT_EQ(keeper_.Tick(Context()), "");
  // The second tick fails in the same way and logs again: repeated failures are not merged.
  EXPECT_EQ(keeper_.Tick(Context()), "");
  EXPECT_THAT(Logged(), ElementsAre("the DNS log could not be started again: open " + path_ +
                                        ": is a directory",
                                    "the DNS log could not be started again: open " + path_ +
                                        ": is a directory"));
}

TEST_F(KeeperTest, AFailedReopenDoesNotUndoTheRestart) {
  Write(Marker(DateUTC(2026, 12, 3, 0, 0, 30), "at midnight") + kDnsmasqLines);
  reopen_error_ = Error::New("/run/dnsmasq/dnsmasq.pid does not hold a process id");
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  EXPECT_EQ(Read(), Marker(clock_.Now(), "at midnight"));
  // The hook saw the full marker, so the order is truncate, write, close, reopen.
  EXPECT_EQ(head_at_reopen_, Marker(clock_.Now(), "at midnight")) << "dnsmasq reopens after the marker";
  EXPECT_THAT(Logged(),
              ElementsAre("dnsmasq was not told to reopen its log: /run/dnsmasq/dnsmasq.pid does "
                          "not hold a process id",
                          "started the DNS log again, at midnight"));
}

TEST_F(KeeperTest, TheLogIsEmptiedInPlace) {
  Write(Marker(DateUTC(2026, 12, 3, 0, 0, 30), "at midnight") + kDnsmasqLines);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // dnsmasq's descriptor, opened for appending as dnsmasq opens its log.
  FILE* writer = fopen(path_.c_str(), "a");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(keeper_.Tick(Context()), "at midnight");
  // In append mode the line goes to the file's end as it is at that write, so it lands right
  // behind the marker.
  fputs("Dec  4 09:30:01 dnsmasq[811]: query[A] example.org from 192.168.1.20\n", writer);
  fclose(writer);
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Read(), Marker(clock_.Now(), "at midnight") +
                        "Dec  4 09:30:01 dnsmasq[811]: query[A] example.org from 192.168.1.20\n");
}

TEST_F(KeeperTest, RunChecksAtOnceAndThenEachPeriod) {
  Write(Marker(DateUTC(2026, 12, 3, 0, 0, 30), "at midnight") + kDnsmasqLines);
  keeper_.Max = 1000;
  auto [ctx, cancel] = base::context::WithCancel(Context());
  // The thread gets its own copy of the context.
  std::thread runner([&, ctx = ctx] { keeper_.Run(ctx, 60 * kSecond); });

  // The predicate runs with mu_ held, so it must read the counters directly; Reopened() or
  // Midnights() would deadlock.
  auto wait_for = [&](auto done) {
    std::unique_lock lock(mu_);
    // A safety net for a broken keeper, not a measurement.
    return changed_.wait_for(lock, std::chrono::seconds(20), done);
  };
  EXPECT_TRUE(wait_for([&] { return reopened_ == 1 && midnights_ == 1; }));
  ASSERT_TRUE(clock_.BlockUntil(1, 20 * kSecond));

  Grow(1001);
  clock_.Advance(60 * kSecond);
  EXPECT_TRUE(wait_for([&] { return reopened_ == 2; }));
  EXPECT_EQ(Midnights(), 1);

  // Across the next midnight.
  ASSERT_TRUE(clock_.BlockUntil(1, 20 * kSecond));
  // One jump from 09:31 to 00:31 spans many periods but a single day change, so the midnight work
  // runs once more.
  clock_.Advance(15 * kHour);
  EXPECT_TRUE(wait_for([&] { return midnights_ == 2; }));

  // Has to come before the join, since Run returns only when its context ends.
  cancel();
  runner.join();
  // Midnight at the first tick, then size, then the next midnight.
  EXPECT_EQ(Reopened(), 3);
}

}  // namespace
}  // namespace zevra::dnslog
