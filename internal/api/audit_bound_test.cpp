/*
 * Checks how caller addresses are grouped and how the overflow of a round is summed up. The
 * bound's cases feed refusals from one helper through admit, then compare the text that close
 * returns. A bound made with zero free rows holds back every entry, so two of them look at
 * summaries alone.
 */
#include "internal/api/audit_bound.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

TEST(AuditSource, AnIPv6CallerCountsByItsNetworkAndAnIPv4OneByItself) {
  struct {
    const char* addr;
    const char* source;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"north", "north"},
      {"", ""},
  };
  // The mapped and the plain IPv4 text must give the same source, two hosts of one /64 must share
  // theirs, and text that does not parse, the empty one too, comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(auditSource(c.addr), c.source) << c.addr;
}

store::AuditEntry refusal(const std::string& action, const std::string& detail) {
  store::AuditEntry e;
  e.Action = action;
  e.Result = "denied";
  e.Detail = detail;
  return e;
}

TEST(AuditBound, PastTheFreeRowsOneSummaryPerActionCarriesTheCounts) {
  auditBound b(3);
  int written = 0;
  // Three written as they come, whatever their kind.
  for (int i = 0; i < 3; ++i) written += b.admit(refusal("core.session.login", "bad credentials"), "198.51.100.1");
  EXPECT_EQ(written, 3);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(b.admit(refusal("core.session.login", "rate limited"), "198.51.100.1"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(b.admit(refusal("core.session.login", "bad credentials"), "2001:db8:1:2::/64"));
  }
  // Five, two and one held rows make the eight checked next. This action sorts before the session
  // one, so its row comes first although it was held last.
  EXPECT_FALSE(b.admit(refusal("core.relay.block", "blocked"), "198.51.100.9"));
  EXPECT_EQ(b.heldBack(), 8);

  const Time at = base::time::Unix(1700000040);
  std::vector<store::AuditEntry> rows = b.close(at);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Action, "core.relay.block");
  EXPECT_EQ(rows[0].Detail, "held back 1 more: blocked 1; from 198.51.100.9 1");
  EXPECT_EQ(rows[1].Action, "core.session.login");
  EXPECT_EQ(rows[1].Result, "denied");
  EXPECT_EQ(rows[1].Actor, "-");
  EXPECT_EQ(rows[1].TS, at);
  EXPECT_EQ(rows[1].Detail,
            "held back 7 more: rate limited 5, bad credentials 2; from 198.51.100.1 5, 2001:db8:1:2::/64 2");

  // A new round: free rows again, nothing held.
  EXPECT_TRUE(b.admit(refusal("core.session.login", "bad credentials"), "198.51.100.1"));
  EXPECT_EQ(b.heldBack(), 0);
  EXPECT_TRUE(b.close(at).empty());
}

// A flood from more sources (and of more causes) than a round keeps apart
// keeps its memory and its summary bounded: past the first sources kept,
// the rest are counted together, the largest kept are named, and the total
// is whole.
TEST(AuditBound, AFloodFromManySourcesKeepsItsSummaryBounded) {
  auditBound b(0);
  const int sources = 5000;
  for (int i = 0; i < sources; ++i) {
    const std::string addr = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256);
    const int times = i == 7 ? 50 : 1;
    for (int t = 0; t < times; ++t) {
      EXPECT_FALSE(b.admit(refusal("core.session.login", "cause " + std::to_string(i % 40)), addr));
    }
  }
  std::vector<store::AuditEntry> rows = b.close(base::time::Unix(1700000040));
  ASSERT_EQ(rows.size(), 1u);
  const std::string& d = rows[0].Detail;
  // 4999 addresses send once and one sends 50 times, 5049 in all. Eight sources are named (one
  // with 50, seven with 1), which leaves 4992 for the others.
  EXPECT_THAT(d, ::testing::StartsWith("held back " + std::to_string(sources + 49) + " more: "));
  // The busiest source is named first.
  EXPECT_THAT(d, HasSubstr("; from 10.0.0.7 50, "));
  EXPECT_THAT(d, HasSubstr(", others "));
  EXPECT_LT(d.size(), 600u) << d;
}

TEST(AuditBound, ALongCauseIsCutWhereACharacterBegins) {
  auditBound b(0);
  // Byte 63 opens the two-byte character and byte 64 ends it, so a cut at 64 would split it; the
  // cut moves back to 63 and the whole character goes.
  const std::string detail = std::string(63, 'a') + "\xc3\xa9" + "tail";
  EXPECT_FALSE(b.admit(refusal("core.user.update", detail), "north"));
  std::vector<store::AuditEntry> rows = b.close(base::time::Unix(1700000040));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Detail, "held back 1 more: " + std::string(63, 'a') + " 1; from north 1");
}

}  // namespace
}  // namespace zevra::api
