// Accounts and roles, second factor records, sign-in with lockout,
// sessions and phones.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/store/internal.h"
#include "internal/store/session_cache.h"
#include "internal/store/store_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// ---- accounts, roles and grants ----

TEST(Names, ValidUsername) {
  // The accepted names mark the edges of the rule: two characters is the shortest, 26 letters and
  // 6 digits make 32 as the longest, and the first character may be a letter or an underscore.
  // Digits and hyphens are allowed from the second place on.
  for (const char* ok : {"ab", "_svc", "a-b_9", "zz", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ValidUsername(ok)) << ok;
  }
  // Each refused name breaks one rule. The last has 33 characters, one more than the longest
  // accepted above, and "ab\n" catches a match that would let a line break slip by at the end of
  // the text.
  for (const char* bad : {"a", "Admin", "9x", "-ab", "ab\n", "a b", "", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(ValidUsername(bad)) << bad;
  }
}

// The clock is moved five seconds past kStart before the account is made, so CreatedAt can match
// only if it was taken from the store's clock. "operator" is asked for twice and out of order; the
// roles must come back sorted and once each.
TEST_F(StoreTest, CreateUserAndReadItBack) {
  clock_.SetWall(base::time::Unix(kStart + 5));
  int64_t id = MustCreate("ann", {"operator", "auditor", "operator"});
  Result<User> u = S().GetUser(ctx_, id);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Username, "ann");
  EXPECT_EQ(u->DisplayName, "ann display");
  EXPECT_THAT(u->Roles, ElementsAre("auditor", "operator"));
  EXPECT_EQ(u->CreatedAt.Unix(), kStart + 5);
  EXPECT_FALSE(u->TOTPEnabled || u->Disabled || u->MustChangePassword);
  EXPECT_FALSE(u->LockedUntil.has_value());
  EXPECT_TRUE(u->SharePassword);
  // The password is kept in two forms. The NT hash has no salt, so the same password gives the
  // same text and can be compared directly; pw_hash has to go through CheckPass.
  EXPECT_EQ(Text("SELECT nt_hash FROM users WHERE id = ?", {id}), secret::NTHash("pw"));
  EXPECT_TRUE(secret::CheckPass("pw", Text("SELECT pw_hash FROM users WHERE id = ?", {id})).ok());

  EXPECT_TRUE(errors::Is(S().GetUser(ctx_, 999).error(), ErrNotFound));
  Result<rbac::Set> set = S().GrantsOf(ctx_, id);
  ASSERT_TRUE(set.ok());
  std::vector<std::string> grants = set->Grants();
  // Both roles hold some of these; each pattern comes once.
  EXPECT_EQ(std::set<std::string>(grants.begin(), grants.end()).size(), grants.size());
  // Nine is the size of the two roles' patterns taken together, so giving either role a pattern
  // that neither had, or taking away one that only it had, changes this number.
  EXPECT_EQ(grants.size(), 9u);
  EXPECT_TRUE(set->Can("core.audit.read"));
  EXPECT_FALSE(set->Can("core.user.write"));
  // An id without an account makes GrantsOf succeed with a set that permits nothing, while GetUser
  // answers ErrNotFound for the same id. A caller must not read success here as proof that the
  // account exists.
  Result<rbac::Set> none = S().GrantsOf(ctx_, 999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Can("core.system.read"));
}

TEST_F(StoreTest, CreateUserRefusals) {
  MustCreate("ann");
  Result<int64_t> dup = S().CreateUser(ctx_, "ann", "", "pw", {});
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicate));
  Result<int64_t> bad = S().CreateUser(ctx_, "Ann", "", "pw", {});
  EXPECT_EQ(bad.error().message(), "store: \"Ann\" is not a valid username");
  // The first role exists and the second does not, so a creation that wrote as it went would leave
  // bob and his operator row behind. The counts at the end show that neither stayed.
  Result<int64_t> role = S().CreateUser(ctx_, "bob", "", "pw", {"operator", "wizard"});
  EXPECT_EQ(role.error().message(), "store: no such role \"wizard\"");
  Result<int64_t> weak = S().CreateUser(ctx_, "cid", "", "", {});
  EXPECT_EQ(weak.error().message(), "password is too short: nothing was supplied");
  // One user and one role row are what MustCreate("ann") left, since without a role list it makes
  // an administrator. Anything above one would be the remains of a refused creation.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_roles"), 1);
}

// The account made first has the later name, so order by id and order by name give different
// lists. The second account has no roles and must still be listed, which a plain join with the
// role table would prevent.
TEST_F(StoreTest, ListUsersInIdOrderWithRoles) {
  int64_t a = MustCreate("zed", {"admin"});
  int64_t b = MustCreate("amy", {});
  Result<std::vector<User>> users = S().ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].ID, a);
  EXPECT_THAT((*users)[0].Roles, ElementsAre("admin"));
  EXPECT_EQ((*users)[1].ID, b);
  EXPECT_TRUE((*users)[1].Roles.empty());
}

// The session and the phone are there to be lost: switching off and deleting both end them, so a
// refusal that came after that work without undoing it would show in the counts below.
TEST_F(StoreTest, LastAdministratorIsKept) {
  int64_t root = MustCreate("root");
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, root, 0, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().CreatePhone(ctx_, root, "p", "").ok());
  EXPECT_TRUE(errors::Is(S().SetRoles(ctx_, root, {"operator"}), ErrLastAdmin));
  EXPECT_TRUE(errors::Is(S().SetDisabled(ctx_, root, true).error(), ErrLastAdmin));
  EXPECT_TRUE(errors::Is(S().DeleteUser(ctx_, root).error(), ErrLastAdmin));
  // Nothing of the refused changes is left.
  Result<User> u = S().GetUser(ctx_, root);
  ASSERT_TRUE(u.ok());
  EXPECT_THAT(u->Roles, ElementsAre("admin"));
  EXPECT_FALSE(u->Disabled);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones"), 0);

  // A switched-off admin does not count.
  int64_t other = MustCreate("other");
  ASSERT_TRUE(S().SetDisabled(ctx_, other, true).ok());
  // The other administrator is switched off at this point, so taking root's role would leave no
  // one able to administer. Once that account is on again the same kind of change goes through,
  // which shows that the rule counts enabled administrators and does not protect a particular
  // account.
  EXPECT_TRUE(errors::Is(S().SetRoles(ctx_, root, {}), ErrLastAdmin));
  ASSERT_TRUE(S().SetDisabled(ctx_, other, false).ok());
  EXPECT_TRUE(S().SetRoles(ctx_, root, {"operator"}).ok());
}

// Two administrators switching each other off at the same moment: the
// check and the change share one immediate transaction, so the second one
// sees the first's change and is refused as the last admin, not as a busy
// database.
TEST_F(StoreTest, TwoAdminsSwitchedOffAtOnceLeaveOne) {
  // Holds the administrator left enabled by the round before. It is switched off once the new pair
  // exists, so that exactly two are enabled when the threads start. With a third one enabled both
  // calls would succeed, and refused would be 0 instead of 1.
  int64_t survivor = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    int64_t pair[2] = {MustCreate("a" + std::to_string(round)), MustCreate("b" + std::to_string(round))};
    if (survivor != 0) {
      ASSERT_TRUE(S().SetDisabled(ctx_, survivor, true).ok());
    }
    // Both threads spin on this flag so that their calls overlap as closely as possible; started
    // one by one, the first could finish before the second began. Each thread writes its own slot
    // of got, and the slots are read after the joins, so they need no lock.
    std::atomic<bool> go{false};
    Error got[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = S().SetDisabled(ctx_, pair[i], true).error();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int refused = 0;
    for (int i = 0; i < 2; i++) {
      // A call that succeeded switched its account off. The one refused leaves its account
      // enabled, and that account becomes the survivor the next round has to switch off.
      if (got[i].ok()) continue;
      EXPECT_TRUE(errors::Is(got[i], ErrLastAdmin)) << got[i].message();
      refused++;
      survivor = pair[i];
    }
    ASSERT_EQ(refused, 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM users WHERE disabled = 0"), 1);
  }
}

TEST_F(StoreTest, SwitchingOffEndsSessionsAndPhones) {
  MustCreate("root");
  int64_t id = MustCreate("ann", {"operator"});
  int64_t other = MustCreate("bob", {"operator"});
  // The account gets a session without a phone and one that belongs to a phone, because both kinds
  // have to go. The session of bob is the control: a deletion that forgot to filter by account
  // would take it too.
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
  Result<NewPhone> p = S().CreatePhone(ctx_, id, "p", "");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, other, 0, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().SetDisabled(ctx_, id, true).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {id}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {id}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {other}), 1);
  Result<User> u = S().GetUser(ctx_, id);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->Disabled);
  ASSERT_TRUE(S().SetDisabled(ctx_, id, false).ok());
  EXPECT_FALSE(S().GetUser(ctx_, id)->Disabled);
}

