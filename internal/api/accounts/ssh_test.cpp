#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/accounts/accounts.h"
#include "internal/api/accounts/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

TEST_F(AccountsTest, ABrokerWithoutSSHVerbsSwitchesThemOffForGood) {
  // The stand-in broker knows no SSH verb: each answers ENOVERB.
  int64_t root = user("root", "a-good-password");
  start();
  Browser admin = signIn("root", "a-good-password");
  // Passing true runs the reconcile even though nothing has marked the server dirty; the later
  // tests pass false and so rely on that flag alone.
  server_->sshHousekeeping(base::context::Background(), true);
  EXPECT_EQ(broker_->countOf("core.ssh.reconcile"), 1u);
  EXPECT_TRUE(server_->sshAccountsOff());
  EXPECT_FALSE(server_->sshDirty());

  // Making an administrator would normally reconcile and push a password. With SSH switched off
  // neither this route nor the forced tick after it reaches the broker, so the count stays at 1
  // and ann has no password request.
  ASSERT_EQ(call("POST", "/api/users", R"({"username":"ann","password":"anns-password","roles":["admin"]})", &admin)
                .status,
            201);
  server_->sshHousekeeping(base::context::Background(), true);
  EXPECT_EQ(broker_->countOf("core.ssh.reconcile"), 1u);
  EXPECT_TRUE(passwordsOf("ann").empty());

  const std::string r = "/api/users/" + itoa(root);
  Answer st = call("GET", r + "/ssh", "", &admin);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.body,
            R"({"admin":true,"available":false,)"
            R"("why":"SSH accounts are turned off on this machine (ssh_accounts = false in zevra.conf)."})"
            "\n");
  // Reading the SSH state still answers 200 with available false, but a change cannot be carried
  // out without the broker, so both posts fail with 502.
  EXPECT_EQ(call("POST", r + "/ssh/keys", R"({"keys":[]})", &admin).status, 502);
  Answer adopt = call("POST", r + "/ssh/adopt", "", &admin);
  EXPECT_EQ(adopt.status, 502);
  EXPECT_EQ(adopt.code(), "broker");
}

TEST_F(AccountsTest, AReconcileThatFoundAProblemIsRetriedOnTheNextTick) {
  user("root", "a-good-password");
  // The second entry carries no username. The reply must still be read, and root's own entry is
  // the one shown as the outcome below.
  broker_->result("core.ssh.reconcile",
                  R"({"ok":true,"accounts":[{"username":"root","state":"error","problem":"usermod failed"},)"
                  R"({"state":"created"}]})");
  broker_->result("core.ssh.state", R"({"accounts":{"root":{"linux":true}},"machine":{"sshd":true}})");
  start();
  Browser admin = signIn("root", "a-good-password");
  server_->sshHousekeeping(base::context::Background(), true);
  // The reply as a whole says ok, yet one account's problem is enough to keep the server dirty.
  EXPECT_TRUE(server_->sshDirty());
  Answer st = call("GET", "/api/users/1/ssh", "", &admin);
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body,
            R"({"admin":true,"available":true,"account":{"linux":true},"machine":{"sshd":true},)"
            R"("outcome":{"username":"root","state":"error","problem":"usermod failed"},"problem":""})"
            "\n");

  // False would do nothing on a clean server; here the dirty flag left by root's problem makes it
  // reconcile, taking the count from 1 to 2.
  server_->sshHousekeeping(base::context::Background(), false);
  EXPECT_EQ(broker_->countOf("core.ssh.reconcile"), 2u);
  // This time the failure belongs to the machine and no account is listed, so the flag has to stay
  // set on that ground alone.
  broker_->result("core.ssh.reconcile", R"({"ok":false,"accounts":[],"problem":"sshd is not installed"})");
  server_->sshHousekeeping(base::context::Background(), false);
  EXPECT_TRUE(server_->sshDirty());
  // The state shows the latest reconcile: no outcome for root any more.
  Answer later = call("GET", "/api/users/1/ssh", "", &admin);
  EXPECT_FALSE(later.doc().as_object().contains("outcome"));
  EXPECT_EQ(later.doc().at("problem").as_string(), "sshd is not installed");

  broker_->result("core.ssh.reconcile", R"({"ok":true,"accounts":[{"username":"root","state":"unchanged"}]})");
  server_->sshHousekeeping(base::context::Background(), false);
  EXPECT_FALSE(server_->sshDirty());
  // The clean reply has cleared the flag, so this tick sends nothing: one forced reconcile and
  // three retries make the 4 counted below.
  server_->sshHousekeeping(base::context::Background(), false);
  EXPECT_EQ(broker_->countOf("core.ssh.reconcile"), 4u);
  // A problem that the broker reports is retried; it does not switch SSH off the way a missing
  // verb does.
  EXPECT_FALSE(server_->sshAccountsOff());
}

