// The machine's own controls on a server over a stand-in broker: updates,
// the machine install, the rename and its restart, and the logs.
#include <memory>
#include <mutex>
#include <vector>

#include "gmock/gmock.h"
#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SystemRoutesTest : public ApiTest {
 protected:
  // The user is added first, then the server starts with the changed config, and only then can the
  // sign-in go over it. The password given to user and to signIn must stay the same.
  void startUp() {
    user("kim", "kims-password");
    start(true, [this](Config& c) {
      c.Clock = &clock_;
      // The server may log from a thread of its own while the test reads, so every access to
      // lines_ takes mu_. The view is copied into a string because its text may not outlast the
      // call.
      c.Logger = base::log::Logger("zevra-api: ", [this](std::string_view l) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(l);
      });
    });
    b_ = signIn("kim", "kims-password");
  }
  // Looks for the text inside any line logged since the start, so a match doesn't show which
  // request wrote it. Use text that only the step being checked can produce.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string detailOf(const std::string& action) {
    auto entries = auditOf(action);
    return entries.empty() ? "<none>" : entries[0].Result + " " + entries[0].Detail;
  }
  // The config holds a pointer to this clock, so it has to stay in place while the server uses it.
  base::time::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Kim's session, filled in by startUp; until then it's not signed in.
  Browser b_;
};

TEST_F(SystemRoutesTest, NightlyUpdatesSaySwitchedOnOrOff) {
  broker_->result("core.os.set", R"({"auto":false,"slot":"03:30"})");
  startUp();
  // Two kinds of refusal are kept apart by code: a readable object whose auto is missing or null
  // is "bad_args", while an unknown field or text that is no JSON is "bad_request".
  struct {
    const char* body;
    int status;
    const char* code;
  } refused[] = {
      {"{}", 400, "bad_args"},
      {R"({"auto":null})", 400, "bad_args"},
      {R"({"auto":true,"slot":"04:00"})", 400, "bad_request"},
      {"not json", 400, "bad_request"},
  };
  for (const auto& c : refused) {
    Answer a = call("POST", "/api/os/settings", c.body, &b_);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.code(), c.code) << c.body;
  }
  EXPECT_EQ(call("POST", "/api/os/settings", "{}", &b_).errorField("message"), "say auto: true or false");
  // None of the refused bodies reached the broker, which also makes the next accepted call number
  // 0 in receivedOf.
  EXPECT_EQ(broker_->countOf("core.os.set"), 0u);

  Answer off = call("POST", "/api/os/settings", R"({"auto":false})", &b_);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"auto":false,"slot":"03:30"})"
                      "\n");
  // The slot in the answer above is the broker's own; the request sends on auto alone.
  EXPECT_EQ(broker_->receivedOf("core.os.set")[0].Args.text(), R"({"auto":false})");
  EXPECT_EQ(detailOf("core.os.set"), "ok Debian's updates no longer install by themselves");
  ASSERT_EQ(call("POST", "/api/os/settings", R"({"auto":true})", &b_).status, 200);
  // The scripted result still says auto is false here, so this sentence shows that the audit
  // wording follows what was asked, not what the broker answered.
  EXPECT_EQ(detailOf("core.os.set"), "ok Debian's updates install each night");
  auto entries = auditOf("core.os.set");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Actor, "kim");
  EXPECT_EQ(entries[0].RequestID, "");

  // Only an install that starts is recorded.
  broker_->result("core.os.install", R"({"ok":false,"problem":"the installer is busy"})");
  // A declined install is still a 200, with the problem left in the body for the page.
  EXPECT_EQ(call("POST", "/api/os/install", "", &b_).status, 200);
  EXPECT_TRUE(auditOf("core.os.install").empty());
  broker_->result("core.os.install", R"({"ok":true,"job":{"id":"j1"}})");
  EXPECT_EQ(call("POST", "/api/os/install", "", &b_).status, 200);
  EXPECT_EQ(detailOf("core.os.install"), "ok installing Debian's updates now");
}