// A new password that ends the account's sign-ins: every session and
// phone but the session kept and the phone that session belongs to, and
// nobody else's; switching off and deleting say what they ended too.
TEST_F(StoreTest, ANewPasswordEndsTheOtherSignIns) {
  // In each case ann starts with three sessions (the browser's, p1's and p2's) and two phones, so
  // ended and left must add up to 3 and 2. Keeping p1's session ends two sessions and one phone
  // and leaves one of each; keeping the browser's leaves one session and no phone.
  struct Case {
    const char* name;
    int keep;  // -1 none, 0 the browser's session, 1 the phone's
    Ended ended;
    int64_t sessions_left;
    int64_t phones_left;
  };
  for (const Case& c : {Case{"none kept", -1, {3, 2}, 0, 0}, Case{"the browser's kept", 0, {2, 2}, 1, 0},
                        Case{"the phone's kept", 1, {2, 1}, 1, 1}}) {
    SCOPED_TRACE(c.name);
    // The tables that refer to accounts are emptied before the accounts themselves. With the users
    // gone, each case can create root, ann and bob again without being refused as a duplicate.
    for (const char* table : {"sessions", "phones", "users"}) Exec(std::string("DELETE FROM ") + table);
    MustCreate("root");
    int64_t id = MustCreate("ann", {"operator"});
    int64_t other = MustCreate("bob", {"operator"});
    Result<Session> browser = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
    Result<NewPhone> p1 = S().CreatePhone(ctx_, id, "p1", "");
    Result<NewPhone> p2 = S().CreatePhone(ctx_, id, "p2", "");
    ASSERT_TRUE(browser.ok() && p1.ok() && p2.ok());
    Result<Session> phone = S().CreatePhoneSession(ctx_, id, p1->phone.ID, base::time::kHour, "", "");
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p2->phone.ID, base::time::kHour, "", "").ok());
    ASSERT_TRUE(S().CreatePhoneSession(ctx_, other, 0, base::time::kHour, "", "").ok());
    ASSERT_TRUE(phone.ok());
    // The session to keep is named by its fingerprint, the form under which the table holds it,
    // and not by the token the client carries. Empty text names no session, so everything ends.
    const std::string keep = c.keep < 0 ? "" : c.keep == 0 ? browser->TokenFP : phone->TokenFP;
    Result<Ended> ended = S().SetPasswordEnding(ctx_, id, "a new password", keep);
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_EQ(ended->sessions, c.ended.sessions);
    EXPECT_EQ(ended->phones, c.ended.phones);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {id}), c.sessions_left);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {id}), c.phones_left);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {other}), 1);
    EXPECT_TRUE(S().Authenticate(ctx_, "ann", "a new password", "").ok());
    if (!keep.empty()) {
      EXPECT_TRUE(S().LookupSession(ctx_, c.keep == 0 ? browser->Token : phone->Token).ok());
    }
    // Switching off reports what was still there, so its counts must equal what the password
    // change left: 0 and 0, then 1 and 0, then 1 and 1. Sessions already ended are not counted a
    // second time.
    Result<Ended> off = S().SetDisabled(ctx_, id, true);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->sessions, c.sessions_left);
    EXPECT_EQ(off->phones, c.phones_left);
  }
  // A session of another account is never the one kept.
  for (const char* table : {"sessions", "phones", "users"}) Exec(std::string("DELETE FROM ") + table);
  MustCreate("root");
  int64_t id = MustCreate("ann", {"operator"});
  int64_t other = MustCreate("bob", {"operator"});
  Result<Session> theirs = S().CreatePhoneSession(ctx_, other, 0, base::time::kHour, "", "");
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
  ASSERT_TRUE(theirs.ok());
  // The fingerprint exists but belongs to bob, so it must not spare anything of ann's: her one
  // session ends. Deleting bob afterwards still reports one session ended, which shows that the
  // password change left his alone.
  Result<Ended> ended = S().SetPasswordEnding(ctx_, id, "a new password", theirs->TokenFP);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->sessions, 1);
  Result<Ended> gone = S().DeleteUser(ctx_, other);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->sessions, 1);
}

// Every password an account gets here leaves its Linux password out of
// step, in the same write: the mark stays until that very password has been
// set on Linux, and goes from "to lock" to "locked" once the old one is.
TEST_F(StoreTest, EveryNewPasswordLeavesTheLinuxPasswordOutOfStep) {
  MustCreate("root");
  int64_t id = MustCreate("ann", {"operator"});
  // Reads the mark afresh at each call. A failed read turns into kInStep, which the checks for
  // kToLock and kLocked below would not accept.
  auto mark = [&] { return S().LinuxPasswordOf(ctx_, id).value_or(LinuxPassword::kInStep); };
  EXPECT_EQ(mark(), LinuxPassword::kLocked);  // made with it: no old one to lock
  EXPECT_THAT(S().LinuxPasswordsToLock(ctx_).value_or(std::vector<std::string>{}), ::testing::IsEmpty());
  // Both ways to set a password run through the same steps. The closures hold the call and the
  // table holds the password it sets, because the loop has to hand that password back as the old
  // one in the next round.
  struct Case {
    const char* how;
    std::function<Error()> set;
    std::string password;
  } cases[] = {
      {"set", [&] { return S().SetPassword(ctx_, id, "second password"); }, "second password"},
      {"reset", [&] { return S().SetPasswordEnding(ctx_, id, "third password", "").error(); }, "third password"},
  };
  std::string before = "pw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Reporting a password as set on Linux clears the mark only if it is the account's present
    // password. In the first round "pw" is, so the account is in step; after the change to "second
    // password" the same report further down changes nothing.
    ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, id, before).ok());
    ASSERT_EQ(mark(), LinuxPassword::kInStep);
    // The account was in step, so Linux still has the old password at this moment. That is why the
    // mark becomes kToLock here, while a newly made account starts at kLocked.
    ASSERT_TRUE(c.set().ok());
    EXPECT_EQ(mark(), LinuxPassword::kToLock);
    EXPECT_THAT(S().LinuxPasswordsToLock(ctx_).value_or(std::vector<std::string>{}), ::testing::Contains("ann"));
    ASSERT_TRUE(S().LinuxPasswordLocked(ctx_, "ann").ok());
    EXPECT_EQ(mark(), LinuxPassword::kLocked);
    EXPECT_THAT(S().LinuxPasswordsToLock(ctx_).value_or(std::vector<std::string>{}),
                ::testing::Not(::testing::Contains("ann")));
    // The password before is not the one owed.
    ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, id, before).ok());
    EXPECT_EQ(mark(), LinuxPassword::kLocked);
    // The next round begins by reporting the current password as set on Linux, so it needs the one
    // this round has just given the account.
    before = c.password;
  }
  // Locked only while still to be locked: a sign-in that set it meanwhile
  // is not undone.
  ASSERT_TRUE(S().LinuxPasswordInStep(ctx_, id, "third password").ok());
  ASSERT_TRUE(S().LinuxPasswordLocked(ctx_, "ann").ok());
  EXPECT_EQ(mark(), LinuxPassword::kInStep);
  EXPECT_TRUE(errors::Is(S().LinuxPasswordOf(ctx_, 999).error(), ErrNotFound));
}

TEST_F(StoreTest, DeleteMissingLeavesNoTombstone) {
  MustCreate("root");
  EXPECT_TRUE(errors::Is(S().DeleteUser(ctx_, 999).error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones"), 0);
}

TEST_F(StoreTest, NewPasswordLiftsBothLocksAndTheMark) {
  int64_t id = MustCreate("root");
  // Five failures on each side, taken in turn, lock both. The fifth still answers
  // ErrBadCredentials, since the lock it causes is reported from the next attempt on, and a lock
  // on one side does not disturb the counting on the other.
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "root", "bad", "", false).error(), ErrBadCredentials));
    EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "root", "bad", "", true).error(), ErrBadCredentials));
  }
  ASSERT_EQ(S().FlagPasswords(ctx_, {"pw"}).usernames.size(), 1u);
  ASSERT_TRUE(S().SetPassword(ctx_, id, "new").ok());
  // In SQL the || operator joins values as text, so one string checks five columns at once. A
  // counter, a lock time or a mark left behind would make it differ from five zeros.
  EXPECT_EQ(Text("SELECT failed_logins || locked_until || outside_failed_logins || outside_locked_until || "
                 "must_change_pw FROM users"),
            "00000");
  EXPECT_TRUE(S().Authenticate(ctx_, "root", "new", "").ok());
  EXPECT_EQ(Text("SELECT nt_hash FROM users"), secret::NTHash("new"));
}

