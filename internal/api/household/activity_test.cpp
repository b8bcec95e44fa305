/*
 * Checks how moments are stored, linked, paged and shown on the Home card, and how hhAudit writes
 * an audit entry with or without a moment. The fixture starts a server whose clock stands at kNow
 * and whose nudge hook counts the feed's key, so a case can compare the stored rows with the
 * nudges sent. Moments go in through addMoment or hhAudit and come back straight from the store,
 * over HTTP or from the card. Cases of one table share a store, so those that count rows empty it
 * first.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/api/fixture_test.h"
#include "internal/api/household/household.h"
#include "internal/base/sqlite/sqlite.h"
#include "internal/httpx/httpx.h"

namespace zevra::api {
namespace {

using base::time::kHour;

// The ages in the cases and the times of many() are measured from this, so the seven day limit is
// tested the same on whatever day the tests run.
const Time kNow = base::time::DateUTC(2026, 12, 14, 17, 5, 0);

class ActivityTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    start(false, [this](Config& c) {
      c.Now = [] { return kNow; };
      // Other keys are passed over, so a nudge for another part of the page does not disturb the
      // count.
      c.OnNudge = [this](const std::vector<std::string>& keys) {
        for (const std::string& k : keys) {
          if (k == "core/activity") ++nudges_;
        }
      };
    });
  }

  // Every moment gone, whenever it was stamped: the store stamps a moment
  // that comes without a time by its own clock, the real one here, so a
  // bound counted from kNow would keep them once the real date passes it.
  void clearMoments() {
    ASSERT_TRUE(store_->PruneMoments(base::context::Background(), base::time::DateUTC(9999, 1, 1, 0, 0, 0)).ok());
  }

  // The newest first, from the top of the feed (before is 0). The bound of 200 leaves room for the
  // 120 rows of the paging test; a failed read fails the test and gives an empty list.
  std::vector<store::Moment> stored() {
    auto list = store_->ListMomentsBefore(base::context::Background(), 0, 200);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<store::Moment>{};
  }

  // n moments a second apart, the newest at kNow; their ids, oldest first.
  std::vector<int64_t> many(int n) {
    for (int i = 0; i < n; ++i) {
      store::Moment m = M("net", "link", "line " + std::to_string(i));
      m.TS = kNow.Add(-base::time::kSecond * (n - 1 - i));
      server_->addMoment(base::context::Background(), m);
    }
    std::vector<int64_t> ids;
    // The store lists the newest first, so inserting at the front turns the order round: ids[0] is
    // the oldest. Ids of moments stored earlier would be in the list too, so a test that uses the
    // ids must start from an empty feed.
    for (const store::Moment& m : stored()) ids.insert(ids.begin(), m.ID);
    return ids;
  }

  // TS, Link and Dedupe stay empty: the store then stamps the time, momentLink works out the page,
  // and equal texts are kept as separate rows.
  static store::Moment M(std::string source, std::string kind, std::string text, std::string level = "good") {
    store::Moment m;
    m.Source = std::move(source);
    m.Kind = std::move(kind);
    m.Text = std::move(text);
    m.Level = std::move(level);
    return m;
  }

  // Atomic, so the count holds whichever thread the hook is called on.
  std::atomic<int> nudges_{0};
};

TEST_F(ActivityTest, AddMomentKeepsTheFeedsRules) {
  struct Case {
    const char* name;
    Duration age;  // zero: no time given
    std::string level, text, detail;
    bool kept;
    std::string want_level;
    size_t want_text, want_detail;
  };
  // Levels are compared exactly, so "Warn" is as unknown as "critical" and both become "good".
  // Texts are cut at 200 bytes and details at 300: 250 becomes 200, and 301 loses one byte.
  const std::vector<Case> cases = {
      {"eight days old", 8 * 24 * kHour, "good", "old", "", false, "", 0, 0},
      {"six days old", 6 * 24 * kHour, "good", "recent", "", true, "good", 6, 0},
      {"no time", Duration(), "bad", "now", "", true, "bad", 3, 0},
      {"capital level", Duration(), "Warn", "a", "", true, "good", 1, 0},
      {"unknown level", Duration(), "critical", "b", "", true, "good", 1, 0},
      {"empty level", Duration(), "", "c", "", true, "good", 1, 0},
      {"long text and detail", Duration(), "warn", std::string(250, 't'), std::string(301, 'd'), true, "warn", 200,
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clearMoments());
    // The counter runs on through all the cases, so each compares with its value from just before
    // the call.
    int before = nudges_;
    store::Moment m = M("net", "link", c.text, c.level);
    m.Detail = c.detail;
    // Without an age TS stays zero, which skips the age test in addMoment; the moment is kept
    // whatever kNow is.
    if (c.age != Duration()) m.TS = kNow.Add(-c.age);
    server_->addMoment(base::context::Background(), m);
    std::vector<store::Moment> rows = stored();
    if (!c.kept) {
      EXPECT_TRUE(rows.empty());
      // A moment dropped for its age must not nudge either, since a page that reloaded would find
      // nothing new.
      EXPECT_EQ(nudges_, before);
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Level, c.want_level);
    EXPECT_EQ(rows[0].Text.size(), c.want_text);
    EXPECT_EQ(rows[0].Detail.size(), c.want_detail);
    EXPECT_EQ(nudges_, before + 1);
  }
}

TEST_F(ActivityTest, ARepeatedKeyIsOneRowAndOneNudge) {
  store::Moment m = M("vpn", "peer", "Phone connected");
  m.Dedupe = "vpn:peer:1";
  server_->addMoment(base::context::Background(), m);
  // The store answers that the key was offered before, and addMoment returns ahead of its nudge.
  server_->addMoment(base::context::Background(), m);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(nudges_, 1);
  // Without a key the same text is two moments.
  m.Dedupe.clear();
  server_->addMoment(base::context::Background(), m);
  server_->addMoment(base::context::Background(), m);
  // One row from the keyed pair and two from the pair without a key.
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(nudges_, 3);
}

TEST_F(ActivityTest, AWriteOutlivesTheRequestThatAskedForIt) {
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // Cancelled before the call: the row is stored because addMoment hands the store a context
  // without the cancellation.
  cancel();
  server_->addMoment(ctx, M("net", "link", "after the client left"));
  EXPECT_EQ(stored().size(), 1u);
}

TEST(MomentLink, StoredLinkFirstThenKindThenSource) {
  struct Case {
    std::string source, kind, link, want;
  };
  // The order matters where two rules fit: a stored link beats the kind "device", and that kind
  // beats the source "vpn". "Net" and "net.x" do not match the module id pattern, so they get the
  // moment's own page by its id instead of a module page.
  const std::vector<Case> cases = {
      {"net", "device", "household", "household"},
      {"vpn", "peer", "", "m/vpn"},
      {"broker", "change", "", "recent/42"},
      {"core", "health", "", "recent/42"},
      {"", "link", "", "recent/42"},
      {"Net", "link", "", "recent/42"},
      {"net.x", "link", "", "recent/42"},
      {"vpn", "device", "", "m/net"},
      {"core", "fleet", "", "zevras"},
      {"core", "signin", "", "audit"},
      {"apps_2", "app", "", "m/apps_2"},
  };
  for (const Case& c : cases) {
    store::Moment m;
    m.ID = 42;
    m.Source = c.source;
    m.Kind = c.kind;
    m.Link = c.link;
    EXPECT_EQ(momentLink(m), c.want) << c.source << " " << c.kind << " " << c.link;
  }
}

TEST_F(ActivityTest, PagesByLimitAndBefore) {
  int64_t admin = user("admin", "pw-admin-1");
  (void)admin;
  Browser b = signIn("admin", "pw-admin-1");
  // The sign-in has its own moment; the pages below count only the 120.
  ASSERT_TRUE(store_->PruneMoments(base::context::Background(), kNow.Add(8 * 24 * base::time::kHour)).ok());
  ASSERT_TRUE(stored().empty());
  // ids[0] is the oldest and ids[119] the newest, so ids[n] has exactly n older moments.
  std::vector<int64_t> ids = many(120);
  struct Case {
    std::string query;
    size_t want;
    bool more;
  };
  const std::string before_61 = std::to_string(ids[61]);   // 61 older moments
  const std::string before_60 = std::to_string(ids[60]);   // 60 older moments
  // A limit outside 1 to 100 becomes 50 and is not moved to the nearest bound, so 101 gives 50.
  // The handler asks the store for one row more than the limit: with 61 older moments a limit of
  // 60 leaves one over and more is true, with 60 it is false. Text that is not a number counts as
  // 0, which starts at the newest, while a number beyond 64 bits stays at the bound and so does
  // not give the first page.
  const std::vector<Case> cases = {
      {"", 50, true},
      {"?limit=0", 50, true},
      {"?limit=101", 50, true},
      {"?limit=-5", 50, true},
      {"?limit=abc", 50, true},
      {"?limit=100", 100, true},
      {"?limit=60&before=" + before_61, 60, true},
      {"?limit=60&before=" + before_60, 60, false},
      {"?before=999999", 0, false},
      {"?before=abc&limit=200", 50, true},
      {"?before=99999999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/activity" + c.query, "", &b);
    ASSERT_EQ(a.status, 200) << a.body;
    json::Value d = a.doc();
    const json::Array& list = d.at("moments").as_array();
    EXPECT_EQ(list.size(), c.want);
    EXPECT_EQ(d.at("more").as_bool(), c.more);
    if (!list.empty()) {
      // many() stores no link, so this one was filled in by the handler from the source "net".
      EXPECT_EQ(std::string(list[0].at("link").as_string()), "m/net");
    }
  }
  // A page goes on where the last one ended, newest first.
  Answer a = call("GET", "/api/activity?limit=2&before=" + std::to_string(ids[5]), "", &b);
  json::Value d = a.doc();
  // The bound itself is left out: before ids[5] the page starts at ids[4].
  EXPECT_EQ(d.at("moments").at(0).at("id").as_int64(), ids[4]);
  EXPECT_EQ(d.at("moments").at(1).at("id").as_int64(), ids[3]);
}

TEST_F(ActivityTest, TheRouteNeedsItsPermission) {
  // Being signed in is not enough: an account made with this empty list is refused with 403.
  user("guest", "pw-guest-1", {});
  Browser b = signIn("guest", "pw-guest-1");
  Answer a = call("GET", "/api/activity", "", &b);
  EXPECT_EQ(a.status, 403);
}

TEST_F(ActivityTest, TheCardShowsFiveAndSaysWhenThereAreNone) {
  cards::Card empty = server_->activityCard(base::context::Background());
  ASSERT_TRUE(empty.List.has_value());
  EXPECT_TRUE(empty.List->Rows.empty());
  EXPECT_EQ(empty.List->Empty, "Nothing has happened yet.");

  many(5);
  store::Moment bad = M("net", "link", "Cable out", "bad");
  bad.Detail = "eth0";
  // A second after the newest of many(), which puts it in the first row.
  bad.TS = kNow.Add(base::time::kSecond);
  server_->addMoment(base::context::Background(), bad);
  cards::Card c = server_->activityCard(base::context::Background());
  EXPECT_EQ(c.Type, "list");
  // A bad row does not change the level of the card as a whole.
  EXPECT_EQ(c.Level, "good");
  ASSERT_EQ(c.List->Rows.size(), 5u);
  EXPECT_EQ(c.List->Rows[0].Name, "Cable out");
  EXPECT_EQ(c.List->Rows[0].Detail, "eth0");
  EXPECT_EQ(c.List->Rows[0].Level, "bad");
  EXPECT_EQ(c.List->Rows[0].When, "2026-12-14T17:05:01Z");
  EXPECT_EQ(c.List->Rows[0].Link, "m/net");
  // A good moment leaves the row's level empty; warn and bad are the two that are passed on.
  EXPECT_EQ(c.List->Rows[1].Level, "");
  EXPECT_EQ(c.List->Rows[1].Name, "line 4");
  EXPECT_TRUE(c.Validate().ok());

  // With the store closed the read fails, and the card must still come back as a list that says
  // so.
  ASSERT_TRUE(store_->Close().ok());
  cards::Card failed = server_->activityCard(base::context::Background());
  EXPECT_TRUE(failed.List->Rows.empty());
  EXPECT_EQ(failed.List->Empty, "The activity could not be read.");
}

TEST_F(ActivityTest, AStoreThatFailsAnswersTheEnvelope) {
  user("admin", "pw-admin-1");
  Browser b = signIn("admin", "pw-admin-1");
  // The guard reads the session first, so the store goes once signed in:
  // drop the table the list reads.
  base::sqlite::Options o;
  o.create = false;
  // A second connection to the server's own database file. Dropping this one table leaves the
  // session readable, so the request passes the guard and fails in the handler's read.
  auto raw = base::sqlite::Conn::Open(dir_.File("zevra.db"), o);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw->Exec("DROP TABLE activity", {}).ok());
  Answer a = call("GET", "/api/activity", "", &b);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "internal");
  EXPECT_EQ(a.errorField("message"), "Could not read the activity.");
}

// Calls hhAudit with a request built by hand, so the principal, the address and the request id are
// known exactly.
class HouseholdAuditTest : public ActivityTest {
 protected:
  http::Request request(bool signed_in) {
    http::Request r;
    r.remote_addr = "192.0.2.7:5000";
    // Set so that the test can show hhAudit clearing it: the entry is expected to have none.
    Context ctx = httpx::WithRequestID(base::context::Background(), "req-1");
    if (signed_in) {
      auto u = std::make_shared<store::User>();
      u->ID = 7;
      u->Username = "anna";
      // Without a principal the entry is expected to name "-" as its actor and to carry no id.
      ctx = httpx::WithPrincipal(ctx, u, nullptr, rbac::Set());
    }
    r.set_ctx(ctx);
    return r;
  }
};

TEST_F(HouseholdAuditTest, EntryAlwaysMomentOnlyWithText) {
  struct Case {
    bool signed_in, ok;
    std::string moment;
    std::string want_actor, want_result, want_level;
  };
  const std::vector<Case> cases = {
      {true, true, "", "anna", "ok", ""},
      {true, false, "Could not pause the TV", "anna", "error", "warn"},
      {false, true, "Paused the TV", "-", "ok", "good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    ASSERT_NO_FATAL_FAILURE(clearMoments());
    // The audit log is not emptied between cases, so each has an action of its own, such as one
    // ending in "annaerror", and auditOf finds exactly one entry.
    const std::string action = "core.household.pause." + c.want_actor + c.want_result;
    server_->hhAudit(request(c.signed_in), action, "aa:bb:cc:dd:ee:ff", "for an hour", c.ok, c.moment);
    std::vector<store::AuditEntry> entries = auditOf(action);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Actor, c.want_actor);
    EXPECT_EQ(entries[0].ActorID.value_or(0), c.signed_in ? 7 : 0);
    EXPECT_EQ(entries[0].Result, c.want_result);
    EXPECT_EQ(entries[0].Target, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(entries[0].Detail, "for an hour");
    EXPECT_EQ(entries[0].RemoteAddr, "192.0.2.7");
    EXPECT_EQ(entries[0].RequestID, "");
    EXPECT_EQ(entries[0].Tier, "api");
    std::vector<store::Moment> rows = stored();
    // An empty want_level marks the case without a moment text: the audit entry is written and the
    // feed stays empty.
    if (c.want_level.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Source, "core");
    EXPECT_EQ(rows[0].Kind, "household");
    EXPECT_EQ(rows[0].Level, c.want_level);
    EXPECT_EQ(rows[0].Text, c.moment);
    EXPECT_EQ(rows[0].Detail, "for an hour");
    EXPECT_EQ(rows[0].Link, "household");
  }
}

}  // namespace
}  // namespace zevra::api
