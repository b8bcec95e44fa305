// The fixture of the account pages' tests: the handler fixture, with the
// database read through the sqlite3 tool where a row is the proof, and the
// broker's SSH verbs answering as a broker with SSH accounts switched on.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {

class AccountsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    for (const char* tool : {"sqlite3", "oathtool"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
  }

  // The standard output of a shell command line, which must succeed.
  std::string output(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  }

  // The output of the sqlite3 tool for query on the test's database.
  std::string sql(const std::string& query) {
    return output("sqlite3 '" + dir_.File("zevra.db") + "' \"" + query + "\"");
  }

  // The code an authenticator shows for key (base32, blanks allowed) at
  // now, or at a date text oathtool reads ("now + 30 seconds").
  std::string code(std::string key, const std::string& at = "now") {
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    std::string out = output("oathtool --totp -b -N '" + at + "' " + key);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void sshAnswers() {
    broker_->result("core.ssh.reconcile", R"({"ok":true,"accounts":[]})");
    broker_->result("core.ssh.state", R"({"accounts":{},"machine":{"sshd":true}})");
    broker_->result("core.ssh.password", R"({"ok":true,"changed":true})");
  }

  // Once the Linux password step of administrator name's sign-in, a task
  // of its own, has marked the account in step: a test that compares the account rows
  // before and after waits for it first.
  void linuxSettled(const std::string& name) {
    const Context bg = base::context::Background();
    ASSERT_TRUE(testsupport::WaitFor([&] {
      Result<std::vector<store::User>> users = store_->ListUsers(bg);
      if (!users.ok()) return false;
      for (const store::User& u : *users) {
        if (u.Username == name) return store_->LinuxPasswordOf(bg, u.ID).value_or(store::LinuxPassword::kToLock) ==
                                       store::LinuxPassword::kInStep;
      }
      return false;
    }));
  }

  // The password frames sent for username (the sign-in's own come from a
  // task of their own, whenever it runs).
  std::vector<broker::proto::Request> passwordsOf(const std::string& username) {
    std::vector<broker::proto::Request> out;
    for (broker::proto::Request& r : broker_->receivedOf("core.ssh.password")) {
      if (r.Args.text().find("\"username\":\"" + username + "\"") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // An audit entry written straight to the store.
  void note(const std::string& action, const std::string& detail) {
    store::AuditEntry e;
    e.Action = action;
    e.Result = "ok";
    e.Detail = detail;
    ASSERT_TRUE(store_->AuditID(base::context::Background(), e).ok());
  }
};

}  // namespace zevra::api