TEST_F(StoreTest, FlagPasswordsOnceAndSkipsEmptyCandidates) {
  MustCreate("ann", {"admin"}, "published");
  MustCreate("bob", {"admin"}, "own");
  ASSERT_FALSE(S().CreateUser(ctx_, "cid", "", "", {"admin"}).ok());  // refused: nothing to flag
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  // Three candidates, one hit: the empty one is passed over, "nope" fits no account, and
  // "published" is ann's password. The hook counts calls that flagged someone and not candidates
  // tried, so it has run once.
  Flagged f = S().FlagPasswords(ctx_, {"", "nope", "published"});
  EXPECT_TRUE(f.err.ok());
  EXPECT_THAT(f.usernames, ElementsAre("ann"));
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(S().GetUser(ctx_, 1)->MustChangePassword);
  // ann is marked already and is not named again although her password is still among the
  // candidates, so only bob is new. The same call once more finds nobody and leaves the hook count
  // at 2, which makes it harmless to repeat.
  f = S().FlagPasswords(ctx_, {"published", "own"});
  EXPECT_THAT(f.usernames, ElementsAre("bob"));
  f = S().FlagPasswords(ctx_, {"published", "own"});
  EXPECT_TRUE(f.usernames.empty());
  EXPECT_EQ(hooks, 2);
  EXPECT_TRUE(S().FlagPasswords(ctx_, {""}).usernames.empty());
}

TEST_F(StoreTest, DisplayNameIsTrimmed) {
  int64_t id = MustCreate("ann");
  ASSERT_TRUE(S().SetDisplayName(ctx_, id, "  Ann Smith \t").ok());
  EXPECT_EQ(S().GetUser(ctx_, id)->DisplayName, "Ann Smith");
  // The hook is set after the successful rename, so the count starts from nothing. A rename that
  // finds no account must not announce a change that did not happen.
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  EXPECT_TRUE(errors::Is(S().SetDisplayName(ctx_, 999, "x"), ErrNotFound));
  EXPECT_EQ(hooks, 0);
}

TEST_F(StoreTest, PassedHomeLockStillShows) {
  MustCreate("root");
  for (int i = 0; i < 5; i++) (void)S().Authenticate(ctx_, "root", "bad", "");
  // The lock lasts 15 minutes and 16 have passed, so it no longer holds, yet GetUser still gives
  // its end at kStart + 900. Code that shows whether an account is locked has to compare
  // LockedUntil with the clock; a value being present is not enough.
  Advance(16 * base::time::kMinute);
  Result<User> u = S().GetUser(ctx_, 1);
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->LockedUntil.has_value());
  EXPECT_EQ(u->LockedUntil->Unix(), kStart + 15 * 60);
}

// ---- sign-in and lockout ----

int64_t failedHome(StoreTest& t) { return t.Int("SELECT failed_logins FROM users WHERE username = 'ann'"); }

TEST_F(StoreTest, UnknownAccountAndWrongPasswordLookAlike) {
  MustCreate("ann");
  Result<User> nobody = S().Authenticate(ctx_, "nobody", "pw", "");
  Result<User> wrong = S().Authenticate(ctx_, "ann", "nope", "");
  EXPECT_TRUE(errors::Is(nobody.error(), ErrBadCredentials));
  EXPECT_TRUE(errors::Is(wrong.error(), ErrBadCredentials));
  // Kind and text must both agree, because a difference in either would tell a caller which names
  // exist. Only the attempt on ann has a row to count on, so her counter stands at 1.
  EXPECT_EQ(nobody.error().message(), wrong.error().message());
  EXPECT_EQ(failedHome(*this), 1);
}

// Refusals that never reach the account's own hash check this one, so it
// must be a hash that costs a full derivation, not one turned away early.
TEST(SignIn, DummyHashCostsAFullCheck) {
  const std::string& h = dummyHash();
  ASSERT_FALSE(h.empty());
  // The placeholder must have the parameters in use now, or its check could cost less than a real
  // one. ErrMismatch, and not some other error, shows that the hash was well formed and that the
  // check went as far as comparing.
  EXPECT_FALSE(secret::NeedsRehash(h));
  for (const char* pw : {"", "pw", "zevra"}) EXPECT_TRUE(errors::Is(secret::CheckPass(pw, h), secret::ErrMismatch)) << pw;
}

// Four is one below the limit. If the success did not set the counter back to 0, the next single
// mistake would be the fifth and lock the account.
TEST_F(StoreTest, FourFailuresThenSuccessClearsTheCounter) {
  MustCreate("ann");
  for (int i = 0; i < 4; i++) (void)S().Authenticate(ctx_, "ann", "nope", "");
  EXPECT_EQ(failedHome(*this), 4);
  Result<User> u = S().Authenticate(ctx_, "ann", "pw", "");
  ASSERT_TRUE(u.ok());
  EXPECT_THAT(u->Roles, ElementsAre("admin"));
  EXPECT_EQ(failedHome(*this), 0);
}

TEST_F(StoreTest, FifthFailureLocksForFifteenMinutes) {
  MustCreate("ann");
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "nope", "").error(), ErrBadCredentials));
  }
  // The lock runs from the fifth failure, at kStart since the clock has not moved, for 15 * 60 =
  // 900 seconds. That fifth attempt was itself still answered as bad credentials.
  EXPECT_EQ(Int("SELECT locked_until FROM users"), kStart + 900);
  Advance(14 * base::time::kMinute);
  // The right password and a wrong one get the same refusal, which says
  // when the lock ends.
  for (const char* pw : {"pw", "nope"}) {
    Result<User> u = S().Authenticate(ctx_, "ann", pw, "");
    EXPECT_TRUE(errors::Is(u.error(), ErrAccountLocked)) << pw;
    // One error serves two readers: errors::Is recognises it as ErrAccountLocked, and errors::As
    // takes out the LockEnds it carries, which holds the time. Wrapping or replacing the error
    // along the way must keep both.
    const LockEnds* ends = errors::As<LockEnds>(u.error());
    ASSERT_NE(ends, nullptr) << pw;
    EXPECT_EQ(ends->at.Unix(), kStart + 900);
  }
  EXPECT_EQ(failedHome(*this), 5);  // refusals while locked count nothing
  // 14 minutes and 1 minute put the clock exactly on locked_until, and the account is open: the
  // end time itself no longer belongs to the lock. The successful sign-in then clears the counter
  // and the stored lock time.
  Advance(base::time::kMinute);
  EXPECT_TRUE(S().Authenticate(ctx_, "ann", "pw", "").ok());
  EXPECT_EQ(failedHome(*this), 0);
  EXPECT_EQ(Int("SELECT locked_until FROM users"), 0);
}

// While a side is locked, no attempt is checked against the account's own
// hash: the right password, a wrong one, a made-up name and a switched-off
// account each cost one check against the placeholder, so that neither the
// answer nor the work done tells the right password or a real account.
TEST_F(StoreTest, WhileLockedEveryAttemptCostsOnePlaceholderCheck) {
  MustCreate("root");
  MustCreate("ann");
  ASSERT_TRUE(S().SetDisabled(ctx_, MustCreate("off"), true).ok());
  for (int i = 0; i < 5; i++) (void)S().AuthenticateFrom(ctx_, "ann", "nope", "", true);
  std::vector<bool> checks;
  // The hook is told for each password check whether it ran against the placeholder. Collecting
  // the answers in order lets the comparison below prove both the number of checks and their kind:
  // {true} means one check, against the placeholder.
  S().OnPasswordCheck([&checks](bool placeholder) { checks.push_back(placeholder); });
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool outside;
    const Error& want;
    std::vector<bool> checks;
  };
  // The last row is the control. The same account and wrong password from the side that is not
  // locked are checked against the account's own hash, so the hook reports false; without it, a
  // store that used the placeholder for everyone would pass.
  const Case cases[] = {
      {"the right password, locked", "ann", "pw", true, ErrAccountLocked, {true}},
      {"a wrong one, locked", "ann", "nope", true, ErrAccountLocked, {true}},
      {"a made-up name", "nobody", "pw", true, ErrBadCredentials, {true}},
      {"a switched-off account", "off", "pw", true, ErrAccountOff, {true}},
      {"the other side, not locked", "ann", "nope", false, ErrBadCredentials, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checks.clear();
    EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, c.user, c.password, "", c.outside).error(), c.want));
    EXPECT_EQ(checks, c.checks);
  }
  // The hook refers to the local vector, so it is taken off before the vector goes out of scope.
  S().OnPasswordCheck(nullptr);
  // Two of the attempts above were made on the locked side and the count is still the five that
  // caused the lock. The wrong password from the other side went to the other counter.
  EXPECT_EQ(Int("SELECT outside_failed_logins FROM users WHERE username = 'ann'"), 5);
}

