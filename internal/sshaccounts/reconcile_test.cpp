#include <gtest/gtest.h>

#include "internal/sshaccounts/fixture_test.h"

namespace zevra::sshaccounts {
namespace {

using base::context::Background;

class Reconcile : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // A skip in the base SetUp ends just that function, so this one has to stop by itself before
    // it uses the configuration.
    if (IsSkipped()) return;
    s_ = std::make_unique<sshAccounts>(config());
  }
  // Checks the general problem on the way, by default that there is none, and leaves the outcomes
  // to the caller.
  std::vector<Outcome> run(const std::vector<Wanted>& list, const std::string& problem = "") {
    auto [out, p] = s_->reconcile(Background(), list);
    EXPECT_EQ(p, problem);
    return out;
  }
  static Wanted admin(const std::string& name, bool enabled = true) { return {name, "Alice A.", true, enabled}; }
  managedFile record() { return *s_->loadManaged(); }
  std::unique_ptr<sshAccounts> s_;
};

using O = std::vector<Outcome>;

}  // namespace

// Outside the unnamed namespace because gtest finds it by argument-dependent lookup in the
// namespace of Outcome; the break in the test namespace is there for this.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.Username << ":" << o.State << ":" << o.Problem; }

namespace {

// carol is listed but no administrator, and "Admin" is not a usable Linux name, so neither yields
// an outcome. With nobody allowed and no record, no settings, record file or tool call may result.
TEST_F(Reconcile, NothingToDo) {
  EXPECT_EQ(run({}), O{});
  EXPECT_EQ(run({{"carol", "Carol", false, true}, {"Admin", "", true, true}}), O{});
  EXPECT_FALSE(exists("etc/ssh/sshd_config.d/10-zevra-accounts.conf"));
  EXPECT_FALSE(exists("db/ssh/managed.json"));
  EXPECT_EQ(tools(), "");
}

TEST_F(Reconcile, AnAdministratorGetsAnAccount) {
  EXPECT_EQ(run({admin("alice"), {"Admin", "", true, true}}), (O{{"alice", "created", ""}}));
  // The order counts: sshd's settings are tested and reloaded first, then the group is made, then
  // the account that joins it.
  EXPECT_EQ(tools(),
            "sshd -t\n"
            "systemctl reload ssh\n"
            "groupadd --system zevra-ssh\n"
            "useradd -m -U -s /bin/bash -c Alice A. -G zevra-ssh,sudo -- alice\n");
  Result<std::optional<linuxAccount>> a = s_->lookup("alice");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->Shell, "/bin/bash");
  EXPECT_EQ((*a)->Groups, (std::set<std::string>{"sudo", "zevra-ssh"}));
  EXPECT_TRUE(std::filesystem::is_directory((*a)->Home));
  EXPECT_NE(read("group").find("\nalice:x:"), std::string::npos);
  const managedFile m = record();
  ASSERT_EQ(m.Accounts.count("alice"), 1u);
  EXPECT_EQ(m.Accounts.at("alice").UID, (*a)->UID);
  EXPECT_FALSE(m.Accounts.at("alice").Adopted);
  EXPECT_NE(logText().find("ssh: created the Linux account alice (uid 1001) for a zevra administrator"),
            std::string::npos);

  // The second run finds the account in the record with nothing to change.
  EXPECT_EQ(run({admin("alice")}), (O{{"alice", "unchanged", ""}}));
  EXPECT_EQ(tools(), "");
}

TEST_F(Reconcile, WithoutASudoGroup) {
  // Leaves out the sudo group: the account is created without it, and the next run must not see
  // the missing membership as a difference.
  write("group", "carol:x:1000:\n");
  EXPECT_EQ(run({admin("alice")}), (O{{"alice", "created", ""}}));
  EXPECT_NE(tools().find("-G zevra-ssh -- alice\n"), std::string::npos);
  EXPECT_EQ(run({admin("alice")}), (O{{"alice", "unchanged", ""}}));
}

TEST_F(Reconcile, AccountsItDidNotMake) {
  const std::string takeover = "a Linux account named carol already exists and was not made by the zevra";
  // The disabled "daemon" is a system account that is not allowed in, so it stays out of the
  // outcomes, while the enabled "sshd" is reported.
  EXPECT_EQ(run({admin("carol"), admin("sshd"), admin("daemon", false)}),
            (O{{"carol", "takeover", takeover},
               {"sshd", "system", "a system account of this name exists; the zevra does not touch system accounts"}}));
  // Made again by hand with a new uid: the record's entry goes.
  managedFile m;
  // A uid other than the one carol has in the passwd file makes the entry stale.
  m.Accounts["carol"] = {.UID = 1500};
  ASSERT_TRUE(s_->saveManaged(m).ok());
  EXPECT_EQ(run({admin("carol")}), (O{{"carol", "takeover", takeover}}));
  EXPECT_EQ(record().Accounts.count("carol"), 0u);
  EXPECT_EQ(tools().find("usermod"), std::string::npos);
}