// Both restarts answer a failed call as a decline the page can show, a
// refused one with the broker's bare sentence.
TEST_F(SystemRoutesTest, RestartsAnswerFailuresAsDeclines) {
  startUp();
  for (const char* path : {"/api/os/restart", "/api/machine/restart"}) {
    // The verb is scripted anew on each pass, because the second half of the loop leaves it
    // failing with EFAILED.
    broker_->fail("core.system.reboot", "EBADARGS", "takes no arguments");
    Answer refused = call("POST", path, "", &b_);
    EXPECT_EQ(refused.status, 200) << path;
    EXPECT_EQ(refused.body, R"({"ok":false,"problem":"takes no arguments"})"
                            "\n")
        << path;
    // The answer drops the code but the audit entry keeps it: "error" is the result and "EBADARGS:
    // takes no arguments" the detail.
    EXPECT_EQ(detailOf("core.system.reboot"), "error EBADARGS: takes no arguments") << path;
    broker_->fail("core.system.reboot", "EFAILED", "systemd-run is missing");
    EXPECT_EQ(call("POST", path, "", &b_).doc().at("problem").as_string(), "EFAILED: systemd-run is missing") << path;
  }
  broker_->result("core.system.reboot", R"({"ok":true,"in_seconds":5})");
  // The broker sent ok first and the answer has in_seconds first, so the result is parsed and
  // written again with its keys in order, not copied through.
  EXPECT_EQ(call("POST", "/api/os/restart", "", &b_).body, R"({"in_seconds":5,"ok":true})"
                                                           "\n");
  EXPECT_EQ(detailOf("core.system.reboot"), "ok restarted to finish Debian's updates");
  ASSERT_EQ(call("POST", "/api/machine/restart", "", &b_).status, 200);
  // Both paths call the same verb; only the audit sentence tells which restart was asked for.
  EXPECT_EQ(detailOf("core.system.reboot"), "ok restarted after installing this machine onto a disk");
  broker_->result("core.system.reboot", R"({"ok":false,"problem":"the restart could not be started: no"})");
  ASSERT_EQ(call("POST", "/api/machine/restart", "", &b_).status, 200);
  // A call that succeeds but carries ok false is audited as an error too, with the bare problem
  // since there is no code to put before it.
  EXPECT_EQ(detailOf("core.system.reboot"), "error the restart could not be started: no");
}

TEST_F(SystemRoutesTest, MachineStateAndInstall) {
  startUp();
  // A broker that can't be reached doesn't fail the state route: the page gets a 200 with live
  // false and the coded reason.
  broker_->fail("core.machine.state", "EUNAVAIL", "the broker is not running");
  Answer down = call("GET", "/api/machine", "", &b_);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, R"({"live":false,"problem":"EUNAVAIL: the broker is not running"})"
                       "\n");

  broker_->fail("core.machine.install", "EBADARGS", "type sdb to confirm");
  Answer wrong = call("POST", "/api/machine/install", R"({"disk":"sdb","confirm":"sda"})", &b_);
  EXPECT_EQ(wrong.body, R"({"ok":false,"problem":"type sdb to confirm"})"
                        "\n");
  // Unlike the restart routes, the install's audit detail leaves out the EBADARGS code.
  EXPECT_EQ(detailOf("core.machine.install"), "error type sdb to confirm");
  EXPECT_EQ(auditOf("core.machine.install")[0].Target, "sdb");

  broker_->result("core.machine.install", R"({"ok":true,"job":{"id":"j2"}})");
  Answer started = call("POST", "/api/machine/install", R"({"disk":"sdb","confirm":"sdb"})", &b_);
  EXPECT_EQ(started.status, 200);
  // Index 1, because the mismatched confirmation was sent to the broker as well and sits at 0. The
  // broker judges the confirmation, not the route.
  EXPECT_EQ(broker_->receivedOf("core.machine.install")[1].Args.text(), R"({"disk":"sdb","confirm":"sdb"})");
  EXPECT_EQ(detailOf("core.machine.install"), "ok installing this machine onto /dev/sdb");
  EXPECT_EQ(auditOf("core.machine.install")[0].Target, "sdb");
  auto moments = store_->ListMomentsBefore(base::context::Background(), 0, 10);
  ASSERT_TRUE(moments.ok());
  // The sign-in left its own moment; the install leaves exactly one.
  std::erase_if(*moments, [](const auto& m) { return m.Text.find("installed onto") == std::string::npos; });
  // Two installs were asked for by now, so a single moment also shows that the declined one left
  // none.
  ASSERT_EQ(moments->size(), 1u);
  EXPECT_EQ((*moments)[0].Level, "warn");
  EXPECT_EQ((*moments)[0].Text, "This machine is being installed onto /dev/sdb");
  EXPECT_EQ((*moments)[0].Detail, "by kim");
  EXPECT_EQ(call("POST", "/api/machine/install", R"({"disk":"sdb","size":1})", &b_).code(), "bad_request");
}