TEST_F(StoreTest, FailureAfterAPassedLockLocksAgainAtOnce) {
  MustCreate("ann");
  for (int i = 0; i < 5; i++) (void)S().Authenticate(ctx_, "ann", "nope", "");
  // When a lock runs out the counter stays at 5; only a success or a new password clears it. One
  // more failure therefore reaches the limit at once, and the new lock ends at kStart + 900 + 900.
  Advance(15 * base::time::kMinute);
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "nope", "").error(), ErrBadCredentials));
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", "").error(), ErrAccountLocked));
  EXPECT_EQ(Int("SELECT locked_until FROM users"), kStart + 1800);
}

TEST_F(StoreTest, OutsideFailuresLockOnlyTheOutside) {
  MustCreate("ann");
  for (int i = 0; i < 5; i++) (void)S().AuthenticateFrom(ctx_, "ann", "nope", "", true);
  EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "ann", "pw", "", true).error(), ErrAccountLocked));
  EXPECT_TRUE(S().AuthenticateFrom(ctx_, "ann", "pw", "", false).ok());
  // Read after a successful sign-in at home: the outside counter and lock are untouched by it.
  // Each side has its own pair of columns, and a success clears the pair of the side it came from.
  EXPECT_EQ(Text("SELECT outside_failed_logins || ' ' || outside_locked_until || ' ' || failed_logins FROM users"),
            "5 " + std::to_string(kStart + 900) + " 0");

  // Nor does a lock at home shut the outside out.
  MustCreate("bob");
  // The same with the sides exchanged. The success from outside leaves the five home failures
  // standing, so home stays locked until its own time has run out.
  for (int i = 0; i < 5; i++) (void)S().AuthenticateFrom(ctx_, "bob", "nope", "", false);
  EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "bob", "pw", "", false).error(), ErrAccountLocked));
  EXPECT_TRUE(S().AuthenticateFrom(ctx_, "bob", "pw", "", true).ok());
  EXPECT_EQ(Int("SELECT failed_logins FROM users WHERE username = 'bob'"), 5);
}

TEST_F(StoreTest, SwitchedOffAccountIsRefused) {
  MustCreate("root");
  int64_t id = MustCreate("ann");
  ASSERT_TRUE(S().SetDisabled(ctx_, id, true).ok());
  // The password is right, so the refusal can come only from the account being off. It is not
  // counted as a failure, as the zero below shows.
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", "").error(), ErrAccountOff));
  EXPECT_EQ(failedHome(*this), 0);
}

TEST_F(StoreTest, SignInFillsAMissingShareHash) {
  int64_t id = MustCreate("ann");
  // Puts the account in the state of one without a share hash. That hash can be made only from the
  // plain password, which the store has in hand during a sign-in, so a successful one fills it in
  // and the user returned already says so.
  Exec("UPDATE users SET nt_hash = '' WHERE id = ?", {id});
  EXPECT_FALSE(S().GetUser(ctx_, id)->SharePassword);
  Result<User> u = S().Authenticate(ctx_, "ann", "pw", "");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->SharePassword);
  EXPECT_EQ(Text("SELECT nt_hash FROM users WHERE id = ?", {id}), secret::NTHash("pw"));
}

// The RFC 6238 SHA-1 secret and two codes of neighbouring steps.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// A step is 30 seconds: 1111111111 / 30 gives 37037037 with one second over. The clock thus stands
// one second into the step, where the code of the step before is still inside the accepted window.
constexpr int64_t kTOTPTime = 1111111111;  // step 37037037, code 050471
constexpr int64_t kStep = 37037037;
constexpr const char* kCodeNow = "050471";
constexpr const char* kCodeBefore = "081804";  // step 37037036

// Gives each test an account with a second factor and a record of the events sent. The clock is
// put on the known time before anything else, because the two code constants fit only the steps
// around it.
class TOTPTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.SetWall(base::time::Unix(kTOTPTime));
    id_ = MustCreate("ann");
    ASSERT_TRUE(S().EnrolTOTP(ctx_, id_, kSecret).ok());
    // Set after the enrolment, so events_ holds only what the test itself causes.
    S().OnTOTP([this](const TOTPEvent& ev) { events_.push_back(ev); });
  }
  int64_t id_ = 0;
  std::vector<TOTPEvent> events_;
};

TEST_F(TOTPTest, CodeIsNeededAndGoodOnce) {
  // A right password without a code is an unfinished sign-in and not a failed one. The caller is
  // told to ask for the code, nothing is counted, and no event goes out.
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", "").error(), ErrTOTPRequired));
  EXPECT_EQ(failedHome(*this), 0);
  EXPECT_TRUE(events_.empty());

  // A wrong code after a right password counts like a wrong password. Its event has Wrong set and
  // Step 0, since a code that fits no step has none to report.
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", "123456").error(), ErrTOTPInvalid));
  EXPECT_EQ(failedHome(*this), 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].Wrong);
  EXPECT_EQ(events_[0].Step, 0);

  // The space inside the code is ignored, so it may be typed in groups as it is often displayed.
  // The event names the step that was spent, which is what another machine needs to refuse the
  // same code.
  Result<User> ok = S().Authenticate(ctx_, "ann", "pw", "050 471");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->TOTPEnabled);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(events_[1].Wrong);
  EXPECT_EQ(events_[1].Step, kStep);
  EXPECT_EQ(events_[1].Username, "ann");
  EXPECT_EQ(events_[1].At.Unix(), kTOTPTime);

  // The same code again, and the previous step's code that the window
  // still accepts, are both spent.
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", kCodeNow).error(), ErrTOTPUsed));
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", kCodeBefore).error(), ErrTOTPUsed));
  // The counter went from 1 to 0 at the successful sign-in and then up by one for each spent code.
  // A 3 here would mean that the success had not cleared it. A spent code is thus counted, and
  // reported as wrong, like any other failure.
  EXPECT_EQ(failedHome(*this), 2);
  EXPECT_TRUE(events_.back().Wrong);
}

TEST_F(TOTPTest, ConfirmingCodeCountsAsUsed) {
  // Noting a step answers true when it is new and false when it has been used. The step before the
  // current one is taken here, so its code is spent while the current code, belonging to a later
  // step, still works.
  EXPECT_TRUE(S().NoteTOTPStep(ctx_, id_, kStep - 1));
  EXPECT_FALSE(S().NoteTOTPStep(ctx_, id_, kStep - 1));
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", kCodeBefore).error(), ErrTOTPUsed));
  EXPECT_TRUE(S().Authenticate(ctx_, "ann", "pw", kCodeNow).ok());
}

TEST_F(TOTPTest, CheckUserTOTP) {
  EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, id_, "000000", false), ErrTOTPInvalid));
  EXPECT_EQ(failedHome(*this), 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].Wrong);
  EXPECT_TRUE(S().CheckUserTOTP(ctx_, id_, kCodeNow, false).ok());
  EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, id_, kCodeNow, false), ErrTOTPUsed));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1].Step, kStep);
  // The first wrong code made 1 and the reused one made 2. The right code between them did not set
  // the counter back, unlike a complete sign-in: there the count would be 1 by now.
  EXPECT_EQ(failedHome(*this), 2);
  // An id that does not exist and an account whose second factor has been removed get the same
  // answer, ErrNotFound, so a caller cannot tell the two apart by the error.
  EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, 999, kCodeNow, false), ErrNotFound));
  ASSERT_TRUE(S().RemoveTOTP(ctx_, id_).ok());
  EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, id_, kCodeNow, false), ErrNotFound));
}

