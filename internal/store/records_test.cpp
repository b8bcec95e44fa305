// Preferences, share logins, activity moments, the audit trail, and many
// tasks on one store at once.
#include <atomic>
#include <thread>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/store/internal.h"
#include "internal/store/store_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- preferences ----

TEST(Names, ValidPrefScope) {
  // 16 characters is the longest scope and 17 is too long. "core\n" is here because a pattern
  // ending in $ could let a trailing line break through.
  for (const char* ok : {"core", "net", "a", "apps_2", "abcdefghijklmnop"}) EXPECT_TRUE(ValidPrefScope(ok)) << ok;
  for (const char* bad : {"Net", "n-et", "9net", "", "abcdefghijklmnopq", "core\n", "_x"}) {
    EXPECT_FALSE(ValidPrefScope(bad)) << bad;
  }
}

// Uneven spacing, 2.50 and an escaped letter show that the body is stored as text and not parsed
// and written anew.
TEST_F(StoreTest, PrefsAreKeptAsGiven) {
  int64_t id = MustCreate("ann");
  Result<std::optional<std::string>> none = S().GetPrefs(ctx_, id, "net");
  ASSERT_TRUE(none.ok());
  // Nothing stored is a good result holding an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
  const std::string body = "{ \"z\": [1, 2.50],\n \"a\": \"\\u00e9\" }";
  ASSERT_TRUE(S().SetPrefs(ctx_, id, "net", body).ok());
  Result<std::optional<std::string>> got = S().GetPrefs(ctx_, id, "net");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), body);
  // A second write to the same account and scope replaces the first row.
  ASSERT_TRUE(S().SetPrefs(ctx_, id, "net", "[]").ok());
  EXPECT_EQ(S().GetPrefs(ctx_, id, "net")->value_or(""), "[]");
  ASSERT_TRUE(S().DeletePrefs(ctx_, id, "net").ok());
  EXPECT_FALSE(S().GetPrefs(ctx_, id, "net")->has_value());
  EXPECT_TRUE(S().DeletePrefs(ctx_, id, "net").ok());  // deleting nothing is no failure
  // An account that does not exist fails on the foreign key.
  EXPECT_THAT(S().SetPrefs(ctx_, 999, "net", "{}").message(), HasSubstr("FOREIGN KEY constraint failed"));
}

// The first two bodies break more than one rule, so their messages show which check comes first:
// scope, then size, then JSON.
TEST_F(StoreTest, PrefsRefusalsInTheirOrder) {
  int64_t id = MustCreate("ann");
  struct {
    std::string scope, body, want;
  } cases[] = {
      {"Net", std::string(20000, ' '), "store: \"Net\" is not a valid preference scope"},
      {"net", std::string(16385, ' '), "store: preferences are larger than 16384 bytes"},
      {"net", "{\"a\":", "store: preferences must be valid JSON"},
      {"net", "", "store: preferences must be valid JSON"},
      {"net", "{} {}", "store: preferences must be valid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(S().SetPrefs(ctx_, id, c.scope, c.body).message(), c.want) << c.body.size();
  // 16382 letters and two quotes make 16384 bytes, the largest body taken.
  std::string big = "\"" + std::string(16382, 'x') + "\"";
  ASSERT_EQ(big.size(), 16384u);
  EXPECT_TRUE(S().SetPrefs(ctx_, id, "net", big).ok());
  EXPECT_EQ(S().GetPrefs(ctx_, id, "Bad").error().message(), "store: \"Bad\" is not a valid preference scope");
  EXPECT_EQ(S().DeletePrefs(ctx_, id, "Bad").message(), "store: \"Bad\" is not a valid preference scope");
}

// The steps run in order and build on what earlier ones stored, so one cannot be moved alone.
// moves says whether the step should change ver_at and run the hook.
TEST_F(StoreTest, OnlyTheHomeMemberMovesTheVersion) {
  int64_t id = MustCreate("ann");
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  auto ver = [&] { return Int("SELECT ver_at FROM users WHERE id = ?", {id}); };
  struct Step {
    const char* what;
    std::function<Error()> run;
    bool moves;
  } steps[] = {
      {"first home", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":{\"a\":1,\"b\":[1,2]},\"x\":1}"); }, true},
      {"same home, other order and spacing",
       [&] { return S().SetPrefs(ctx_, id, "core", "{ \"x\": 2, \"home\": { \"b\": [1, 2.0], \"a\": 1 } }"); }, false},
      {"other member only", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":{\"a\":1,\"b\":[1,2]},\"y\":3}"); },
       false},
      {"home changes", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":{\"a\":2,\"b\":[1,2]}}"); }, true},
      {"home null over home", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":null}"); }, true},
      {"home null over none", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":null,\"z\":1}"); }, false},
      {"module scope", [&] { return S().SetPrefs(ctx_, id, "net", "{\"home\":{\"a\":1}}"); }, false},
      {"home again", [&] { return S().SetPrefs(ctx_, id, "core", "{\"home\":[]}"); }, true},
      {"delete module scope", [&] { return S().DeletePrefs(ctx_, id, "net"); }, false},
      {"delete core with home", [&] { return S().DeletePrefs(ctx_, id, "core"); }, true},
      {"core without home", [&] { return S().SetPrefs(ctx_, id, "core", "{\"q\":1}"); }, false},
      {"delete core without home", [&] { return S().DeletePrefs(ctx_, id, "core"); }, false},
  };
  for (const Step& st : steps) {
    // The clock moves before each step, so an unchanged ver_at cannot be put down to a clock that
    // stood still.
    Advance(base::time::kMillisecond);
    int64_t before = ver();
    int hooks_before = hooks;
    EXPECT_TRUE(st.run().ok()) << st.what;
    EXPECT_EQ(ver() != before, st.moves) << st.what;
    // Exactly one call for a step that moves the version, so a change is not announced twice.
    EXPECT_EQ(hooks - hooks_before, st.moves ? 1 : 0) << st.what;
  }
}