// The rename answers once the restart it asks for has started; a restart
// that cannot be started is said in the answer, and logged.
TEST_F(SystemRoutesTest, ARenameAnswersOnceTheRestartStarted) {
  broker_->result("core.hostname.set", R"({"ok":true,"was":"attic","name":"kitchen-box"})");
  broker_->result("core.upgrade.restart", R"({"ok":true,"in_seconds":1})");
  startUp();
  // The spaces and the tab around the name are trimmed and the capitals lowered before the broker
  // sees it, so "  Kitchen-Box \t" goes out as "kitchen-box".
  Answer a = call("POST", "/api/hostname", R"({"name":"  Kitchen-Box \t"})", &b_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"name":"kitchen-box","was":"attic","restarting":true})"
                    "\n");
  EXPECT_EQ(broker_->receivedOf("core.hostname.set")[0].Args.text(), R"({"name":"kitchen-box"})");
  ASSERT_EQ(broker_->countOf("core.upgrade.restart"), 1u) << "asked for before the answer";
  // The restart is asked for in the name of the user who renamed, not of the server itself.
  EXPECT_EQ(broker_->receivedOf("core.upgrade.restart")[0].Actor.User, "kim");
  auto entries = auditOf("core.hostname.set");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Target, "kitchen-box");
  EXPECT_EQ(entries[0].Detail, "was attic");
  EXPECT_EQ(entries[0].Result, "ok");

  // The restart can go wrong in two ways: a result with ok false, shown by its bare problem, or a
  // failed call, shown with its code in front.
  const struct {
    bool declined;
    std::string problem, shown;
  } failures[] = {
      {true, "the zevra could not be restarted: systemctl: Unit zevra.service not found.",
       "the zevra could not be restarted: systemctl: Unit zevra.service not found."},
      {false, "this zevra was not told how to restart itself", "EFAILED: this zevra was not told how to restart itself"},
  };
  for (const auto& f : failures) {
    if (f.declined) {
      // The problem is put into the JSON without escaping, so a new row must not hold quotes or
      // backslashes.
      broker_->result("core.upgrade.restart", R"({"ok":false,"problem":")" + f.problem + "\"}");
    } else {
      broker_->fail("core.upgrade.restart", "EFAILED", f.problem);
    }
    Answer failed = call("POST", "/api/hostname", R"({"name":"kitchen-box"})", &b_);
    // ok stays true because the name did change; restarting false and the problem tell the page
    // that only the restart is outstanding.
    EXPECT_EQ(failed.body, R"({"ok":true,"name":"kitchen-box","was":"attic","restarting":false,)"
                           R"("problem":"Renamed, but the zevra could not be restarted: )" +
                               f.shown + "\"}\n");
    EXPECT_TRUE(logged("hostname: renamed attic to kitchen-box; the zevra could not be restarted: " + f.shown));
  }
  // Later checks compare against this count, so they hold however many restarts the steps above
  // asked for.
  const size_t restarts = broker_->countOf("core.upgrade.restart");

  // A declined rename is recorded and restarts nothing; a refused name is
  // neither.
  broker_->result("core.hostname.set", R"({"ok":false,"problem":"the device is called kitchen-box already"})");
  Answer same = call("POST", "/api/hostname", R"({"name":"kitchen-box"})", &b_);
  EXPECT_EQ(same.body, R"({"ok":false,"problem":"the device is called kitchen-box already"})"
                       "\n");
  EXPECT_EQ(auditOf("core.hostname.set")[0].Result, "error");
  EXPECT_EQ(broker_->countOf("core.upgrade.restart"), restarts);
  broker_->fail("core.hostname.set", "EBADARGS", "a name is not only digits");
  Answer refused = call("POST", "/api/hostname", R"({"name":"1234"})", &b_);
  EXPECT_EQ(refused.body, R"({"ok":false,"problem":"a name is not only digits"})"
                          "\n");
  // The four are the first rename, the two whose restart failed and the declined one; the refused
  // "1234" added nothing.
  EXPECT_EQ(auditOf("core.hostname.set").size(), 4u);
}

