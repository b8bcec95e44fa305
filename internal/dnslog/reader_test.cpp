/*
 * Tests the reading of dnsmasq's query log at two levels. Day is fed text directly and must count
 * questions and blocks, credit a block to the client that asked, and keep its tables within
 * Limits. Reader runs on a real file in a temporary directory, with Look called between writes; it
 * must carry its counts from call to call, hold back an unfinished line and begin again when the
 * file was replaced.
 */
#include "internal/dnslog/reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/json/json.h"
#include "internal/dnslog/dnslog.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::dnslog {
namespace {

std::string q(const std::string& name, const std::string& client, const std::string& at = "06:25:01") {
  return "Dec 16 " + at + " dnsmasq[77]: query[A] " + name + " from " + client + "\n";
}
std::string nx(const std::string& name) { return "Dec 16 06:25:02 dnsmasq[77]: config " + name + " is NXDOMAIN\n"; }
const std::string kMarker = "Dec 16 00:00:00 zevra: this log was started 2026-12-16T00:00:00Z, at midnight\n";

// An encoding failure comes back as its message, so the comparison fails with the cause in view
// instead of dereferencing a missing value.
std::string js(const auto& v) {
  auto t = base::json::Marshal(v);
  return t.ok() ? *t : t.error().message();
}

TEST(Day, Feed) {
  struct Case {
    const char* name;
    std::string text;
    int64_t questions, blocked;
    std::string first, top, asking;
  };
  // Five questions put the marker on line six, one too late to be taken; further down the same
  // marker on line two is.
  std::string six = q("a", "c1") + q("a", "c1") + q("a", "c1") + q("a", "c1") + q("a", "c1") + kMarker;
  const std::vector<Case> cases = {
      {"capitals asked, blocked in lower case, credited", q("Ads.Example", "10.0.0.2") + nx("ads.example"), 1, 1,
       "06:25", R"([{"name":"ads.example","n":1,"by":[{"client":"10.0.0.2","n":1}]}])",
       R"([{"client":"10.0.0.2","n":1}])"},
      {"blocked that nobody asked for", nx("t.example"), 0, 1, "06:25", R"([{"name":"t.example","n":1,"by":[]}])",
       "[]"},
      {"short first line, a line without a tag, a question without from",
       "short\nDec 16 06:25:01 no tag here\nDec 16 06:25:01 dnsmasq[1]: query[A] x.example\n", 0, 0, "", "[]", "[]"},
      {"equal counts by name", nx("b.example") + nx("a.example"), 0, 2, "06:25",
       R"([{"name":"a.example","n":1,"by":[]},{"name":"b.example","n":1,"by":[]}])", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d;
    d.Feed(c.text);
    EXPECT_EQ(d.Questions, c.questions);
    EXPECT_EQ(d.Blocked, c.blocked);
    EXPECT_EQ(d.First, c.first);
    EXPECT_EQ(js(d.TopBlocked(50)), c.top);
    EXPECT_EQ(js(d.Asking(20)), c.asking);
  }
  Day late;
  late.Feed(six);
  EXPECT_TRUE(late.Started.IsZero()) << "a marker on the sixth line is not taken";
  Day early;
  early.Feed(q("a", "c1") + kMarker);
  EXPECT_EQ(early.Started.Unix(), base::time::DateUTC(2026, 12, 16).Unix());
  EXPECT_EQ(early.Why, "at midnight");
}

TEST(Day, Limits) {
  Day d(Limits{2, 1, 1});
  d.Feed(q("a.example", "c1") + q("b.example", "c2") + q("c.example", "c3") + q("a.example", "c1"));
  EXPECT_EQ(d.Questions, 4);
  EXPECT_EQ(js(d.Asking(20)), R"([{"client":"c1","n":2},{"client":"c2","n":1}])") << "a third client is not held";
  // One remembered asker at most: b's asker was forgotten when a was asked.
  d.Feed(nx("b.example") + nx("a.example") + nx("a.example"));
  // One block of b.example and two of a.example: the total goes on counting names that found no
  // place in the table.
  EXPECT_EQ(d.Blocked, 3);
  EXPECT_EQ(js(d.TopBlocked(50)), R"([{"name":"b.example","n":1,"by":[]}])") << "one blocked name is held";
}

class ReaderTest : public ::testing::Test {
 protected:
  void write(const std::string& text, bool append = false) {
    std::ofstream f(path_, append ? std::ios::app : std::ios::trunc);
    f << text;
  }
  // Must stay declared before path_, whose initialiser calls it.
  testsupport::TempDir dir_{"zevra-dnslog"};
  std::string path_ = dir_.File("dnsmasq.log");
};

TEST_F(ReaderTest, PartialLineCountedOnceAndNewDayOnRestart) {
  Reader r(path_);
  EXPECT_FALSE(r.Look(50, 20).ok()) << "a missing file is an error";
  std::string half = q("x.example", "10.0.0.9");
  // Twenty characters end inside the word dnsmasq, so the second line has neither its name nor its
  // newline yet.
  write(q("a.example", "10.0.0.2") + half.substr(0, 20));
  auto t = r.Look(50, 20);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Questions, 1);
  write(half.substr(20), true);
  t = r.Look(50, 20);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Questions, 2) << "the last line counts once its newline came";
  t = r.Look(50, 20);
  EXPECT_EQ(t->Questions, 2);