// ---- share logins ----

TEST_F(StoreTest, ShareAccountNamesAndNotes) {
  // The longest good name has 28 characters; the longest bad one has 29.
  for (const char* ok : {"tv", "scanner-2", "a_b", "abcdefghijklmnopqrstuvwxyz01"}) {
    EXPECT_TRUE(S().AddShareAccount(ctx_, ok, "", "a share password").ok()) << ok;
  }
  for (const char* bad : {"TV", "t", "_tv", "2tv", "abcdefghijklmnopqrstuvwxyz012", "a b"}) {
    EXPECT_EQ(S().AddShareAccount(ctx_, bad, "", "a share password").message(),
              std::string("a name is lower-case letters, digits, - and _, starting with a letter, 2 to 28 long: ") +
                  base::format::Quote(bad) + " is not")
        << bad;
  }
  // Trimmed before it is measured: 80 letters with four blanks around them are taken.
  EXPECT_TRUE(S().AddShareAccount(ctx_, "  guest  ", "  " + std::string(80, 'n') + "  ", "a share password").ok());
  EXPECT_EQ(S().AddShareAccount(ctx_, "long", std::string(81, 'n'), "a share password").message(),
            "the description is 80 characters at most");
  // 41 letters of two bytes each make 82 bytes, over the limit of 80, which is counted in bytes.
  std::string two_byte;
  for (int i = 0; i < 41; i++) two_byte += "\xC3\xA9";
  EXPECT_EQ(S().AddShareAccount(ctx_, "long", two_byte, "a share password").message(), "the description is 80 characters at most");

  Error weak = S().AddShareAccount(ctx_, "empty", "", "");
  EXPECT_EQ(weak.message(), "password is too short: a password is needed");
  // The message is worded for people; callers recognise the wrapped error.
  EXPECT_TRUE(errors::Is(weak, secret::ErrWeakPassword));
  // Eight blanks reach the least length, which they could not if the password were trimmed.
  EXPECT_TRUE(S().AddShareAccount(ctx_, "blank", "", "        ").ok());  // never trimmed
  EXPECT_TRUE(errors::Is(S().AddShareAccount(ctx_, "tv", "", "a share password"), ErrShareAccountExists));

  Result<std::vector<ShareAccount>> list = S().ListShareAccounts(ctx_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const ShareAccount& a : *list) names.push_back(a.Name);
  // Sorted by name, so index 3 below is guest, the one given with blanks around both its name and
  // its note.
  EXPECT_THAT(names, ElementsAre("a_b", "abcdefghijklmnopqrstuvwxyz01", "blank", "guest", "scanner-2", "tv"));
  EXPECT_EQ((*list)[3].Note, std::string(80, 'n'));
  EXPECT_EQ((*list)[3].Created.Unix(), kStart);
  EXPECT_EQ((*list)[3].Created.ZoneOffset(), 0);
  EXPECT_TRUE(S().ShareAccountExists(ctx_, "guest"));
  EXPECT_FALSE(S().ShareAccountExists(ctx_, "nobody"));
}

