// Account sharing between paired machines: the record's byte form, the
// merge and its guards, clashes and their settling, and the clock repair.
// Two Stores on two files stand for two paired machines.
//
// The records here carry password hashes; no assertion prints one: records
// are compared through Differences, which names fields, never values.
#include <atomic>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/sharing_internal.h"
#include "internal/store/store_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stamps count milliseconds while kStart counts seconds, so this is the test clock's starting
// moment on the scale of Ver.At and Base.At.
constexpr int64_t kNowMs = kStart * 1000;
constexpr int64_t kHourMs = 3600 * 1000;
// Two machine names of equal length that differ in every character. Where two stamps carry the
// same time the larger name wins, so B's change beats A's in a tie.
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

// A live account carrying the least that the merge accepts: applyAccountTx refuses one with an
// empty password hash. Base stays the zero stamp, so merging this over an account that already has
// a stamp also reports the local version as dropped. The key list stays unset, which is not the
// same as sending an empty one.
SharedAccount Acct(const std::string& name, Stamp ver, std::vector<std::string> roles = {"operator"}) {
  SharedAccount a;
  a.Username = name;
  a.DisplayName = name + " display";
  a.PwHash = "hash-of-" + name;
  a.Roles = RoleNames{std::move(roles), true};
  a.Ver = std::move(ver);
  return a;
}

// The record of a deletion. It needs no password or roles, because applyAccountTx handles Deleted
// and returns before it looks at either.
SharedAccount Tomb(const std::string& name, Stamp ver, Stamp base = {}) {
  SharedAccount a;
  a.Username = name;
  a.Deleted = true;
  a.Ver = std::move(ver);
  a.Base = std::move(base);
  return a;
}

// Description, Builtin and Base keep their defaults. Merged over an existing role, this therefore
// also clears the description, and it counts as made without knowledge of the local version.
SharedRole RoleOf(const std::string& name, std::vector<std::string> grants, Stamp ver) {
  SharedRole r;
  r.Name = name;
  r.Grants = std::move(grants);
  r.Ver = std::move(ver);
  return r;
}

// A merge's outcome as one line per change, in the order of its lists.
std::vector<std::string> Lines(const MergeResult& r) {
  // The lines are grouped by list, not by time: all applied, then dropped, refused and keys.
  // Within a list, roles come before accounts because the merge handles them first. NewPasswords
  // is not rendered, so a test that cares about it has to look at the result itself.
  std::vector<std::string> out;
  auto add = [&](const char* list, const std::vector<Change>& cs) {
    for (const Change& c : cs) {
      out.push_back(std::string(list) + " " + c.Kind + " " + c.Name + " " + c.What + " " + c.By + " " +
                    std::to_string(c.At));
    }
  };
  add("applied", r.Applied);
  add("dropped", r.Dropped);
  add("refused", r.Refused);
  for (const std::string& k : r.KeysChanged) out.push_back("keys " + k);
  return out;
}

// The fields in which two records differ, by name only.
std::vector<std::string> Differences(const AccountSet& a, const AccountSet& b, bool with_updated = true) {
  // Records are paired by position. That works for two records read from stores, since
  // accountsFrom returns live accounts by name, then tombstones by name, then roles by name. After
  // a difference in length only the common front part is compared, so one extra name in the middle
  // makes the later entries differ too.
  std::vector<std::string> out;
  if (a.Accounts.size() != b.Accounts.size()) out.push_back("number of accounts");
  for (size_t i = 0; i < std::min(a.Accounts.size(), b.Accounts.size()); i++) {
    const SharedAccount& x = a.Accounts[i];
    const SharedAccount& y = b.Accounts[i];
    // This is stricter than sameAccount: an empty key list and no key list count as different
    // here, and so do the stamps. Role names are compared in order, which accountsFrom makes
    // dependable by sorting them.
    const std::pair<const char*, bool> fields[] = {
        {"username", x.Username == y.Username},
        {"deleted", x.Deleted == y.Deleted},
        {"display_name", x.DisplayName == y.DisplayName},
        {"pw_hash", x.PwHash == y.PwHash},
        {"totp_secret", x.TOTPSecret == y.TOTPSecret},
        {"nt_hash", x.NTHash == y.NTHash},
        {"flags", x.TOTPEnabled == y.TOTPEnabled && x.Disabled == y.Disabled && x.MustChange == y.MustChange},
        {"roles", x.Roles.names == y.Roles.names},
        {"home", jsonEqual(x.Home.view(), y.Home.view())},
        {"ssh_keys", x.SSHKeys == y.SSHKeys},
        {"ver", x.Ver == y.Ver},
        {"base", x.Base == y.Base},
        {"updated", !with_updated || x.Updated == y.Updated},
    };
    for (const auto& [field, same] : fields) {
      if (!same) out.push_back(x.Username + "." + field);
    }
  }
  if (a.Roles.size() != b.Roles.size()) out.push_back("number of roles");
  for (size_t i = 0; i < std::min(a.Roles.size(), b.Roles.size()); i++) {
    const SharedRole& x = a.Roles[i];
    const SharedRole& y = b.Roles[i];
    if (x.Name != y.Name || x.Description != y.Description || x.Builtin != y.Builtin || x.Grants != y.Grants ||
        !(x.Ver == y.Ver) || !(x.Base == y.Base)) {
      out.push_back("role " + x.Name);
    }
  }
  return out;
}

// Gives the merge tests short calls that report a failure once and return something usable. S() is
// the machine under test, and OpenOther adds a second store beside it.
class MergeTest : public StoreTest {
 protected:
  // A fresh file for this machine, so each case of a table starts alike.
  void Fresh(const std::string& name) {
    path_ = dir_ + "/" + name + ".db";
    Reopen();
  }

  std::unique_ptr<Store> OpenOther(const std::string& name, const std::string& origin) {
    // The second store reads the same clock_ as the first, so one Advance moves time on both
    // machines. Tests that need the two clocks to disagree write stamps by hand instead.
    Result<std::unique_ptr<Store>> s = Store::Open(dir_ + "/" + name + ".db", Options{&clock_});
    EXPECT_TRUE(s.ok()) << s.error().message();
    // A function that returns a value cannot use the fatal ASSERT macros, so failure is recorded
    // above and null is returned. The caller has to check for it, as SetUp of the two-machine
    // fixture does.
    if (!s.ok()) return nullptr;
    (*s)->SetOrigin(origin);
    return std::move(*s);
  }

  static MergeResult Merge(Store& s, const AccountSet& in) {
    Result<MergeResult> r = s.MergeAccounts(base::context::Background(), in);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // On failure an empty result comes back, so the caller's own expectations fail in turn instead
    // of reading an error as a value.
    return r.ok() ? *r : MergeResult{};
  }
  static AccountSet Read(Store& s) {
    Result<AccountSet> r = s.Accounts(base::context::Background());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : AccountSet{};
  }
  // The pointer leads into the given set and is good only as long as that set lives; null means
  // that the name is absent. Tombstones are found as well as live accounts.
  const SharedAccount* Find(const AccountSet& set, const std::string& name) {
    for (const SharedAccount& a : set.Accounts) {
      if (a.Username == name) return &a;
    }
    return nullptr;
  }
};

// ---- the record's byte form ----

