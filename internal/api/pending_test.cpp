#include <gmock/gmock.h>

#include <atomic>
#include <mutex>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/netns.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

class PendingTest : public ApiTest {
 protected:
  // Each module declares an access and a write permission. The second matters: mayKeep passes over
  // the access one, so without it may_keep would be false even for root. Until a test says
  // otherwise, the modules report nothing pending.
  void SetUp() override {
    ApiTest::SetUp();
    for (const char* id : {"fw", "net", "dns"}) {
      moduleManifest(id, std::string(R"(,"permissions":[{"name":")") + id + R"(.access","summary":"See it."},{"name":")" +
                             id + R"(.write","summary":"Change it."}])");
      answers_[id] = R"({"pending":null})";
    }
    user("root", "pw-root-12345");
  }
  // Kept apart from SetUp so that a test can add answers, users or broker results before the
  // server runs. The sockets are opened before start and Recheck, so that the registry finds the
  // modules answering. The subscription is made before any list request, so no event of a test can
  // be missed.
  void begin() {
    for (const char* id : {"fw", "net", "dns"}) {
      modules_.push_back(std::make_unique<standin::Module>(
          dir_.File(std::string(id) + ".sock"), [this, id = std::string(id)](http::ResponseWriter& w, http::Request&) {
            std::string body;
            {
              // The module's handler may run on another thread than the test, so answers_ is
              // touched only under mu_. The body is copied out and written after the lock is
              // released.
              std::lock_guard<std::mutex> lock(mu_);
              body = answers_[id];
            }
            w.WriteHeader(200);
            (void)w.Write(body);
          }));
    }
    start(false, [this](Config& c) { c.Clock = &clock_; });
    registry_->Recheck();
    root_ = signIn("root", "pw-root-12345");
    auto sub = hub_.Subscribe({"core.pending"});
    ASSERT_TRUE(sub.ok());
    pending_ = *sub;
  }
  void answer(const std::string& id, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[id] = body;
  }
  // A deadline d from the test clock's now, as the modules write it.
  std::string in(Duration d) { return clock_.Now().Add(d).UTC().FormatRFC3339Nano(); }
  // The running version is fixed at 1.2.0; the version argument changes only the pending one,
  // which lets a test make the two differ.
  std::string release(Duration d, bool confirmed = false, const std::string& version = "1.2.0") {
    return R"({"version":"1.2.0","pending":{"version":")" + version + R"(","confirmed":)" +
           (confirmed ? "true" : "false") + R"(,"deadline":")" + in(d) + "\"}}";
  }
  base::json::Value list(const Browser& b) {
    Answer a = call("GET", "/api/pending", "", &b);
    EXPECT_EQ(a.status, 200);
    return a.doc().at("pending");
  }

  // Starts at the real time and then moves only through Advance, so a deadline made by in(d) stays
  // exactly d away and can be compared as text.
  base::time::FakeClock clock_{base::time::SystemClock().Now()};
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::unique_ptr<standin::Module>> modules_;
  Browser root_;
  std::shared_ptr<events::Sub> pending_;
};

// The three module answers cover the three ways to a deadline: net sends a readable one, fw sends
// "soon" and gets now plus 40 seconds, and dns sends an empty one with 0 seconds and gets none.
// Comparing whole rows as text also pins the key order and the fields left out when empty.
TEST_F(PendingTest, TheReleaseFirstThenTheTablesOrderWithWhatEachMayDo) {
  broker_->result("core.upgrade.state", release(base::time::Duration::FromNanoseconds(10'400'000'000)));
  answer("net", R"({"pending":{"token":"n1","deadline":")" + in(50 * base::time::kSecond) + R"(","remaining_sec":50}})");
  answer("fw", R"({"pending":{"token":"f1","deadline":"soon","remaining_sec":40,"actor":"root","removing":true}})");
  answer("dns", R"({"pending":{"token":"d1","deadline":"","remaining_sec":0}})");
  begin();
  base::json::Value got = list(root_);
  ASSERT_EQ(got.as_array().size(), 4u) << base::json::Marshal(got).value();
  EXPECT_EQ(base::json::Marshal(got.at(0)).value(),
            R"({"subject":"upgrade","name":"version 1.2.0","remaining_sec":10,"deadline":")" +
                in(base::time::Duration::FromNanoseconds(10'400'000'000)) +
                R"(","may_keep":true,"release":true,"version":"1.2.0","confirm":"/api/upgrade/confirm",)"
                R"("rollback":"/api/upgrade/revert"})");
  EXPECT_EQ(base::json::Marshal(got.at(1)).value(),
            R"({"subject":"fw","name":"the firewall ruleset","token":"f1","remaining_sec":40,"deadline":")" +
                in(40 * base::time::kSecond) +
                R"(","actor":"root","removing":true,"may_keep":true,"confirm":"/api/m/fw/confirm",)"
                R"("rollback":"/api/m/fw/rollback","extend":"/api/m/fw/extend"})");
  EXPECT_EQ(base::json::Marshal(got.at(2)).value(),
            R"({"subject":"dns","name":"the DHCP and DNS configuration","token":"d1","remaining_sec":0,)"
            R"("may_keep":true,"confirm":"/api/m/dns/confirm","rollback":"/api/m/dns/rollback",)"
            R"("extend":"/api/m/dns/extend"})");
  EXPECT_EQ(got.at(3).at("subject").as_string(), "net");
  EXPECT_FALSE(got.at(3).as_object().contains("extend"));
  // The modules were asked as the user, each with its one grant.
  std::vector<http::Header> seen = modules_[0]->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Get("X-Zevra-User"), "root");
  EXPECT_EQ(seen.back().Get("X-Zevra-Grants"), "fw.access");

  // Half a second rounds up, 10.5 to 11, and a deadline one second past shows 0, not a negative
  // number.
  struct {
    int64_t ns;
    int64_t want;
  } rounding[] = {{10'500'000'000, 11}, {-1'000'000'000, 0}};
  for (const auto& c : rounding) {
    broker_->result("core.upgrade.state", release(base::time::Duration::FromNanoseconds(c.ns)));
    EXPECT_EQ(list(root_).at(0).at("remaining_sec").as_int64(), c.want) << c.ns;
  }
  // A confirmed release and a pending version other than the running one both give no row, so the
  // firewall moves up to the first place.
  for (const std::string& none : {release(base::time::kMinute, true), release(base::time::kMinute, false, "1.3.0")}) {
    broker_->result("core.upgrade.state", none);
    EXPECT_EQ(list(root_).at(0).at("subject").as_string(), "fw") << none;
  }
}