// The two kinds of account share one set of names. This clash has a message of its own but the
// same error value, so callers need one test for both.
TEST_F(StoreTest, ShareAccountClashesWithAnAccount) {
  MustCreate("ann");
  Error err = S().AddShareAccount(ctx_, "ann", "", "a share password");
  EXPECT_TRUE(errors::Is(err, ErrShareAccountExists));
  EXPECT_EQ(err.message(),
            "there is already an account with that name: a zevra account is called ann, and opens shares with its "
            "own password");
}

TEST_F(StoreTest, ShareAccountChanges) {
  ASSERT_TRUE(S().AddShareAccount(ctx_, "tv", "Living room", "the first one").ok());
  // One second on, so kStart + 1 in updated_at can only come from the change of password.
  Advance(base::time::kSecond);
  ASSERT_TRUE(S().SetShareAccountPassword(ctx_, "tv", "the second one").ok());
  Result<std::vector<ShareLogin>> logins = S().ShareAccountLogins(ctx_);
  ASSERT_TRUE(logins.ok());
  ASSERT_EQ(logins->size(), 1u);
  EXPECT_EQ((*logins)[0].NTHash, secret::NTHash("the second one"));
  EXPECT_EQ(Int("SELECT updated_at FROM share_accounts"), kStart + 1);
  ASSERT_TRUE(S().SetShareAccountNote(ctx_, "tv", " Kitchen ").ok());
  EXPECT_EQ(S().ListShareAccounts(ctx_)->at(0).Note, "Kitchen");
  EXPECT_EQ(S().SetShareAccountNote(ctx_, "tv", std::string(81, 'x')).message(),
            "the description is 80 characters at most");
  EXPECT_EQ(S().SetShareAccountPassword(ctx_, "tv", "").message(), "password is too short: a password is needed");
  EXPECT_TRUE(errors::Is(S().SetShareAccountNote(ctx_, "radio", "x"), ErrShareAccountMissing));
  // The password is a good one, so the failure can only be about the missing account.
  EXPECT_TRUE(errors::Is(S().SetShareAccountPassword(ctx_, "radio", "the radio's own"), ErrShareAccountMissing));
  ASSERT_TRUE(S().DeleteShareAccount(ctx_, "tv").ok());
  EXPECT_TRUE(errors::Is(S().DeleteShareAccount(ctx_, "tv"), ErrShareAccountMissing));
}

// A share password is chosen now: it keeps the rule of every new password,
// on both ways of setting one, and a refused one changes nothing.
TEST_F(StoreTest, ShareAccountPasswordsKeepTheRuleOfNewPasswords) {
  ASSERT_TRUE(S().AddShareAccount(ctx_, "tv", "", "the first one").ok());
  const std::string kShort = "password is too short: A password needs at least 8 characters.";
  const std::string kControl =
      "password is too short: A password may not hold control characters, such as a line break or a tab.";
  struct Case {
    // A std::string, since one case is built with a given length and holds a zero byte at which a
    // C string would end.
    std::string password;
    std::string refused;  // "" when taken
  } cases[] = {
      {"a", kShort},
      {" ", kShort},
      {"seven 7", kShort},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kShort},  // 7 characters, 14 bytes
      {std::string("eight\0ch", 9), kControl},
      {"line one\nline two", kControl},
      {"tab\tbetween", kControl},
      {"a delete \x7F" "!", kControl},
      {"a C1 one \xC2\x85" "!", kControl},
      {"eight ch", ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
      {"non-breaking\xC2\xA0" "blank", ""},
  };
  int n = 0;
  // The last password taken for tv, which is what its hash must still match after a refusal.
  std::string last = "the first one";
  for (const Case& c : cases) {
    // A new name for each case, so a refusal is about the password and not a name already in use.
    const std::string name = "s" + std::to_string(n++);
    Error added = S().AddShareAccount(ctx_, name, "", c.password);
    Error set = S().SetShareAccountPassword(ctx_, "tv", c.password);
    if (c.refused.empty()) {
      EXPECT_TRUE(added.ok()) << c.password << ": " << added.message();
      EXPECT_TRUE(set.ok()) << c.password << ": " << set.message();
      last = c.password;
      continue;
    }
    EXPECT_EQ(added.message(), c.refused) << c.password;
    EXPECT_TRUE(errors::Is(set, secret::ErrWeakPassword)) << c.password;
    // The refused account must not have been stored.
    EXPECT_FALSE(S().ShareAccountExists(ctx_, name)) << c.password;
    Result<std::vector<ShareLogin>> logins = S().ShareAccountLogins(ctx_);
    ASSERT_TRUE(logins.ok());
    for (const ShareLogin& l : *logins) {
      if (l.Username == "tv") {
        EXPECT_EQ(l.NTHash, secret::NTHash(last)) << c.password;
      }
    }
  }
}

