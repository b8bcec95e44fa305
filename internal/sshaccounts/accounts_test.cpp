#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/broker/server/tools.h"
#include "internal/sshaccounts/fixture_test.h"

namespace zevra::sshaccounts {
namespace {

using base::context::Background;

using Accounts = AccountsFixture;

TEST_F(Accounts, ReadsTheAccountFiles) {
  write("passwd",
        "# a comment\n\n"
        "carol:x:1000:1000:Carol:/home/carol:/bin/bash\n"
        "noshell:x:1001:1001::/home/n:\n"
        "nologin:x:1002:1002::/home/n:/usr/sbin/nologin\n"
        "false:x:1003:1003::/home/n:/bin/false\n"
        "low:x:999:999::/home/n:/bin/bash\n"
        "top:x:60000:60000::/home/n:/bin/sh\n"
        "over:x:60001:60001::/home/n:/bin/sh\n"
        "mid:x:500:500::/home/n:/bin/sh\n"
        "short:x:1004\n"
        "twice:x:1005:1005::/home/a:/bin/sh\n"
        "twice:x:1006:1006::/home/b:/bin/sh\n"
        "nan:x:abc:1:::/bin/sh\n");
  write("group", "sudo:x:27:carol,top\nzevra-ssh:x:900:top\ncarol:x:1000:\n");
  write("shadow",
        "carol:$y$j9T$a$b:20000:0:99999:7:::\n"
        "top:!$y$j9T$a$b:20000:0:99999:7::1:\n"
        "over:*:20000:0:99999:7::20454:\n"
        "mid::20000:0:99999:7::20455:\n");
  sshAccounts s(config());
  struct Case {
    std::string name;
    bool found;
    int64_t uid = 0;
    bool regular = false;
    bool password = false;
    bool expired = false;
    std::set<std::string> groups{};
  } cases[] = {
      {"carol", true, 1000, true, true, false, {"sudo"}},
      {"noshell", true, 1001, false},
      {"nologin", true, 1002, false},
      {"false", true, 1003, false},
      {"low", true, 999, false},
      {"top", true, 60000, true, false, true, {"sudo", "zevra-ssh"}},
      // 2026-01-01 is day 20454: an expiry on that day has come.
      {"over", true, 60001, false, false, true},
      {"mid", true, 500, false, false, false},
      {"short", false},
      {"twice", true, 1006, true},
      {"nan", true, 0, false},
      {"nobody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<linuxAccount>> a = s.lookup(c.name);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_EQ(a->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*a)->UID, c.uid);
    EXPECT_EQ(s.regular(**a), c.regular);
    EXPECT_EQ((*a)->PasswordSet, c.password);
    EXPECT_EQ((*a)->Expired, c.expired);
    EXPECT_EQ((*a)->Groups, c.groups);
  }
  // A login.defs that lowers the range, a trailing comment ignored.
  write("login.defs", "UID_MIN 500\nUID_MAX 70000 # more\n");
  EXPECT_TRUE(s.regular(**s.lookup("mid")));
  EXPECT_FALSE(s.regular(**s.lookup("over")));
  EXPECT_EQ(s.uidRange(), (std::pair<int64_t, int64_t>{500, 60000}));

  // Unreadable group and shadow files only leave the flags empty.
  std::filesystem::remove(path("group"));
  std::filesystem::remove(path("shadow"));
  Result<std::optional<linuxAccount>> carol = s.lookup("carol");
  ASSERT_TRUE(carol.ok() && carol->has_value());
  EXPECT_TRUE((*carol)->Groups.empty());
  EXPECT_FALSE((*carol)->PasswordSet);
  EXPECT_FALSE(s.groupExists("sudo"));
  std::filesystem::remove(path("passwd"));
  EXPECT_FALSE(s.lookup("carol").ok());
}

TEST_F(Accounts, ColonFiles) {
  write("rows", "# c\n\na::b\n:\n" + std::string(70 << 10, 'x') + "\nafter\n");
  auto [rows, err] = sshAccounts::readColonFile(path("rows"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "", "b"}, {"", ""}}));
  EXPECT_FALSE(sshAccounts::readColonFile(path("none")).second.ok());
}

TEST(Gecos, KeepsWhatAPasswdFieldMayHold) {
  struct Case {
    std::string display, want;
  } cases[] = {
      {"Alice Smith", "Alice Smith"},
      {"  a:b,c=d$e\tf\x7f  ", "abcdef"},
      {"Zoë  Öz", "Zoë  Öz"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "éé", std::string(63, 'x') + "é"},
      {":::", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gecos(c.display), c.want) << c.display;
}

TEST_F(Accounts, TheRecord) {
  sshAccounts s(config());
  Result<managedFile> none = s.loadManaged();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, 1);
  EXPECT_TRUE(none->Accounts.empty());
  for (const char* text : {"{}", R"({"accounts":null})", R"({"version":7,"accounts":{}})"}) {
    write("db/ssh/managed.json", text);
    Result<managedFile> m = s.loadManaged();
    ASSERT_TRUE(m.ok()) << text;
    EXPECT_TRUE(m->Accounts.empty()) << text;
  }
  write("db/ssh/managed.json", "{\"accounts\":");
  Result<managedFile> bad = s.loadManaged();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("the record of the zevra's SSH accounts is unreadable: ", 0), 0u);
  EXPECT_EQ(read("db/ssh/managed.json"), "{\"accounts\":");

