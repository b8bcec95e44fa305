// The accounts part of a backup: export, restore, and the refusals that
// must leave the database untouched. Backup records carry password hashes;
// they are compared field by field here and never printed.
#include <cstdio>
#include <fstream>

#include "internal/base/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/store_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;

// These tests fill a store through its own methods, restore a list of records, and then read the
// tables directly to see what moved and what stayed. The records come either from Export, when the
// restore should meet the hashes it already has, or from U, when it should meet others. Dump takes
// the whole database as text, which lets the refusal test show that no row changed. Results that
// hold hashes are reduced to field names or to a plain true or false before a check can print
// them.
class BackupTest : public StoreTest {
 protected:
  // A failed export is noted as a test failure and gives an empty list, so the caller never reads
  // a result that is not there.
  std::vector<BackupUser> Export() {
    Result<std::vector<BackupUser>> list = S().ExportUsersForBackup(ctx_);
    EXPECT_TRUE(list.ok()) << list.error().message();
    return list.ok() ? *list : std::vector<BackupUser>{};
  }

  // Every row of the file as the sqlite3 tool dumps it; empty when the
  // tool is missing.
  std::string Dump() {
    // Each call writes over the same file, so a caller that wants to compare must keep the
    // returned text. Error output goes into that file too, and the exit status is checked on its
    // own.
    std::string out = dir_ + "/dump.sql";
    std::string cmd = "sqlite3 " + path_ + " .dump >" + out + " 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The hash is plain text built from the name, so it differs from the one stored for an account
  // made by MustCreate. Restoring such a record over that account counts as a new password, unless
  // the test sets PwHash itself.
  static BackupUser U(const std::string& name, std::vector<std::string> roles = {"admin"}) {
    BackupUser u;
    u.Username = name;
    u.DisplayName = name + " restored";
    u.PwHash = "hash-of-" + name;
    u.Roles = std::move(roles);
    return u;
  }
};

// The fields that differ between two exports, by name only.
std::vector<std::string> Differences(const std::vector<BackupUser>& a, const std::vector<BackupUser>& b) {
  // An empty result means the lists are equal. Lists of different length are still compared over
  // the part they share, record by record in the order given.
  std::vector<std::string> out;
  if (a.size() != b.size()) out.push_back("number of accounts");
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
    const BackupUser& x = a[i];
    const BackupUser& y = b[i];
    const std::pair<const char*, bool> fields[] = {
        {"username", x.Username == y.Username},       {"display_name", x.DisplayName == y.DisplayName},
        {"pw_hash", x.PwHash == y.PwHash},            {"totp_secret", x.TOTPSecret == y.TOTPSecret},
        {"totp_enabled", x.TOTPEnabled == y.TOTPEnabled}, {"disabled", x.Disabled == y.Disabled},
        {"roles", x.Roles == y.Roles},                {"nt_hash", x.NTHash == y.NTHash},
    };
    for (const auto& [field, same] : fields) {
      // Gives the name and the field, such as ann.pw_hash, and leaves the value out.
      if (!same) out.push_back(x.Username + "." + field);
    }
  }
  return out;
}