TEST_F(StoreTest, ShareLoginsOfAccountsThatMayOpenSharesNow) {
  // Four accounts drop out, each for one reason: disabled, flagged for a new password, locked by
  // five failures at home, and without a hash. Failures from outside do not close the shares.
  MustCreate("root");
  int64_t off = MustCreate("off");
  MustCreate("flagged", {}, "published");
  MustCreate("locked");
  MustCreate("outside");
  int64_t nohash = MustCreate("nohash");
  ASSERT_TRUE(S().SetDisabled(ctx_, off, true).ok());
  ASSERT_EQ(S().FlagPasswords(ctx_, {"published"}).usernames.size(), 1u);
  for (int i = 0; i < 5; i++) (void)S().AuthenticateFrom(ctx_, "locked", "nope", "", false);
  for (int i = 0; i < 5; i++) (void)S().AuthenticateFrom(ctx_, "outside", "nope", "", true);
  // Set in the table directly, to get an account that has no hash for shares.
  Exec("UPDATE users SET nt_hash = '' WHERE id = ?", {nohash});
  Result<std::vector<ShareLogin>> logins = S().ShareLogins(ctx_);
  ASSERT_TRUE(logins.ok());
  std::vector<std::string> names;
  for (const ShareLogin& l : *logins) names.push_back(l.Username);
  EXPECT_THAT(names, ElementsAre("outside", "root"));
  EXPECT_EQ((*logins)[1].NTHash, secret::NTHash("pw"));
  // Once the home lock has passed the account opens shares again.
  Advance(15 * base::time::kMinute);
  // The three are outside, root and locked.
  EXPECT_EQ(S().ShareLogins(ctx_)->size(), 3u);
}

// Noting the password the account already has must not run the hook; only a new one does, and its
// hash is stored.
TEST_F(StoreTest, NoteSharePasswordOnlyWhenItChanges) {
  int64_t id = MustCreate("ann");
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  ASSERT_TRUE(S().NoteSharePassword(ctx_, id, "pw").ok());
  EXPECT_EQ(hooks, 0);
  ASSERT_TRUE(S().NoteSharePassword(ctx_, id, "new").ok());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(Text("SELECT nt_hash FROM users WHERE id = ?", {id}), secret::NTHash("new"));
}

// 32 hex digits pass through in the case they came in. 31 digits, or 32 characters with an x among
// them, give the empty string.
TEST(ShareHashes, NtOf) {
  EXPECT_EQ(ntOf("8846f7eaee8fb117ad06bdd830b7586c"), "8846f7eaee8fb117ad06bdd830b7586c");
  EXPECT_EQ(ntOf("8846F7EAEE8FB117AD06BDD830B7586C"), "8846F7EAEE8FB117AD06BDD830B7586C");
  EXPECT_EQ(ntOf("8846f7eaee8fb117ad06bdd830b7586"), "");
  EXPECT_EQ(ntOf("8846f7eaee8fb117ad06bdd830b7586x"), "");
}

// ---- activity moments ----

TEST_F(StoreTest, MomentsDeduplicate) {
  Moment m = M("broker", "change", "Firewall kept");
  m.Level = "warn";
  m.Dedupe = "settled:7";
  EXPECT_TRUE(*S().AddMoment(ctx_, m));
  // The same key again adds nothing and is no error.
  EXPECT_FALSE(*S().AddMoment(ctx_, m));
  Moment plain = M("net", "link", "Cable out");
  EXPECT_TRUE(*S().AddMoment(ctx_, plain));
  // Without a key the same moment may be stored twice, which makes three rows in all.
  EXPECT_TRUE(*S().AddMoment(ctx_, plain));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM activity"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM activity WHERE dedupe IS NULL"), 2);
  EXPECT_EQ(Text("SELECT level FROM activity WHERE dedupe IS NULL LIMIT 1"), "good");
  EXPECT_EQ(Int("SELECT MIN(ts) FROM activity"), kStart * 1000);
}