TEST_F(AccountsTest, KeysAreOnlyAnAdministratorsOwnAndAreRecorded) {
  sshAnswers();
  user("root", "a-good-password");
  int64_t ann = user("ann", "anns-password");
  int64_t olga = user("olga", "olgas-password", {"operator"});
  start();
  Browser admin = signIn("root", "a-good-password");

  // Olga is neither an administrator nor the one asking, so both refusals would fit. The answer
  // shows that the role is checked before the ownership.
  Answer not_admin = call("POST", "/api/users/" + itoa(olga) + "/ssh/keys", R"({"keys":[]})", &admin);
  EXPECT_EQ(not_admin.status, 409);
  EXPECT_EQ(not_admin.code(), "not_admin");
  Answer not_yours = call("POST", "/api/users/" + itoa(ann) + "/ssh/keys", R"({"keys":[]})", &admin);
  EXPECT_EQ(not_yours.status, 403);
  EXPECT_EQ(not_yours.errorField("message"), "Only ann can set their own SSH keys.");
  Answer adopt_off = call("POST", "/api/users/" + itoa(olga) + "/ssh/adopt", "", &admin);
  EXPECT_EQ(adopt_off.code(), "not_admin");
  // All three refusals are made before the broker is asked. The two counts are added, so a request
  // of either kind would break the zero.
  EXPECT_EQ(broker_->countOf("core.ssh.keys") + broker_->countOf("core.ssh.adopt"), 0u);

  // A refusal by the broker is not an HTTP error: the page gets 200 with the broker's own list of
  // problems, and no audit entry is written because nothing changed.
  broker_->result("core.ssh.keys", R"({"ok":false,"problems":["key 1: not a public key"]})");
  Answer refused = call("POST", "/api/users/1/ssh/keys", R"({"keys":["junk"]})", &admin);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"problems\":[\"key 1: not a public key\"]}\n");
  EXPECT_TRUE(auditOf("core.user.ssh_keys").empty());

  // The request and the reply both have an empty second line. The broker is sent the list as
  // typed, with the empty string in it, while the store ends up with the one real key.
  broker_->result("core.ssh.keys", R"({"ok":true,"keys":[{"type":"ssh-ed25519","fingerprint":"SHA256:x",)"
                                   R"("line":"ssh-ed25519 AAAA root@desk"},{"line":""}]})");
  Answer set = call("POST", "/api/users/1/ssh/keys", R"({"keys":["ssh-ed25519 AAAA root@desk",""]})", &admin);
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(broker_->receivedOf("core.ssh.keys").back().Args.text(),
            R"({"username":"root","keys":["ssh-ed25519 AAAA root@desk",""]})");
  EXPECT_EQ(sql("SELECT ssh_keys FROM users WHERE username = 'root';"), "[\"ssh-ed25519 AAAA root@desk\"]\n");
  auto audited = auditOf("core.user.ssh_keys");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].Detail, "SSH keys set");

  broker_->result("core.ssh.adopt", R"({"ok":true,"changed":true})");
  // Earlier steps may have reconciled already, so the count is taken just before the adoption and
  // only the difference of one is checked.
  const size_t reconciles = broker_->countOf("core.ssh.reconcile");
  // Unlike keys, adoption may be asked by one administrator for another: root does it here for
  // ann, whose keys root could not set above.
  EXPECT_EQ(call("POST", "/api/users/" + itoa(ann) + "/ssh/adopt", "", &admin).body, "{\"ok\":true,\"changed\":true}\n");
  EXPECT_EQ(broker_->countOf("core.ssh.reconcile"), reconciles + 1);
  EXPECT_EQ(auditOf("core.user.ssh_adopt").size(), 1u);
}