TEST_F(BackupTest, BackupExportThenRestoreChangesNoField) {
  int64_t root = MustCreate("root", {"admin"});
  int64_t ann = MustCreate("ann", {"operator", "auditor"});
  int64_t bob = MustCreate("bob", {});
  ASSERT_TRUE(S().EnrolTOTP(ctx_, ann, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").ok());
  ASSERT_TRUE(S().SetDisabled(ctx_, bob, true).ok());
  // From here to the UPDATE, ann gets things that a backup record has no field for: keys,
  // preferences, a session, a phone and two login columns. The restore has to leave all of them
  // alone.
  ASSERT_TRUE(S().SetSSHKeys(ctx_, ann, std::vector<std::string>{"ssh-ed25519 AAAA ann"}).ok());
  ASSERT_TRUE(S().SetPrefs(ctx_, ann, "core", "{\"home\":1}").ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, ann, 0, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().CreatePhone(ctx_, ann, "p", "").ok());
  Exec("UPDATE users SET must_change_pw = 1, failed_logins = 2 WHERE id = ?", {ann});
  std::vector<BackupUser> before = Export();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].Username, "root");
  // The roles were given as operator, auditor and come back in alphabetical order.
  EXPECT_THAT(before[1].Roles, ElementsAre("auditor", "operator"));
  EXPECT_TRUE(before[1].TOTPEnabled);
  EXPECT_TRUE(before[2].Disabled);

  // The version of each account before the restore, to be found again as its base afterwards.
  std::map<int64_t, int64_t> ver;
  for (int64_t id : {root, ann, bob}) ver[id] = Int("SELECT ver_at FROM users WHERE id = ?", {id});
  // Four columns that the backup does not carry, joined into one text so that a single comparison
  // covers them.
  const std::string kept = "SELECT created_at || ' ' || must_change_pw || ' ' || failed_logins || ' ' || "
                           "ssh_keys FROM users WHERE id = ?";
  const std::string ann_kept = Text(kept, {ann});
  // Moves the clock so that the restore's updated_at can be told from the earlier one: it must be
  // kStart + 60.
  Advance(base::time::kMinute);
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  ASSERT_TRUE(S().ReplaceUsersFromBackup(ctx_, before).ok());
  // Three accounts were written, but listeners hear of the restore once.
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(Differences(Export(), before).empty());
  for (int64_t id : {root, ann, bob}) {
    // Moved once: the old version is now the base.
    EXPECT_EQ(Int("SELECT base_at FROM users WHERE id = ?", {id}), ver[id]) << id;
    EXPECT_GT(Int("SELECT ver_at FROM users WHERE id = ?", {id}), ver[id]) << id;
  }
  EXPECT_EQ(Text(kept, {ann}), ann_kept);
  EXPECT_EQ(Text("SELECT body FROM user_prefs WHERE user_id = ?", {ann}), "{\"home\":1}");
  // The hashes in the backup equal the stored ones, so no password counts as new and ann's session
  // and phone stay.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones"), 1);
  // Every existing name is in the backup, so no account is removed and none gets a tombstone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones"), 0);
  EXPECT_EQ(Int("SELECT updated_at FROM users WHERE id = ?", {ann}), kStart + 60);
}

TEST_F(BackupTest, BackupRecordJSON) {
  // Without roles the key is still written, as an empty array, and so are the two false flags. The
  // empty totp_secret and nt_hash are left out.
  BackupUser u = U("ann", {});
  EXPECT_EQ(base::json::Marshal(u).value_or(""),
            "{\"username\":\"ann\",\"display_name\":\"ann restored\",\"pw_hash\":\"hash-of-ann\","
            "\"totp_enabled\":false,\"disabled\":false,\"roles\":[]}");
  u.TOTPSecret = "JBFHX9CSUMMI2IFV";
  u.TOTPEnabled = true;
  u.NTHash = "0123456789ABCDEF0123456789ABCDEF";
  u.Roles = {"admin"};
  // An empty display name drops its key, while the optional fields filled in above now appear.
  u.DisplayName.clear();
  EXPECT_EQ(base::json::Marshal(u).value_or(""),
            "{\"username\":\"ann\",\"pw_hash\":\"hash-of-ann\",\"totp_secret\":\"JBFHX9CSUMMI2IFV\","
            "\"totp_enabled\":true,\"disabled\":false,\"roles\":[\"admin\"],"
            "\"nt_hash\":\"0123456789ABCDEF0123456789ABCDEF\"}");
}