TEST_F(MergeTest, MergeRecordGoldenJSON) {
  // Three accounts cover the three shapes of an entry: ann with nearly everything left out, bob
  // with every optional field but the Home member set, and cid, soon deleted, as a bare tombstone.
  int64_t ann = MustCreate("ann", {"admin"});
  int64_t bob = MustCreate("bob", {"operator", "auditor"});
  int64_t cid = MustCreate("cid", {});
  ASSERT_TRUE(S().DeleteUser(ctx_, cid).ok());
  // An empty but present key list has to be written as [], while ann, who has no list, gets no
  // ssh_keys member at all. The golden text below holds both.
  ASSERT_TRUE(S().SetSSHKeys(ctx_, bob, std::vector<std::string>{}).ok());
  // The spaces inside home and the order of b before a are deliberate: the golden text expects the
  // spaces gone and the order kept. The theme member must not show up in the record, which carries
  // only home.
  ASSERT_TRUE(S().SetPrefs(ctx_, ann, "core", "{\"theme\":\"dark\",\"home\": {\"b\": 1, \"a\": [1, 2]}}").ok());
  // Fixed values where the store would draw random or timed ones.
  Exec("UPDATE users SET pw_hash = 'hash-of-' || username, nt_hash = '', updated_at = 1767225600, "
       "ver_at = 1767225600000 + id, ver_by = 'fp', base_at = 0, base_by = ''");
  Exec("UPDATE users SET display_name = 'Bob', totp_secret = 'JBFHX9CSUMMI2IFV', totp_enabled = 1, disabled = 1, "
       "must_change_pw = 1, nt_hash = '0123456789ABCDEF0123456789ABCDEF' WHERE username = 'bob'");
  // A tombstone has its own table, so the UPDATE of users above does not reach it. The base is a
  // literal ending in 3, set by hand like the stamp.
  Exec("UPDATE account_tombstones SET ver_at = 1767225600500, ver_by = 'fp', base_at = 1767225600003, "
       "base_by = 'fp'");
  // This side door has no foreign keys; the links go by hand.
  for (const char* table : {"role_grants", "user_roles"}) {
    // This has to run before the roles themselves are deleted: the subquery finds the role ids by
    // name, and afterwards it would find none. Losing auditor here is also why bob shows only
    // operator in the golden text.
    Exec(std::string("DELETE FROM ") + table +
         " WHERE role_id IN (SELECT id FROM roles WHERE name IN ('auditor', 'household'))");
  }
  Exec("DELETE FROM roles WHERE name IN ('auditor', 'household')");
  // A role with no description and no grants shows the difference between the two fields:
  // description is left out when empty, but grants is written as [].
  Exec("INSERT INTO roles (name, description, ver_at, ver_by) VALUES ('kids', '', 1767225600009, 'fp')");
  Exec("UPDATE roles SET description = 'Ops' WHERE name = 'operator'");
  // Cutting the role down to two known grants keeps the golden text free of the full built-in
  // list. They appear there as core.module.read, then core.system.read, since the record reads
  // them ordered by pattern.
  Exec("DELETE FROM role_grants WHERE role_id = (SELECT id FROM roles WHERE name = 'operator') "
       "AND pattern NOT IN ('core.system.read', 'core.module.read')");
  Exec("UPDATE roles SET description = 'All' WHERE name = 'admin'");

  AccountSet set = Read(S());
  Result<std::string> text = base::json::Marshal(set);
  ASSERT_TRUE(text.ok());
  // The exact bytes matter because another machine reads this form. Member names, their order and
  // the choice of what is left out are all fixed by this text; ver and base are written even when
  // they are zero.
  const std::string golden =
      "{\"accounts\":["
      "{\"username\":\"ann\",\"display_name\":\"ann display\",\"pw_hash\":\"hash-of-ann\",\"roles\":[\"admin\"],"
      "\"home\":{\"b\":1,\"a\":[1,2]},\"ver\":{\"at\":1767225600001,\"by\":\"fp\"},\"base\":{\"at\":0,\"by\":\"\"},"
      "\"updated\":1767225600},"
      "{\"username\":\"bob\",\"display_name\":\"Bob\",\"pw_hash\":\"hash-of-bob\",\"totp_secret\":\"JBFHX9CSUMMI2IFV\","
      "\"nt_hash\":\"0123456789ABCDEF0123456789ABCDEF\",\"totp_enabled\":true,\"disabled\":true,\"must_change\":true,"
      "\"roles\":[\"operator\"],\"ssh_keys\":[],\"ver\":{\"at\":1767225600002,\"by\":\"fp\"},"
      "\"base\":{\"at\":0,\"by\":\"\"},\"updated\":1767225600},"
      "{\"username\":\"cid\",\"deleted\":true,\"ver\":{\"at\":1767225600500,\"by\":\"fp\"},"
      "\"base\":{\"at\":1767225600003,\"by\":\"fp\"}}],"
      "\"roles\":["
      "{\"name\":\"admin\",\"description\":\"All\",\"builtin\":true,\"grants\":[\"**\"],"
      "\"ver\":{\"at\":0,\"by\":\"\"},\"base\":{\"at\":0,\"by\":\"\"}},"
      "{\"name\":\"kids\",\"grants\":[],\"ver\":{\"at\":1767225600009,\"by\":\"fp\"},\"base\":{\"at\":0,\"by\":\"\"}},"
      "{\"name\":\"operator\",\"description\":\"Ops\",\"builtin\":true,"
      "\"grants\":[\"core.module.read\",\"core.system.read\"],"
      "\"ver\":{\"at\":0,\"by\":\"\"},\"base\":{\"at\":0,\"by\":\"\"}}]}";
  // The golden text holds only the fixed stand-in hashes written above.
  EXPECT_EQ(*text, golden);

  // Read back, the record writes the same bytes.
  Result<AccountSet> back = base::json::Decode<AccountSet>(golden);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The comparison looks at role names only, not at whether a list was sent. cid's entry has no
  // roles member, so after decoding its list counts as not sent, while the tombstone read from the
  // store had none either.
  EXPECT_THAT(Differences(*back, set), IsEmpty());
  EXPECT_EQ(base::json::Marshal(*back).value_or(""), golden);

  // Nothing at all is still two lists.
  EXPECT_EQ(base::json::Marshal(AccountSet{}).value_or(""), "{\"accounts\":[],\"roles\":[]}");
}

TEST_F(MergeTest, MergeRecordSkipsKeyTextsThatAreNotLists) {
  int64_t ann = MustCreate("ann");
  // Only "[1]" passes keysOf's test of the first character, and it then fails to decode as a list
  // of texts. The other four are turned away at that first character.
  for (const char* stored : {"null", "{\"a\":1}", "[1]", "not json", "\"x\""}) {
    Exec("UPDATE users SET ssh_keys = ? WHERE id = ?", {std::string(stored), ann});
    EXPECT_FALSE(Read(S()).Accounts[0].SSHKeys.has_value()) << stored;
  }
  // Blanks around the text are trimmed before the first character is tested, so a padded list
  // still counts as a list.
  Exec("UPDATE users SET ssh_keys = ' [\"k\"] ' WHERE id = ?", {ann});
  EXPECT_EQ(Read(S()).Accounts[0].SSHKeys, std::vector<std::string>{"k"});
}

// ---- the merge, case by case ----

// What every case's machine holds before the incoming record.
AccountSet Seed() {
  // The stamps to keep in mind when reading the cases are root at 1000 by a, ann at 5000 by b, the
  // deleted gone at 4000 by b and the role kids at 3000 by b. Root holds the admin role, so the
  // guard has an administrator to protect; without one, item() would let every change through.
  AccountSet s;
  SharedAccount root = Acct("root", {1000, "a"}, {"admin"});
  root.SSHKeys = std::vector<std::string>{"ssh-ed25519 AAAA r1"};
  s.Accounts.push_back(root);
  SharedAccount ann = Acct("ann", {5000, "b"});
  ann.Home = base::json::Raw("{\"x\":1}");
  s.Accounts.push_back(ann);
  s.Accounts.push_back(Tomb("gone", {4000, "b"}));
  s.Roles.push_back(RoleOf("kids", {"core.kids.read"}, {3000, "b"}));
  return s;
}

// A copy of a seeded account with new stamps and otherwise the same content, so a case differs
// from the local record only in the field it changes. Giving the seed's own stamp as base, such as
// {5000, "b"} for ann, says that the sender knew our version, and nothing is then reported as
// dropped.
SharedAccount Seeded(const std::string& name, Stamp ver, Stamp base) {
  for (SharedAccount a : Seed().Accounts) {
    if (a.Username == name) {
      a.Ver = std::move(ver);
      a.Base = std::move(base);
      return a;
    }
  }
  return {};
}