// Codes typed in a session count with the sign-ins of the session's side:
// the fifth wrong one locks that side, and while it is locked no code is
// checked, the right one neither, so guessing on tells nothing. The other
// side goes on as before.
TEST_F(TOTPTest, WrongCodesOfASessionLockItsSide) {
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, id_, i % 2 == 0 ? "000000" : "999999", true), ErrTOTPInvalid));
  }
  EXPECT_EQ(Text("SELECT outside_failed_logins || ' ' || outside_locked_until || ' ' || failed_logins FROM users"),
            "5 " + std::to_string(kTOTPTime + 900) + " 0");
  EXPECT_TRUE(errors::Is(S().CheckUserTOTP(ctx_, id_, kCodeNow, true), ErrAccountLocked));
  EXPECT_EQ(Int("SELECT totp_last_step FROM users"), 0);  // the right code was not spent
  EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "ann", "pw", kCodeNow, true).error(), ErrAccountLocked));
  // The same code that was refused on the locked side is accepted here. That works only because
  // the refusal did not spend its step; had it done so, this call would answer ErrTOTPUsed.
  EXPECT_TRUE(S().CheckUserTOTP(ctx_, id_, kCodeNow, false).ok());
}

TEST_F(TOTPTest, NoHookSetSendsNothing) {
  S().OnTOTP(nullptr);
  EXPECT_TRUE(S().Authenticate(ctx_, "ann", "pw", kCodeNow).ok());
  EXPECT_TRUE(events_.empty());
}

TEST_F(TOTPTest, EventsFromElsewhere) {
  // The result says whether the event concerned an account here that has a second factor. An
  // unknown name gives false, and so does bob, who exists but has none and whose failure counter
  // must not move.
  EXPECT_FALSE(S().TOTPElsewhere(ctx_, Ev("nobody", 5)));
  int64_t plain = MustCreate("bob");
  (void)plain;
  EXPECT_FALSE(S().TOTPElsewhere(ctx_, Ev("bob", 0, true)));
  EXPECT_EQ(Int("SELECT failed_logins FROM users WHERE username = 'bob'"), 0);

  // A step spent elsewhere is spent here; an older one changes nothing.
  EXPECT_TRUE(S().TOTPElsewhere(ctx_, Ev("ann", kStep)));
  EXPECT_TRUE(errors::Is(S().Authenticate(ctx_, "ann", "pw", kCodeNow).error(), ErrTOTPUsed));
  // True although nothing changes: the account is known, but the step is older than the last one
  // spent. The stored step may only rise, since lowering it would make codes already used good
  // again.
  EXPECT_TRUE(S().TOTPElsewhere(ctx_, Ev("ann", kStep - 5)));
  EXPECT_EQ(Int("SELECT totp_last_step FROM users WHERE id = ?", {id_}), kStep);

  // Wrong codes from outside count on the outside side; the fifth locks it.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(S().TOTPElsewhere(ctx_, Ev("ann", 0, true, true)));
  // The last number is the home failure made above, when the spent code was tried in a sign-in.
  // The five events from outside went to the outside counter and did not add to it.
  EXPECT_EQ(Text("SELECT outside_failed_logins || ' ' || outside_locked_until || ' ' || failed_logins FROM users "
                 "WHERE id = ?",
                 {id_}),
            "5 " + std::to_string(kTOTPTime + 900) + " 1");
  // No code is given, yet the answer is ErrAccountLocked and not ErrTOTPRequired: the lock is
  // looked at before a code is asked for.
  EXPECT_TRUE(errors::Is(S().AuthenticateFrom(ctx_, "ann", "pw", "", true).error(), ErrAccountLocked));
}

TEST_F(TOTPTest, RemovingClearsEveryMarkInOneTransaction) {
  Result<Session> sess = S().CreatePhoneSession(ctx_, id_, 0, base::time::kHour, "", "");
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(S().MarkSecondFactor(ctx_, *sess).ok());
  Result<NewPhone> p = S().CreatePhone(ctx_, id_, "p", "");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(S().MarkPhoneSecondFactor(ctx_, p->phone).ok());

  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  // A failure at the last statement leaves the factor and its marks whole,
  // and tells the paired machines nothing.
  Exec("CREATE TRIGGER no_phone_change BEFORE UPDATE ON phones BEGIN SELECT RAISE(ABORT, 'phones are stuck'); END");
  // The trigger lets the changes to the account and its sessions pass and stops the one to phones.
  // Whatever was written before that point has to be rolled back, which the flag, the secret and
  // the session's mark below confirm.
  Error err = S().RemoveTOTP(ctx_, id_);
  EXPECT_EQ(err.message(), "phones are stuck");
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(Text("SELECT totp_enabled || totp_secret FROM users WHERE id = ?", {id_}), std::string("1") + kSecret);
  EXPECT_EQ(Int("SELECT second_factor FROM sessions"), 1);

  Exec("DROP TRIGGER no_phone_change");
  ASSERT_TRUE(S().RemoveTOTP(ctx_, id_).ok());
  EXPECT_EQ(hooks, 1);
  // The two zeros are the flag and the last step, with the emptied secret between them. The step
  // has to go back to 0 as well: left in place, it would make codes of a later enrolment look used
  // for as long as their steps were not above it.
  EXPECT_EQ(Text("SELECT totp_enabled || totp_secret || totp_last_step FROM users WHERE id = ?", {id_}), "00");
  EXPECT_EQ(Int("SELECT second_factor FROM sessions"), 0);
  EXPECT_EQ(Int("SELECT second_factor FROM phones"), 0);
}

// ---- sessions ----

TEST_F(StoreTest, SessionsLiveUnderTheirFingerprint) {
  int64_t id = MustCreate("ann");
  Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "192.0.2.1", "Firefox");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Token.size(), 64u);
  EXPECT_EQ(s->CSRF.size(), 64u);
  EXPECT_EQ(s->TokenFP, secret::Fingerprint(s->Token));
  EXPECT_EQ(s->ExpiresAt.Unix(), kStart + 3600);
  // The column holds the fingerprint, so searching it for the token itself finds nothing. The
  // client gets the token from CreatePhoneSession, and it cannot be read back from the table
  // later.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE token_fp = ?", {s->Token}), 0);
  // Phone 0 stands for a session that belongs to no phone. It is stored as NULL and comes back as
  // 0 from the lookup below, so code on either side of the table has to use the right form.
  EXPECT_EQ(Text("SELECT phone_id FROM sessions"), "<null>");

  Result<std::shared_ptr<const SessionUser>> got = S().LookupSession(ctx_, s->Token);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->session.TokenFP, s->TokenFP);
  // The record found by a lookup has no token, because the file does not hold one. Code that needs
  // the token must use the one it was given.
  EXPECT_EQ((*got)->session.Token, "");
  EXPECT_EQ((*got)->session.CSRF, s->CSRF);
  EXPECT_EQ((*got)->session.RemoteAddr, "192.0.2.1");
  EXPECT_EQ((*got)->session.UserAgent, "Firefox");
  EXPECT_EQ((*got)->session.PhoneID, 0);
  EXPECT_EQ((*got)->user.Username, "ann");
  EXPECT_THAT((*got)->user.Roles, ElementsAre("admin"));
  EXPECT_EQ((*got)->grants.Grants(), S().GrantsOf(ctx_, id)->Grants());
  EXPECT_FALSE((*got)->grants.Grants().empty());
  // What is handed in is fingerprinted before the search, so the stored fingerprint offered as a
  // token becomes the fingerprint of a fingerprint and matches no row.
  EXPECT_TRUE(errors::Is(S().LookupSession(ctx_, s->TokenFP).error(), ErrNotFound));

  ASSERT_TRUE(S().DeleteSession(ctx_, s->Token).ok());
  EXPECT_TRUE(errors::Is(S().LookupSession(ctx_, s->Token).error(), ErrNotFound));
  EXPECT_TRUE(S().DeleteSession(ctx_, s->Token).ok());  // nothing to delete is no failure
}

