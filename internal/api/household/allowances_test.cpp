#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/household/fixture_test.h"
#include "internal/base/sqlite/sqlite.h"

namespace zevra::api {
namespace {

using base::time::kSecond;
using Pause = testsupport::StandinPauses::Pause;

const std::string kPhone = "aa:bb:cc:00:00:01";

// The broker's counters as the test scripts them.
class Counters {
 public:
  explicit Counters(testsupport::StandinBroker& b) {
    // The handler captures this, so the object has to stay alive for as long as usage requests can
    // arrive.
    b.on("core.usage.read", [this](const broker::proto::Request& req) {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(std::string(req.Args.view()));
      std::string devices;
      for (const auto& [mac, n] : packets_) {
        // The address is looked up in the raw argument text, so a device the server did not ask
        // about is left out of the answer even when a count is scripted for it.
        if (req.Args.view().find(mac) == std::string_view::npos) continue;
        if (!devices.empty()) devices += ",";
        devices += "\"" + mac + R"(":{"packets":)" + std::to_string(n) + R"(,"bytes":1})";
      }
      broker::proto::Response r;
      r.ID = req.ID;
      r.OK = true;
      r.Result = base::json::Raw(R"({"available":true,"since":")" + since_ + R"(","devices":{)" + devices + "}}");
      return r;
    });
  }
  // The since mark is shared by all devices: a new value tells the server that counting began
  // afresh for the whole reply, not just for this address.
  void set(const std::string& mac, uint64_t packets, const std::string& since = "s1") {
    std::lock_guard<std::mutex> lock(mu_);
    packets_[mac] = packets;
    since_ = since;
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, uint64_t> packets_;
  std::string since_ = "s1";
  std::vector<std::string> asked_;
};

// Starts with Tom owning the phone and two limits over it: two minutes for Tom, sixty for the
// phone itself. The far lower personal limit is the one that runs out in these tests.
class AllowanceTest : public HouseholdTest {
 protected:
  void SetUp() override {
    HouseholdTest::SetUp();
    counters_ = std::make_unique<Counters>(*broker_);
    begin();
    // The person must exist before the allowances are stored, because their key is built from the
    // new id.
    tom_ = person("Tom");
    own(kPhone, tom_);
    set("pause.allowances", R"({"p:)" + itoa(tom_) + R"(":{"school":2,"weekend":0,"by":"anna","at":1},)"
                            R"("d:)" + kPhone + R"(":{"school":60,"weekend":0,"by":"anna","at":1}})");
  }
  // One usage tick seconds after noon with the phone's counter at packets.
  void tickAt(int seconds, uint64_t packets, const std::string& since = "s1") {
    counters_->set(kPhone, packets, since);
    setRules(kMonday.Add(seconds * kSecond));
    server_->usageTick(ctx());
  }
  usageDay usage() {
    usageDay u;
    // A failed parse prints the stored text and leaves the caller with whatever was decoded, so
    // later checks may fail as well.
    EXPECT_TRUE(base::json::Unmarshal(get("pause.usage"), u).ok()) << get("pause.usage");
    return u;
  }
  // A key with no entry reads as 0, so this cannot tell an absent count from a stored zero.
  int64_t used(const std::string& key) {
    usageDay u = usage();
    return u.used.count(key) ? u.used[key] : 0;
  }
  // Allowances, used minutes, extra time and the no-limit marks share these keys: "p:" with a
  // person's id, "d:" with a device's address.
  std::string tomKey() { return "p:" + itoa(tom_); }

