/*
 * Runs the module install, remove and job routes against a scripted broker, and compares the
 * broker's received arguments, the audit entries and the hub's events with what each request
 * should cause. Each test scripts the broker first and then calls begin(), which starts the
 * server, signs root in and subscribes to core.modules. The job test also listens on net.sock, so
 * the number of dials shows how far one poll followed a job up.
 */
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

// A socket where a module's daemon would listen, which counts how often
// zevra-api dialled it to see whether the daemon answers.
class dialCounter {
 public:
  explicit dialCounter(const std::string& path) {
    // Non-blocking, so that accept4 in take() fails once the backlog is empty instead of hanging
    // the test.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is never written, so the path stays terminated; a
    // longer one would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Nobody accepts between two calls of take(), so the backlog must hold all the dials in
    // between. A counter that could not listen would report 0 for everything, hence the abort.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) std::abort();
  }
  ~dialCounter() { ::close(fd_); }
  // The dials made since the last call; every dial that connected waits
  // in the backlog until taken here.
  int take() {
    int n = 0;
    // The count rises only after a successful accept: two waiting dials give 2, and the failing
    // third accept4 ends the loop uncounted.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
};

class JobTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    broker_->result("core.modules.state", R"({"modules":[{"id":"net","enabled":true}]})");
    moduleManifest("net");
    user("root", "pw-root-12345");
  }
  // Kept apart from SetUp so that a test can script the broker and open its socket before the
  // server starts.
  void begin() {
    start(false, [this](Config& c) { c.UpgradeDir = dir_.File("upgrade"); });
    browser_ = signIn("root", "pw-root-12345");
    auto sub = hub_.Subscribe({"core.modules"});
    ASSERT_TRUE(sub.ok());
    modules_ = *sub;
  }
  // Whether a "core.modules" event is waiting, and which.
  std::string takeEvent() {
    // Does not wait, so an event is seen only if it was published before the poll's answer came
    // back.
    auto ev = modules_->Events().TryRecv();
    return ev.has_value() ? (*ev)->Data.text() : "";
  }
  Browser browser_;
  std::shared_ptr<events::Sub> modules_;
};

TEST_F(JobTest, StartsAreAuditedAndTheirBodiesChecked) {
  broker_->result("core.modules.install", R"({"ok":true,"job":{"id":"j1","state":"running"}})");
  broker_->result("core.modules.remove", R"({"ok":false,"problem":"Type the module's id to confirm."})");
  begin();
  // A wrong source is refused before any broker call, which the count of 0 below confirms.
  Answer bundle = call("POST", "/api/modules/net/install", R"({"source":"bundle"})", &browser_);
  EXPECT_EQ(bundle.status, 400);
  EXPECT_EQ(bundle.errorField("message"), "Install from the internet here; a bundle is uploaded to /bundle.");
  EXPECT_EQ(broker_->countOf("core.modules.install"), 0u);

  // The id has no manifest here, yet it goes to the broker unaltered: an install names a module
  // that need not be present yet.
  Answer started = call("POST", "/api/modules/No_Such.Mod/install", R"({"source":"internet"})", &browser_);
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(broker_->receivedOf("core.modules.install")[0].Args.text(), R"({"id":"No_Such.Mod","source":"internet"})");
  auto installs = auditOf("core.module.install");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].Result, "ok");
  EXPECT_EQ(installs[0].Target, "No_Such.Mod");

  // The mistyped confirmation is passed on, and it is the broker that declines it. The decline is
  // still a 200, audited as denied, and purge and lan are sent with their defaults.
  EXPECT_EQ(call("POST", "/api/modules/net/remove", R"({"confirm":"nett"})", &browser_).status, 200);
  EXPECT_EQ(broker_->receivedOf("core.modules.remove")[0].Args.text(),
            R"({"id":"net","confirm":"nett","purge":false,"lan":""})");
  auto removes = auditOf("core.module.remove");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].Result, "denied");
  EXPECT_EQ(removes[0].Detail, "Type the module's id to confirm.");

  broker_->fail("core.modules.install", "EBUSY", "a job runs");
  EXPECT_EQ(call("POST", "/api/modules/net/install", R"({"source":"internet"})", &browser_).status, 502);
  // Entry 0 is the newest: this is the EBUSY failure, not the earlier install that went well.
  EXPECT_EQ(auditOf("core.module.install")[0].Detail, "EBUSY: a job runs");
}

TEST_F(JobTest, AFinishedJobIsFollowedUpOnceAndAnAppsOrAFailedOneWithoutWaiting) {
  // Picks the broker's reply. It is atomic because the handler that reads it may run on another
  // thread than the test.
  std::atomic<int> step{0};
  const char* jobs[] = {
      R"({"job":{"id":"j1","module":"net","action":"install","state":"running"}})",
      R"({"job":{"id":"j1","module":"net","action":"install","state":"done"}})",
      R"({"job":{"id":"j2","module":"net","app":"films","action":"install","state":"done"}})",
      R"({"job":{"id":"j3","module":"net","action":"remove","state":"failed"}})",
      R"({"job":null})",
  };
  broker_->on("core.modules.job", [&](const broker::proto::Request& req) {
    broker::proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    r.Result = base::json::Raw(jobs[step.load()]);
    return r;
  });
  // Listening before begin() means dials made during start-up land here too; the first take()
  // throws them away so that later counts start from zero.
  dialCounter net(dir_.File("net.sock"));
  begin();
  (void)net.take();
  auto poll = [&] { return call("GET", "/api/modules/job", "", &browser_); };
  // Start-up and sign-in may already have asked for the states, so the checks compare with this
  // number and not with zero.
  const size_t states_before = broker_->countOf("core.modules.state");

  Answer running = poll();
  EXPECT_EQ(running.body, std::string("{\"job\":") + R"({"id":"j1","module":"net","action":"install","state":"running"})" + "}\n");
  EXPECT_EQ(net.take(), 0);
  EXPECT_EQ(takeEvent(), "");
  EXPECT_EQ(broker_->countOf("core.modules.state"), states_before);

  // Done: the daemon is seen up at once, then every daemon is rechecked.
  step = 1;
  EXPECT_EQ(poll().status, 200);
  EXPECT_EQ(net.take(), 2);
  EXPECT_EQ(takeEvent(), R"({"id":"net"})");
  EXPECT_EQ(broker_->countOf("core.modules.state"), states_before + 1);
  // The same finished job polled again: j1 has been followed up, so nothing is dialled or
  // published.
  EXPECT_EQ(poll().status, 200);
  EXPECT_EQ(net.take(), 0);
  EXPECT_EQ(takeEvent(), "");

  // Step 2 is an app's job and step 3 a failed one. Each brings one dial instead of two: the
  // general recheck happens, but not the wait for the module's own daemon.
  for (int s : {2, 3}) {
    step = s;
    EXPECT_EQ(poll().status, 200);
    EXPECT_EQ(net.take(), 1) << jobs[s];
    EXPECT_EQ(takeEvent(), R"({"id":"net"})");
  }
  step = 4;
  EXPECT_EQ(poll().body, "{\"job\":null}\n");
  broker_->fail("core.modules.job", "EUNAVAIL", "down");
  EXPECT_EQ(poll().status, 502);
}

}  // namespace
}  // namespace zevra::api