TEST_F(PendingTest, SeeingAChangeIsNotKeepingIt) {
  answer("fw", R"({"pending":{"token":"f1","remaining_sec":40}})");
  answer("net", R"({"pending":{"token":"n1","remaining_sec":40}})");
  begin();
  std::string out;
  // Makes a role that holds fw.access alone by writing to the database file directly. The users
  // are created after it, because fay is given the role by name.
  ASSERT_EQ(testsupport::Sh("sqlite3 " + dir_.File("zevra.db") +
                                " \"INSERT INTO roles (name, description, builtin) VALUES ('fwsee', 'sees', 0);"
                                " INSERT INTO role_grants (role_id, pattern) SELECT id, 'fw.access' FROM roles"
                                " WHERE name = 'fwsee';\"",
                            &out),
            0)
      << out;
  user("fay", "pw-fay-123456", {"fwsee"});
  user("olga", "pw-olga-12345", {"operator"});
  Browser fay = signIn("fay", "pw-fay-123456");
  base::json::Value got = list(fay);
  ASSERT_EQ(got.as_array().size(), 1u);
  EXPECT_EQ(got.at(0).at("subject").as_string(), "fw");
  EXPECT_FALSE(got.at(0).at("may_keep").as_bool());
  EXPECT_TRUE(list(root_).at(0).at("may_keep").as_bool());
  // Two lists were fetched but the broker was asked once, for root: fay lacks zevra.admin, so her
  // request never reaches releasePending.
  EXPECT_EQ(broker_->countOf("core.upgrade.state"), 1u);
  EXPECT_EQ(call("GET", "/api/pending", "", nullptr).status, 401);
  Browser olga = signIn("olga", "pw-olga-12345");
  EXPECT_EQ(call("GET", "/api/pending", "", &olga).body, "{\"pending\":[]}\n");
}

TEST_F(PendingTest, OneTimerForTheSoonestDeadlineTellsThePagesOnce) {
  begin();
  // The timer goes to 62 seconds, then to 32, and stays there for the 90-second deadline. The
  // remaining_sec of 1 has no effect, since the deadline can be read.
  for (Duration d : {60 * base::time::kSecond, 30 * base::time::kSecond, 90 * base::time::kSecond}) {
    answer("fw", R"({"pending":{"token":"f1","deadline":")" + in(d) + R"(","remaining_sec":1}})");
    ASSERT_EQ(list(root_).as_array().size(), 1u);
  }
  EXPECT_EQ(clock_.Waiting(), 1u);
  // At 31 seconds the 30-second deadline has passed but the two seconds added to it have not, so
  // there is no event yet. One more second reaches 32 and fires it.
  clock_.Advance(31 * base::time::kSecond);
  EXPECT_EQ(clock_.Waiting(), 1u);
  EXPECT_FALSE(pending_->Events().TryRecv().has_value());
  clock_.Advance(base::time::kSecond);
  EXPECT_EQ(clock_.Waiting(), 0u);
  auto ev = pending_->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Type, "changed");
  EXPECT_EQ((*ev)->Data.text(), "{}");
  EXPECT_FALSE(pending_->Events().TryRecv().has_value());
  // Fired, it is gone: the next request arms a new one.
  answer("fw", R"({"pending":{"token":"f1","deadline":")" + in(base::time::kMinute) + R"(","remaining_sec":1}})");
  ASSERT_EQ(list(root_).as_array().size(), 1u);
  EXPECT_EQ(clock_.Waiting(), 1u);
}

}  // namespace
}  // namespace zevra::api