TEST_F(Reconcile, LockingAndUnlocking) {
  ASSERT_EQ(run({admin("alice")}), (O{{"alice", "created", ""}}));
  // The password verb set a password meanwhile.
  managedFile m = record();
  // Set by hand so that the lock below has both a real password to blank and a flag to clear.
  m.Accounts["alice"].PwSynced = true;
  ASSERT_TRUE(s_->saveManaged(m).ok());
  (void)std::system(("printf 'alice:pw\\n' | " + bin_ + "/chpasswd").c_str());
  // Drops the calls made so far, chpasswd's included, so the next check sees only the lock.
  tools();

  EXPECT_EQ(run({admin("alice", false)}), (O{{"alice", "locked", ""}}));
  // There is no command for the zevra-ssh group, because locking keeps that membership; unlocking
  // below therefore adds sudo alone.
  EXPECT_EQ(tools(),
            "usermod -e 1 -- alice\n"
            "gpasswd -d alice sudo\n"
            "usermod -p ! -- alice\n"
            "loginctl terminate-user alice\n"
            "loginctl disable-linger alice\n");
  EXPECT_FALSE(record().Accounts.at("alice").PwSynced);
  EXPECT_NE(logText().find("ssh: alice is no longer an enabled administrator; the Linux account is locked"),
            std::string::npos);
  // Locked already: the same answer, no tool.
  EXPECT_EQ(run({admin("alice", false)}), (O{{"alice", "locked", ""}}));
  // Losing the role has the same effect as being disabled.
  EXPECT_EQ(run({{"alice", "", false, true}}), (O{{"alice", "locked", ""}}));
  EXPECT_EQ(tools(), "");

  EXPECT_EQ(run({admin("alice")}), (O{{"alice", "enabled", ""}}));
  // The two blanks after -e surround its empty argument, which removes the expiry date.
  EXPECT_EQ(tools(), "usermod -e  -- alice\nusermod -a -G sudo -- alice\n");
  Result<std::optional<linuxAccount>> a = s_->lookup("alice");
  EXPECT_FALSE((*a)->Expired);
  EXPECT_FALSE((*a)->PasswordSet) << "the password stays blanked";
}

// Sets the two ways of losing access side by side: bob is still listed without the role, alice is
// not listed at all. Listed names are handled first, so bob's outcome comes before hers.
TEST_F(Reconcile, GoneAdministrators) {
  ASSERT_EQ(run({admin("alice"), admin("bob")}), (O{{"alice", "created", ""}, {"bob", "created", ""}}));
  write("etc/ssh/zevra_keys/alice", "keys\n");
  write("etc/ssh/zevra_keys/bob", "keys\n");
  tools();
  // bob lost his role: his keys stay. alice is gone: hers go.
  EXPECT_EQ(run({{"bob", "Bob", false, true}}), (O{{"bob", "locked", ""}, {"alice", "locked", ""}}));
  EXPECT_FALSE(exists("etc/ssh/zevra_keys/alice"));
  EXPECT_TRUE(exists("etc/ssh/zevra_keys/bob"));
  // Her entry outlives her keys, so the Linux account is still known as one the zevra made.
  EXPECT_EQ(record().Accounts.count("alice"), 1u);
  EXPECT_NE(logText().find("ssh: the zevra account alice is gone; the Linux account is locked and its keys removed "
                           "(its home is kept)"),
            std::string::npos);
  tools();
  // The outcome comes only on the run that changed something.
  EXPECT_EQ(run({{"bob", "Bob", false, true}}), (O{{"bob", "locked", ""}}));
  EXPECT_EQ(tools(), "");

  // Removed from Linux by hand: dropped, without a word.
  write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  // Neither alice nor bob is in the passwd file now, so both entries go without an outcome.
  EXPECT_EQ(run({}), O{});
  EXPECT_TRUE(record().Accounts.empty());
}