TEST_F(AccountsTest, KeyNotingRecordsOnlyUnknownAdministratorsKeys) {
  user("root", "a-good-password");
  user("ann", "anns-password");
  user("olga", "olgas-password", {"operator"});
  // Id 2 is ann, the second account made. Her key is recorded before the server starts, so she
  // counts as known.
  ASSERT_TRUE(store_->SetSSHKeys(base::context::Background(), 2, std::vector<std::string>{"ssh-rsa KEPT"}).ok());
  broker_->result("core.ssh.reconcile", R"({"ok":true,"accounts":[]})");
  // The reply offers a different key for ann although she is not asked about, to show that a
  // recorded key is not overwritten.
  broker_->result("core.ssh.state", R"({"accounts":{"root":{"keys":[{"line":"ssh-ed25519 ROOT"}]},)"
                                    R"("ann":{"keys":[{"line":"ssh-ed25519 NEW"}]}},"machine":{}})");
  start();
  server_->sshHousekeeping(base::context::Background(), true);
  auto asked = broker_->receivedOf("core.ssh.state");
  ASSERT_EQ(asked.size(), 1u);
  // Ann is left out because her keys are recorded and olga because she is an operator, which
  // leaves root alone.
  EXPECT_EQ(asked[0].Args.text(), R"({"usernames":["root"]})");
  // The ifnull turns a NULL column into a hyphen, so olga's line shows that nothing was written
  // for her, not even an empty list.
  EXPECT_EQ(sql("SELECT username, ifnull(ssh_keys, '-') FROM users ORDER BY id;"),
            "root|[\"ssh-ed25519 ROOT\"]\nann|[\"ssh-rsa KEPT\"]\nolga|-\n");
}