  // The keeper empties the file and writes its marker first.
  write(kMarker + q("b.example", "10.0.0.3", "00:00:05"));
  // The new file has 140 bytes against the former 124, so a check for a shrunken file would miss
  // the restart; the changed first bytes give it away.
  t = r.Look(50, 20);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Questions, 1);
  EXPECT_EQ(t->Why, "at midnight");
  EXPECT_EQ(t->First, "00:00");
  EXPECT_FALSE(t->Started.IsZero());
}

TEST_F(ReaderTest, HeadRule) {
  Reader r(path_);
  write(q("a.example", "c1"));
  ASSERT_EQ(r.Look(50, 20)->Questions, 1);
  // A short file that only grew is the same file.
  write(q("b.example", "c2"), true);
  ASSERT_EQ(r.Look(50, 20)->Questions, 2);
  // Same length and longer, but other first bytes: started again.
  write(q("z.example", "c9") + q("y.example", "c9") + q("w.example", "c9"));
  // Three and not five: the two questions of the former content are dropped with it.
  EXPECT_EQ(r.Look(50, 20)->Questions, 3);
}

TEST_F(ReaderTest, ReadsAtMostTheLimitPerCall) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += q("n" + std::to_string(i) + ".example", "c1");
  write(text);
  // Each line is 57 bytes, so a read of 100 holds one whole line and part of the next, and the ten
  // lines need several calls.
  Reader r(path_, Limits{}, 100);
  int64_t seen = 0;
  int calls = 0;
  while (seen < 10 && calls < 100) {
    auto t = r.Look(50, 20);
    ASSERT_TRUE(t.ok());
    EXPECT_GE(t->Questions, seen);
    seen = t->Questions;
    ++calls;
  }
  EXPECT_EQ(seen, 10);
  EXPECT_GT(calls, 1);
}

TEST_F(ReaderTest, TopNCut) {
  std::string text;
  // Starting at 100 keeps the numbers three digits wide, so order by name is also order by number
  // and n100 comes first among equal counts.
  for (int i = 0; i < 60; ++i) text += nx("n" + std::to_string(100 + i) + ".example");
  write(text);
  Reader r(path_);
  auto t = r.Look(50, 20);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Top.size(), 50u);
  EXPECT_EQ(t->Blocked, 60);
  EXPECT_EQ(t->Top[0].name, "n100.example");
}

}  // namespace
}  // namespace zevra::dnslog