TEST_F(StoreTest, MomentsPageNewestFirstKeepingTheirMillisecond) {
  for (int i = 0; i < 205; i++) {
    // Pairs in the same millisecond, so ties are broken by id.
    Moment m = M("net", "device", std::to_string(i));
    // i / 2 gives moments 0 and 1 the same time, 2 and 3 the next; the last, 204, stands alone at
    // 102.
    m.TS = base::time::UnixMilli(kStart * 1000 + i / 2 + 7);
    if (i == 0) {
      m.Detail = "d";
      m.Link = "audit/1";
    }
    ASSERT_TRUE(*S().AddMoment(ctx_, m));
  }
  // No starting id and a limit of 0, which falls back to the full page of 200.
  Result<std::vector<Moment>> page = S().ListMomentsBefore(ctx_, 0, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 200u);
  EXPECT_EQ(page->front().Text, "204");
  EXPECT_EQ(page->front().TS.UnixMilli(), kStart * 1000 + 102 + 7);
  EXPECT_EQ(page->front().TS.ZoneOffset(), 0);
  // Walk in pages of 7: every moment once, in order.
  std::vector<std::string> seen;
  int64_t before = 0;
  for (;;) {
    Result<std::vector<Moment>> p = S().ListMomentsBefore(ctx_, before, 7);
    ASSERT_TRUE(p.ok());
    if (p->empty()) break;
    for (const Moment& m : *p) seen.push_back(m.Text);
    // The last id of a page starts the next. 29 full pages hold 203 moments, the 30th two, and the
    // 31st is empty and ends the loop.
    before = p->back().ID;
  }
  ASSERT_EQ(seen.size(), 205u);
  for (int i = 0; i < 205; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(204 - i));
  // Ids start at 1, so before id 2 there is one moment, the only one with a detail and a link.
  Result<std::vector<Moment>> last = S().ListMomentsBefore(ctx_, 2, 5);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].Detail, "d");
  EXPECT_EQ((*last)[0].Link, "audit/1");
  // One over the most allowed, so the page is 200 long again.
  EXPECT_EQ(S().ListMomentsBefore(ctx_, 0, 201)->size(), 200u);
}

TEST_F(StoreTest, MomentsPruneAfterSevenDays) {
  const int64_t now_ms = (kStart + 30 * 86400) * 1000;
  const int64_t week = 604800LL * 1000;
  // One moment exactly a week old, one a millisecond older and one new; only the second is past
  // the limit.
  for (int64_t ts : {now_ms - week, now_ms - week - 1, now_ms}) {
    Moment m = M("net", "link", std::to_string(ts));
    m.TS = base::time::UnixMilli(ts);
    ASSERT_TRUE(*S().AddMoment(ctx_, m));
  }
  Result<std::vector<Moment>> before_prune = S().ListMomentsBefore(ctx_, 0, 10);
  // The last of the list is the one a millisecond too old, which the pruning then removes.
  int64_t oldest = before_prune->back().ID;
  Result<int64_t> n = S().PruneMoments(ctx_, base::time::UnixMilli(now_ms));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM activity"), 2);
  // Paging from a moment that has gone gives nothing, not the newest page.
  EXPECT_TRUE(S().ListMomentsBefore(ctx_, oldest, 10)->empty());
  // Ids are never given again, not even the newest one's after it goes.
  ASSERT_TRUE(*S().PruneMoments(ctx_, base::time::UnixMilli(now_ms + week + 1)) == 2);
  ASSERT_TRUE(*S().AddMoment(ctx_, M("net", "link", "new")));
  // Ids 1 to 3 were used and are gone, yet the new row gets 4. Paging names a moment by its id, so
  // a reused one would point to the wrong place.
  EXPECT_EQ(Int("SELECT id FROM activity"), 4);
}

// ---- audit trail ----

