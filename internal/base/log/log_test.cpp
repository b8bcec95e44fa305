#include "internal/base/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time/time.h"

namespace zevra::base::log {
namespace {

using time::kSecond;

// A logger writing into a string, on a fake clock, in a fixed zone two
// hours east of UTC (a POSIX rule, so no zone files are needed), so the
// local time in the lines differs from UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    setenv("TZ", "XST-2", 1);
    zevra::base::time::ReloadLocalZone();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    zevra::base::time::ReloadLocalZone();
  }
  Logger Make(std::string prefix) {
    return Logger(std::move(prefix), [this](std::string_view line) { out_ += line; }, clock_);
  }

  time::FakeClock clock_{time::DateUTC(2026, 1, 31, 7, 5, 0, 999999999)};
  std::string out_;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LogTest, LineHasLocalDateTimeThenPrefixThenMessage) {
  Logger log = Make("dns: ");
  log.Printf("serving %d zones on %s", 3, "127.0.0.1:53");
  clock_.Advance(kSecond);
  log.Print("already ends\n");
  log.Warnf("disk %s is %d%% full", "/srv", 95);
  EXPECT_EQ(out_,
            "2026/01/31 09:05:00 dns: serving 3 zones on 127.0.0.1:53\n"
            "2026/01/31 09:05:01 dns: already ends\n"
            "2026/01/31 09:05:01 dns: WARNING: disk /srv is 95% full\n");
}

TEST_F(LogTest, PrefixedCopiesShareTheOutput) {
  Logger base = Make("zevra-api: ");
  Logger commit = base.WithPrefix("fw: ");
  base.Print("a");
  commit.Print("b");
  Logger copy = base;
  copy.Print("");
  EXPECT_EQ(commit.prefix(), "fw: ");
  EXPECT_EQ(out_,
            "2026/01/31 09:05:00 zevra-api: a\n"
            "2026/01/31 09:05:00 fw: b\n"
            "2026/01/31 09:05:00 zevra-api: \n");
  Logger::Discard().Print("nowhere");
}

// Each line's date and time are those of its own second and zone, whatever
// lines came before it: the clock steps back and forth, crosses a second by
// a nanosecond, stays within one, and the zone changes under one instant.
TEST_F(LogTest, EveryLineHasItsOwnSecond) {
  Logger log = Make("");
  const time::Time start = clock_.Now();
  struct Step {
    time::Time wall;
    const char* tz;  // nullptr: as before
    const char* want;
  };
  const Step steps[] = {
      {start, nullptr, "2026/01/31 09:05:00 "},
      {start.Add(time::kNanosecond), nullptr, "2026/01/31 09:05:01 "},
      {start.Add(999999999 * time::kNanosecond), nullptr, "2026/01/31 09:05:01 "},
      {start, nullptr, "2026/01/31 09:05:00 "},
      {start.Add(-999999999 * time::kNanosecond), nullptr, "2026/01/31 09:05:00 "},
      {start.Add(-kSecond), nullptr, "2026/01/31 09:04:59 "},
      {start.Add(24 * time::kHour), nullptr, "2026/02/01 09:05:00 "},
      {start, nullptr, "2026/01/31 09:05:00 "},
      {start, "XST-3", "2026/01/31 10:05:00 "},
      {start, "XST-2", "2026/01/31 09:05:00 "},
      {time::DateUTC(1969, 12, 31, 23, 59, 59, 500000000), nullptr, "1970/01/01 01:59:59 "},
      {time::DateUTC(1969, 12, 31, 23, 59, 58, 500000000), nullptr, "1970/01/01 01:59:58 "},
  };
  for (const Step& s : steps) {
    if (s.tz) {
      setenv("TZ", s.tz, 1);
      zevra::base::time::ReloadLocalZone();
    }
    clock_.SetWall(s.wall);
    out_.clear();
    log.Print("x");
    EXPECT_EQ(out_, std::string(s.want) + "x\n") << s.wall.UnixNano();
  }
}

// Lines short and long come out whole, with one newline, on either side of
// the room a line is put together in without memory of its own.
TEST_F(LogTest, LinesOfEveryLengthComeOutWhole) {
  const std::string prefix = "dns: ";
  const size_t head = std::string("2026/01/31 09:05:00 ").size() + prefix.size();
  Logger log = Make(prefix);
  for (size_t total : {head + 1, size_t{510}, size_t{511}, size_t{512}, size_t{513}, size_t{514}, size_t{4096}}) {
    for (bool ends : {false, true}) {
      std::string msg(total - head - 1, 'm');
      if (ends) msg += '\n';
      out_.clear();
      log.Print(msg);
      EXPECT_EQ(out_, "2026/01/31 09:05:00 dns: " + std::string(total - head - 1, 'm') + "\n")
          << total << (ends ? " ending in a newline" : "");
    }
  }
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  Logger log("p: ", [&](std::string_view line) { lines.emplace_back(line); }, clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) log.Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(R"(2026/01/31 09:05:00 p: thread \d line \d+\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(Log, WritesToStandardError) {
  ::testing::internal::CaptureStderr();
  Logger("installd: ").Print("ready");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d installd: ready\n)"))) << err;
}

TEST(LogDeathTest, FatalPrintsTheErrorAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger log("brokerd: ");
  EXPECT_EXIT(log.Fatal(format::Errorf("listen on %s: %w", "/run/x.sock", errors::New("address in use"))),
              ::testing::ExitedWithCode(1), "brokerd: fatal: listen on /run/x.sock: address in use\n");
  EXPECT_EXIT(log.Fatalf("bad %s", "config"), ::testing::ExitedWithCode(1), "brokerd: bad config");
}

}  // namespace
}  // namespace zevra::base::log
