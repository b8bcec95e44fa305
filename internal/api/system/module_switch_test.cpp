/*
 * Tests switching modules on and off, the Router's internet-side question and the profile answer
 * through the HTTP routes, with a scripted broker behind them. Requests go in through post(), and
 * the results are read back from the broker's received calls, the audit, the core.modules events
 * and the captured log. The broker's replies are often chosen by an atomic index that the test
 * moves between requests. begin() must come before the first request, since it starts the server,
 * signs root in and subscribes.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A logger whose lines the test reads.
struct lines {
  // Held by shared pointers because the logger's callback copies them: the server can go on
  // logging into the same list wherever the logger ends up.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  base::log::Logger logger() {
    return base::log::Logger("zevra-api: ", [mu = mu, got = got](std::string_view l) {
      // Lines may come from the server's threads while the test reads, so both sides take the
      // lock.
      std::lock_guard<std::mutex> lock(*mu);
      got->emplace_back(l);
    });
  }
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard<std::mutex> lock(*mu);
    std::vector<std::string> out;
    for (const std::string& l : *got) {
      // Drops whatever stands before the prefix, so lines can be compared as whole text. A
      // matching line must contain the prefix, or substr would throw.
      if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find("zevra-api: ")));
    }
    return out;
  }
};

class SwitchTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    broker_->result("core.modules.state", R"({"modules":[{"id":"net","enabled":true}]})");
    moduleManifest("net");
    user("root", "pw-root-12345");
  }
  void begin() {
    // Routes the server's log into log_, which the outage test counts lines in.
    start(false, [this](Config& c) { c.Logger = log_.logger(); });
    browser_ = signIn("root", "pw-root-12345");
    auto sub = hub_.Subscribe({"core.modules"});
    ASSERT_TRUE(sub.ok());
    modules_ = *sub;
  }
  Answer post(const std::string& path, const std::string& body) { return call("POST", path, body, &browser_); }
  // Waits up to 10 s and gives the type and data as one text, such as changed
  // {"id":"net","enabled":true}, or empty text if nothing came. Each call takes one event, so
  // events must be read in the order they were published.
  std::string nextModulesEvent() {
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
    std::optional<events::EventPtr> ev = modules_->Events().Recv(ctx);
    cancel();
    return ev.has_value() ? (*ev)->Type + " " + (*ev)->Data.text() : "";
  }
  std::string lastDetail(const std::string& action) {
    auto list = auditOf(action);
    return list.empty() ? "<none>" : list[0].Result + ": " + list[0].Detail;
  }

  lines log_;
  Browser browser_;
  std::shared_ptr<events::Sub> modules_;
};

TEST_F(SwitchTest, BadBodiesAreRefusedBeforeTheBrokerHearsOfThem) {
  begin();
  // A null enabled is refused just like a missing one, and a LAN port or address given with a
  // switch-off is refused even when only one of them is there.
  struct {
    std::string body, message;
  } cases[] = {
      {"{}", "Say whether to enable or disable it."},
      {R"({"enabled":null})", "Say whether to enable or disable it."},
      {R"({"enabled":true,"lan":"wifi"})", "The LAN port keeps its address or becomes a DHCP client."},
      {R"({"enabled":false,"lan_iface":"eth1"})", "A LAN port is chosen when Router is switched on."},
      {R"({"enabled":false,"lan_addr":"10.0.0.1"})", "A LAN port is chosen when Router is switched on."},
  };
  for (const auto& c : cases) {
    Answer a = post("/api/modules/net", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.code(), "bad_request");
    EXPECT_EQ(a.errorField("message"), c.message) << c.body;
  }
  // A field the request does not know is refused too, here colour.
  EXPECT_EQ(post("/api/modules/net", R"({"enabled":true,"colour":"red"})").status, 400);
  Answer missing = post("/api/modules/nope", R"({"enabled":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.errorField("message"), "No module named nope is installed.");
  EXPECT_EQ(post("/api/modules/router/wan-access", "{}").errorField("message"),
            "Say whether to keep it open or close it.");
  EXPECT_EQ(post("/api/profiles", R"({"choice":"now"})").errorField("message"), "Router is chosen by switching it on.");
  // The sum over the three verbs is zero only if none of the refused bodies got through.
  EXPECT_EQ(broker_->countOf("core.modules.set") + broker_->countOf("core.router.wan-access") +
                broker_->countOf("core.profile.answer"),
            0u);
}

TEST_F(SwitchTest, SwitchArgumentsAuditAndTheModulesEvent) {
  // Index of the broker's next reply: unchanged, declined, then changed with a remark. Atomic
  // because the handler may read it on another thread.
  std::atomic<int> answer{0};
  broker_->on("core.modules.set", [&answer](const broker::proto::Request& req) {
    broker::proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    const char* results[] = {R"({"ok":true,"changed":false})", R"({"ok":false,"problem":"Another switch runs."})",
                             R"({"ok":true,"changed":true,"problem":"The LAN moved."})"};
    r.Result = base::json::Raw(results[answer.load()]);
    return r;
  });
  begin();
  // lan_addr comes without lan_iface, so the arguments checked below no longer hold it.
  Answer same = post("/api/modules/net", R"({"enabled":true,"lan":"keep","lan_addr":"192.168.50.1"})");
  EXPECT_EQ(same.status, 200);
  // The broker wrote ok first; the answer has changed first and ends in a newline, so the
  // comparison must follow the server's form and not the script's.
  EXPECT_EQ(same.body, "{\"changed\":false,\"ok\":true}\n");
  EXPECT_EQ(broker_->receivedOf("core.modules.set")[0].Args.text(), R"({"id":"net","enabled":true,"lan":"keep"})");
  // The detail uses the module's display name, "Net net", while the entry's target is the id.
  EXPECT_EQ(lastDetail("core.module.enable"), "ok: Net net was already enabled");
  EXPECT_EQ(nextModulesEvent(), R"(changed {"id":"net","enabled":true})");
  EXPECT_GE(broker_->countOf("core.modules.state"), 1u);

  answer = 1;
  // A decline is a proper answer from the broker, so the status is 200, and its problem replaces
  // the prepared DHCP text in the audit.
  Answer declined = post("/api/modules/net", R"({"enabled":false,"lan":"dhcp"})");
  EXPECT_EQ(declined.status, 200);
  EXPECT_EQ(lastDetail("core.module.disable"), "denied: Another switch runs.");
  answer = 2;
  EXPECT_EQ(post("/api/modules/net", R"({"enabled":true,"lan_iface":"eth1","lan_addr":"10.1.0.1"})").status, 200);
  EXPECT_EQ(broker_->receivedOf("core.modules.set")[2].Args.text(),
            R"({"id":"net","enabled":true,"lan_iface":"eth1","lan_addr":"10.1.0.1"})");
  EXPECT_EQ(lastDetail("core.module.enable"), "ok: The LAN moved.");
  // The decline published nothing: the next event is the third switch's.
  EXPECT_EQ(nextModulesEvent(), R"(changed {"id":"net","enabled":true})");
  auto enabled = auditOf("core.module.enable");
  // Two entries, from the first and third switch; the declined one was a switch-off and is filed
  // under core.module.disable.
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].Actor, "root");
  EXPECT_EQ(enabled[0].Target, "net");

  // From here the call itself fails, which gives 502 and the code broker instead of a 200 with a
  // problem.
  broker_->fail("core.modules.set", "EUNAVAIL", "busy elsewhere");
  Answer failed = post("/api/modules/net", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.code(), "broker");
  EXPECT_EQ(lastDetail("core.module.enable"), "error: EUNAVAIL: busy elsewhere");
}

TEST_F(SwitchTest, ASwitchOffAnswersOnceTheDaemonHasGone) {
  broker_->result("core.modules.set", R"({"ok":true,"changed":true})");
  auto net = std::make_unique<standin::Module>(dir_.File("net.sock"), [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
  });
  begin();
  // The registry must know the daemon as up first; otherwise the wait for it to go would end at
  // its first look and prove nothing.
  registry_->Recheck();
  ASSERT_TRUE(registry_->Get("net")->Available);
  std::atomic<bool> gone{false};
  std::atomic<bool> gone_at_answer{false};
  // The request runs on its own thread because its answer is held back until the daemon goes, and
  // the daemon is stopped by this one.
  std::thread switching([&] {
    Answer a = post("/api/modules/net", R"({"enabled":false})");
    EXPECT_EQ(a.status, 200);
    // Read straight after the answer: false here would mean the handler answered while the daemon
    // was still meant to be running.
    gone_at_answer = gone.load();
  });
  // Once the broker has been asked, the switch is past its checks, and the daemon is still up at
  // that moment.
  ASSERT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("core.modules.set") == 1; }));
  // Marked before the daemon stops: from the moment its listener closes
  // the handler may see it gone and answer, before stop() has returned.
  gone = true;
  net->stop();
  std::filesystem::remove(dir_.File("net.sock"));
  switching.join();
  EXPECT_TRUE(gone_at_answer);
  // The handler's own recheck has already updated the registry, so no further Recheck is needed.
  EXPECT_FALSE(registry_->Get("net")->Available);
  EXPECT_EQ(nextModulesEvent(), R"(changed {"id":"net","enabled":false})");
}

TEST_F(SwitchTest, InternetSideAndProfileAnswersAreAuditedAsTheyCame) {
  std::atomic<int> answer{0};
  broker_->on("core.router.wan-access", [&answer](const broker::proto::Request& req) {
    broker::proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    // Replies 0 and 1 differ only in cut, which decides between "awaiting confirmation" and
    // "closed" for the same request body.
    const char* results[] = {R"({"ok":true})", R"({"ok":true,"cut":true})", R"({"ok":true})",
                             R"({"ok":false,"problem":"Router is off."})"};
    r.Result = base::json::Raw(results[answer.load()]);
    return r;
  });
  broker_->result("core.profile.answer", R"({"ok":false,"problem":"Already answered."})");
  broker_->result("core.profile.state", R"({"pending":true})");
  broker_->result("core.router.lan", R"({"unavailable":"no second port"})");
  begin();
  struct {
    std::string body, audit;
  } cases[] = {
      {R"({"keep":false})", "ok: closing the zevra and SSH to the internet side, awaiting confirmation"},
      {R"({"keep":false})", "ok: the zevra and SSH closed to the internet side"},
      {R"({"keep":true})", "ok: the zevra and SSH stay reachable from the internet side"},
      {R"({"keep":true})", "denied: Router is off."},
  };
  // Index i picks both the broker's reply and the expected audit line. The received arguments
  // equal the posted body, as keep is the only member of both.
  for (int i = 0; i < 4; ++i) {
    answer = i;
    EXPECT_EQ(post("/api/modules/router/wan-access", cases[i].body).status, 200);
    EXPECT_EQ(lastDetail("core.router.wan-access"), cases[i].audit);
    EXPECT_EQ(broker_->receivedOf("core.router.wan-access")[i].Args.text(), cases[i].body);
  }
  Answer later = post("/api/profiles", R"({"choice":"later"})");
  EXPECT_EQ(later.body, "{\"ok\":false,\"problem\":\"Already answered.\"}\n");
  // The same kind of decline that is "denied" for a switch is "error" here, because
  // handleProfileAnswer passes that word to noteOutcome.
  EXPECT_EQ(lastDetail("core.profile.answer"), "error: Already answered.");
  EXPECT_EQ(call("GET", "/api/profiles", "", &browser_).body, "{\"pending\":true}\n");
  EXPECT_EQ(call("GET", "/api/modules/router/lan-ports", "", &browser_).body, "{\"unavailable\":\"no second port\"}\n");
}

TEST_F(SwitchTest, ABrokerOutageIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
  begin();
  const Context ctx = base::context::Background();
  EXPECT_TRUE(server_->refreshModuleStates(ctx).ok());
  // Takes the signal of the successful refresh, so that the check after the outage can only find a
  // newer one.
  EXPECT_TRUE(server_->sharesKickC().TryWait());
  broker_->stop();
  // Three failures in a row must leave one log line and no signal, since the states did not
  // change.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server_->refreshModuleStates(ctx).ok());
  EXPECT_FALSE(server_->sharesKickC().TryWait());
  broker_->start();
  // The first success logs the recovery and the second stays silent, which makes two lines in all.
  EXPECT_TRUE(server_->refreshModuleStates(ctx).ok());
  EXPECT_TRUE(server_->refreshModuleStates(ctx).ok());
  std::vector<std::string> said = log_.with("modules: ");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[0], HasSubstr("zevra-api: modules: which are on could not be read from the broker: "));
  EXPECT_THAT(said[0], HasSubstr("; the pages show what was last known"));
  EXPECT_EQ(said[1], "zevra-api: modules: the broker answers again with which are on\n");
}

}  // namespace
}  // namespace zevra::api