TEST_F(StoreTest, AuditDefaults) {
  // An entry with nothing filled in shows the defaults: tier api, actor -, the time of the clock
  // and a NULL actor id.
  Result<int64_t> first = S().AuditID(ctx_, AuditEntry{});
  ASSERT_TRUE(first.ok());
  AuditEntry full = A("ann", "core.user.write", "ok");
  full.ActorID = 4;
  full.Target = "bob";
  full.Detail = "roles";
  full.RemoteAddr = "192.0.2.1";
  full.RequestID = "abcd";
  Result<int64_t> second = S().AuditID(ctx_, full);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first + 1);
  // COALESCE turns NULL into a word, since joining with NULL would make the whole text NULL.
  EXPECT_EQ(Text("SELECT tier || ' ' || actor || ' ' || ts || ' ' || COALESCE(actor_id, 'null') FROM audit "
                 "WHERE id = ?",
                 {*first}),
            "api - " + std::to_string(kStart) + " null");
  Result<std::vector<AuditEntry>> all = S().ListAudit(ctx_, AuditQuery{});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Newest first, so index 0 is the second entry.
  const AuditEntry& e = (*all)[0];
  EXPECT_EQ(e.ID, *second);
  EXPECT_EQ(e.ActorID, 4);
  EXPECT_EQ(e.TS.Unix(), kStart);
  EXPECT_EQ(e.Target, "bob");
  EXPECT_EQ(e.RequestID, "abcd");
  // No actor id must come back as not set, which is different from 0.
  EXPECT_FALSE((*all)[1].ActorID.has_value());
}

TEST_F(StoreTest, AuditRowsCannotChange) {
  ASSERT_TRUE(S().AuditID(ctx_, A("", "a", "ok")).ok());
  // A plain connection past the Store, so the refusal comes from the database itself and holds for
  // other writers too.
  sql::Conn c = Raw();
  Result<sql::ExecResult> upd = c.Exec("UPDATE audit SET result = 'x'");
  Result<sql::ExecResult> del = c.Exec("DELETE FROM audit");
  EXPECT_EQ(upd.error().message(), "audit trail is append-only");
  EXPECT_EQ(del.error().message(), "audit trail is append-only");
  EXPECT_EQ(Text("SELECT result FROM audit"), "ok");
}

// Builds a query by position. An empty string leaves that filter out, and so does a before of 0.
AuditQuery Q(std::string actor, std::string action, int64_t before, int limit, std::string text) {
  AuditQuery q;
  q.Actor = std::move(actor);
  q.Action = std::move(action);
  q.Before = before;
  q.Limit = limit;
  q.Text = std::move(text);
  return q;
}

TEST_F(StoreTest, AuditLimits) {
  // 600 rows from one statement, more than the highest limit of 500, so the counts come from the
  // limit and not from the data.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO audit (ts, tier, action, result) SELECT i, 'api', 'x', 'ok' FROM n");
  // A limit out of range falls back to 100 and is not brought to the nearest bound: 501 gives 100,
  // 500 gives 500.
  struct {
    int limit;
    size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {1, 1}};
  for (const auto& c : cases) {
    Result<std::vector<AuditEntry>> r = S().ListAudit(ctx_, Q("", "", 0, c.limit, ""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.want) << c.limit;
  }
  // before is exclusive, so nothing comes before id 1 and three entries come before id 4.
  EXPECT_TRUE(S().ListAudit(ctx_, Q("", "", 1, 0, ""))->empty());
  Result<std::vector<AuditEntry>> older = S().ListAudit(ctx_, Q("", "", 4, 10, ""));
  ASSERT_EQ(older->size(), 3u);
  EXPECT_EQ((*older)[0].ID, 3);
}

TEST_F(StoreTest, AuditFilters) {
  // Stored in this order, so the rows get ids 1 to 4, which the expectations below name.
  struct Row {
    const char *actor, *action, *target, *detail;
  } rows[] = {
      {"admin", "core.user.write", "bob", "set 50% off"},
      {"admin", "core.signin", "", "500 tries"},
      {"bob", "core.device.pause", "aa:bb", "under_score"},
      {"Admin", "core.signin", "", ""},
  };
  for (const Row& r : rows) {
    AuditEntry e = A(r.actor, r.action, "ok");
    e.Target = r.target;
    e.Detail = r.detail;
    ASSERT_TRUE(S().AuditID(ctx_, e).ok());
  }
  auto ids = [&](AuditQuery q) {
    std::vector<int64_t> out;
    Result<std::vector<AuditEntry>> r = S().ListAudit(ctx_, q);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      for (const AuditEntry& e : *r) out.push_back(e.ID);
    }
    return out;
  };
  // % and _ are taken as themselves. As wildcards, 50% would also find "500 tries" and _ would
  // find every row.
  EXPECT_THAT(ids(Q("", "", 0, 0, "50%")), ElementsAre(1));
  EXPECT_THAT(ids(Q("", "", 0, 0, "_")), ElementsAre(3));
  EXPECT_THAT(ids(Q("", "", 0, 0, "50")), ElementsAre(2, 1));
  // The text search ignores case, while the actor must match exactly: Admin and admin are told
  // apart below.
  EXPECT_THAT(ids(Q("", "", 0, 0, "CORE.SIGNIN")), ElementsAre(4, 2));
  // The escape character is itself searched for literally, and no row holds one.
  EXPECT_THAT(ids(Q("", "", 0, 0, "\\")), ElementsAre());
  EXPECT_THAT(ids(Q("Admin", "", 0, 0, "")), ElementsAre(4));
  EXPECT_THAT(ids(Q("admin", "", 0, 0, "")), ElementsAre(2, 1));
  EXPECT_THAT(ids(Q("admin", "core.signin", 0, 0, "")), ElementsAre(2));
  // Row 4 has this action too but is not before itself.
  EXPECT_THAT(ids(Q("", "core.signin", 4, 0, "")), ElementsAre(2));
  EXPECT_THAT(ids(Q("", "", 0, 0, "aa:bb")), ElementsAre(3));
  // Values are bound, never spliced: a quote finds only itself.
  EXPECT_THAT(ids(Q("x' OR '1'='1", "", 0, 0, "")), ElementsAre());
}