TEST_F(AccountsTest, OnlyAnEnabledAdministratorsOwnPasswordReachesLinux) {
  sshAnswers();
  user("root", "a-good-password");
  user("olga", "olgas-password", {"operator"});
  user("mia", "mias-password");
  // The call takes passwords, not names; of these accounts only mia uses this one, so only she is
  // made to change it.
  ASSERT_TRUE(store_->FlagPasswords(base::context::Background(), {"mias-password"}).err.ok());
  start();
  // Reads the store afresh at each call, so the copy handed to the server carries mia's flag. An
  // unknown name gives a default User.
  auto userNamed = [&](const std::string& name) {
    auto list = store_->ListUsers(base::context::Background());
    for (const store::User& u : *list) {
      if (u.Username == name) return u;
    }
    return store::User();
  };
  const Context bg = base::context::Background();
  server_->sshPassword(bg, userNamed("root"), "zevra", false);          // the published password
  server_->sshPassword(bg, userNamed("olga"), "olgas-password", false);  // not an administrator
  server_->sshPassword(bg, userNamed("mia"), "mias-password", false);    // must change it first
  // An empty password is the fourth reason to hold back; the single zero count below covers all
  // four calls.
  server_->sshPassword(bg, userNamed("root"), "", false);
  EXPECT_EQ(broker_->countOf("core.ssh.password"), 0u);
  // The last argument travels to the broker as only_if_unsynced. No web request stands behind the
  // call, and the actor's address reads local.
  server_->sshPassword(bg, userNamed("root"), "a-good-password", true);
  auto sent = broker_->receivedOf("core.ssh.password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Args.text(), R"({"username":"root","password":"a-good-password","only_if_unsynced":true})");
  EXPECT_EQ(sent[0].Actor.RemoteAddr, "local");
}

// A password set here that the broker did not take (it was down, or
// declined) is not left behind for good: the answer says the Linux
// password was not changed, the account is marked out of step in the
// store, the old Linux password is locked once the broker answers again,
// and the next sign-in with the new password sets it, whatever the broker's
// own record says; after that, sign-ins ask again only if unsynced.
TEST_F(AccountsTest, APasswordTheBrokerDidNotTakeIsSetByTheNextSignIn) {
  sshAnswers();
  broker_->result("core.ssh.password.lock", R"({"ok":true,"changed":true})");
  user("root", "a-good-password");
  const int64_t ann = user("ann", "anns-first-password");
  start();
  Browser admin = signIn("root", "a-good-password");
  const Context bg = base::context::Background();
  // An unknown name or a failed read gives kInStep, so the checks for kToLock and kLocked can pass
  // only on a mark that was really read.
  auto markOf = [&](const std::string& name) {
    Result<std::vector<store::User>> users = store_->ListUsers(bg);
    EXPECT_TRUE(users.ok());
    if (users.ok()) {
      for (const store::User& u : *users) {
        if (u.Username == name) return store_->LinuxPasswordOf(bg, u.ID).value_or(store::LinuxPassword::kInStep);
      }
    }
    return store::LinuxPassword::kInStep;
  };
  // Builds the exact text expected by the broker, field order included. Nothing is escaped, so the
  // passwords in the cases must hold no quotes or backslashes.
  auto unsynced = [&](const std::string& name, const std::string& password, bool only) {
    return R"({"username":")" + name + R"(","password":")" + password + R"(","only_if_unsynced":)" +
           (only ? "true" : "false") + "}";
  };
  // The change is kept as a function so that it runs inside the loop, after the broker has been
  // stopped or told to decline.
  struct Case {
    const char* how;
    bool down;  // the broker is down; else it declines
    std::string name, password;
    std::function<Answer()> change;
    store::LinuxPassword after;  // the mark the change leaves
  };
  Browser own = signIn("ann", "anns-first-password");
  // The cases run in order on shared accounts: ann goes from her first password to the second and
  // then the third, and her own change only works while the first is still current.
  const Case cases[] = {
      {"own change, broker down", true, "ann", "anns-second-password",
       [&] {
         return call("POST", "/api/session/password",
                     R"({"current":"anns-first-password","new":"anns-second-password"})", &own);
       },
       store::LinuxPassword::kToLock},
      {"reset, declined", false, "ann", "anns-third-password",
       [&] { return call("POST", "/api/users/" + itoa(ann) + "/password", R"({"password":"anns-third-password"})", &admin); },
       store::LinuxPassword::kToLock},
      {"made, broker down", true, "bea", "beas-first-password",
       [&] {
         return call("POST", "/api/users", R"({"username":"bea","password":"beas-first-password","roles":["admin"]})",
                     &admin);
       },
       store::LinuxPassword::kLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Both ways of failing must give the same answer and leave the same kind of mark: no reply at
    // all, or a reply that says no.
    if (c.down) {
      broker_->stop();
    } else {
      broker_->result("core.ssh.password", R"({"ok":false,"problem":"the account is locked"})");
    }
    // Counted before the change, so a lock sent by the change itself would show up as well as one
    // sent by the tick.
    const size_t locks = broker_->countOf("core.ssh.password.lock");
    Answer changed = c.change();
    // Dividing by 100 accepts both successes: 200 for a changed password and 201 for a new
    // account. The web password is changed even though the Linux one is not.
    EXPECT_EQ(changed.status / 100, 2) << changed.body;
    EXPECT_EQ(changed.doc().at("linux_password").as_string(), kLinuxPasswordNotChanged) << changed.body;
    EXPECT_EQ(markOf(c.name), c.after);
    EXPECT_TRUE(server_->sshDirty());

    // The broker answers again: the old Linux password is locked (a new
    // account has none to lock).
    if (c.down) broker_->start();
    // Puts working answers back in place of the declining one, or the sign-in further down would
    // be declined too.
    sshAnswers();
    server_->sshHousekeeping(bg, false);
    EXPECT_FALSE(server_->sshDirty());
    const std::vector<broker::proto::Request> locked = broker_->receivedOf("core.ssh.password.lock");
    // The two starting marks meet here: kToLock needs one lock request to become kLocked, while
    // bea starts at kLocked and must cause none.
    if (c.after == store::LinuxPassword::kToLock) {
      ASSERT_EQ(locked.size(), locks + 1);
      EXPECT_EQ(locked.back().Args.text(), R"({"username":")" + c.name + "\"}");
    } else {
      EXPECT_EQ(locked.size(), locks);
    }
    EXPECT_EQ(markOf(c.name), store::LinuxPassword::kLocked);

    // A sign-in with the old password sets nothing; one with the new sets
    // it. (Nine sign-ins in all, within the limiter's ten a minute.)
    const size_t sent = passwordsOf(c.name).size();
    // Only ann's own change is checked with her old password, which must be refused and so can
    // push nothing; the exact count of pushes below would show it if it did.
    if (c.after == store::LinuxPassword::kToLock && c.down) {
      EXPECT_EQ(login(c.name, "anns-first-password").status, 401);
    }
    Browser again = signIn(c.name, c.password);
    // The sign-in may answer before the push has finished, so the mark is polled for rather than
    // read once.
    ASSERT_TRUE(testsupport::WaitFor([&] { return markOf(c.name) == store::LinuxPassword::kInStep; }));
    std::vector<broker::proto::Request> pushes = passwordsOf(c.name);
    ASSERT_EQ(pushes.size(), sent + 1);
    // While the account is marked kLocked the push carries false, so the broker sets the password
    // whatever it has on record. The next sign-in finds the account in step and sends true.
    EXPECT_EQ(pushes.back().Args.text(), unsynced(c.name, c.password, false));
    (void)signIn(c.name, c.password);
    ASSERT_TRUE(testsupport::WaitFor([&] { return passwordsOf(c.name).size() == sent + 2; }));
    EXPECT_EQ(passwordsOf(c.name).back().Args.text(), unsynced(c.name, c.password, true));
    if (std::string(c.how).rfind("own", 0) == 0) own = again;
  }
  // Taken at once, the answer says nothing of Linux and nothing is owed.
  Answer reset = call("POST", "/api/users/" + itoa(ann) + "/password", R"({"password":"anns-fourth-password"})", &admin);
  EXPECT_EQ(reset.body, "{\"ok\":true}\n");
  EXPECT_EQ(markOf("ann"), store::LinuxPassword::kInStep);
}

// The old Linux password is locked whenever the broker answers the
// reconcile, even one that reports a problem of the machine (no sshd
// drop-in directory, say): the lock does not depend on it.
TEST_F(AccountsTest, TheOldLinuxPasswordIsLockedWhateverTheMachinesProblem) {
  sshAnswers();
  broker_->result("core.ssh.reconcile",
                  R"({"ok":false,"accounts":[],"problem":"/etc/ssh/sshd_config.d does not exist"})");
  broker_->result("core.ssh.password.lock", R"({"ok":true,"changed":true})");
  const int64_t root = user("root", "a-good-password");
  start();
  const Context bg = base::context::Background();
  // Writing to the store directly leaves the server no chance to push the new password, so only
  // the mark tells the reconcile that an old Linux password is still in force.
  ASSERT_TRUE(store_->SetPassword(bg, root, "another-good-one").ok());  // as a share or a restore would
  // The machine's problem makes the reconcile return false, yet the lock request must have gone
  // out during the same call.
  EXPECT_FALSE(server_->sshReconcile(bg));
  const std::vector<broker::proto::Request> locked = broker_->receivedOf("core.ssh.password.lock");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].Args.text(), R"({"username":"root"})");
  // No one is signed in behind this call, so the server acts under its own name.
  EXPECT_EQ(locked[0].Actor.User, "zevra");
  EXPECT_EQ(store_->LinuxPasswordOf(bg, root).value_or(store::LinuxPassword::kInStep), store::LinuxPassword::kLocked);
  // Nothing more to lock: the next reconcile asks nothing.
  (void)server_->sshReconcile(bg);
  EXPECT_EQ(broker_->countOf("core.ssh.password.lock"), 1u);
}

}  // namespace
}  // namespace zevra::api