  std::unique_ptr<Counters> counters_;
  int64_t tom_ = 0;
};

TEST_F(AllowanceTest, MinutesCountFromThePacketsSent) {
  struct Step {
    int at;
    uint64_t packets;
    std::string since;
    int64_t want;  // minutes of both keys after the tick
  };
  // A reading is measured against the one before: 1119 - 1000 = 119 falls short, 1239 - 1119 = 120
  // makes a minute. At 21 the gain is 3761, yet the gap of 11 seconds rules it out. At 26 the
  // changed since mark means 150 is taken whole instead of being subtracted from 5000.
  const std::vector<Step> steps = {
      {0, 1000, "s1", 0},   // the first reading only sets the base
      {5, 1119, "s1", 0},   // 119 packets
      {10, 1239, "s1", 1},  // 120 packets: the device and its owner both count
      {21, 5000, "s1", 1},  // more than two periods since the last reading
      {26, 150, "s2", 2},   // counting began afresh: the whole count is this minute's
  };
  for (const Step& s : steps) {
    tickAt(s.at, s.packets, s.since);
    EXPECT_EQ(used(tomKey()), s.want) << s.at;
    EXPECT_EQ(used("d:" + kPhone), s.want) << s.at;
  }
  // The phone is asked for once, though both its own allowance and its owner's cover it.
  EXPECT_EQ(counters_->asked().front(), R"({"macs":[")" + kPhone + R"("]})");
  for (const auto& req : broker_->receivedOf("core.usage.read")) EXPECT_EQ(req.Actor.User, "(allowance)");

  // Tom's two minutes are used up: the phone is paused with him until midnight.
  Pause p = pauses_->of(kPhone);
  EXPECT_EQ(p.by, "(allowance)");
  EXPECT_EQ(p.until, "2026-12-15T00:00:00Z");
  // The pause names Tom because his limit of two ran out; the phone's own sixty minutes are far
  // from used.
  EXPECT_EQ(p.person, tom_);
  auto moments = store_->ListMomentsBefore(ctx(), 0, 10);
  ASSERT_EQ(moments->size(), 1u);
  EXPECT_EQ((*moments)[0].Text, "Tom's internet time for today is used up");
  tickAt(31, 400, "s2");
  EXPECT_EQ(store_->ListMomentsBefore(ctx(), 0, 10)->size(), 1u);  // said once

  // Extra time lifts the pause; used up again, the moment comes again.
  const std::string tom = R"({"person":)" + itoa(tom_) + ",";
  EXPECT_EQ(problem(act(ben_, "allowance-extra", tom + R"("kind":"add","minutes":2})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  // The limit is now 2 + 2 = 4. The gains at 31 and 36 are 400 - 150 = 250 and 600 - 400 = 200,
  // both past 120, which brings the count from two to four.
  tickAt(36, 600, "s2");
  EXPECT_EQ(pauses_->of(kPhone).by, "(allowance)");
  EXPECT_EQ(store_->ListMomentsBefore(ctx(), 0, 10)->size(), 3u);  // the extra and the second "used up"
  // No limit today, through the household page's resume.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kPhone + R"(","resume":true})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  // The request named only the phone, but the mark lands on its owner's key, with the login that
  // lifted the limit.
  EXPECT_EQ(usage().no_limit[tomKey()], "ben");

  // The first tick after midnight starts the day afresh.
  counters_->set(kPhone, 700, "s2");
  // The last reading is almost twelve hours old by now, so the 100 packets since then add no
  // minute to the new day.
  setRules(base::time::DateUTC(2026, 12, 15, 0, 0, 30));
  server_->usageTick(ctx());
  EXPECT_EQ(usage().day, "2026-12-15");
  EXPECT_EQ(used(tomKey()), 0);
  EXPECT_TRUE(usage().no_limit.empty());
}

TEST_F(AllowanceTest, NoAllowanceLeftStopsTheCountingOnce) {
  tickAt(0, 10);
  // Zero on both kinds of day means no limit and drops the entry; once the phone's entry goes too,
  // the stored value is empty.
  EXPECT_EQ(problem(act(anna_, "allowance", R"({"person":)" + itoa(tom_) + R"(,"school":0,"weekend":0})")), "");
  EXPECT_EQ(problem(act(anna_, "allowance", R"({"mac":")" + kPhone + R"(","school":0,"weekend":0})")), "");
  EXPECT_TRUE(get("pause.allowances").empty());
  tickAt(5, 20);
  tickAt(10, 30);
  std::vector<std::string> asked = counters_->asked();
  // The first request names the phone, the second sends an empty list to end the counting, and the
  // tick at 10 sends nothing.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], R"({"macs":[]})");
  auto audits = auditOf("core.household.allowance");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].Detail, "school days no limit; weekend no limit");
}

TEST_F(AllowanceTest, AStoreThatCannotBeReadKeepsTodaysMinutes) {
  set("pause.usage", R"({"day":"2026-12-14","used":{")" + tomKey() + R"(":2}})");
  server_->rulesTick(ctx());
  ASSERT_EQ(pauses_->of(kPhone).by, "(allowance)");
  auto db = base::sqlite::Conn::Open(dir_.File("zevra.db"), base::sqlite::Options{});
  ASSERT_TRUE(db.ok());
  // Renaming the table through a second connection makes the server's reads fail while the data
  // stays intact, so it can be put back below.
  ASSERT_TRUE(db->Exec("ALTER TABLE household_state RENAME TO household_away").ok());
  EXPECT_FALSE(loadUsage(*server_, ctx(), rules()).ok());
  tickAt(0, 10);
  // A gain of 490 packets would normally make a minute. With the store unreadable, neither the
  // ticks nor rulesTick may replace the two stored minutes with a fresh day or lift the pause.
  tickAt(5, 500);
  server_->rulesTick(ctx());
  ASSERT_TRUE(db->Exec("ALTER TABLE household_away RENAME TO household_state").ok());
  EXPECT_EQ(used(tomKey()), 2);
  EXPECT_EQ(pauses_->of(kPhone).by, "(allowance)");
}

TEST_F(AllowanceTest, ActionRefusals) {
  const std::string tom = R"({"person":)" + itoa(tom_) + ",";
  // This person is tied to the login ben, so a request by ben_ about this id concerns his own time
  // and is refused.
  const int64_t ben = person("Ben", "ben");
  struct Case {
    std::string action, body, want;
  };
  const std::vector<Case> cases = {
      {"allowance", tom + R"("school":1441,"weekend":0})", "A day's internet time is from none to 24 hours."},
      {"allowance", tom + R"("school":-1,"weekend":0})", "A day's internet time is from none to 24 hours."},
      {"allowance", R"({"person":)" + itoa(ben) + R"(,"school":60})", "Your own internet time is for somebody else to set."},
      {"allowance", R"({"school":60})", "Say which person, or which device."},
      {"allowance-extra", tom + R"("kind":"add","minutes":0})", "More time is from a minute to four hours at once."},
      {"allowance-extra", tom + R"("kind":"add","minutes":241})", "More time is from a minute to four hours at once."},
      {"allowance-extra", tom + R"("kind":"more"})", "kind is add, nolimit or clear"},
      {"allowance-extra", R"({"person":)" + itoa(ben) + R"(,"kind":"clear"})",
       "Your own internet time is for somebody else to change."},
      {"allowance-extra", R"({"mac":"aa:bb:cc:00:00:09","kind":"clear"})", "A device has no daily internet time."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problem(act(ben_, c.action, c.body)), c.want) << c.body;
    server_->rulesTick(ctx());  // hangs if a refusal kept the lock
  }
  // The largest accepted values, one below the refused ones: 1440 minutes is 24 hours, 240 is
  // four.
  EXPECT_EQ(problem(act(ben_, "allowance", tom + R"("school":1440,"weekend":0})")), "");
  EXPECT_EQ(problem(act(ben_, "allowance-extra", tom + R"("kind":"add","minutes":240})")), "");
  EXPECT_EQ(usage().extra[tomKey()], 240);
}

TEST_F(AllowanceTest, NoLimitTodayAndTodayAsSetAgain) {
  set("pause.usage", R"({"day":"2026-12-14","used":{")" + tomKey() + R"(":2}})");
  server_->rulesTick(ctx());
  ASSERT_EQ(pauses_->of(kPhone).by, "(allowance)");
  const std::string tom = R"({"person":)" + itoa(tom_) + ",";
  EXPECT_EQ(problem(act(ben_, "allowance-extra", tom + R"("kind":"nolimit"})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  EXPECT_EQ(usage().no_limit[tomKey()], "ben");
  const json::Value page = call("GET", "/api/household", "", &ben_).doc();
  const json::Value& view = page.at("pause").at("people").as_array()[0].at("allowance");
  EXPECT_TRUE(view.at("no_limit").as_bool());
  // A limit of 0 is to be read together with no_limit; it does not mean that no time is left.
  EXPECT_EQ(view.at("limit").as_int64(), 0);
  EXPECT_EQ(problem(act(ben_, "allowance-extra", tom + R"("kind":"clear"})")), "");
  // Clearing removes only today's exception. The two used minutes still stand against the limit of
  // two, so the pause is back at once, without another tick.
  EXPECT_EQ(pauses_->of(kPhone).by, "(allowance)");
  auto clears = auditOf("core.household.allowance.clear");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].Detail, "today as set");
  auto moments = store_->ListMomentsBefore(ctx(), 0, 2);
  // Moments come newest first: index 0 is the clear, index 1 the lifted limit before it.
  EXPECT_EQ((*moments)[0].Text, "Tom's internet time today is as set again");
  EXPECT_EQ((*moments)[1].Text, "No internet time limit today for Tom");
}

// Zero is worded as no limit, and a part that is zero is left out: 120 gives only hours, 45 only
// minutes, 90 = 60 + 30 gives both.
TEST(HoursWords, Table) {
  EXPECT_EQ(hoursWords(0), "no limit");
  EXPECT_EQ(hoursWords(45), "45 min");
  EXPECT_EQ(hoursWords(120), "2 h");
  EXPECT_EQ(hoursWords(90), "1 h 30 min");
}

}  // namespace
}  // namespace zevra::api