TEST_F(MergeTest, MergeCases) {
  // The merge runs one minute after kNowMs and allows 24 hours on top, so its limit is kNowMs plus
  // 24 h 1 min. This stamp lies 59 minutes beyond that.
  constexpr int64_t ahead = kNowMs + 25 * kHourMs;
  const std::string ahead_what =
      "it was made at 2 Jan 2026, 01:00 UTC by that zevra's clock, which is further ahead of this one's than a day";
  // The prefix "core." is 5 bytes long, so the two grants measure 5 + 194 = 199 and 5 + 195 = 200
  // bytes. They sit on either side of validGrant's test for fewer than 200.
  const std::string g199 = "core." + std::string(194, 'g');
  const std::string g200 = "core." + std::string(195, 'g');
  ASSERT_EQ(g200.size(), 200u);
  // The argument is taken by value and its changed copy returned, so a case can alter one field
  // inside an initializer without touching what it started from.
  auto with = [](auto a, const auto& f) {
    f(a);
    return a;
  };
  // One incoming record, the exact lines that the merge must report, and an optional look at the
  // database afterwards. The lines have to stand in the order that Lines writes them, not in the
  // order of the accounts.
  struct Case {
    const char* name;
    AccountSet in;
    std::vector<std::string> want;
    std::function<void(MergeTest&)> check;
  };
  // Every case starts from a new file holding the seed, so the cases do not build on each other.
  // An empty want means that the merge reports nothing, which is not the same as writing nothing:
  // a tombstone for an unknown name and a stamp-only update are both silent.
  std::vector<Case> cases = {
      {"an older account is skipped",
       {{with(Acct("ann", {4000, "z"}), [](SharedAccount& a) { a.DisplayName = "X"; })}, {}},
       {},
       [](MergeTest& t) { EXPECT_EQ(t.Text("SELECT display_name FROM users WHERE username = 'ann'"), "ann display"); }},
      {"an equal stamp is skipped",
       {{with(Acct("ann", {5000, "b"}), [](SharedAccount& a) { a.DisplayName = "X"; })}, {}},
       {},
       nullptr},
      {"equal times: the smaller fingerprint loses",
       {{with(Acct("ann", {5000, "a"}), [](SharedAccount& a) { a.DisplayName = "X"; })}, {}},
       {},
       nullptr},
      {"equal times: the larger fingerprint wins and drops the change here",
       {{with(Acct("ann", {5000, "c"}), [](SharedAccount& a) { a.DisplayName = "X"; })}, {}},
       {"applied account ann changed c 5000", "dropped account ann changed b 5000"},
       [](MergeTest& t) {
         // Ann's stored base becomes the zero stamp that Acct sent. Joined as text, its 0 and its
         // empty name read as "0". That same zero base is why our version of 5000 by b is reported
         // as dropped.
         EXPECT_EQ(t.Text("SELECT display_name || ' ' || ver_at || ver_by || ' ' || base_at || base_by "
                          "FROM users WHERE username = 'ann'"),
                   "X 5000c 0");
       }},
      {"a newer copy made knowing ours drops nothing",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}), [](SharedAccount& a) { a.DisplayName = "X"; })}, {}},
       {"applied account ann changed c 6000"},
       nullptr},
      {"a built-in role arriving is stored as not built in; one here stays built in",
       {{},
        {with(RoleOf("guests", {"core.guest.read"}, {7000, "c"}),
              [](SharedRole& r) { r.Builtin = true; }) ,
         with(RoleOf("operator", {"core.system.read"}, {7000, "c"}), [](SharedRole& r) { r.Builtin = false; })}},
       {"applied role guests made c 7000", "applied role operator changed c 7000"},
       [](MergeTest& t) {
         // A new role is inserted with builtin fixed at 0, and the update of an existing one does
         // not mention the column, so neither direction can change the flag. Operator gives no
         // dropped line because its local stamp is still zero, meaning that nobody had changed it
         // here.
         EXPECT_EQ(t.Int("SELECT builtin FROM roles WHERE name = 'guests'"), 0);
         EXPECT_EQ(t.Int("SELECT builtin FROM roles WHERE name = 'operator'"), 1);
       }},
      {"grants with a blank or of 200 bytes are dropped, the rest kept",
       {{}, {RoleOf("kids", {"core.kids.read", "core.kids write", g200, g199, "core..x", "core.**.x"}, {7000, "c"})}},
       {"applied role kids changed c 7000", "dropped role kids changed b 3000"},
       [g199](MergeTest& t) {
         // The inner query sorts the patterns before they are joined, so the expected text is in
         // pattern order, with g before k. A grant that fails validGrant is skipped on its own and
         // does not get the role refused.
         EXPECT_EQ(t.Text("SELECT group_concat(pattern, ' ') FROM (SELECT pattern FROM role_grants g "
                          "JOIN roles r ON r.id = g.role_id WHERE r.name = 'kids' ORDER BY pattern)"),
                   g199 + " core.kids.read");
       }},
      {"the guard refuses only the account that would leave no administrator",
       {{with(Acct("root", {7000, "c"}, {"admin"}), [](SharedAccount& a) { a.Disabled = true; }),
         Acct("bob", {7000, "c"})},
        {}},
       {"applied account bob made c 7000",
        "refused account root it would leave no administrator here c 7000"},
       [](MergeTest& t) {
         // Root's update did run, and was then undone by the rollback to the savepoint when no
         // administrator was left. Bob's item comes later in the same transaction and is
         // committed, so one refused item does not cost the others.
         EXPECT_EQ(t.Int("SELECT disabled FROM users WHERE username = 'root'"), 0);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM users WHERE username = 'bob'"), 1);
       }},
      {"the guard refuses a role that takes full control away",
       {{}, {RoleOf("admin", {"core.system.read"}, {7000, "c"}), RoleOf("kids", {"core.x"}, {7000, "c"})}},
       {"applied role kids changed c 7000", "dropped role kids changed b 3000",
        "refused role admin it would leave no administrator here c 7000"},
       [](MergeTest& t) {
         // The admin role had already lost its grants inside the item when adminKeptTx failed, so
         // finding '**' here proves that the rollback also brings back the deleted rows.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM role_grants g JOIN roles r ON r.id = g.role_id "
                         "WHERE r.name = 'admin' AND pattern = '**'"),
                   1);
       }},
      {"a stamp 25 h ahead is refused with its time",
       {{with(Acct("ann", {ahead, "c"}), [](SharedAccount& a) { a.DisplayName = "X"; })},
        {RoleOf("kids", {}, {ahead, "c"})}},
       {"refused role kids " + ahead_what + " c " + std::to_string(ahead),
        "refused account ann " + ahead_what + " c " + std::to_string(ahead)},
       [](MergeTest& t) { EXPECT_EQ(t.Text("SELECT display_name FROM users WHERE username = 'ann'"), "ann display"); }},
      {"a base 25 h ahead is stored as the zero stamp",
       {{with(Seeded("ann", {6000, "c"}, {ahead, "z"}), [](SharedAccount& a) { a.DisplayName = "X"; })},
        {with(RoleOf("kids", {"core.x"}, {7000, "c"}), [](SharedRole& r) { r.Base = {ahead, "z"}; })}},
       {"applied role kids changed c 7000", "applied account ann changed c 6000", "dropped role kids changed b 3000",
        "dropped account ann changed b 5000"},
       [](MergeTest& t) {
         // The base is replaced by the zero stamp before it is compared with the local version,
         // not just before it is stored. That is why both local changes are reported as dropped in
         // this case.
         EXPECT_EQ(t.Text("SELECT base_at || '/' || base_by FROM users WHERE username = 'ann'"), "0/");
         EXPECT_EQ(t.Text("SELECT base_at || '/' || base_by FROM roles WHERE name = 'kids'"), "0/");
       }},
      {"a deletion of a name new here leaves a tombstone; an older copy then loses to it",
       {{Tomb("zed", {7000, "c"}, {6500, "c"})}, {}},
       {},
       [](MergeTest& t) {
         // The tombstone is stored with the sender's stamp and base, although the merge reports no
         // line for it.
         EXPECT_EQ(t.Text("SELECT ver_at || ver_by || ' ' || base_at || base_by FROM account_tombstones "
                          "WHERE username = 'zed'"),
                   "7000c 6500c");
         // The second merge reads the tombstone as a deleted account at 7000, and a copy stamped
         // 6000 is not newer, so it is skipped before anything is written.
         EXPECT_THAT(Lines(Merge(t.S(), AccountSet{{Acct("zed", {6000, "c"})}, {}})), IsEmpty());
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM users WHERE username = 'zed'"), 0);
       }},
      {"a deletion removes the account with its sessions",
       {{Tomb("ann", {6000, "c"}, {5000, "b"})}, {}},
       {"applied account ann deleted c 6000"},
       [](MergeTest& t) {
         // The three tables can be counted whole because only ann has rows in sessions and
         // user_prefs. Root came without a Home member, and for such an account setHomeTx returns
         // without creating a row.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM users WHERE username = 'ann'"), 0);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM sessions"), 0);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM user_prefs"), 0);
         EXPECT_EQ(t.Text("SELECT ver_at || ver_by || ' ' || base_at || base_by FROM account_tombstones "
                          "WHERE username = 'ann'"),
                   "6000c 5000b");
       }},
      {"a newer copy of an account deleted here makes it again",
       {{Acct("gone", {6000, "c"})}, {}},
       {"applied account gone made c 6000", "dropped account gone deleted b 4000"},
       [](MergeTest& t) { EXPECT_EQ(t.Int("SELECT COUNT(*) FROM account_tombstones WHERE username = 'gone'"), 0); }},
      {"a newer account with the same content takes only the stamps",
       {{Seeded("ann", {6000, "c"}, {5000, "b"})}, {}},
       {},
       [](MergeTest& t) {
         // The seed was merged one minute before this case's record, so an updated_at of now minus
         // 60 seconds shows that only the four stamp columns were written.
         EXPECT_EQ(t.Text("SELECT ver_at || ver_by || ' ' || base_at || base_by || ' ' || updated_at "
                          "FROM users WHERE username = 'ann'"),
                   "6000c 5000b " + std::to_string(t.clock_.Now().Unix() - 60));
       }},
      {"a newer role with the same content is not written at all",
       {{}, {RoleOf("kids", {"core.kids.read"}, {7000, "c"})}},
       {},
       [](MergeTest& t) { EXPECT_EQ(t.Int("SELECT ver_at FROM roles WHERE name = 'kids'"), 3000); }},
      {"keys: a new list for an account without a record, a changed list, an unchanged one",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}),
              [](SharedAccount& a) { a.SSHKeys = std::vector<std::string>{"ssh-ed25519 AAAA k1"}; }),
         with(Seeded("root", {6000, "c"}, {1000, "a"}),
              [](SharedAccount& a) { a.SSHKeys = std::vector<std::string>{"ssh-ed25519 AAAA r2"}; })},
        {}},
       {"applied account ann changed c 6000", "applied account root changed c 6000", "keys ann", "keys root"},
       nullptr},
      {"keys: [] for an account without a record leaves it without one; the same list is no change",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}),
              [](SharedAccount& a) {
                // The empty list alone would not reach the update, since sameAccount treats it as
                // equal to having no record. The new display name makes the account differ, so the
                // rule inside the UPDATE statement is really put to work.
                a.SSHKeys = std::vector<std::string>{};
                a.DisplayName = "X";
              }),
         with(Seeded("root", {6000, "c"}, {1000, "a"}), [](SharedAccount& a) { a.DisplayName = "X"; }),
         with(Acct("bob", {6000, "c"}), [](SharedAccount& a) { a.SSHKeys = std::vector<std::string>{}; })},
        {}},
       {"applied account ann changed c 6000", "applied account root changed c 6000",
        "applied account bob made c 6000"},
       [](MergeTest& t) {
         // For an existing row without a key record, a sent [] leaves the column NULL. Bob is new,
         // so his row is inserted with the list just as it was sent, which is why the two end up
         // different.
         EXPECT_EQ(t.Text("SELECT ssh_keys FROM users WHERE username = 'ann'"), "<null>");
         EXPECT_EQ(t.Text("SELECT ssh_keys FROM users WHERE username = 'root'"), "[\"ssh-ed25519 AAAA r1\"]");
         EXPECT_EQ(t.Text("SELECT ssh_keys FROM users WHERE username = 'bob'"), "[]");
       }},
      {"a Home member of 16385 bytes is ignored, one of 16384 taken",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}),
              [](SharedAccount& a) { a.Home = base::json::Raw("\"" + std::string(16383, 'h') + "\""); }),
         with(Seeded("root", {6000, "c"}, {1000, "a"}),
              [](SharedAccount& a) { a.Home = base::json::Raw("\"" + std::string(16382, 'h') + "\""); })},
        {}},
       {"applied account ann changed c 6000", "applied account root changed c 6000"},
       [](MergeTest& t) {
         // 16383 letters and two quotes make 16385 bytes, one over kMaxHomeBytes. setHomeTx then
         // returns without an error and without writing, so the account still counts as applied
         // and its old home stays in place.
         EXPECT_EQ(t.Text("SELECT p.body FROM user_prefs p JOIN users u ON u.id = p.user_id "
                          "WHERE u.username = 'ann'"),
                   "{\"theme\":\"dark\",\"home\":{\"x\":1}}");
         // Root's home is 16382 + 2 = 16384 bytes, exactly the limit. The body around it adds 8
         // bytes for {"home": and 1 for the closing brace, hence the 9.
         EXPECT_EQ(t.Int("SELECT length(p.body) FROM user_prefs p JOIN users u ON u.id = p.user_id "
                         "WHERE u.username = 'root'"),
                   16384 + 9);
       }},
      {"an absent Home member removes the one here, keeping the other members",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}), [](SharedAccount& a) { a.Home = base::json::Raw(); })}, {}},
       {"applied account ann changed c 6000"},
       [](MergeTest& t) {
         // Only the home member is erased from the stored object. The theme belongs to this
         // machine's preferences and is not part of the shared record, so it has to survive.
         EXPECT_EQ(t.Text("SELECT p.body FROM user_prefs p JOIN users u ON u.id = p.user_id "
                          "WHERE u.username = 'ann'"),
                   "{\"theme\":\"dark\"}");
       }},
      {"an account naming a role missing here, or one refused, is refused",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}),
              [](SharedAccount& a) { a.Roles = RoleNames{{"operator", "wizard"}, true}; }),
         Acct("bob", {6000, "c"}, {"plus"})},
        {RoleOf("plus", {}, {ahead, "c"})}},
       {"refused role plus " + ahead_what + " c " + std::to_string(ahead),
        "refused account ann its role wizard is not on this zevra c 6000",
        "refused account bob its role plus is not on this zevra c 6000"},
       [](MergeTest& t) {
         // By the time wizard turned out to be missing, ann's old role links were already deleted
         // and operator had been linked anew. The rollback restores the row and its links
         // together.
         EXPECT_EQ(t.Text("SELECT group_concat(r.name) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                          "JOIN users u ON u.id = ur.user_id WHERE u.username = 'ann'"),
                   "operator");
       }},
      {"an account without a password is refused",
       {{with(Acct("bob", {7000, "c"}), [](SharedAccount& a) { a.PwHash.clear(); })}, {}},
       {"refused account bob it has no password c 7000"},
       nullptr},
      {"names that are not account names are ignored",
       {{Acct("Bad Name", {7000, "c"}), Acct("x", {7000, "c"})}, {RoleOf("Kids", {}, {7000, "c"})}},
       {},
       [](MergeTest& t) { EXPECT_EQ(t.Int("SELECT COUNT(*) FROM users"), 2); }},
      {"switching an account off ends its sessions and phones",
       {{with(Seeded("ann", {6000, "c"}, {5000, "b"}), [](SharedAccount& a) { a.Disabled = true; })}, {}},
       {"applied account ann changed c 6000"},
       [](MergeTest& t) {
         // The password is unchanged here, so it is the disabled flag alone that makes
         // applyAccountTx end the sign-ins.
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM sessions"), 0);
         EXPECT_EQ(t.Int("SELECT COUNT(*) FROM phones"), 0);
       }},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Fresh("case" + std::to_string(i));
    // The three are kids, root and ann. The seed's tombstone for gone is stored too, but a
    // deletion of a name that was unknown here is not listed as applied.
    ASSERT_EQ(Merge(S(), Seed()).Applied.size(), 3u);
    // Something of ann's that only this machine has.
    int64_t ann = Int("SELECT id FROM users WHERE username = 'ann'");
    // The seed brings no sign-ins, so without this session and phone the cases about deleting and
    // disabling an account would pass with nothing to remove.
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, ann, 0, base::time::kHour, "", "").ok());
    ASSERT_TRUE(S().CreatePhone(ctx_, ann, "p", "").ok());
    // The merge has already created this row from ann's Home member. The home value must stay
    // equal to the seed's, or the cases that send ann unchanged would see a difference; the theme
    // is what the Home cases expect to be kept.
    Exec("UPDATE user_prefs SET body = '{\"theme\":\"dark\",\"home\":{\"x\":1}}' WHERE user_id = ?", {ann});
    // Time has to move on so that a row rewritten by the next merge can be told from one left
    // alone by its updated_at.
    Advance(base::time::kMinute);
    int hooks = 0;
    // The hook is set after the seed has gone in, so the count covers the case's own merge only.
    S().OnAccountsChanged([&] { hooks++; });
    EXPECT_EQ(Lines(Merge(S(), c.in)), c.want);
    bool applied = false;
    for (const std::string& l : c.want) applied = applied || l.rfind("applied", 0) == 0;
    // One call per merge however many items were applied, and none when everything was refused,
    // skipped or changed in its stamps alone.
    EXPECT_EQ(hooks, applied ? 1 : 0);
    // The hook holds a reference to hooks, a local of this loop body, so it is taken off before
    // that variable goes away and before later merges run.
    S().OnAccountsChanged(nullptr);
    if (c.check) c.check(*this);
  }
}