TEST_F(StoreTest, LookupSessionReadsWhatGetUserAndGrantsOfRead) {
  // Names and patterns with colons, digits and more bytes than letters.
  for (const char* role : {"10:x", "\xc3\x9f:\xc3\xa9", "b"}) Exec("INSERT INTO roles (name) VALUES (?)", {role});
  // "core.b" is held by two roles and must come out once. "8:z.**" starts like a length mark, and
  // the role with the two accented letters has 3 characters but 5 bytes, so reading that split at
  // colons or counted letters would go wrong here.
  for (auto [role, pattern] : {std::pair{"10:x", "core.a.*"}, {"10:x", "core.b"}, {"\xc3\x9f:\xc3\xa9", "core.b"},
                               {"\xc3\x9f:\xc3\xa9", "8:z.**"}}) {
    Exec("INSERT INTO role_grants (role_id, pattern) SELECT id, ? FROM roles WHERE name = ?", {pattern, role});
  }
  int64_t ann = MustCreate("ann", {"b", "\xc3\x9f:\xc3\xa9", "10:x", "operator"});
  int64_t bob = MustCreate("bob", {});
  for (int64_t id : {ann, bob}) {
    SCOPED_TRACE(id);
    Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
    ASSERT_TRUE(s.ok());
    Result<std::shared_ptr<const SessionUser>> got = S().LookupSession(ctx_, s->Token);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ((*got)->user.Roles, S().GetUser(ctx_, id)->Roles);
    // bob has no roles, and his set must still be a real one that permits nothing. A null set
    // would mean something different from an empty one.
    EXPECT_FALSE((*got)->grants.IsNull());
    std::vector<std::string> grants = (*got)->grants.Grants();
    EXPECT_EQ(grants, S().GrantsOf(ctx_, id)->Grants());
    EXPECT_EQ(std::set<std::string>(grants.begin(), grants.end()).size(), grants.size());
  }
  // The order is by bytes: digits come before letters, and the name whose first byte is 0xC3 comes
  // last. The roles were handed in differently, so this is not the order of creation.
  EXPECT_THAT(S().GetUser(ctx_, ann)->Roles, ElementsAre("10:x", "b", "operator", "\xc3\x9f:\xc3\xa9"));
  EXPECT_TRUE(S().GrantsOf(ctx_, ann)->Can("core.a.x"));
  EXPECT_TRUE(S().GrantsOf(ctx_, ann)->Can("8:z.y.z"));
  EXPECT_TRUE(S().GetUser(ctx_, bob)->Roles.empty());

  // A session whose account row has gone (written around the foreign key)
  // is unknown, as reading the account says.
  Result<Session> orphan = S().CreatePhoneSession(ctx_, bob, 0, base::time::kHour, "", "");
  ASSERT_TRUE(orphan.ok());
  Exec("DELETE FROM users WHERE id = ?", {bob});
  EXPECT_TRUE(errors::Is(S().LookupSession(ctx_, orphan->Token).error(), ErrNotFound));
}