  std::filesystem::remove_all(path("db"));
  managedFile m;
  m.Accounts["alice"] = {.UID = 1001, .Since = base::time::Unix(1767225600).UTC(), .Adopted = true, .PwSynced = false};
  ASSERT_TRUE(s.saveManaged(m).ok());
  EXPECT_EQ(read("db/ssh/managed.json"),
            "{\n  \"version\": 1,\n  \"accounts\": {\n    \"alice\": {\n      \"uid\": 1001,\n      \"since\": "
            "\"2026-01-01T00:00:00Z\",\n      \"adopted\": true,\n      \"pw_synced\": false\n    }\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(path("db/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path("db/ssh/managed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Accounts, TheDropIn) {
  sshAccounts s(config());
  const std::string keys = path("etc/ssh/zevra_keys");
  EXPECT_EQ(s.dropInBody(),
            "# Written by the zevra. Rewritten when it differs; do not edit.\n"
            "#\n"
            "# Zevra administrators' public keys are kept in " + keys + ",\n"
            "# owned by root, so the zevra never writes into a home directory. And\n"
            "# members of zevra-ssh log in with a key only: a password over SSH\n"
            "# would skip the zevra's two-factor sign-in.\n"
            "#\n"
            "# Everything is inside the Match, so nobody else's login changes: a\n"
            "# global AuthorizedKeysFile here would replace the machine's own for\n"
            "# every user (the first value sshd reads wins).\n"
            "Match Group zevra-ssh\n"
            "\tAuthorizedKeysFile .ssh/authorized_keys .ssh/authorized_keys2 " + keys + "/%u\n"
            "\tPasswordAuthentication no\n"
            "\tKbdInteractiveAuthentication no\n"
            "# Back to the global section, whatever is read after this file.\n"
            "Match all\n");

  // The reload of "ssh" fails, that of "sshd" works.
  systemctlAnswers("reload ssh", 5);
  ASSERT_TRUE(s.ensureDropIn(Background()).ok());
  EXPECT_EQ(read("etc/ssh/sshd_config.d/10-zevra-accounts.conf"), s.dropInBody());
  EXPECT_EQ(tools(), "sshd -t\nsystemctl reload ssh\nsystemctl reload sshd\n");
  EXPECT_NE(logText().find("ssh: wrote " + config().DropIn + " and reloaded sshd"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(keys));
  // Unchanged: nothing runs.
  ASSERT_TRUE(s.ensureDropIn(Background()).ok());
  EXPECT_EQ(tools(), "");

  // Neither reload works: the file stays, and the failure says so.
  write("etc/ssh/sshd_config.d/10-zevra-accounts.conf", "old\n");
  systemctlAnswers("reload sshd", 1);
  Error err = s.ensureDropIn(Background());
  EXPECT_EQ(err.message().rfind("the SSH settings were written but sshd could not be reloaded: systemctl: ", 0), 0u)
      << err.message();
  EXPECT_EQ(read("etc/ssh/sshd_config.d/10-zevra-accounts.conf"), s.dropInBody());
}

TEST_F(Accounts, ADropInSshdRefusesIsTakenOut) {
  ::setenv("ZEVRA_SSHD_TEST_EXIT", "255", 1);
  const std::string dropin = "etc/ssh/sshd_config.d/10-zevra-accounts.conf";
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "an old drop-in" : "no drop-in before");
    if (before) write(dropin, "# the old one\n");
    sshAccounts s(config());
    Error err = s.ensureDropIn(Background());
    EXPECT_EQ(err.message().rfind("sshd refused the zevra's settings, so they were taken out again: sshd: ", 0), 0u)
        << err.message();
    if (before) {
      EXPECT_EQ(read(dropin), "# the old one\n");
    } else {
      EXPECT_FALSE(exists(dropin));
    }
    EXPECT_EQ(tools(), "sshd -t\n");
  }
}

TEST_F(Accounts, NoOpensshServer) {
  SSHAccountsConfig c = config();
  c.DropIn = path("etc/ssh/missing.d/10-zevra-accounts.conf");
  sshAccounts s(c);
  EXPECT_EQ(s.ensureDropIn(Background()).message(),
            path("etc/ssh/missing.d") + " does not exist; is openssh-server installed?");
  EXPECT_FALSE(exists("etc/ssh/zevra_keys"));
  EXPECT_EQ(tools(), "");
}

TEST_F(Accounts, ToolsRunOutsideAndFailByName) {
  const std::string bus = path("bus");
  write("bus", "");
  SSHAccountsConfig c = config();
  c.Outside = [bus](const Argv& argv) { return broker::server::outsideFor(argv, true, bus); };
  sshAccounts s(c);
  const Argv chpasswd = s.outsideFor({c.Chpasswd});
  ASSERT_GE(chpasswd.size(), 3u);
  EXPECT_EQ(chpasswd[0], "systemd-run");
  EXPECT_NE(std::find(chpasswd.begin(), chpasswd.end(), "--pipe"), chpasswd.end());
  EXPECT_EQ(chpasswd.back(), c.Chpasswd);
  for (const std::string& tool : {c.Useradd, c.Usermod, c.Groupadd, c.Gpasswd}) {
    EXPECT_EQ(s.outsideFor({tool, "x"})[0], "systemd-run") << tool;
  }
  for (const std::string& tool : {c.Sshd, c.Loginctl, bin_ + "/systemctl", std::string("useradd")}) {
    EXPECT_EQ(s.outsideFor({tool, "x"}), (Argv{tool, "x"})) << tool;
  }

  // Run through a wrapper, a failure still names the tool as first named.
  c.Outside = [](const Argv& argv) {
    Argv out{"/usr/bin/env"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };
  sshAccounts wrapped(c);
  ::setenv("ZEVRA_ACCOUNT_TOOLS_FAIL", "useradd", 1);
  EXPECT_EQ(wrapped.run(Background(), {c.Useradd, "bob"}).message(), "useradd: useradd: failing as the test asked");
  EXPECT_EQ(wrapped.run(Background(), {path("missing-tool")}).message().rfind("missing-tool: ", 0), 0u);
  EXPECT_EQ(wrapped.run(Background(), {"/bin/sh", "-c", "exit 3"}).message(), "sh: exit status 3");
}

TEST_F(Accounts, KeysFilesReadBackValidKeysOnly) {
  sshAccounts s(config());
  const std::string good = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBERERERERERERERERERERERERERERERERERERERERER";
  write("etc/ssh/zevra_keys/alice", "# Written by the zevra for alice. Edit on its Accounts page.\n\n" + good +
                                        " one\nssh-ed25519 AAAA\n   # indented comment\n" + good + " two\n");
  std::vector<PublicKey> keys = s.readKeys("alice");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Comment, "one");
  EXPECT_EQ(keys[1].Comment, "two");
  EXPECT_TRUE(s.readKeys("bob").empty());
}

}  // namespace
}  // namespace zevra::sshaccounts