// ---- the merge between two machines ----

class TwoMachinesTest : public MergeTest {
 protected:
  void SetUp() override {
    MergeTest::SetUp();
    S().SetOrigin(kFpA);
    b_ = OpenOther("b", kFpB);
    ASSERT_TRUE(b_);
  }
  void TearDown() override {
    // B is closed first because it reads the base fixture's clock and its file lies in that
    // fixture's directory.
    b_.reset();
    MergeTest::TearDown();
  }
  // Machine A with one of everything a record carries.
  void FillA() {
    int64_t root = MustCreate("root", {"admin"});
    int64_t ann = MustCreate("ann", {"operator", "auditor"});
    int64_t bob = MustCreate("bob", {});
    int64_t cid = MustCreate("cid", {"household"});
    ASSERT_TRUE(S().SetSSHKeys(ctx_, root, std::vector<std::string>{"ssh-ed25519 AAAA root@a"}).ok());
    ASSERT_TRUE(S().SetSSHKeys(ctx_, ann, std::vector<std::string>{}).ok());
    ASSERT_TRUE(S().SetPrefs(ctx_, ann, "core", "{\"home\": {\"cards\": [\"net\", \"apps\"]}}").ok());
    ASSERT_TRUE(S().EnrolTOTP(ctx_, ann, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").ok());
    ASSERT_TRUE(S().SetDisabled(ctx_, bob, true).ok());
    // This has to come before cid is deleted: all four accounts still hold the password "pw" here,
    // and the expected count includes cid.
    ASSERT_EQ(S().FlagPasswords(ctx_, {"pw"}).usernames.size(), 4u);
    ASSERT_TRUE(S().DeleteUser(ctx_, cid).ok());
    // A role from a third machine, and a changed built-in one.
    AccountSet third{{}, {RoleOf("kids", {"core.kids.read", "core.device.pause"}, {kNowMs - 1000, "c"}),
                          RoleOf("operator", {"core.system.read"}, {kNowMs - 1000, "c"})}};
    // Kids is new here. Operator still has a zero stamp, so a version one second before the
    // clock's start is newer and replaces the built-in content.
    ASSERT_EQ(Merge(S(), third).Applied.size(), 2u);
    // Bob's role is one that only the merge above created, so this follows it. It also makes the
    // transfer to B depend on roles being handled before accounts.
    ASSERT_TRUE(S().SetRoles(ctx_, bob, {"kids"}).ok());
  }
  Store& B() { return *b_; }
  std::unique_ptr<Store> b_;
};

TEST_F(TwoMachinesTest, MergeIntoAnEmptyMachineGivesTheSameRecord) {
  FillA();
  Advance(base::time::kMinute);
  AccountSet a = Read(S());
  int hooks = 0;
  B().OnAccountsChanged([&] { hooks++; });
  // The five applied items are the live accounts root, ann and bob and the roles kids and
  // operator. Built-in roles that still carry a zero stamp are not newer than B's and are skipped,
  // and cid's tombstone is stored without being listed.
  MergeResult first = Merge(B(), a);
  // Every account and the tombstone's name; the kids role and the changed
  // operator role.
  EXPECT_EQ(first.Applied.size(), 5u);
  EXPECT_THAT(first.Dropped, IsEmpty());
  EXPECT_THAT(first.Refused, IsEmpty());
  // Ann's list is present but empty, and for an account with no earlier record an empty list does
  // not count as a change of keys.
  EXPECT_THAT(first.KeysChanged, ElementsAre("root"));
  EXPECT_EQ(hooks, 1);
  AccountSet b = Read(B());
  // The time of the last update is left out because B writes its own clock's time there, which is
  // a minute later than on A. Everything else, stamps included, has to match.
  EXPECT_THAT(Differences(a, b, false), IsEmpty());
  const SharedAccount* cid = Find(b, "cid");
  ASSERT_NE(cid, nullptr);
  EXPECT_TRUE(cid->Deleted);

  // The same record again, and B's own record back into A: nothing moves.
  EXPECT_THAT(Lines(Merge(B(), a)), IsEmpty());
  // Equal stamps are not newer, so each entry is skipped at its first comparison. This is what
  // keeps two paired machines from sending the same change back and forth.
  EXPECT_THAT(Differences(Read(B()), b), IsEmpty());
  EXPECT_THAT(Lines(Merge(S(), b)), IsEmpty());
  EXPECT_THAT(Differences(Read(S()), a), IsEmpty());
  EXPECT_EQ(hooks, 1);

  // B signs its merged accounts in with the password made on A.
  EXPECT_TRUE(errors::Is(B().Authenticate(ctx_, "bob", "pw", "").error(), ErrAccountOff));
  EXPECT_TRUE(B().Authenticate(ctx_, "root", "pw", "").ok());
}

// A password that arrives from the other machine is a new password here:
// whatever the old one opened here (sessions, phones) ends with it, and the
// Linux password is out of step until a sign-in brings it. The same
// password under a newer stamp, or another change, ends nothing.
TEST_F(TwoMachinesTest, APasswordThatArrivesEndsTheSignInsOfTheOldOne) {
  int64_t root = MustCreate("root");
  int64_t ann = MustCreate("ann", {"operator"});
  int64_t bob = MustCreate("bob", {"operator"});
  ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, root, "pw").ok());
  Advance(base::time::kMinute);
  ASSERT_EQ(Merge(B(), Read(S())).Applied.size(), 3u);
  // Each call leaves two sessions and one phone behind: a plain session, then a phone with a
  // session of its own. It also marks the Linux password as in step, so a later change of that
  // mark can be seen.
  auto signIns = [&](int64_t id) {
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
    Result<NewPhone> p = S().CreatePhone(ctx_, id, "phone", "");
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
    ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, id, "pw").ok());
  };
  signIns(ann);
  signIns(bob);
  // Bob now has three sessions. This one's token is kept so that the end of the test can show that
  // it still works, not just that a row remains.
  Result<Session> kept = S().CreatePhoneSession(ctx_, bob, 0, base::time::kHour, "", "");
  ASSERT_TRUE(kept.ok());
  // The fallback differs from the expected value, so a failed lookup cannot pass as success.
  ASSERT_EQ(S().LinuxPasswordOf(ctx_, ann).value_or(LinuxPassword::kLocked), LinuxPassword::kInStep);

  // On B: ann's password changes, bob's display name does.
  Advance(base::time::kMinute);
  // The accounts are looked up on B because row ids are local: the merge matches accounts by
  // username and lets each database number its own rows.
  Result<User> b_ann = B().Authenticate(ctx_, "ann", "pw", "");
  Result<User> b_bob = B().Authenticate(ctx_, "bob", "pw", "");
  ASSERT_TRUE(b_ann.ok() && b_bob.ok());
  ASSERT_TRUE(B().SetPassword(ctx_, b_ann->ID, "anns-new-password").ok());
  ASSERT_TRUE(B().SetDisplayName(ctx_, b_bob->ID, "Bob").ok());
  Advance(base::time::kMinute);
  MergeResult r = Merge(S(), Read(B()));
  // B stamped both changes after two advances of a minute, hence 2 * 60000. The absence of dropped
  // lines shows that B's copies name A's version as their base.
  EXPECT_THAT(Lines(r), ElementsAre("applied account ann changed " + kFpB + " " + std::to_string(kNowMs + 2 * 60000),
                                    "applied account bob changed " + kFpB + " " + std::to_string(kNowMs + 2 * 60000)));
  ASSERT_EQ(r.NewPasswords.size(), 1u);
  EXPECT_EQ(r.NewPasswords[0].first, "ann");
  // The two are ann's plain session and the one that belongs to her phone. Bob is missing from the
  // list because his password hash came back unchanged.
  EXPECT_EQ(r.NewPasswords[0].second.sessions, 2);
  EXPECT_EQ(r.NewPasswords[0].second.phones, 1);
  struct Left {
    int64_t id;
    int64_t sessions, phones;
    LinuxPassword linux_pw;
  };
  // Ann's row goes to the state of waiting to be locked because the update saw a different
  // pw_hash. Bob's went through the same update with an equal hash, so his mark, his three
  // sessions and his phone all stay.
  for (const Left& l : {Left{ann, 0, 0, LinuxPassword::kToLock}, Left{bob, 3, 1, LinuxPassword::kInStep}}) {
    SCOPED_TRACE(l.id);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {l.id}), l.sessions);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {l.id}), l.phones);
    EXPECT_EQ(S().LinuxPasswordOf(ctx_, l.id).value_or(LinuxPassword::kInStep), l.linux_pw);
  }
  EXPECT_TRUE(S().LookupSession(ctx_, kept->Token).ok());
  EXPECT_THAT(S().LinuxPasswordsToLock(ctx_).value_or(std::vector<std::string>{}), ElementsAre("ann"));
  EXPECT_TRUE(S().Authenticate(ctx_, "ann", "anns-new-password", "").ok());

  // The same record again ends nothing more, nor marks anything.
  ASSERT_TRUE(S().LinuxPasswordLocked(ctx_, "ann").ok());
  // A session opened with the new password has to survive a repeat of the record. The stamps are
  // equal now, so the merge skips ann before the point where sign-ins would end.
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, ann, 0, base::time::kHour, "", "").ok());
  EXPECT_THAT(Merge(S(), Read(B())).NewPasswords, IsEmpty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {ann}), 1);
  // Still locked, and not put back to waiting for a lock: a repeated record must not undo what was
  // done about the Linux password after the first one.
  EXPECT_EQ(S().LinuxPasswordOf(ctx_, ann).value_or(LinuxPassword::kInStep), LinuxPassword::kLocked);
}