TEST(Audit, EscapeLike) {
  EXPECT_EQ(escapeLike("50%"), "50\\%");
  EXPECT_EQ(escapeLike("a_b\\c"), "a\\_b\\\\c");
  // The backslash is doubled and the percent sign gets one of its own, which makes three before
  // the %.
  EXPECT_EQ(escapeLike("\\%"), "\\\\\\%");
  EXPECT_EQ(escapeLike("plain"), "plain");
}

// ---- JSON forms ----

TEST_F(StoreTest, RecordsInJSON) {
  int64_t id = MustCreate("ann", {"operator"});
  Result<User> u = S().GetUser(ctx_, id);
  ASSERT_TRUE(u.ok());
  const std::string at = u->CreatedAt.FormatRFC3339();
  // The whole text is compared, which fixes the order of the members and shows that an unset
  // locked_until is missing while false flags are written.
  EXPECT_EQ(*base::json::Marshal(*u),
            "{\"id\":1,\"username\":\"ann\",\"display_name\":\"ann display\",\"totp_enabled\":false,"
            "\"disabled\":false,\"must_change_password\":false,\"share_password\":true,\"created_at\":\"" +
                at + "\",\"updated_at\":\"" + at + "\",\"roles\":[\"operator\"]}");
  // Once set, it appears at its own place, straight after disabled.
  u->LockedUntil = u->CreatedAt;
  EXPECT_THAT(*base::json::Marshal(*u), HasSubstr("\"disabled\":false,\"locked_until\":\"" + at + "\","));

  // A browser's session has no phone member; tokens never appear.
  Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "192.0.2.1", "ua");
  ASSERT_TRUE(s.ok());
  std::string sj = *base::json::Marshal(*s);
  EXPECT_THAT(sj, HasSubstr("{\"id\":\"" + s->TokenFP + "\",\"user_id\":1,"));
  // user_agent is followed straight by second_factor, so there is no phone_id for phone 0.
  EXPECT_THAT(sj, HasSubstr("\"user_agent\":\"ua\",\"second_factor\":false}"));
  EXPECT_EQ(sj.find(s->Token), std::string::npos);
  EXPECT_EQ(sj.find(s->CSRF), std::string::npos);
  s->PhoneID = 3;
  EXPECT_THAT(*base::json::Marshal(*s), HasSubstr("\"phone_id\":3,"));

  AuditEntry e = A("-", "core.signin", "ok");
  e.ID = 7;
  e.TS = base::time::Unix(kStart).UTC();
  e.Tier = "api";
  EXPECT_EQ(*base::json::Marshal(e),
            "{\"id\":7,\"ts\":\"2026-01-01T00:00:00Z\",\"tier\":\"api\",\"actor\":\"-\",\"action\":\"core.signin\","
            "\"result\":\"ok\"}");
  // Unset above, the member was missing; a set 0 is written, so the two can be told apart.
  e.ActorID = 0;
  EXPECT_THAT(*base::json::Marshal(e), HasSubstr("\"actor_id\":0,"));

  Moment m = M("net", "link", "Cable out");
  m.ID = 2;
  m.TS = base::time::UnixMilli(kStart * 1000 + 5).UTC();
  m.Level = "bad";
  // Given a value only to show that the JSON does not carry it.
  m.Dedupe = "never shown";
  EXPECT_EQ(*base::json::Marshal(m),
            "{\"id\":2,\"ts\":\"2026-01-01T00:00:00.005Z\",\"source\":\"net\",\"kind\":\"link\",\"level\":\"bad\","
            "\"text\":\"Cable out\"}");

  // The TOTP outcome travels between machines and comes back the same.
  TOTPEvent ev = Ev("ann", 0, true, true);
  ev.At = base::time::Unix(kStart).UTC();
  EXPECT_EQ(*base::json::Marshal(ev), "{\"username\":\"ann\",\"wrong\":true,\"outside\":true,\"at\":\"2026-01-01T00:00:00Z\"}");
  // wrong is missing here and must read back as false.
  Result<TOTPEvent> back = base::json::Decode<TOTPEvent>("{\"username\":\"bob\",\"step\":42,\"at\":\"2026-01-01T00:00:00Z\"}");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Username, "bob");
  EXPECT_EQ(back->Step, 42);
  EXPECT_FALSE(back->Wrong);
  EXPECT_EQ(back->At.Unix(), kStart);

  ShareAccount sa{"tv", "", base::time::Unix(kStart).UTC(), base::time::Unix(kStart).UTC()};
  EXPECT_EQ(*base::json::Marshal(sa),
            "{\"name\":\"tv\",\"created\":\"2026-01-01T00:00:00Z\",\"updated\":\"2026-01-01T00:00:00Z\"}");
}

