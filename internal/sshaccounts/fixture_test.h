// A machine's accounts for the SSH tests: passwd, group, shadow and
// login.defs in a temporary directory, the drop-in and keys directories
// beside them, and the recording stand-ins of tests/fixtures/bin for every
// tool, which edit those files as the real tools would edit /etc.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/base/fs/file.h"
#include "internal/base/time/time.h"
#include "internal/sshaccounts/sshaccounts.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::sshaccounts {

// Builds a small machine under a temporary directory for each test and hands out a config that
// points at it. SetUp writes the account files and sets environment variables naming that
// directory and a log, which is how the tool scripts are told where to work. A test then makes its
// sshAccounts from config(), changes files with write(), and checks the result through read(),
// tools() and logText(). Since the environment belongs to the whole process, TearDown clears it
// before the next test.
class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin";
    dir_ = tmp_.Path();
    // carol is the one regular account here: UID 1000 is just inside the 1000 to 60000 of
    // login.defs and her shell is a real one. The others fall below UID_MIN.
    write("passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
          "carol:x:1000:1000:Carol:" + dir_ + "/home/carol:/bin/bash\n");
    write("group", "root:x:0:\nsudo:x:27:carol\ncarol:x:1000:\n");
    write("shadow", "root:*:20000:0:99999:7:::\ncarol:$y$j9T$x$y:20000:0:99999:7:::\n");
    write("login.defs", "# defaults\nUID_MIN 1000\nUID_MAX 60000\n");
    std::filesystem::create_directories(dir_ + "/etc/ssh/sshd_config.d");
    write("sshd-T", "passwordauthentication no\nkbdinteractiveauthentication no\nauthorizedkeysfile .ssh/authorized_keys " +
                        dir_ + "/etc/ssh/zevra_keys/%u\n");
    ::setenv("ZEVRA_ACCOUNT_TOOLS_LOG", path("tools.log").c_str(), 1);
    ::setenv("ZEVRA_ACCOUNT_FILES", dir_.c_str(), 1);
    ::setenv("ZEVRA_STANDIN_LOG", path("tools.log").c_str(), 1);
    ::setenv("ZEVRA_SSHD_CONFIG", path("sshd-T").c_str(), 1);
  }
  // Also clears variables that only single tests set, such as ZEVRA_SSHD_TEST_EXIT; left behind,
  // they would make later tests fail.
  void TearDown() override {
    for (const char* v : {"ZEVRA_ACCOUNT_TOOLS_LOG", "ZEVRA_ACCOUNT_FILES", "ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE",
                          "ZEVRA_SSHD_CONFIG", "ZEVRA_SSHD_TEST_EXIT", "ZEVRA_ACCOUNT_TOOLS_FAIL"}) {
      ::unsetenv(v);
    }
  }

  SSHAccountsConfig config() {
    SSHAccountsConfig c;
    c.StateDir = path("db/ssh");
    c.KeysDir = path("etc/ssh/zevra_keys");
    c.DropIn = path("etc/ssh/sshd_config.d/10-zevra-accounts.conf");
    c.PasswdPath = path("passwd");
    c.GroupPath = path("group");
    c.ShadowPath = path("shadow");
    c.LoginDefs = path("login.defs");
    for (auto [field, tool] : {std::pair{&c.Useradd, "useradd"}, {&c.Usermod, "usermod"}, {&c.Groupadd, "groupadd"},
                               {&c.Gpasswd, "gpasswd"}, {&c.Chpasswd, "chpasswd"}, {&c.Loginctl, "loginctl"},
                               {&c.Sshd, "sshd"}}) {
      *field = bin_ + "/" + tool;
    }
    c.SudoBin = path("no-sudo");
    c.Reload = {{bin_ + "/systemctl", "reload", "ssh"}, {bin_ + "/systemctl", "reload", "sshd"}};
    // The sink captures this fixture, so nothing may log through the config after the fixture is
    // gone.
    c.Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
    // Divided by 86400 this is exactly day 20454, so a shadow expiry of 20454 counts as expired
    // and 20455 does not.
    c.Now = [] { return base::time::Unix(1767225600); };  // 2026-01-01
    c.Outside = [](const Argv& argv) { return argv; };
    // Comes last because it fills only fields still empty, here the group names among others.
    c.defaults();
    return c;
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  // A missing file reads as empty, so tools() gives "" when nothing has run.
  std::string read(const std::string& rel) const { return base::fs::ReadFile(path(rel)).value_or(""); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
  // The tools run since the last call, one line each.
  std::string tools() {
    std::string t = read("tools.log");
    std::filesystem::remove(path("tools.log"));
    return t;
  }
  std::string logText() {
    std::lock_guard l(logMu_);
    return log_;
  }
  // A table line of the systemctl stand-in: its first two arguments, the
  // exit status.
  void systemctlAnswers(const std::string& args, int status) {
    // Rows are appended, so answers from earlier calls in the same test stay in the table.
    std::ofstream(path("systemctl.table"), std::ios::app) << "systemctl\t" << args << "\t" << status << "\t\n";
    ::setenv("ZEVRA_STANDIN_TABLE", path("systemctl.table").c_str(), 1);
  }

  testsupport::TempDir tmp_{"zevra-ssh"};
  std::string dir_, bin_;
  std::mutex logMu_;
  std::string log_;
};

}  // namespace zevra::sshaccounts
