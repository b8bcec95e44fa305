// The fixture of the household tests: the server with both clocks in the
// test's hands, a broker that keeps pause records, three accounts (an
// administrator and two household members) and readers of the answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/api/fixture_test.h"
#include "internal/api/household/pauses.h"
#include "internal/testsupport/standin_pauses.h"

namespace zevra::api {

// Monday 14 December 2026, noon, UTC.
inline const Time kMonday = base::time::DateUTC(2026, 12, 14, 12, 0, 0);

// A test first calls begin(), which starts the server and fills in the three ids and browsers;
// until then the ids are 0 and nobody is signed in. The two clocks move apart from each other:
// setWall() leaves rules_ alone and setRules() leaves wall_ alone.
class HouseholdTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    pauses_ = std::make_unique<testsupport::StandinPauses>(*broker_);
    broker_->result("dns.blocklist.reload", R"({"ok":true,"names":1})");
  }

  // The caller's changes run last, so they can override what is set here, the clocks included.
  void begin(const std::function<void(Config&)>& more = {}) {
    start(false, [this, more](Config& c) {
      c.Now = [this] { return wall(); };
      c.RulesNow = [this] { return rules(); };
      c.BlocklistDir = dir_.File("blocklists");
      c.UsageEvery = 5 * base::time::kSecond;
      if (more) more(c);
    });
    anna_id_ = account("anna", "Anna Admin", "admin");
    ben_id_ = account("ben", "Ben", "household");
    cara_id_ = account("cara", "Cara", "household");
    anna_ = signIn("anna", "pw-anna-1");
    ben_ = signIn("ben", "pw-ben-1");
    cara_ = signIn("cara", "pw-cara-1");
    // The sign-ins leave moments of their own; the tests count theirs.
    ASSERT_TRUE(store_->PruneMoments(ctx(), kMonday.Add(8 * 24 * base::time::kHour)).ok());
  }

  int64_t account(const std::string& name, const std::string& display, const std::string& role) {
    // The password follows from the name, "anna" giving "pw-anna-1"; the sign-ins in begin() spell
    // the same rule out by hand, so change both together.
    int64_t id = user(name, "pw-" + name + "-1", {role});
    EXPECT_TRUE(store_->SetDisplayName(ctx(), id, display).ok());
    return id;
  }

  Context ctx() { return base::context::Background(); }

  // The server calls this through Config while the test sets the time, hence the lock.
  Time wall() {
    std::lock_guard<std::mutex> lock(clockMu_);
    return wall_;
  }
  Time rules() {
    std::lock_guard<std::mutex> lock(clockMu_);
    return rules_;
  }
  void setWall(Time t) {
    std::lock_guard<std::mutex> lock(clockMu_);
    wall_ = t;
  }
  void setRules(Time t) {
    std::lock_guard<std::mutex> lock(clockMu_);
    rules_ = t;
  }

  Answer act(const Browser& b, const std::string& action, const std::string& body) {
    return call("POST", "/api/household/" + action, body, &b);
  }

  // The problem of a household answer; "" for {"ok": true}.
  static std::string problem(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value d = a.doc();
    if (!d.is_object()) return "not an object: " + a.body;
    const json::Object& o = d.as_object();
    // Only a boolean true counts as success. {"ok":false,"problem":"x"} gives "x", and
    // {"ok":false} gives "no problem: " with the body, so a comparison with "" still fails.
    if (o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool()) return "";
    return o.contains("problem") ? std::string(o.at("problem").as_string()) : "no problem: " + a.body;
  }

  int64_t person(const std::string& name, const std::string& username = "") {
    auto p = store_->AddPerson(ctx(), name, "blue", username);
    // The message is built only when the check fails, so error() is not asked of a good result.
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p->ID : 0;
  }

  void own(const std::string& mac, int64_t person_id) {
    ASSERT_TRUE(store_->SetDeviceOwner(ctx(), mac, person_id).ok());
  }

  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->HouseholdSet(ctx(), key, value).ok());
  }
  // A key that yields no value reads as "", the same as a stored empty string.
  std::string get(const std::string& key) { return store_->HouseholdGet(ctx(), key).value_or(std::string()); }

  std::unique_ptr<testsupport::StandinPauses> pauses_;
  std::mutex clockMu_;
  Time wall_ = kMonday;
  Time rules_ = kMonday;
  int64_t anna_id_ = 0, ben_id_ = 0, cara_id_ = 0;
  Browser anna_, ben_, cara_;
};

}  // namespace zevra::api
