/*
 * Exercises the HTTP routes for accounts, roles, sign-in and the audit log from the outside,
 * through the AccountsTest fixture. A test seeds its accounts and log entries first, then calls
 * start(), then signs in, and passes the resulting Browser to call() so that the request carries
 * that session. Tables of cases pair a request with the status, code and message expected in the
 * Answer. Effects beyond the answer are read back separately: rows through sql(), audit entries
 * through auditOf(), and messages to the privileged side through broker_. Refusals are proven
 * harmless by comparing the rows with a snapshot taken before the requests.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/fixture_test.h"
#include "internal/testsupport/loopdisk.h"

namespace zevra::api {
namespace {

// Each case is built to trip one particular check, and where a request breaks two rules the
// expected code pins which check answers first. The cases share one running server, so a refusal
// that did change something would also disturb the cases after it.
TEST_F(AccountsTest, RefusalsAnswerAsDocumentedAndChangeNothing) {
  // root signs in; bob is an operator; keeper may change accounts without
  // being an administrator, which is how the last administrator can be the
  // target of a deletion at all.
  int64_t root = user("root", "a-good-password");
  int64_t bob = user("bob", "bobs-password", {"operator"});
  // Takes the name media without creating a user, so that the clash case below meets a name absent
  // from users but still not free.
  ASSERT_TRUE(store_->AddShareAccount(base::context::Background(), "media", "", "share-pass").ok());
  // The role has to exist, with its grant, before kim is created holding it. Its pattern covers
  // core.user.* alone, so kim may call the account routes without counting as an administrator.
  sql("INSERT INTO roles (name, description, builtin) VALUES ('keeper', '', 0);"
      "INSERT INTO role_grants (role_id, pattern) SELECT id, 'core.user.*' FROM roles WHERE name = 'keeper';");
  user("kim", "kims-password", {"keeper"});
  start();
  Browser admin = signIn("root", "a-good-password");
  Browser keeper = signIn("kim", "kims-password");
  const std::string r = "/api/users/" + itoa(root);
  const std::string b = "/api/users/" + itoa(bob);

  struct Case {
    const char* name;
    // Points at one of the Browser locals above, which outlive the table.
    const Browser* as;
    std::string method, path, body;
    int status;
    // An empty message means the text is not compared, only the status and the code.
    std::string code, message;
  };
  // Order of checks shows in two places. The media request has no roles at all, yet answers 409
  // duplicate rather than no_roles, so the name is checked first. Root deleting itself is both a
  // self deletion and the loss of the last administrator, and self_delete wins; only kim's request
  // for the same path gets as far as last_admin.
  const std::vector<Case> cases = {
      {"bad id", &admin, "POST", "/api/users/0/name", R"({"display_name":"x"})", 400, "bad_id",
       "That is not a valid account id."},
      {"bad username", &admin, "POST", "/api/users", R"({"username":"Bob2","password":"p-long-one","roles":["admin"]})",
       400, "bad_username", "That username is not usable."},
      {"share-only clash before roles", &admin, "POST", "/api/users", R"({"username":"media","password":"p-long-one"})",
       409, "duplicate", "A share-only account on this device is called media."},
      {"no roles", &admin, "POST", "/api/users", R"({"username":"newbie","password":"p-long-one","roles":[]})", 400,
       "no_roles", "Give the account at least one role."},
      {"duplicate", &admin, "POST", "/api/users", R"({"username":"bob","password":"p-long-one","roles":["admin"]})",
       409, "duplicate", "That username is already taken."},
      {"unknown role", &admin, "POST", b + "/roles", R"({"roles":["nope"]})", 400, "rejected", ""},
      {"last admin by roles", &admin, "POST", r + "/roles", R"({"roles":["operator"]})", 409, "last_admin",
       "That change would leave the zevra with no administrator."},
      {"last admin switched off", &admin, "POST", r + "/disabled", R"({"disabled":true})", 409, "last_admin",
       "That change would leave the zevra with no administrator."},
      {"last admin deleted", &keeper, "DELETE", r, "", 409, "last_admin",
       "That would leave the zevra with no administrator."},
      {"self delete", &admin, "DELETE", r, "", 409, "self_delete",
       "You cannot delete the account you are signed in with."},
      {"no such account", &admin, "POST", "/api/users/999/password", R"({"password":"another-one"})", 404, "not_found",
       "No such account."},
      {"unknown body member", &admin, "POST", b + "/name", R"({"name":"x"})", 400, "bad_request", ""},
      {"empty password", &admin, "POST", b + "/password", R"({"password":""})", 400, "weak_password",
       "A password needs at least 8 characters."},
  };
  // Read after both sign-ins, so that anything they write to these tables is already part of the
  // snapshot. Roles live in user_roles, which is why users alone would not show a changed role.
  const std::string before = sql("SELECT * FROM users; SELECT * FROM user_roles;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.body, c.as);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(a.errorField("message"), c.message);
    }
    // Compared inside the loop, so a case that changes something is named by its own trace.
    EXPECT_EQ(sql("SELECT * FROM users; SELECT * FROM user_roles;"), before);
  }
  // Of the refusals only a failed store call is audited.
  EXPECT_TRUE(auditOf("core.user.create").empty());
  // The username is usable and the role list is not empty, so the request passes the earlier
  // checks and fails only in the store, over a role that does not exist. That is what makes it
  // leave an audit entry where the create requests in the table left none.
  Answer empty = call("POST", "/api/users", R"({"username":"newbie","password":"p-long-one","roles":["nope"]})", &admin);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.code(), "rejected");
  auto failed = auditOf("core.user.create");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Result, "error");
  // The target is the name asked for, since no account came to exist that could be named instead.
  EXPECT_EQ(failed[0].Target, "newbie");
}

// A body that says nothing is no instruction: one that is not an object,
// or leaves out (or sends null for) what the route needs, is refused 400
// naming it, and nothing changes: a switched-off account stays off, its
// roles and its name stay.
TEST_F(AccountsTest, BodiesThatSayNothingChangeNothing) {
  user("root", "a-good-password");
  int64_t bob = user("bob", "bobs-password", {"operator"});
  // Bob starts away from the defaults on purpose. If a missing display_name were read as an empty
  // string, or a missing disabled as false, the row would change and the snapshot would show it;
  // on a fresh account the same mistake would go unseen.
  ASSERT_TRUE(store_->SetDisplayName(base::context::Background(), bob, "Bob B.").ok());
  ASSERT_TRUE(store_->SetDisabled(base::context::Background(), bob, true).ok());
  start();
  Browser admin = signIn("root", "a-good-password");
  const std::string b = "/api/users/" + itoa(bob);
  const std::string not_object = "json: the body must be a JSON object";
  // Builds the text for a member that is left out or null; both read the same to the client.
  auto missing = [](const std::string& name) { return "json: missing field \"" + name + "\""; };
  struct Case {
    std::string path, body, says;
  };
  // A body that is valid JSON but no object, such as null, [true] or a bare string, gets the
  // not_object text before any member is looked for. Where a route needs several members, the
  // others are supplied, so the one named in the message is the one left out.
  const std::vector<Case> cases = {
      {b + "/disabled", "{}", missing("disabled")},
      {b + "/disabled", "null", not_object},
      {b + "/disabled", R"({"disabled":null})", missing("disabled")},
      {b + "/disabled", "[true]", not_object},
      {b + "/disabled", "false", not_object},
      {b + "/roles", "{}", missing("roles")},
      {b + "/roles", R"({"roles":null})", missing("roles")},
      {b + "/name", "null", not_object},
      {b + "/name", "{}", missing("display_name")},
      {b + "/name", R"("Bob")", not_object},
      {b + "/password", "{}", missing("password")},
      {b + "/ssh/keys", "{}", missing("keys")},
      {"/api/users", R"({"password":"p-long-one","roles":["admin"]})", missing("username")},
      {"/api/session/password", R"({"current":"a-good-password"})", missing("new")},
      {"/api/session/totp/confirm", "{}", missing("code")},
      {"/api/device-owner", R"({"mac":"02:00:00:00:00:01"})", missing("person_id")},
      {"/api/connections/name", R"({"key":"example.org"})", missing("name")},
      {"/api/relay/outside", "{}", missing("on")},
  };
  const std::string before = sql("SELECT * FROM users; SELECT * FROM user_roles;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer a = call("POST", c.path, c.body, &admin);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "bad_request");
    // The fixed opening comes from the shared answer for unreadable bodies; what follows the colon
    // is the text for this case.
    EXPECT_EQ(a.errorField("message"), "The request body could not be read: " + c.says);
    EXPECT_EQ(sql("SELECT * FROM users; SELECT * FROM user_roles;"), before);
  }
  // A body refused while being read never becomes an attempted change, so there is nothing to
  // audit, not even an error.
  EXPECT_TRUE(auditOf("core.user.disabled").empty());
  // Sign-in too: a body that names nobody is refused, not tried.
  EXPECT_EQ(call("POST", "/api/session", "null").code(), "bad_request");
  EXPECT_EQ(call("POST", "/api/session", R"({"username":"root"})").errorField("message"),
            "The request body could not be read: " + missing("password"));
  // The one entry is from root's signIn above; the two unreadable sign-in bodies add none.
  EXPECT_TRUE(auditOf("core.session.login").size() == 1u);
}

// Ids in the path must be positive and fit a signed 64-bit integer. Text that breaks this is 400
// bad_id, while a well-formed id that no account has is 404.
TEST_F(AccountsTest, PathIDReadsASignedDecimalAndNothingElse) {
  user("root", "a-good-password");
  int64_t bob = user("bob", "bobs-password", {"operator"});
  // The table spells the id out as 2, so the test stops here if bob, the second account made, got
  // another one.
  ASSERT_EQ(bob, 2);
  start();
  Browser admin = signIn("root", "a-good-password");
  struct Case {
    std::string id;
    int status;
  };
  // A single leading plus is accepted, and in a path it stays a plus rather than turning into a
  // space. %202 decodes to a space followed by 2 and is refused, so blanks are not skipped.
  // 9223372036854775807 is the largest signed 64-bit value: it parses and finds nobody, hence 404,
  // while one more overflows and is 400.
  for (const Case& c : std::vector<Case>{{"2", 200},
                                         {"+2", 200},
                                         {"0", 400},
                                         {"-4", 400},
                                         {"2x", 400},
                                         {"%202", 400},
                                         {"+-2", 400},
                                         {"+", 400},
                                         {"9223372036854775807", 404},
                                         {"9223372036854775808", 400}}) {
    SCOPED_TRACE(c.id);
    Answer a = call("GET", "/api/users/" + c.id, "", &admin);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.code(), "bad_id");
    }
    // Both 2 and +2 must reach the same account, not merely succeed.
    if (c.status == 200) {
      EXPECT_EQ(a.doc().at("username").as_string(), "bob");
    }
  }
}

// Creating an account has two effects on the privileged side: one message with the whole list of
// accounts, and one with the new administrator's password.
TEST_F(AccountsTest, CreateReconcilesEveryAccountAndCopiesTheAdministratorsPassword) {
  sshAnswers();
  user("root", "a-good-password");
  user("olga", "olgas-password", {"operator"});
  start();
  Browser admin = signIn("root", "a-good-password");

  Answer a = call("POST", "/api/users",
                  R"({"username":"ann","display_name":"Ann","password":"anns-password","roles":["admin","operator"]})",
                  &admin);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.doc().at("username").as_string(), "ann");
  int64_t ann = a.doc().at("id").as_int64();

  // Earlier messages of this kind are allowed for, so only the latest is examined; the assertion
  // below keeps back() off an empty list.
  auto reconciles = broker_->receivedOf("core.ssh.reconcile");
  ASSERT_FALSE(reconciles.empty());
  // The text is compared whole, which pins the order of members and accounts too: root, olga, ann
  // is the order of creation, not of the alphabet. The list is complete, not just the new account,
  // and admin follows from holding the admin role, so olga as a mere operator has false.
  EXPECT_EQ(reconciles.back().Args.text(),
            R"({"accounts":[{"username":"root","display":"","admin":true,"enabled":true},)"
            R"({"username":"olga","display":"","admin":false,"enabled":true},)"
            R"({"username":"ann","display":"Ann","admin":true,"enabled":true}]})");
  // The actors differ by message. The account list is sent in the name of the zevra itself, the
  // password in the name of the account it belongs to, and root, who made the request, shows only
  // in the audit entry.
  EXPECT_EQ(reconciles.back().Actor.User, "zevra");
  auto pushes = passwordsOf("ann");
  ASSERT_EQ(pushes.size(), 1u);
  // only_if_unsynced is false here, so the password is to be applied even where one was already
  // synced.
  EXPECT_EQ(pushes.back().Args.text(), R"({"username":"ann","password":"anns-password","only_if_unsynced":false})");
  EXPECT_EQ(pushes.back().Actor.User, "ann");
  EXPECT_EQ(pushes.back().Actor.UserID, ann);

  auto made = auditOf("core.user.create");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Detail, "roles: admin, operator");
  EXPECT_EQ(made[0].Actor, "root");
}

// A password an account is given anew (at its creation, by a reset, by
// its own change) has at least 8 characters, no control character, and is
// not the published first-sign-in password in any letter case; nothing is kept of a refused
// one. Passwords already kept, short ones among them, still sign in.
TEST_F(AccountsTest, NewPasswordsAreLongAndNotTheFirstSignInOne) {
  sshAnswers();
  user("root", "a-good-password");
  // Three characters, planted directly as a kept password. It shows that the length rule binds new
  // passwords only, and it serves as the current password in the changes below.
  int64_t bob = user("bob", "bob", {"admin"});
  start(true, [](Config& c) { c.FirstPassword = "Zevra-first"; });
  Browser admin = signIn("root", "a-good-password");
  Browser own = signIn("bob", "bob");
  // Anything still pending from the two sign-ins has to be over before users is read into the
  // snapshot; a row rewritten later would fail the comparison in the loop.
  for (const char* name : {"root", "bob"}) linuxSettled(name);
  const std::string kShort = "A password needs at least 8 characters.";
  const std::string kFirst = "That is the password every zevra ships with; choose another.";
  const std::string kControl = "A password may not hold control characters, such as a line break or a tab.";
  // Changing one's own password has a single text for two refusals, reusing the current password
  // and choosing the first one, whereas create and reset use kFirst for the latter.
  const std::string kSame = "Choose a password other than the current one and the one the zevra ships with.";
  struct Case {
    std::string password;
    int status;
    // One text for each way a password is set: a new account, a reset by an administrator, and the
    // holder's own change.
    std::string create, reset, change;  // the message, empty for none
  };
  const std::string before = sql("SELECT * FROM users;");
  // Length is counted in characters, not bytes: the third password is 7 characters in 10 bytes and
  // is still too short. The passwords with control characters are all long enough, so length
  // cannot be what refuses them. The doubled backslashes leave a JSON escape in the body, and the
  // server sees the control character only after decoding it.
  for (const Case& c : std::vector<Case>{{"a", 400, kShort, kShort, kShort},
                                         {"seven77", 400, kShort, kShort, kShort},
                                         {"\xc3\xa9t\xc3\xa9 \xc3\xa0 7", 400, kShort, kShort, kShort},
                                         {"zevra-FIRST", 400, kFirst, kFirst, kSame},
                                         {"Zevra-first", 400, kFirst, kFirst, kSame},
                                         // written as the JSON body carries them
                                         {"eight\\u0000chars", 400, kControl, kControl, kControl},
                                         {"line one\\nline two", 400, kControl, kControl, kControl},
                                         {"a\\ttabbed one", 400, kControl, kControl, kControl},
                                         {"a delete \\u007f!", 400, kControl, kControl, kControl},
                                         {"a C1 one \\u0085!", 400, kControl, kControl, kControl}}) {
    SCOPED_TRACE(c.password);
    Answer made = call("POST", "/api/users",
                       R"({"username":"ann","password":")" + c.password + R"(","roles":["admin"]})", &admin);
    EXPECT_EQ(made.status, c.status) << made.body;
    EXPECT_EQ(made.errorField("message"), c.create);
    Answer reset =
        call("POST", "/api/users/" + itoa(bob) + "/password", R"({"password":")" + c.password + "\"}", &admin);
    EXPECT_EQ(reset.status, c.status) << reset.body;
    EXPECT_EQ(reset.errorField("message"), c.reset);
    // The current password given is right, so the refusal can only be about the new one. It also
    // stays right from case to case, because the reset just before was refused.
    Answer changed = call("POST", "/api/session/password", R"({"current":"bob","new":")" + c.password + "\"}", &own);
    EXPECT_EQ(changed.status, c.status) << changed.body;
    EXPECT_EQ(changed.errorField("message"), c.change);
    EXPECT_EQ(sql("SELECT * FROM users;"), before);
  }
  // Eight characters, two of them of two bytes each.
  Answer made = call("POST", "/api/users", R"({"username":"ann","password":"été à 78","roles":["admin"]})", &admin);
  // The name ann is still free after all the refused attempts, or this would be a duplicate. The
  // password is 8 characters in 11 bytes, exactly at the limit.
  EXPECT_EQ(made.status, 201) << made.body;
  // The same password spelled as UTF-8 bytes, showing that it was stored unaltered.
  EXPECT_EQ(login("ann", "\xc3\xa9t\xc3\xa9 \xc3\xa0 78").status, 200);
  // Bob's old password still counts as the current one, so none of the refused resets and changes
  // took hold.
  EXPECT_EQ(call("POST", "/api/session/password", R"({"current":"bob","new":"bobs-own-password"})", &own).status, 200);
}

// The order matters: the deletion comes last, because the other changes need the account to be
// there.
TEST_F(AccountsTest, ChangesAnswerOkAndAreAudited) {
  sshAnswers();
  user("root", "a-good-password");
  int64_t bob = user("bob", "bobs-password", {"operator"});
  start();
  Browser admin = signIn("root", "a-good-password");
  const std::string b = "/api/users/" + itoa(bob);
  // A baseline, since messages may have been sent before the first change; only the growth from
  // here on is checked.
  const size_t reconciles = broker_->receivedOf("core.ssh.reconcile").size();

  EXPECT_EQ(call("POST", b + "/name", R"({"display_name":"  Bob B  "})", &admin).body, "{\"ok\":true}\n");
  EXPECT_EQ(broker_->receivedOf("core.ssh.reconcile").size(), reconciles);  // a rename waits for the next one
  EXPECT_EQ(call("POST", b + "/roles", R"({"roles":["auditor","operator"]})", &admin).status, 200);
  EXPECT_EQ(call("POST", b + "/disabled", R"({"disabled":true})", &admin).status, 200);
  EXPECT_EQ(call("POST", b + "/password", R"({"password":"a-new-password"})", &admin).status, 200);
  EXPECT_EQ(call("DELETE", b, "", &admin).status, 200);
  // Four changes follow the rename but only three further messages are due, so not every change
  // calls for a new account list.
  EXPECT_EQ(broker_->receivedOf("core.ssh.reconcile").size(), reconciles + 3);

  struct Want {
    std::string action, detail;
  };
  for (const Want& want : std::vector<Want>{{"core.user.rename", "display name changed"},
                                            {"core.user.roles", "auditor, operator"},
                                            {"core.user.disabled", "disabled"},
                                            {"core.user.password", "reset by administrator"},
                                            {"core.user.delete", ""}}) {
    SCOPED_TRACE(want.action);
    auto entries = auditOf(want.action);
    ASSERT_EQ(entries.size(), 1u);
    // The entry holds the name itself, so it is still readable here, after the account is gone,
    // and for the deletion as well.
    EXPECT_EQ(entries[0].Target, "bob");
    EXPECT_EQ(entries[0].Result, "ok");
    // A change of roles records the bare list, unlike a creation, whose detail puts "roles: " in
    // front of it.
    EXPECT_EQ(entries[0].Detail, want.detail);
  }
  EXPECT_EQ(call("GET", b, "", &admin).status, 404);

  Answer roles = call("GET", "/api/roles", "", &admin);
  ASSERT_EQ(roles.status, 200);
  std::vector<std::string> names;
  // Kept in a named variable so that the array the loop walks stays alive for the whole loop.
  const json::Value roles_doc = roles.doc();
  for (const json::Value& role : roles_doc.at("roles").as_array()) names.emplace_back(role.at("name").as_string());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains("operator"));
  Answer users = call("GET", "/api/users", "", &admin);
  ASSERT_EQ(users.status, 200);
  // Root alone is left.
  EXPECT_EQ(users.doc().at("users").as_array().size(), 1u);
}

// With the database's disk full, a change of an account is the server's
// failure, never the request's: 503 with a code of its own, not a refused
// password or a rejected account.
TEST_F(AccountsTest, AFullDiskIsTheServersFailure) {
  sshAnswers();
  const std::string small = dir_.File("small");
  ASSERT_TRUE(std::filesystem::create_directories(small));
  // A file system of 2 MB can be filled quickly and without touching the real disk. Mounting needs
  // rights the test may not have, in which case it is skipped rather than failed.
  testsupport::Mount tmpfs("tmpfs", "tmpfs", small, "size=2m");
  if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.Why();
  // The fixture's own store gives way to one on the small disk. This must happen before user() and
  // start(), so that the accounts and the server both use the new database.
  store_.reset();
  auto st = store::Store::Open(small + "/zevra.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  store_ = std::move(*st);
  user("root", "a-good-password");
  int64_t bob = user("bob", "bobs-password", {"operator"});
  start();
  Browser admin = signIn("root", "a-good-password");
  // Every page the next writes need is one the disk no longer has.
  output("sqlite3 '" + small + "/zevra.db' 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null");
  testsupport::FillUp(small + "/filler");

  struct Case {
    const char* name;
    std::string path, body;
  };
  // Each body would be accepted if there were room, so the missing space is the only reason left
  // to fail. The three take different paths to the store, and all must report it alike.
  const std::vector<Case> cases = {
      {"own password", "/api/session/password", R"({"current":"a-good-password","new":"another-password"})"},
      {"reset", "/api/users/" + itoa(bob) + "/password", R"({"password":"a-new-password"})"},
      {"create", "/api/users", R"({"username":"newbie","password":"p-long-one","roles":["operator"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("POST", c.path, c.body, &admin);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.code(), "storage_full") << a.body;
  }
}

TEST_F(AccountsTest, AuditPagesSayWhetherMoreFollow) {
  user("root", "a-good-password");
  for (int i = 0; i < 120; i++) note("test.many", "entry " + itoa(i));
  for (int i = 0; i < 50; i++) note("test.fifty", "entry " + itoa(i));
  // These two rows tell literal matching from SQL wildcards. Taken as patterns, 50% and off_sale
  // would match both rows, since % stands for any run of characters and _ for any single one;
  // taken literally, each finds the first row only.
  note("test.odd", "50% off_sale");
  note("test.odd", "500 offxsale");
  start();
  Browser admin = signIn("root", "a-good-password");
  struct Case {
    std::string query;
    size_t entries;
    bool more;
  };
  // Fifty entries read with a limit of 50 fill the page exactly and still give more as false, so a
  // full page alone does not mean that another follows. A before that is no number is ignored, and
  // all 120 entries come back. The query %2050%25%20 decodes to 50% with a space on either side;
  // the entry has no space in front of its 50, so the blanks must be trimmed for it to match.
  for (const Case& c : std::vector<Case>{{"action=test.many&limit=50", 50, true},
                                         {"action=test.fifty&limit=50", 50, false},
                                         {"action=test.many", 100, false},
                                         {"action=test.many&limit=600", 100, false},
                                         {"action=test.many&limit=x", 100, false},
                                         {"action=test.many&before=x&limit=200", 120, false},
                                         {"action=test.odd&q=%2050%25%20", 1, false},
                                         {"action=test.odd&q=off_sale", 1, false}}) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/audit?" + c.query, "", &admin);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.doc().at("entries").as_array().size(), c.entries);
    EXPECT_EQ(a.doc().at("more").as_bool(), c.more);
  }
  // The next page starts below the oldest entry of this one.
  Answer first = call("GET", "/api/audit?action=test.many&limit=50", "", &admin);
  // Entries come newest first, so index 49, the last of the page, has the lowest id on it.
  int64_t last = first.doc().at("entries").at(49).at("id").as_int64();
  Answer next = call("GET", "/api/audit?action=test.many&limit=50&before=" + itoa(last), "", &admin);
  // The bound is exclusive: the entry with the id last is not repeated. The test.many entries were
  // written one after another, so the next older one has exactly last - 1.
  EXPECT_EQ(next.doc().at("entries").at(0).at("id").as_int64(), last - 1);
  // The two pages cover 100 of the 120 entries, which leaves 20 to follow.
  EXPECT_TRUE(next.doc().at("more").as_bool());
}

}  // namespace
}  // namespace zevra::api