TEST(CountedList, ReadsWhatSQLWrote) {
  using L = std::vector<std::string>;
  // The text is a run of items, each a byte count, a colon and that many bytes. In "3:a:b2:cd" the
  // 3 takes "a:b", colon included, and reading goes on at "2:cd". Refused are a count larger than
  // what is left, as in "3:a", a count that is missing or not a number, and a count with no colon
  // after it.
  struct Case {
    std::string text;
    std::optional<L> want;  // none: refused
  } cases[] = {
      {"", L{}},          {"1:a0:", L{"a", ""}}, {"3:a:b2:cd", L{"a:b", "cd"}}, {"3:a", std::nullopt},
      {"x:a", std::nullopt}, {":a", std::nullopt}, {"1a", std::nullopt},        {"9999999999:", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<L> got = countedList(c.text);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(DistinctInOrder, KeepsFirstOfEach) {
  using L = std::vector<std::string>;
  // Short lists and long ones are made distinct apart; both ways must
  // agree.
  L long_in, long_want;
  // Builds 0 1 2 3 4 0 1 2 3 4 0 1, so the values from the sixth on are repeats and the wanted
  // list is 0 to 4. The list is meant to be long enough for the other way of removing repeats.
  for (int i = 0; i < 12; ++i) {
    long_in.push_back(std::to_string(i % 5));
    if (i < 5) long_want.push_back(std::to_string(i));
  }
  struct Case {
    L in, want;
  } cases[] = {
      {L{}, L{}},
      {L{"a"}, L{"a"}},
      {L{"b", "a", "b", "", "a", ""}, L{"b", "a", ""}},
      {L{"x", "x", "x", "x", "x", "x", "x", "x"}, L{"x"}},
      {long_in, long_want},
  };
  for (const Case& c : cases) EXPECT_EQ(distinctInOrder(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST_F(StoreTest, LastSeenIsWrittenAtMostOnceAMinute) {
  int64_t id = MustCreate("ann");
  Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
  ASSERT_TRUE(s.ok());
  Advance(30 * base::time::kSecond);
  ASSERT_TRUE(S().LookupSession(ctx_, s->Token).ok());
  EXPECT_EQ(Int("SELECT last_seen FROM sessions"), kStart);
  // 30 + 31 = 61 seconds after the stored time, so this lookup writes and the one at 30 seconds
  // did not. The limit spares the file a write for every request, at the price of a last_seen that
  // may lag by up to a minute.
  Advance(31 * base::time::kSecond);
  Result<std::shared_ptr<const SessionUser>> got = S().LookupSession(ctx_, s->Token);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->session.LastSeen.Unix(), kStart);  // the record keeps what was read
  EXPECT_EQ(Int("SELECT last_seen FROM sessions"), kStart + 61);
}

// One thread beside the test's, running what it is given one at a time
// and returning when it is done: the same thread each time.
class other_thread {
 public:
  other_thread() : t_([this] { loop(); }) {}
  // The flag is set under the mutex so that the loop cannot test it, find it false and then miss
  // the wake-up. The join has to come before the members go, since the loop uses them to the end.
  ~other_thread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // Hands over the job and waits until the loop has emptied job_, which happens after the job has
  // run. The caller's locals may therefore be captured by reference. Waiting releases the mutex,
  // which the loop needs in order to start.
  void run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  // The job runs with the mutex held, so a job must not call run on the same object: it would wait
  // for a lock its own thread has. The job is looked at before stop_, so one handed over before
  // the end is still done.
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (job_) {
        job_();
        job_ = nullptr;
        cv_.notify_all();
      }
      if (stop_) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  // Must stay the last member. Members are built in the order they are declared, and the thread
  // starts running loop as soon as it exists, so the mutex, the condition variable, the job and
  // the flag have to be there already.
  std::thread t_;
};

// Asked one after another on one thread, which keeps what it found: each
// token finds its own session, and one that differs from a session's in
// any way finds none.
TEST_F(StoreTest, LookupSessionFindsOnlyTheTokenItIsGiven) {
  MustCreate("root");
  Result<Session> ann = S().CreatePhoneSession(ctx_, MustCreate("ann"), 0, base::time::kHour, "", "");
  Result<Session> bob = S().CreatePhoneSession(ctx_, MustCreate("bob"), 0, base::time::kHour, "", "");
  ASSERT_TRUE(ann.ok() && bob.ok());
  // Swaps one character for one that is sure to differ: an 'a' becomes 'b' and anything else
  // becomes 'a'. Writing a fixed letter would now and then leave a random token as it was.
  auto changed_at = [](std::string t, size_t i) {
    t[i] = t[i] == 'a' ? 'b' : 'a';
    return t;
  };
  const std::string& a = ann->Token;
  // The order of the rows is part of the test. The near misses come straight after a hit on ann,
  // when her record is the one kept, and the rows that go from ann to bob and back make sure a
  // kept record does not answer for another token.
  const struct {
    const char* name;
    std::string token;
    const char* user;  // null: not found
  } cases[] = {
      {"ann", a, "ann"},
      {"ann again", a, "ann"},
      {"ann's, its last character changed", changed_at(a, a.size() - 1), nullptr},
      {"ann's, its first character changed", changed_at(a, 0), nullptr},
      {"ann's but its last character", a.substr(0, a.size() - 1), nullptr},
      {"ann's and one more character", a + "0", nullptr},
      {"bob", bob->Token, "bob"},
      {"ann after bob", a, "ann"},
      {"bob after ann", bob->Token, "bob"},
      {"bob's, its last character changed", changed_at(bob->Token, a.size() - 1), nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const SessionUser>> got = S().LookupSession(ctx_, c.token);
    if (c.user == nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), ErrNotFound)) << (got.ok() ? (*got)->user.Username : got.error().message());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ((*got)->user.Username, c.user);
    }
  }
}

// The token a kept record was found by is held while that record is, and
// no longer: not once another record is kept, nor once a change has made
// it stale.
TEST(SessionCache, HoldsATokenOnlyBesideItsRecord) {
  const std::string token(64, 'a');
  const std::string fp = secret::Fingerprint(token);
  auto su = std::make_shared<SessionUser>();
  // Each step runs on a cache that has just kept the record under change count 0. Find gives it
  // back only for the same count, which is why looking with 0 succeeds and looking after Changed
  // does not.
  struct Case {
    const char* name;
    std::function<void(sessionCache&)> then;
    bool held;
  } cases[] = {
      {"kept", [](sessionCache&) {}, true},
      {"found again", [&](sessionCache& c) { ASSERT_NE(c.Find(fp, 0), nullptr); }, true},
      {"another kept", [&](sessionCache& c) { c.Keep(std::string(64, 'f'), su, 0, std::string(64, 'b')); }, false},
      {"stale when found",
       [&](sessionCache& c) {
         c.Changed();
         ASSERT_EQ(c.Find(fp, c.Changes()), nullptr);
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sessionCache c;
    c.Enable();
    // The token is handed over along with its fingerprint, so that FingerprintOf can answer for it
    // later. Text that comes back empty means that the cache no longer holds this token.
    c.Keep(fp, su, 0, token);
    k.then(c);
    EXPECT_EQ(c.FingerprintOf(token), k.held ? fp : "");
  }
}

// A signed-in request is answered from the sessions read before only while
// nothing has been written since: every change that ends a session or
// changes what it may do shows at the next lookup, whether this store made
// it or another program wrote the file.
TEST_F(StoreTest, LookupSessionSeesEveryChangeAtOnce) {
  // Each row makes one change after the session has been looked up and names what the next lookup
  // must show. The "elsewhere" rows go through Exec and not through a method of the store, so no
  // such method can have noted the change. A failed ASSERT inside one of these lambdas leaves the
  // lambda and not the test.
  struct Case {
    const char* name;
    std::function<void(StoreTest&, int64_t id, const Session&)> change;
    enum { kEnds, kLosesGrant, kRenamed } after;  // the lookup then
  } cases[] = {
      {"sign-out",
       [](StoreTest& t, int64_t, const Session& s) { ASSERT_TRUE(t.S().DeleteSession(t.ctx_, s.Token).ok()); },
       Case::kEnds},
      {"switched off",
       [](StoreTest& t, int64_t id, const Session&) { ASSERT_TRUE(t.S().SetDisabled(t.ctx_, id, true).ok()); },
       Case::kEnds},
      {"account removed",
       [](StoreTest& t, int64_t id, const Session&) { ASSERT_TRUE(t.S().DeleteUser(t.ctx_, id).ok()); }, Case::kEnds},
      {"renamed",
       [](StoreTest& t, int64_t id, const Session&) { ASSERT_TRUE(t.S().SetDisplayName(t.ctx_, id, "Ann B").ok()); },
       Case::kRenamed},
      {"renamed elsewhere",
       [](StoreTest& t, int64_t id, const Session&) {
         t.Exec("UPDATE users SET display_name = 'Ann B' WHERE id = ?", {id});
       },
       Case::kRenamed},
      {"roles changed",
       [](StoreTest& t, int64_t id, const Session&) { ASSERT_TRUE(t.S().SetRoles(t.ctx_, id, {"auditor"}).ok()); },
       Case::kLosesGrant},
      {"expired", [](StoreTest& t, int64_t, const Session&) { t.Advance(2 * base::time::kHour); }, Case::kEnds},
      {"deleted elsewhere", [](StoreTest& t, int64_t, const Session&) { t.Exec("DELETE FROM sessions"); }, Case::kEnds},
      {"switched off elsewhere",
       [](StoreTest& t, int64_t id, const Session&) { t.Exec("UPDATE users SET disabled = 1 WHERE id = ?", {id}); },
       Case::kEnds},
      {"cut short elsewhere",
       [](StoreTest& t, int64_t, const Session&) { t.Exec("UPDATE sessions SET expires_at = ?", {kStart - 1}); },
       Case::kEnds},
      {"grant taken elsewhere",
       [](StoreTest& t, int64_t, const Session&) {
         // Touches neither the account nor the session nor the list of roles: the right is lost
         // only through what the role grants. Watching the rows of the session and its account
         // would not be enough to notice it.
         t.Exec(
             "DELETE FROM role_grants WHERE pattern = 'core.broker.ping' AND role_id IN (SELECT id FROM roles WHERE "
             "name = 'operator')");
       },
       Case::kLosesGrant},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh file.
    path_ = dir_ + "/case" + std::to_string(n++) + ".db";
    // The "expired" row moves the clock two hours on, and the rows after it count from kStart
    // again. The one that sets expires_at to kStart - 1, for instance, needs a clock that stands
    // at kStart.
    clock_.SetWall(base::time::Unix(kStart));
    Reopen();
    MustCreate("root");
    int64_t id = MustCreate("ann", {"operator"});
    Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
    ASSERT_TRUE(s.ok());
    // Looked up on this thread and on another, which keep what they read
    // apart: each must see the change.
    other_thread other;
    // The result needs a value before the other thread fills it in, and ErrNotFound serves as that
    // start. Writing to it by reference from there is sound because run returns only after the job
    // is done.
    auto lookup = [&](bool here) {
      Result<std::shared_ptr<const SessionUser>> got = ErrNotFound;
      if (here) {
        got = S().LookupSession(ctx_, s->Token);
      } else {
        other.run([&] { got = S().LookupSession(ctx_, s->Token); });
      }
      return got;
    };
    for (bool here : {true, false}) {
      // Asks twice on each thread: the first lookup has to read the file and the second can be
      // answered from what was kept. Without the second, the change would be tested against a
      // record that had perhaps never been used again.
      for (int i = 0; i < 2; ++i) {
        Result<std::shared_ptr<const SessionUser>> got = lookup(here);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_TRUE((*got)->grants.Can("core.broker.ping"));
      }
    }
    c.change(*this, id, *s);
    // The order is turned round. The change was made on this thread, so the other one, which had
    // no part in it, is asked before this thread has looked again and could have helped it.
    for (bool here : {false, true}) {
      SCOPED_TRACE(here ? "on this thread" : "on another");
      Result<std::shared_ptr<const SessionUser>> got = lookup(here);
      if (c.after == Case::kEnds) {
        EXPECT_TRUE(errors::Is(got.error(), ErrNotFound)) << (got.ok() ? "still signed in" : got.error().message());
      } else if (c.after == Case::kRenamed) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ((*got)->user.DisplayName, "Ann B");
      } else {
        ASSERT_TRUE(got.ok()) << got.error().message();
        // Serves both the change of role and the grant taken from the role. The comparison with
        // GrantsOf also makes sure that the set is the present one as a whole, and not the old one
        // with a single pattern missing.
        EXPECT_FALSE((*got)->grants.Can("core.broker.ping"));
        EXPECT_EQ((*got)->grants.Grants(), S().GrantsOf(ctx_, id)->Grants());
      }
    }
  }
}

TEST_F(StoreTest, ExpiredAndSwitchedOffSessionsGo) {
  MustCreate("root");
  int64_t id = MustCreate("ann");
  Result<Session> a = S().CreatePhoneSession(ctx_, id, 0, base::time::kMinute, "", "");
  Result<Session> b = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
  ASSERT_TRUE(a.ok() && b.ok());
  // One second past the first session's minute. The lookup does more than refuse: it removes the
  // expired row, so one session is left in the table.
  Advance(61 * base::time::kSecond);
  EXPECT_TRUE(errors::Is(S().LookupSession(ctx_, a->Token).error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 1);
  // Written straight to the table because SetDisabled would delete the sessions itself. This way
  // the session is still there when the lookup meets a switched-off account, and it is the lookup
  // that has to remove it.
  Exec("UPDATE users SET disabled = 1 WHERE id = ?", {id});
  EXPECT_TRUE(errors::Is(S().LookupSession(ctx_, b->Token).error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(StoreTest, ExtendNeverShortensAndPurgeCounts) {
  int64_t id = MustCreate("ann");
  Result<Session> s = S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "");
  ASSERT_TRUE(s.ok());
  // The new end is a point in time and not a length, and the later of the two ends wins: kStart +
  // 60 lies before kStart + 3600 and is ignored, while kStart + 7200 is taken.
  ASSERT_TRUE(S().ExtendSession(ctx_, s->TokenFP, base::time::Unix(kStart + 60)).ok());
  EXPECT_EQ(Int("SELECT expires_at FROM sessions"), kStart + 3600);
  ASSERT_TRUE(S().ExtendSession(ctx_, s->TokenFP, base::time::Unix(kStart + 7200)).ok());
  EXPECT_EQ(Int("SELECT expires_at FROM sessions"), kStart + 7200);

  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kMinute, "", "").ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kMinute, "", "").ok());
  // Two minutes on, the two one-minute sessions are over and the extended one is not. The purge
  // returns how many rows it removed, so 2 and one row left must fit together.
  Advance(2 * base::time::kMinute);
  Result<int64_t> n = S().PurgeExpiredSessions(ctx_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 1);
}

TEST(Sessions, CheckCSRF) {
  Session s;
  // A session without a CSRF value accepts nothing, not even an empty one. Plain equality would
  // call the two empty texts a match and let a request without any value through.
  EXPECT_FALSE(s.CheckCSRF(""));
  s.CSRF = "abcd";
  EXPECT_TRUE(s.CheckCSRF("abcd"));
  EXPECT_FALSE(s.CheckCSRF("abce"));
  EXPECT_FALSE(s.CheckCSRF("abc"));
  EXPECT_FALSE(s.CheckCSRF(""));
  s.CSRF = "";
  EXPECT_FALSE(s.CheckCSRF("x"));
}

// ---- phones ----

TEST(Phones, CleanPhoneName) {
  // Runs of white space, the no-break space 0xC2 0xA0 among them, become one space, the ends are
  // trimmed, and a name with nothing left becomes "Phone". The literal before "d" is split because
  // a hexadecimal escape would otherwise take the d as one more digit.
  struct {
    std::string in, want;
  } cases[] = {
      {"  Ann's   phone  ", "Ann's phone"},
      {"a\tb\nc\xC2\xA0" "d", "a b c d"},
      {"   ", "Phone"},
      {"", "Phone"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + " yz", std::string(63, 'x') + " "},
      {std::string(70, 'x') + "\xC3\xA9", std::string(64, 'x')},
      {std::string(63, 'x') + "\xC3\xA9\xC3\xA9", std::string(63, 'x') + "\xC3\xA9"},
  };
  // The limit is 64 characters, not bytes: 63 x and one accented letter are kept whole at 65
  // bytes. Trimming comes before the cut, so 63 x followed by " yz" is cut right after the space
  // and keeps it at the end.
  for (const auto& c : cases) EXPECT_EQ(CleanPhoneName(c.in), c.want) << c.in;
}

TEST_F(StoreTest, PhonesPairAndFindTheirAccount) {
  int64_t id = MustCreate("ann");
  Result<NewPhone> p = S().CreatePhone(ctx_, id, "  My   phone ", "192.0.2.7");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->phone.Name, "My phone");
  EXPECT_EQ(p->phone.Username, "ann");
  EXPECT_EQ(p->token.size(), 64u);
  // As with sessions, the table holds the fingerprint of the phone's token. The token is handed
  // out once, beside the phone's record and not as part of it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE token_fp = ?", {secret::Fingerprint(p->token)}), 1);

  Result<PhoneUser> found = S().PhoneByToken(ctx_, p->token);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->phone.ID, p->phone.ID);
  EXPECT_EQ(found->phone.LastAddr, "192.0.2.7");
  EXPECT_EQ(found->user.Username, "ann");
  std::string changed = p->token;
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(errors::Is(S().PhoneByToken(ctx_, changed).error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(S().PhoneByToken(ctx_, "").error(), ErrNotFound));

  Advance(base::time::kMinute);
  // This call gives nothing back to check, so the effect is read through Phone afterwards. The
  // clock was moved first, since otherwise the time seen would equal the time of pairing.
  S().NotePhoneSeen(ctx_, p->phone.ID, "198.51.100.1");
  Result<store::Phone> again = S().Phone(ctx_, p->phone.ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->LastSeen.Unix(), kStart + 60);
  EXPECT_EQ(again->LastAddr, "198.51.100.1");
  EXPECT_TRUE(errors::Is(S().Phone(ctx_, 999).error(), ErrNotFound));
}

TEST_F(StoreTest, PhoneLimitAndRefusals) {
  MustCreate("root");
  int64_t id = MustCreate("ann");
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; i++) {
    Result<NewPhone> p = S().CreatePhone(ctx_, id, "p" + std::to_string(i), "");
    ASSERT_TRUE(p.ok()) << i;
    ids.push_back(p->phone.ID);
  }
  EXPECT_TRUE(errors::Is(S().CreatePhone(ctx_, id, "one too many", "").error(), ErrTooManyPhones));
  // Room is made by removing one from the middle of the list, so the limit has to count the phones
  // an account has now and not the number it has ever paired.
  ASSERT_TRUE(S().DeletePhone(ctx_, ids[3]).ok());
  EXPECT_TRUE(S().CreatePhone(ctx_, id, "now there is room", "").ok());

  EXPECT_TRUE(errors::Is(S().CreatePhone(ctx_, 999, "x", "").error(), ErrNotFound));
  int64_t off = MustCreate("bob");
  ASSERT_TRUE(S().SetDisabled(ctx_, off, true).ok());
  // A switched-off account exists, so it is refused with ErrAccountOff where an unknown id gets
  // ErrNotFound, and no phone row is written for it.
  EXPECT_TRUE(errors::Is(S().CreatePhone(ctx_, off, "x", "").error(), ErrAccountOff));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones WHERE user_id = ?", {off}), 0);
}

TEST_F(StoreTest, PhoneOfSwitchedOffAccountFindsNothingButStays) {
  MustCreate("root");
  int64_t id = MustCreate("ann");
  Result<NewPhone> p = S().CreatePhone(ctx_, id, "p", "");
  ASSERT_TRUE(p.ok());
  // Set directly in the table, because SetDisabled would remove the phone as well. Unlike a
  // session in the same position, the phone's row outlives the refused lookup.
  Exec("UPDATE users SET disabled = 1 WHERE id = ?", {id});
  EXPECT_TRUE(errors::Is(S().PhoneByToken(ctx_, p->token).error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones"), 1);
}

TEST_F(StoreTest, RevokingAPhoneEndsItsSessions) {
  int64_t id = MustCreate("ann");
  Result<NewPhone> p = S().CreatePhone(ctx_, id, "p", "");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "").ok());
  // This one belongs to no phone and is the session that has to be left when the phone and its two
  // sessions go.
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().DeletePhone(ctx_, p->phone.ID).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM phones"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 1);
  // Removing a phone that is already gone is an error, whereas DeleteSession treats the same case
  // as success. Callers that repeat a removal have to allow for that here.
  EXPECT_TRUE(errors::Is(S().DeletePhone(ctx_, p->phone.ID), ErrNotFound));
}

TEST_F(StoreTest, PhonesListedByAccountThenAge) {
  int64_t zed = MustCreate("zed");
  int64_t amy = MustCreate("amy");
  ASSERT_TRUE(S().CreatePhone(ctx_, zed, "z1", "").ok());
  Advance(base::time::kSecond);
  ASSERT_TRUE(S().CreatePhone(ctx_, amy, "a1", "").ok());
  Advance(base::time::kSecond);
  ASSERT_TRUE(S().CreatePhone(ctx_, zed, "z2", "").ok());
  Advance(base::time::kSecond);
  ASSERT_TRUE(S().CreatePhone(ctx_, amy, "a2", "").ok());
  // Account 0 asks for the phones of all accounts. They were paired in the order z1, a1, z2, a2,
  // and zed has the lower id, so neither age alone nor the account's id would give the order
  // expected here: name first, then age.
  Result<std::vector<store::Phone>> all = S().Phones(ctx_, 0);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const store::Phone& p : *all) names.push_back(p.Username + "/" + p.Name);
  EXPECT_THAT(names, ElementsAre("amy/a1", "amy/a2", "zed/z1", "zed/z2"));
  Result<std::vector<store::Phone>> mine = S().Phones(ctx_, zed);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[1].Name, "z2");
}