TEST_F(TwoMachinesTest, MergeWhileEightTasksSignIn) {
  for (int i = 0; i < 8; i++) {
    Result<int64_t> id = B().CreateUser(ctx_, "user" + std::to_string(i), "", "pw", {"admin"});
    ASSERT_TRUE(id.ok());
  }
  AccountSet big;
  for (int i = 0; i < 20; i++) {
    big.Roles.push_back(RoleOf("role" + std::to_string(i), {"core.r" + std::to_string(i) + ".read"}, {kNowMs, kFpA}));
  }
  for (int i = 0; i < 500; i++) {
    // The remainder spreads 500 accounts evenly over the 20 roles, 25 to each. The roles travel in
    // the same record, so all these links depend on the roles having been applied first.
    big.Accounts.push_back(Acct("acct" + std::to_string(i), {kNowMs, kFpA}, {"role" + std::to_string(i % 20)}));
  }
  std::atomic<bool> merged{false};
  std::atomic<int> sign_ins{0};
  // One slot per thread, sized before any thread starts, so each thread writes only its own entry
  // and no lock is needed.
  std::vector<std::string> errs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop goes on changing its variable while the
    // threads run; the rest is shared by reference and outlives them through the join below.
    threads.emplace_back([&, i] {
      const std::string name = "user" + std::to_string(i);
      // Until the merge is over, and a few times after, so some run beside it.
      for (int n = 0; !merged.load() || n < 3; n++) {
        // Every fourth try, at n = 3, 7 and so on, uses a wrong password, so refused sign-ins run
        // beside the merge as well.
        Result<User> u = B().Authenticate(ctx_, name, n % 4 == 3 ? "wrong" : "pw", "");
        // Bad credentials are the expected answer to those tries. Any other error, such as one
        // from a busy database, is kept for the check after the join.
        if (!u.ok() && !errors::Is(u.error(), ErrBadCredentials)) errs[static_cast<size_t>(i)] = u.error().message();
        sign_ins++;
      }
    });
  }
  Result<MergeResult> r = B().MergeAccounts(ctx_, big);
  // This is set whether or not the merge succeeded, and the result is asserted only after the
  // join. Otherwise the threads would loop on, or be destroyed while still running, which ends the
  // whole program.
  merged = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 20 roles and 500 accounts.
  EXPECT_EQ(r->Applied.size(), 520u);
  EXPECT_THAT(r->Refused, IsEmpty());
  for (const std::string& e : errs) EXPECT_EQ(e, "");
  // Eight threads make at least three tries each, even when the merge is over before they begin.
  EXPECT_GE(sign_ins.load(), 24);
}