TEST_F(BackupTest, BackupRestoreRemovesCreatesAndSwitchesOff) {
  MustCreate("root", {"admin"});
  int64_t ann = MustCreate("ann", {"operator"});
  int64_t bob = MustCreate("bob", {"operator"});
  int64_t cid = MustCreate("cid", {});
  // Deleted before the restore, so that cid has a tombstone but no row and must take the insert
  // path.
  ASSERT_TRUE(S().DeleteUser(ctx_, cid).ok());
  const int64_t cid_death = Int("SELECT ver_at FROM account_tombstones WHERE username = 'cid'");
  // Both get two sessions, one without a phone and one tied to a phone, to tell apart what the
  // restore ends for each.
  for (int64_t id : {ann, bob}) {
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
    Result<NewPhone> p = S().CreatePhone(ctx_, id, "p", "");
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
  }
  BackupUser off = U("bob", {"operator"});
  off.Disabled = true;
  off.PwHash = Text("SELECT pw_hash FROM users WHERE id = ?", {bob});  // only switched off
  BackupUser back = U("cid", {"auditor"});
  // One character short of the 32 hex digits of an NT hash, so it must be stored as empty.
  back.NTHash = std::string(31, 'A');
  BackupUser root = U("root");
  // A full 32 digits in mixed case, which must be stored exactly as written.
  root.NTHash = "0123456789abcdef0123456789ABCDEF";
  // root and bob are updated, cid is inserted, and ann is removed because the list lacks her.
  ASSERT_TRUE(S().ReplaceUsersFromBackup(ctx_, {root, off, back}).ok());

  // ann is gone, with a tombstone, her sessions and phone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM users WHERE username = 'ann'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones WHERE username = 'ann'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {ann}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {ann}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {ann}), 0);
  // bob is switched off: his phone and its session end, the browser's
  // session stays for the sign-in check to refuse.
  EXPECT_EQ(Int("SELECT disabled FROM users WHERE id = ?", {bob}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {bob}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {bob}), 1);
  // cid comes back after her deletion, and a broken NT hash is kept empty.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones WHERE username = 'cid'"), 0);
  // The new row builds on the version of the deletion and its own version is later, so the return
  // outranks the tombstone.
  EXPECT_EQ(Int("SELECT base_at FROM users WHERE username = 'cid'"), cid_death);
  EXPECT_GT(Int("SELECT ver_at FROM users WHERE username = 'cid'"), cid_death);
  EXPECT_EQ(Text("SELECT nt_hash FROM users WHERE username = 'cid'"), "");
  EXPECT_EQ(Text("SELECT nt_hash FROM users WHERE username = 'root'"), "0123456789abcdef0123456789ABCDEF");
  Result<std::vector<User>> users = S().ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 3u);
  // Index 2 is cid: root and bob kept their rows, and hers was inserted last.
  EXPECT_THAT((*users)[2].Roles, ElementsAre("auditor"));
  EXPECT_EQ((*users)[2].DisplayName, "cid restored");
}

