#include <atomic>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "internal/api/fixture_test.h"
#include "internal/api/routes.h"
#include "internal/base/sqlite/sqlite.h"

namespace zevra::api {
namespace {

TEST_F(ApiTest, HealthAnswersWithoutSessionAndReusesAGoodBrokerCheck) {
  // A clock that stands still within the first second, however slowly the
  // machine runs, and a reuse time no run of this test outlasts.
  const Time t0 = base::time::SystemClock().Now();
  std::atomic<int64_t> offset_ms{0};
  start(true, [&](Config& cfg) {
    cfg.Now = [t0, &offset_ms] { return t0.Add(offset_ms.load() * base::time::kMillisecond); };
    cfg.HealthCacheFor = base::time::kHour;
  });
  // Uptime is cut down to whole seconds, not rounded: 999 ms gives 0 here, and 61500 ms gives 61
  // at the end.
  offset_ms = 999;
  Answer a = call("GET", "/api/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.doc().at("status").as_string(), "ok");
  EXPECT_EQ(a.doc().at("uptime").as_int64(), 0);
  EXPECT_FALSE(a.header.Get("X-Request-Id").empty());
  EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/health").status, 200);
  // Probes without a session cannot turn into a flood of broker audit lines.
  EXPECT_EQ(broker_->receivedOf("core.ping").size(), 1u);
  // Nobody is signed in during a probe, so the ping goes out under a fixed name, with user id 0
  // and no session.
  EXPECT_EQ(broker_->receivedOf("core.ping")[0].Actor.User, "health");
  EXPECT_EQ(broker_->receivedOf("core.ping")[0].Actor.UserID, 0);
  EXPECT_TRUE(broker_->receivedOf("core.ping")[0].Actor.SessionID.empty());
  offset_ms = 61500;
  EXPECT_EQ(call("GET", "/api/health").doc().at("uptime").as_int64(), 61);
}

TEST_F(ApiTest, HealthIsDegradedWithoutBroker) {
  broker_->stop();
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kHour; });
  Answer a = call("GET", "/api/health");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.doc().at("status").as_string(), "degraded");
  EXPECT_TRUE(a.doc().as_object().contains("uptime"));
  // An unreachable broker logged nothing: the next probe asks again and
  // sees it back.
  broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
  // The reuse time of an hour is far from over, so a 200 here proves that the 503 was not kept.
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

TEST_F(ApiTest, HealthReusesABrokerRefusalToo) {
  // A refusal is still an answer that reached the broker, unlike the stopped broker above, so four
  // probes lead to one ping and share its 503.
  broker_->on("core.ping", [](const broker::proto::Request& req) {
    broker::proto::Response r;
    r.ID = req.ID;
    r.Error = broker::proto::Error{"EDENIED", "not for you"};
    return r;
  });
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kHour; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("GET", "/api/health").status, 503);
  EXPECT_EQ(broker_->receivedOf("core.ping").size(), 1u);
}

// Only the broker's answer is reused: every probe checks the store.
TEST_F(ApiTest, HealthChecksTheStoreOnEveryProbe) {
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kHour; });
  // A second connection to the server's own database file lets the test break the store while the
  // server runs.
  auto db = base::sqlite::Conn::Open(dir_.File("zevra.db"), base::sqlite::Options{});
  ASSERT_TRUE(db.ok());
  auto away = [&](bool gone) {
    ASSERT_TRUE(db->Exec(gone ? "ALTER TABLE schema_migrations RENAME TO migrations_away"
                              : "ALTER TABLE migrations_away RENAME TO schema_migrations")
                    .ok());
  };
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  away(true);
  // The broker's good answer from the first probe is still within its hour, so this 503 can only
  // come from the store.
  EXPECT_EQ(call("GET", "/api/health").status, 503);
  away(false);
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

// The reference for healthText: the comparison is by text, so the order of the two fields here
// counts as much as their names.
struct listedHealth {
  std::string status;
  int64_t uptime = 0;
  void JsonFields(json::Fields& f) {
    f("status", status);
    f("uptime", uptime);
  }
};

TEST(HealthText, MatchesTheMemberList) {
  for (bool ok : {true, false}) {
    // The values run from a single digit to the 19 digits of INT64_MAX, the longest text a
    // non-negative uptime can have.
    for (int64_t uptime : {int64_t{0}, int64_t{7}, int64_t{86400 * 400}, INT64_MAX}) {
      Result<std::string> listed = json::Marshal(listedHealth{ok ? "ok" : "degraded", uptime});
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(healthText(ok, uptime).view(), *listed + "\n");
    }
  }
}

TEST_F(ApiTest, HealthAsksTheBrokerAgainOnceTheReuseTimeIsOver) {
  start(true, [](Config& cfg) { cfg.HealthCacheFor = base::time::kNanosecond; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/api/health").status, 200);
  EXPECT_EQ(broker_->receivedOf("core.ping").size(), 3u);
}

TEST_F(ApiTest, StatusRoutes) {
  user("jo", "jos-password", {"operator"});
  start();
  Browser b = signIn("jo", "jos-password");
  Answer ch = call("GET", "/api/channels", "", &b);
  ASSERT_EQ(ch.status, 200);
  // A channel missing from the answer reads as false through operator[], so the EXPECT_TRUE lines
  // also prove that their channels are listed.
  std::map<std::string, bool> permitted;
  json::Value chd = ch.doc();
  for (const json::Value& v : chd.at("channels").as_array()) {
    permitted[std::string(v.at("name").as_string())] = v.at("permitted").as_bool();
  }
  EXPECT_TRUE(permitted["core.heartbeat"]);
  EXPECT_TRUE(permitted["core.pending"]);
  EXPECT_TRUE(permitted["core.modules"]);
  EXPECT_FALSE(permitted["core.audit"]);
  EXPECT_TRUE(permitted["core.fleet"]);  // operators read the Zevras page

  Answer ping = call("POST", "/api/broker/ping", "", &b);
  EXPECT_EQ(ping.status, 200);
  EXPECT_TRUE(ping.doc().at("broker").at("pong").as_bool());
  // A request without a body reaches the broker as an empty object, not as empty text.
  EXPECT_EQ(broker_->receivedOf("core.ping").back().Args.text(), "{}");
  EXPECT_EQ(call("POST", "/api/broker/ping", R"({"other":1})", &b).status, 400);
  call("POST", "/api/broker/ping", R"({"note":"hi"})", &b);
  EXPECT_EQ(broker_->receivedOf("core.ping").back().Args.text(), R"({"note":"hi"})");
  // Three pings were posted, but the one refused with 400 leaves no audit line, which makes two.
  EXPECT_EQ(auditOf("core.broker.ping").size(), 2u);

  broker_->result("core.verbs", R"({"verbs":[{"name":"core.ping"}]})");
  Answer verbs = call("GET", "/api/broker/verbs", "", &b);
  EXPECT_EQ(verbs.status, 200);
  EXPECT_TRUE(broker_->receivedOf("core.verbs")[0].Actor.SessionID.empty());

  broker_->stop();
  Answer down = call("POST", "/api/broker/ping", "", &b);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.code(), "broker_unavailable");
  // Index 0 is the newest line, so this is the ping that failed just now, ahead of the two earlier
  // ones.
  EXPECT_EQ(auditOf("core.broker.ping")[0].Result, "error");
  EXPECT_EQ(call("GET", "/api/broker/verbs", "", &b).code(), "broker_unavailable");
}

}  // namespace
}  // namespace zevra::api