// A user who may read logs but not the sensitive ones sees them listed as
// unreadable and is refused them before anything reaches the broker.
TEST_F(SystemRoutesTest, SensitiveLogsNeedTheirOwnPermission) {
  // The entries cover sensitive as false, true, absent and a string. Only the boolean true makes a
  // log unreadable for the operator, and the field itself is passed on as it came, or left out if
  // it was absent.
  broker_->result("core.logs.list", R"({"logs":[{"id":"zevra","sensitive":false},{"id":"audit","sensitive":true},)"
                                    R"({"id":"messages"},{"id":"authlog","sensitive":true},{"id":"x","sensitive":"yes"}]})");
  broker_->result("core.logs.read", R"({"id":"messages","present":true,"lines":[],"truncated":false})");
  user("olav", "olavs-password", {"operator"});
  startUp();
  Browser op = signIn("olav", "olavs-password");
  Answer list = call("GET", "/api/logs", "", &op);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, R"({"logs":[{"id":"zevra","readable":true,"sensitive":false},)"
                       R"({"id":"audit","readable":false,"sensitive":true},{"id":"messages","readable":true},)"
                       R"({"id":"authlog","readable":false,"sensitive":true},)"
                       R"({"id":"x","readable":true,"sensitive":"yes"}]})"
                       "\n");
  EXPECT_EQ(broker_->receivedOf("core.logs.list")[0].Args.text(), "");
  // The broker's answer is the same for kim; readable turns true through kim's own permissions.
  Answer all = call("GET", "/api/logs", "", &b_);
  EXPECT_THAT(all.body, HasSubstr(R"({"id":"audit","readable":true,"sensitive":true})"));

  for (const char* id : {"audit", "authlog"}) {
    Answer refused = call("GET", std::string("/api/logs/") + id, "", &op);
    EXPECT_EQ(refused.status, 403) << id;
    EXPECT_EQ(refused.errorField("message"),
              "That log names people and their failed sign-ins; it needs core.log.sensitive.");
  }
  EXPECT_EQ(broker_->countOf("core.logs.read"), 0u);
  EXPECT_EQ(call("GET", "/api/logs/audit", "", &b_).status, 200);

  // Each row pairs a query with the exact arguments sent. A line count that doesn't parse, or is
  // too large for 64 bits, is left out, as is an empty match. A negative count is passed on for
  // the broker to judge, and "%2B7" decodes to "+7" and is sent as 7.
  struct {
    const char* query;
    const char* args;
  } reads[] = {
      {"", R"({"id":"messages"})"},
      {"?lines=abc", R"({"id":"messages"})"},
      {"?lines=20", R"({"id":"messages","lines":20})"},
      {"?lines=-3&match=", R"({"id":"messages","lines":-3})"},
      {"?lines=%2B7&match=dhcp", R"({"id":"messages","lines":7,"match":"dhcp"})"},
      {"?lines=99999999999999999999", R"({"id":"messages"})"},
  };
  for (const auto& c : reads) {
    // Kim's read of the audit log is already counted, so each row checks for one more call instead
    // of a fixed total.
    const size_t before = broker_->countOf("core.logs.read");
    ASSERT_EQ(call("GET", std::string("/api/logs/messages") + c.query, "", &op).status, 200) << c.query;
    auto sent = broker_->receivedOf("core.logs.read");
    ASSERT_EQ(sent.size(), before + 1) << c.query;
    EXPECT_EQ(sent.back().Args.text(), c.args) << c.query;
    EXPECT_EQ(sent.back().Actor.SessionID.size(), 16u);
  }

  broker_->fail("core.logs.read", "EBADARGS", "\"nope\" is not a log this zevra shows");
  Answer unknown = call("GET", "/api/logs/nope", "", &op);
  // Here a refusal by the broker is a real failure, a 502 that keeps the code, where the restart
  // routes answer 200 with the bare sentence.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.code(), "unavailable");
  EXPECT_THAT(unknown.errorField("message"), StartsWith("EBADARGS: "));
}

}  // namespace
}  // namespace zevra::api