// A restore that puts back an older password ends what the newer one
// opened: the account's sessions and phones, all but the session doing the
// restore; its Linux password is out of step. An account whose password it
// leaves as it is keeps its sign-ins.
TEST_F(BackupTest, ARestoreThatPutsBackAnOlderPasswordEndsItsSignIns) {
  int64_t root = MustCreate("root", {"admin"});
  int64_t ann = MustCreate("ann", {"operator"});
  int64_t bob = MustCreate("bob", {"operator"});
  // Taken before the two password changes below, so it holds the older hashes of root and ann, and
  // for bob the hash he still has.
  const std::vector<BackupUser> before = Export();
  ASSERT_TRUE(S().SetPassword(ctx_, root, "roots-newer-password").ok());
  ASSERT_TRUE(S().SetPassword(ctx_, ann, "anns-newer-password").ok());
  // Made after the password changes, so for root and ann these are sign-ins that the newer
  // password stands behind. Each account has two sessions and one phone.
  for (int64_t id : {root, ann, bob}) {
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
    Result<NewPhone> p = S().CreatePhone(ctx_, id, "phone", "");
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
  }
  // Gives bob a known state that an unchanged password must leave as it is.
  ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, bob, "pw").ok());
  // A third session for root stands for the one doing the restore. Its fingerprint is passed on,
  // and it alone must be spared.
  Result<Session> restoring = S().CreatePhoneSession(ctx_, root, 0, base::time::kHour, "", "");
  ASSERT_TRUE(restoring.ok());
  ASSERT_TRUE(S().ReplaceUsersFromBackup(ctx_, before, restoring->TokenFP).ok());
  // What should be left of each account. root goes from three sessions to the spared one and loses
  // the phone, ann goes from two sessions to none, and bob keeps both sessions and his phone.
  struct Left {
    const char* name;
    int64_t id;
    int64_t sessions, phones;
    LinuxPassword linux_pw;
  };
  for (const Left& l : {Left{"root", root, 1, 0, LinuxPassword::kToLock}, Left{"ann", ann, 0, 0, LinuxPassword::kToLock},
                        Left{"bob", bob, 2, 1, LinuxPassword::kInStep}}) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {l.id}), l.sessions);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {l.id}), l.phones);
    EXPECT_EQ(S().LinuxPasswordOf(ctx_, l.id).value_or(LinuxPassword::kInStep), l.linux_pw);
  }
  // The spared session must still be found by its token, not merely be counted as a row.
  EXPECT_TRUE(S().LookupSession(ctx_, restoring->Token).ok());
  // The older password signs ann in again, which shows that the restored hash is the one in force.
  EXPECT_TRUE(S().Authenticate(ctx_, "ann", "pw", "").ok());
}

TEST_F(BackupTest, BackupWithoutAnEnabledAdminIsRestored) {
  MustCreate("root", {"admin"});
  BackupUser root = U("root");
  // The only administrator in the list is switched off and ann is an operator, yet the restore
  // must go through.
  root.Disabled = true;
  ASSERT_TRUE(S().ReplaceUsersFromBackup(ctx_, {root, U("ann", {"operator"})}).ok());
  EXPECT_EQ(Int("SELECT disabled FROM users WHERE username = 'root'"), 1);
}

TEST_F(BackupTest, BackupRefusalsWriteNothing) {
  // Dump needs the tool, and without it there would be nothing to compare.
  if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  MustCreate("root", {"admin"});
  MustCreate("ann", {"operator"});
  // Used after a good record in its case, to show that one bad entry refuses the list before the
  // good one is written.
  BackupUser no_hash = U("bob");
  no_hash.PwHash.clear();
  BackupUser no_name = U("");
  // The first three cases are refused before the transaction begins. The last two fail inside it,
  // after root has been updated and cid inserted, so they show that such writes are undone as
  // well.
  struct Case {
    const char* name;
    std::vector<BackupUser> list;
    std::string want;
  } cases[] = {
      {"an empty list", {}, "the backup contains no accounts; restoring it would leave no way to sign in"},
      {"an empty password hash after a good record",
       {U("root"), no_hash},
       "an account in the backup has no username or no password, so it could never be signed in to: \"bob\""},
      {"an empty username",
       {no_name},
       "an account in the backup has no username or no password, so it could never be signed in to: \"\""},
      {"a role this machine lacks",
       {U("root"), U("cid", {"operator", "wizard"})},
       "restoring the roles of \"cid\": store: no such role \"wizard\""},
      {"a new name twice",
       {U("root"), U("cid"), U("cid")},
       "restoring \"cid\": UNIQUE constraint failed: users.username"},
  };
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  // Taken once and compared after every case, so each refusal is held against the same starting
  // state.
  const std::string before = Dump();
  for (const Case& c : cases) {
    EXPECT_EQ(S().ReplaceUsersFromBackup(ctx_, c.list).message(), c.want) << c.name;
    // Compared whole, never printed: the dump holds the password hashes.
    EXPECT_TRUE(Dump() == before) << c.name;
  }
  // A refused restore must not tell listeners that accounts changed.
  EXPECT_EQ(hooks, 0);
}

}  // namespace
}  // namespace zevra::store