// ---- clashes ----

TEST(Clashes, ClashesOverTheirEdgeCases) {
  SharedAccount ann = Acct("ann", {5000, "a"}, {"admin"});
  ann.TOTPEnabled = true;
  ann.SSHKeys = std::vector<std::string>{"k"};
  ann.Updated = kStart;
  ann.Home = base::json::Raw("{\"a\":1}");
  ann.NTHash = "0123456789ABCDEF0123456789ABCDEF";
  // The summary shown to a person gives the number of keys and not the keys, and says nothing of
  // the password, the NT hash or the Home member. The updated member is left out when the time is
  // 0, as in bob's case below.
  const std::string ann_summary =
      "{\"disabled\":false,\"display_name\":\"ann display\",\"roles\":[\"admin\"],\"ssh_keys\":1,"
      "\"two_factor\":true,\"updated\":\"2026-01-01T00:00:00Z\"}";
  // A zero stamp on a built-in role means that it was never changed on that machine. Such a role
  // can still differ between two machines, as op and op_other do.
  SharedRole op = RoleOf("operator", {"core.system.read"}, {0, ""});
  op.Builtin = true;
  SharedRole op_other = op;
  op_other.Grants = {"core.system.read", "core.module.read"};

  auto set = [](std::vector<SharedAccount> a, std::vector<SharedRole> r) { return AccountSet{a, r}; };
  auto with = [](auto a, const auto& f) {
    f(a);
    return a;
  };
  // The strings in want are built from a clash's kind, its name and the two summaries, with the
  // summary from here first.
  struct Case {
    const char* name;
    AccountSet here, there;
    std::vector<std::string> want;  // kind name here there
  };
  const Case cases[] = {
      {"built-in roles never changed are no clash", set({}, {op}), set({}, {op_other}), {}},
      {"a built-in role changed on one side clashes",
       set({}, {op}),
       set({}, {[&] {
             // Only one side needs a stamp for the difference to count as a clash; op on the other
             // side keeps its zero stamp.
             SharedRole r = op_other;
             r.Ver = {7, "b"};
             return r;
           }()}),
       {"role operator {\"description\":\"\",\"grants\":[\"core.system.read\"]} "
        "{\"description\":\"\",\"grants\":[\"core.system.read\",\"core.module.read\"]}"}},
      {"grants in another order are no clash",
       set({}, {RoleOf("kids", {"a.b", "c.d"}, {1, "a"})}),
       set({}, {RoleOf("kids", {"c.d", "a.b"}, {2, "b"})}),
       {}},
      {"only the Home member or the NT hash differ: no clash",
       set({ann}, {}),
       set({with(ann,
                 [](SharedAccount& a) {
                   // All four ignored fields change at once, so the case would fail if any one of
                   // them were counted.
                   a.Home = base::json::Raw("{\"b\":2}");
                   a.NTHash.clear();
                   a.Ver = {9, "b"};
                   a.Updated = 0;
                 })},
           {}),
       {}},
      {"only the password hash differs: a clash whose summaries look alike",
       set({ann}, {}),
       set({with(ann, [](SharedAccount& a) { a.PwHash = "other"; })}, {}),
       {"account ann " + ann_summary + " " + ann_summary}},
      {"deleted here, live there",
       set({Tomb("ann", {kNowMs + 500, "a"})}, {}),
       set({ann}, {}),
       {"account ann {\"deleted\":true,\"updated\":\"2026-01-01T00:00:00.5Z\"} " + ann_summary}},
      {"two deletions, or a name missing there, are no clash",
       set({Tomb("ann", {1, "a"}), Acct("bob", {1, "a"})}, {RoleOf("kids", {}, {1, "a"})}),
       set({Tomb("ann", {2, "b"})}, {}),
       {}},
      {"an empty key list and no list are one account",
       set({with(ann, [](SharedAccount& a) { a.SSHKeys = std::vector<std::string>{}; })}, {}),
       set({with(ann, [](SharedAccount& a) { a.SSHKeys.reset(); })}, {}),
       {}},
      {"a key list against no list clashes",
       set({ann}, {}),
       set({with(ann, [](SharedAccount& a) { a.SSHKeys.reset(); })}, {}),
       {"account ann " + ann_summary +
        " {\"disabled\":false,\"display_name\":\"ann display\",\"roles\":[\"admin\"],"
        "\"two_factor\":true,\"updated\":\"2026-01-01T00:00:00Z\"}"}},
      {"roles first; a list never sent shows as null, an empty one as []",
       set({with(Acct("bob", {1, "a"}, {}), [](SharedAccount& a) { a.DisplayName = "Bob"; })},
           {RoleOf("kids", {"a.b"}, {1, "a"})}),
       set({with(Acct("bob", {1, "a"}, {}), [](SharedAccount& a) { a.Roles = RoleNames{}; })},
           {RoleOf("kids", {}, {1, "a"})}),
       {"role kids {\"description\":\"\",\"grants\":[\"a.b\"]} {\"description\":\"\",\"grants\":[]}",
        "account bob {\"disabled\":false,\"display_name\":\"Bob\",\"roles\":[],\"two_factor\":false} "
        "{\"disabled\":false,\"display_name\":\"bob display\",\"roles\":null,\"two_factor\":false}"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Clash& k : Clashes(c.here, c.there)) {
      got.push_back(k.Kind + " " + k.Name + " " + k.Here.text() + " " + k.There.text());
    }
    // The whole list is compared in order, which also fixes that clashes over roles come before
    // those over accounts.
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The preview's JSON form.
  std::vector<Clash> one = Clashes(set({}, {op}), set({}, {RoleOf("operator", {}, {1, "b"})}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(base::json::Marshal(one[0]).value_or(""),
            "{\"kind\":\"role\",\"name\":\"operator\",\"here\":{\"description\":\"\",\"grants\":"
            "[\"core.system.read\"]},\"there\":{\"description\":\"\",\"grants\":[]}}");
}

TEST(Clashes, MergeRulesOfContent) {
  EXPECT_TRUE(jsonEqual("", ""));
  // Emptiness is tested before any parsing, so an absent Home member is not the same as one that
  // was sent as null.
  EXPECT_FALSE(jsonEqual("", "null"));
  // The comparison is of meaning: spacing and the order of members make no difference, but the
  // order inside an array is kept the same here.
  EXPECT_TRUE(jsonEqual("{\"b\": [1, 2], \"a\": \"x\"}", "{\"a\":\"x\",\"b\":[1,2]}"));
  EXPECT_FALSE(jsonEqual("{\"a\":1}", "{\"a\":2}"));
  EXPECT_TRUE(jsonEqual("{oops", "{oops"));
  EXPECT_FALSE(jsonEqual("{oops", "{oops "));
  EXPECT_EQ(aheadWhat(Stamp{1772892300000, "x"}),  // 2026-03-07T14:05:00Z
            "it was made at 7 Mar 2026, 14:05 UTC by that zevra's clock, which is further ahead of this one's "
            "than a day");
  for (const char* ok : {"core.system.read", "**", "core.*.read"}) EXPECT_TRUE(validGrant(ok)) << ok;
  // The last four each hold one of the white-space characters that validGrant looks for: blank,
  // tab, line feed and carriage return.
  for (const char* bad : {"", "core..read", "core.**.x", "core.a b", "core.a\tb", "core.a\nb", "core.a\rb"}) {
    EXPECT_FALSE(validGrant(bad)) << bad;
  }
}

// Settling a clash, then one ordinary merge each way: both machines hold
// the chosen copy.
TEST_F(TwoMachinesTest, ClashesSettledBothWays) {
  // The same three names are made separately on both machines, so neither copy was made with
  // knowledge of the other.
  MustCreate("root", {"admin"});
  ASSERT_TRUE(B().CreateUser(ctx_, "root", "", "pw", {"admin"}).ok());
  MustCreate("ann", {"operator"});
  ASSERT_TRUE(B().CreateUser(ctx_, "ann", "Ann on B", "pw", {"auditor"}).ok());
  MustCreate("bob", {"operator"});
  ASSERT_TRUE(B().CreateUser(ctx_, "bob", "Bob on B", "pw", {}).ok());
  // One reading of B serves all three settlements, since B does not change until the merge below.
  AccountSet there = Read(B());
  std::vector<std::string> names;
  for (const Clash& c : Clashes(Read(S()), there)) names.push_back(c.Kind + " " + c.Name);
  // Each machine hashed its own "pw", so root clashes too.
  EXPECT_THAT(names, ElementsAre("account ann", "account bob", "account root"));

  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  ASSERT_TRUE(S().KeepTheirs(ctx_, there, "account", "ann").ok());
  ASSERT_TRUE(S().KeepOurs(ctx_, there, "account", "bob").ok());
  ASSERT_TRUE(S().KeepOurs(ctx_, there, "account", "root").ok());
  // Each settlement announces its change separately, unlike a merge, which calls the hook once for
  // all its items.
  EXPECT_EQ(hooks, 3);
  // Both machines share one clock, so a second passes between the settling and the merges that
  // carry it across.
  Advance(base::time::kSecond);
  Merge(B(), Read(S()));
  Merge(S(), Read(B()));
  AccountSet a = Read(S());
  AccountSet b = Read(B());
  EXPECT_THAT(Differences(a, b, false), IsEmpty());
  // The display names tell the copies apart: ann now reads as B made her, on both machines, while
  // bob keeps the name that MustCreate gave him on A.
  EXPECT_EQ(Find(a, "ann")->DisplayName, "Ann on B");
  EXPECT_THAT(Find(a, "ann")->Roles.names, ElementsAre("auditor"));
  EXPECT_EQ(Find(b, "bob")->DisplayName, "bob display");
  EXPECT_THAT(Clashes(a, b), IsEmpty());
}

// One machine keeps an empty key list where the other keeps none: once
// settled, sharing again finds nothing to settle.
TEST_F(TwoMachinesTest, ASettledClashStaysSettledWhateverTheKeyRecord) {
  int64_t ann = MustCreate("ann", {"operator"});
  ASSERT_TRUE(S().SetSSHKeys(ctx_, ann, std::vector<std::string>{}).ok());
  ASSERT_TRUE(B().CreateUser(ctx_, "ann", "Ann on B", "pw", {"operator"}).ok());
  ASSERT_THAT(Clashes(Read(S()), Read(B())), testing::SizeIs(1));
  ASSERT_TRUE(S().KeepOurs(ctx_, Read(B()), "account", "ann").ok());
  Advance(base::time::kSecond);
  Merge(B(), Read(S()));
  // The update on B kept its NULL when [] arrived, so the two machines go on differing in this
  // detail. The clash check therefore has to treat the two forms as equal, in both directions.
  EXPECT_FALSE(Find(Read(B()), "ann")->SSHKeys.has_value()) << "the case this is about";
  EXPECT_THAT(Clashes(Read(S()), Read(B())), IsEmpty());
  EXPECT_THAT(Clashes(Read(B()), Read(S())), IsEmpty());
}

TEST_F(TwoMachinesTest, ClashesSettlingStampsAndRefusals) {
  MustCreate("root", {"admin"});
  int64_t ann = MustCreate("ann", {"operator"});
  // Ours 5 s ahead, theirs an hour behind: one millisecond after ours.
  Exec("UPDATE users SET ver_at = ? WHERE id = ?", {kNowMs + 5000, ann});
  AccountSet there{{Acct("ann", {kNowMs - kHourMs, kFpB})}, {}};
  ASSERT_TRUE(S().KeepOurs(ctx_, there, "account", "ann").ok());
  // The new stamp has to beat both copies. The clock and theirs both lie behind ours at kNowMs +
  // 5000, so it becomes kNowMs + 5001, and the version it replaces becomes the base.
  EXPECT_EQ(Text("SELECT ver_at || ' ' || ver_by || ' ' || base_at FROM users WHERE id = ?", {ann}),
            std::to_string(kNowMs + 5001) + " " + kFpA + " " + std::to_string(kNowMs + 5000));
  // Theirs 13 h ahead: the choice stops at 12 h, and does not beat it.
  there.Accounts[0].Ver = {kNowMs + 13 * kHourMs, kFpB};
  ASSERT_TRUE(S().KeepOurs(ctx_, there, "account", "ann").ok());
  // Beating theirs would take 13 h and a millisecond. Stopping at 12 h keeps our own stamp well
  // inside the 24 h that other machines accept, at the price of not winning here.
  EXPECT_EQ(Int("SELECT ver_at FROM users WHERE id = ?", {ann}), kNowMs + 12 * kHourMs);

  // A tombstone here keeps being one, under the new stamp.
  int64_t cid = MustCreate("cid", {});
  ASSERT_TRUE(S().DeleteUser(ctx_, cid).ok());
  ASSERT_TRUE(S().KeepOurs(ctx_, AccountSet{{Acct("cid", {1, kFpB})}, {}}, "account", "cid").ok());
  EXPECT_EQ(Text("SELECT ver_by FROM account_tombstones WHERE username = 'cid'"), kFpA);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM users WHERE username = 'cid'"), 0);

  // Taking theirs must not switch the last administrator off.
  AccountSet off{{[] {
                    SharedAccount a = Acct("root", {1, kFpB}, {"admin"});
                    a.Disabled = true;
                    return a;
                  }()},
                 {}};
  // Root is the only administrator in this test, since ann holds just operator. The settlement
  // adds the account's name in front of the guard's message.
  Error err = S().KeepTheirs(ctx_, off, "account", "root");
  EXPECT_EQ(err.message(), "root: it would leave no administrator here");
  // The cause stays reachable beneath the added text, so callers can test for ErrLastAdmin and
  // need not compare messages.
  EXPECT_TRUE(errors::Is(err, ErrLastAdmin));
  EXPECT_EQ(Int("SELECT disabled FROM users WHERE username = 'root'"), 0);
  // Here the account stays untouched, but the role would lose its '**' grant, which is the other
  // half of what adminKeptTx asks for.
  err = S().KeepTheirs(ctx_, AccountSet{{}, {RoleOf("admin", {"core.x"}, {1, kFpB})}}, "role", "admin");
  EXPECT_EQ(err.message(), "the role admin: it would leave no administrator here");

  EXPECT_EQ(S().KeepTheirs(ctx_, off, "role", "kids").message(), "the other zevra has no role \"kids\"");
  EXPECT_EQ(S().KeepOurs(ctx_, off, "account", "zed").message(), "this zevra has no account \"zed\"");
  // Ann does exist on this machine. The message speaks of the other zevra because the record
  // passed in holds only root.
  EXPECT_EQ(S().KeepTheirs(ctx_, off, "account", "ann").message(), "the other zevra has no account \"ann\"");
}

TEST_F(TwoMachinesTest, ClashesHealClockTwoDaysAhead) {
  int64_t ann = MustCreate("ann");
  const int64_t made = kNowMs;
  clock_.SetWall(base::time::Unix(kStart + 2 * 86400));
  // The change is stamped two days ahead, with the version from kNowMs as its base. That base is
  // not ahead of any clock here and has to come through the repair unchanged.
  ASSERT_TRUE(S().SetDisplayName(ctx_, ann, "Ann").ok());
  clock_.SetWall(base::time::Unix(kStart + 60));
  // Another machine's version ahead is left to that machine; a base from
  // anywhere that far ahead is cleared.
  Exec("UPDATE roles SET ver_at = ?, ver_by = ?, base_at = ?, base_by = 'x' WHERE name = 'operator'",
       {kNowMs + 3 * 86400000LL, kFpB, kNowMs + 3 * 86400000LL});
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  Healed h = S().HealClock(ctx_);
  EXPECT_TRUE(h.err.ok());
  // Only ann's version counts, as this machine made it. Clearing the base of the operator role is
  // done as well but does not add to the number.
  EXPECT_EQ(h.versions, 1);
  EXPECT_EQ(hooks, 1);
  // The repaired version takes the present time, kStart + 60 s in milliseconds, which is still
  // later than its base.
  EXPECT_EQ(Text("SELECT ver_at || ' ' || base_at FROM users WHERE id = ?", {ann}),
            std::to_string((kStart + 60) * 1000) + " " + std::to_string(made));
  EXPECT_EQ(Text("SELECT ver_at || ' ' || base_at || base_by FROM roles WHERE name = 'operator'"),
            std::to_string(kNowMs + 3 * 86400000LL) + " 0");
  // A second run finds nothing that lies ahead and was made here, so it changes nothing and does
  // not call the hook.
  h = S().HealClock(ctx_);
  EXPECT_EQ(h.versions, 0);
  EXPECT_EQ(hooks, 1);
}

TEST_F(TwoMachinesTest, ClashesSetPeerShare) {
  // The peer is written straight into the table, without a real pairing. It is the only row, which
  // lets the checks below read share without naming a fingerprint.
  Exec("INSERT INTO fleet_peers (fingerprint, cert, paired_at) VALUES (?, x'00', 1)", {kFpB});
  EXPECT_TRUE(S().SetPeerShare(ctx_, kFpB, "accounts").ok());
  EXPECT_EQ(Text("SELECT share FROM fleet_peers"), "accounts");
  // The word is matched exactly, capital letters included, and the refusal quotes it as it was
  // given.
  EXPECT_EQ(S().SetPeerShare(ctx_, kFpB, "Accounts").message(), "store: \"Accounts\" is not a way to share");
  // kFpA is this machine's own name and has no row among the peers, so a valid way to share still
  // fails when the peer is unknown.
  EXPECT_TRUE(errors::Is(S().SetPeerShare(ctx_, kFpA, "see"), ErrNoPeer));
  EXPECT_TRUE(S().SetPeerShare(ctx_, kFpB, "see").ok());
  EXPECT_EQ(Text("SELECT share FROM fleet_peers"), "see");
}

}  // namespace
}  // namespace zevra::store