TEST_F(StoreTest, PhoneSessionsAndMarks) {
  int64_t id = MustCreate("ann");
  Result<NewPhone> p = S().CreatePhone(ctx_, id, "p", "");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->phone.SecondFactor);
  // Sets the mark in the table and in the record passed in. The caller's copy is right afterwards
  // without another read, and PhoneByToken shows that the row has it too.
  ASSERT_TRUE(S().MarkPhoneSecondFactor(ctx_, p->phone).ok());
  EXPECT_TRUE(p->phone.SecondFactor);
  EXPECT_TRUE(S().PhoneByToken(ctx_, p->token)->phone.SecondFactor);
  Result<Session> s = S().CreatePhoneSession(ctx_, id, p->phone.ID, base::time::kHour, "", "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Int("SELECT phone_id FROM sessions"), p->phone.ID);
  // Works the same way for a session: *s is updated in place along with its row. The lookup that
  // follows must then give back both the mark and the phone the session was opened for.
  ASSERT_TRUE(S().MarkSecondFactor(ctx_, *s).ok());
  EXPECT_TRUE(s->SecondFactor);
  Result<std::shared_ptr<const SessionUser>> got = S().LookupSession(ctx_, s->Token);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->session.PhoneID, p->phone.ID);
  EXPECT_TRUE((*got)->session.SecondFactor);
}

}  // namespace
}  // namespace zevra::store