// A read, a write and a sign-in on a cancelled context all report ErrCanceled, and the last check,
// on the live context, shows that the write changed nothing.
TEST_F(StoreTest, EndedContextStopsTheCall) {
  int64_t id = MustCreate("ann");
  auto [ended, cancel] = base::context::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(errors::Is(S().GetUser(ended, id).error(), base::context::ErrCanceled));
  EXPECT_TRUE(errors::Is(S().SetDisplayName(ended, id, "x"), base::context::ErrCanceled));
  EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ended, "ann", "pw", "", false).error(), base::context::ErrCanceled));
  EXPECT_EQ(S().GetUser(ctx_, id)->DisplayName, "ann display");
}

// ---- many tasks at once ----

TEST_F(StoreTest, ManyTasksSignInAndWriteTheTrailAtOnce) {
  for (int i = 0; i < 8; i++) MustCreate("user" + std::to_string(i));
  // The count is shared by the threads and must be atomic; errs has one slot per thread, so it
  // needs no lock.
  std::atomic<int> failures{0};
  std::vector<std::string> errs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      const std::string name = "user" + std::to_string(i);
      for (int j = 0; j < 15; j++) {
        // Passes 0, 3, 6, 9 and 12 use a wrong password; that refusal is expected and does not
        // count as a failure.
        Result<User> u = S().Authenticate(ctx_, name, j % 3 == 0 ? "wrong" : "pw", "");
        if (!u.ok() && !errors::Is(u.error(), ErrBadCredentials)) {
          failures++;
          errs[static_cast<size_t>(i)] = u.error().message();
        }
        Result<int64_t> a = S().AuditID(ctx_, A(name, "core.signin", "ok"));
        if (!a.ok()) {
          failures++;
          errs[static_cast<size_t>(i)] = a.error().message();
        }
        // After a refused sign-in there is no user to read, so account 1 is used instead. One
        // session is made per pass either way, hence 8 * 15 at the end.
        Result<Session> s = S().CreatePhoneSession(ctx_, u.ok() ? u->ID : 1, 0, base::time::kHour, "", "");
        if (!s.ok() || !S().LookupSession(ctx_, s->Token).ok()) failures++;
        // j gives a thread a new home on each pass, so these writes also exercise the path that
        // moves the account's version.
        if (!S().SetPrefs(ctx_, u.ok() ? u->ID : 1, "core", "{\"home\":" + std::to_string(j) + "}").ok()) failures++;
      }
    });
  }
  // Joined before errs is read, as the threads write to it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit"), 8 * 15);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 8 * 15);
}

}  // namespace
}  // namespace zevra::store