// Of the group's members, carol and eve are allowed, svc is a system account and the empty name
// between the commas is skipped, which leaves dave. newbie is allowed but gets no account, since
// nothing is granted without the record.
TEST_F(Reconcile, ADamagedRecordLocksTheGroupDown) {
  write("passwd", read("passwd") + "dave:x:1001:1001::/home/dave:/bin/bash\neve:x:1002:1002::/home/eve:/bin/bash\n" +
                      "svc:x:998:998::/:/bin/sh\n");
  write("group", "sudo:x:27:carol,dave\nzevra-ssh:x:900:carol,dave,svc,,eve\n");
  write("db/ssh/managed.json", "{\"accounts\": {");
  auto [out, problem] = s_->reconcile(Background(), {admin("carol"), admin("eve"), admin("newbie")});
  // rfind from position 0 asks whether the text starts so; what follows is the parser's own
  // wording.
  EXPECT_EQ(problem.rfind("the record of the zevra's SSH accounts is unreadable: ", 0), 0u) << problem;
  EXPECT_EQ(out, (O{{"dave", "locked", ""}}));
  // dave has no password set, so the usermod call that blanks one is missing here.
  EXPECT_EQ(tools(),
            "usermod -e 1 -- dave\n"
            "gpasswd -d dave sudo\n"
            "loginctl terminate-user dave\n"
            "loginctl disable-linger dave\n");
  // The damaged file must stay as it was, not be replaced by an empty record.
  EXPECT_EQ(read("db/ssh/managed.json"), "{\"accounts\": {");
  EXPECT_FALSE(exists("etc/ssh/sshd_config.d/10-zevra-accounts.conf"));
  EXPECT_NE(logText().find("WARNING: ssh: the record of the zevra's SSH accounts is unreadable: "), std::string::npos);
}

TEST_F(Reconcile, FailuresStayWithTheirAccount) {
  ::setenv("ZEVRA_ACCOUNT_TOOLS_FAIL", "useradd", 1);
  // The reload is made to fail under both unit names, as success with either would leave no
  // problem to report.
  systemctlAnswers("reload ssh", 1);
  systemctlAnswers("reload sshd", 1);
  auto [out, problem] = s_->reconcile(Background(), {admin("alice"), admin("carol")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Outcome{"alice", "error", "useradd: useradd: failing as the test asked"}));
  // carol is still judged after alice's useradd has failed.
  EXPECT_EQ(out[1].State, "takeover");
  EXPECT_EQ(problem.rfind("the SSH settings were written but sshd could not be reloaded: ", 0), 0u) << problem;
}

// Feeds made-up sshd output to keyOnly. An absent password option counts as accepting passwords,
// while an absent keyboard-interactive one does not stand in the way. The last row shows that a
// repeated option takes its later value and that letter case and extra blanks in the output do not
// matter.
TEST_F(Reconcile, KeyOnly) {
  EXPECT_EQ(s_->keyOnly(Background(), "alice"), "");
  EXPECT_EQ(tools(), "sshd -T -C user=alice,host=localhost,addr=127.0.0.1\n");
  const std::string keys = path("etc/ssh/zevra_keys");
  struct Case {
    std::string said, want;
  } cases[] = {
      {"PasswordAuthentication yes\n",
       "sshd would accept a password for alice -- the zevra's settings are not in effect (is there an Include line for "
       "sshd_config.d in /etc/ssh/sshd_config?) -- so no password was set, and sudo cannot be used until that is fixed"},
      {"kbdinteractiveauthentication no\nauthorizedkeysfile " + keys + "/%u\n",
       "sshd would accept a password for alice -- the zevra's settings are not in effect (is there an Include line for "
       "sshd_config.d in /etc/ssh/sshd_config?) -- so no password was set, and sudo cannot be used until that is fixed"},
      {"passwordauthentication no\nkbdinteractiveauthentication yes\n",
       "sshd would accept keyboard-interactive logins for alice, so no password was set"},
      {"passwordauthentication no\nauthorizedkeysfile .ssh/authorized_keys\n",
       "sshd does not read " + keys + " for alice, so keys set here will not work"},
      {"passwordauthentication yes\n  PasswordAuthentication   no  \nauthorizedkeysfile x " + keys + "/%u\n", ""},
  };
  for (const Case& c : cases) {
    write("sshd-T", c.said);
    EXPECT_EQ(s_->keyOnly(Background(), "alice"), c.want) << c.said;
  }
  ::unsetenv("ZEVRA_SSHD_CONFIG");
  EXPECT_EQ(s_->keyOnly(Background(), "alice"), "sshd could not say how it would treat alice, so no password was set");
  SSHAccountsConfig c = config();
  // With no sshd program at this path the check is passed over and the answer is empty.
  c.Sshd = path("no-sshd");
  EXPECT_EQ(sshAccounts(c).keyOnly(Background(), "alice"), "");
}

}  // namespace
}  // namespace zevra::sshaccounts
