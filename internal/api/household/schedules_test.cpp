#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/household/fixture_test.h"

namespace zevra::api {
namespace {

using base::time::kHour;
using base::time::kMinute;
using Pause = testsupport::StandinPauses::Pause;

const std::string kPhone = "aa:bb:cc:00:00:01";
const std::string kTablet = "aa:bb:cc:00:00:02";

// Gives a kept schedule with the school windows passed in as a JSON list and no weekend windows,
// so a test using it has to stand on a school day.
std::string windows(const std::string& school) {
  return R"({"school":)" + school + R"(,"weekend":[],"by":"anna","at":1})";
}

// The schedule hangs on Tom and the allowance on his phone, so the person can come only from the
// schedule. He must still be on the pause when the allowance's later end wins.
TEST_F(HouseholdTest, TheLaterEndWinsAndAPersonStaysFromEither) {
  begin();
  const int64_t tom = person("Tom");
  own(kPhone, tom);
  // The phone's own allowance of 10 minutes is used up today: it wants the
  // phone paused until midnight, without a person.
  set("pause.allowances", R"({"d:)" + kPhone + R"(":{"school":10,"weekend":10,"by":"anna","at":1}})");
  set("pause.usage", R"({"day":"2026-12-14","used":{"d:)" + kPhone + R"(":10}})");
  struct Case {
    std::string name, school, by, until;
  };
  // The allowance's pause ends at midnight in both cases. A schedule until 20:00 loses to it; one
  // that runs over midnight to 02:00 wins.
  const std::vector<Case> cases = {
      {"schedule ends first", R"([{"from":"11:00","to":"20:00"}])", "(allowance)", "2026-12-15T00:00:00Z"},
      {"schedule ends later", R"([{"from":"11:00","to":"02:00"}])", "(schedule)", "2026-12-15T02:00:00Z"},
  };
  for (const Case& c : cases) {
    set("pause.schedules", R"({"p:)" + itoa(tom) + R"(":)" + windows(c.school) + "}");
    // In the second round the broker still holds the first round's pause, so the tick must replace
    // it with the later end and the other rule's name.
    server_->rulesTick(ctx());
    Pause p = pauses_->of(kPhone);
    EXPECT_EQ(p.by, c.by) << c.name;
    EXPECT_EQ(p.until, c.until) << c.name;
    EXPECT_EQ(p.person, tom) << c.name;
  }
  // The rules act under their own names, with no account, session or address behind them.
  for (const auto& req : broker_->receivedOf("core.pause.set")) {
    EXPECT_EQ(req.Actor.UserID, 0);
    EXPECT_TRUE(req.Actor.SessionID.empty() && req.Actor.RemoteAddr.empty());
    EXPECT_TRUE(req.Actor.User == "(schedule)" || req.Actor.User == "(allowance)") << req.Actor.User;
  }
  // Nothing wanted any more: the rule pause is cleared under its own name.
  set("pause.schedules", "");
  set("pause.allowances", "");
  server_->rulesTick(ctx());
  EXPECT_TRUE(pauses_->all().empty());
  auto clears = broker_->receivedOf("core.pause.clear");
  ASSERT_EQ(clears.size(), 1u);
  // The last pause was set by the schedule, so that is the name it is cleared under.
  EXPECT_EQ(clears[0].Actor.User, "(schedule)");
}

// Follows one long block while the clock moves up to the point where its end comes within 47
// hours.
TEST_F(HouseholdTest, AStretchBeyondTheCapIsSetAgainByEveryTick) {
  begin();
  // Monday to Wednesday midnight, blocked end to end.
  set("pause.schedules",
      R"({"d:)" + kPhone + R"(":)" + windows(R"([{"from":"00:00","to":"12:00"},{"from":"12:00","to":"00:00"}])") + "}");
  struct Case {
    int minute;
    std::string until;
    size_t sets;
  };
  // At 00:30 and 00:45 the cap gives 23:30 and 23:45 on the next day, so each tick sets again. At
  // 01:00 it falls exactly on the block's end. At 01:15 it would lie beyond, the end stays at
  // midnight, and no fourth set is sent.
  const std::vector<Case> cases = {
      {30, "2026-12-15T23:30:00Z", 1},
      {45, "2026-12-15T23:45:00Z", 2},
      {60, "2026-12-16T00:00:00Z", 3},
      {75, "2026-12-16T00:00:00Z", 3},  // within the cap: left alone
  };
  for (const Case& c : cases) {
    setRules(base::time::DateUTC(2026, 12, 14, 0, c.minute));
    server_->rulesTick(ctx());
    EXPECT_EQ(pauses_->of(kPhone).until, c.until) << c.minute;
    EXPECT_EQ(broker_->countOf("core.pause.set"), c.sets) << c.minute;
  }
}

TEST_F(HouseholdTest, APauseSetByHandIsNeverTouched) {
  begin();
  set("pause.schedules", R"({"d:)" + kPhone + R"(":)" + windows(R"([{"from":"11:00","to":"20:00"}])") + "}");
  // Ben's pause ends at 12:30, long before the schedule's 20:00. The later end does not win here,
  // because that merge is only between rules.
  pauses_->put(Pause{kPhone, "2026-12-14T12:30:00Z", "", "ben", 0});
  server_->rulesTick(ctx());
  EXPECT_EQ(pauses_->of(kPhone).by, "ben");
  EXPECT_EQ(pauses_->of(kPhone).until, "2026-12-14T12:30:00Z");
  // Counting the calls shows that the pause was left alone, and not cleared and put back the same.
  EXPECT_EQ(broker_->countOf("core.pause.clear") + broker_->countOf("core.pause.set"), 0u);
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kPhone + R"(","resume":true})")), "");
  // With the pause set by hand resumed, nothing stands in the way and the schedule's own pause is
  // set.
  server_->rulesTick(ctx());
  EXPECT_EQ(pauses_->of(kPhone).by, "(schedule)");
  EXPECT_EQ(pauses_->of(kPhone).until, "2026-12-14T20:00:00Z");
}

TEST_F(HouseholdTest, ScheduleActionsPauseWithinTheRequest) {
  begin();
  const std::string body = R"({"mac":")" + kPhone + R"(","school":[{"from":"11:00","to":"20:00"}]})";
  EXPECT_EQ(problem(act(ben_, "schedule", body)), "");
  // No tick has been called by the test, so the pause can only come from the action itself.
  EXPECT_EQ(pauses_->of(kPhone).by, "(schedule)");
  ASSERT_EQ(auditOf("core.household.schedule").size(), 1u);
  EXPECT_EQ(auditOf("core.household.schedule")[0].Detail, "school days 11:00-20:00; weekend none");
  EXPECT_EQ(auditOf("core.household.schedule")[0].Target, "d:" + kPhone);

  // Allowed for 30 minutes, then a day off, then the schedule again.
  const std::string target = R"({"mac":")" + kPhone + R"(",)";
  EXPECT_EQ(problem(act(ben_, "schedule-except", target + R"("kind":"allow","minutes":30})")), "");
  // An empty MAC means that the broker holds no pause for the phone.
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  // One minute past the 30 allowed, the exception has run out and the tick pauses the phone again.
  setRules(kMonday.Add(31 * kMinute));
  server_->rulesTick(ctx());
  EXPECT_EQ(pauses_->of(kPhone).by, "(schedule)");
  EXPECT_EQ(get("pause.schedules").find("allow_until"), std::string::npos);  // tidied away
  EXPECT_EQ(problem(act(ben_, "schedule-except", target + R"("kind":"dayoff"})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  EXPECT_EQ(problem(act(ben_, "schedule-except", target + R"("kind":"clear"})")), "");
  EXPECT_EQ(pauses_->of(kPhone).by, "(schedule)");
  // The phone has no label, so it is called "a device", with the first letter raised for the start
  // of the sentence.
  auto moments = store_->ListMomentsBefore(ctx(), 0, 1);
  EXPECT_EQ((*moments)[0].Text, "A device's schedule is followed again");

  // A body without windows takes the schedule away. It was the only one, and the kept setting ends
  // up empty.
  EXPECT_EQ(problem(act(ben_, "schedule", R"({"mac":")" + kPhone + R"("})")), "");
  EXPECT_TRUE(pauses_->all().empty());
  EXPECT_TRUE(get("pause.schedules").empty());
}

// Ben's account is tied to the person Ben, who owns the tablet, so both count as his own. The
// phone belongs to nobody and its schedule starts at 14:00, later than the time the first refusals
// are made.
TEST_F(HouseholdTest, ScheduleRefusalsLeaveTheLockFree) {
  begin();
  const int64_t ben = person("Ben", "ben");
  const int64_t dora = person("Dora");
  own(kTablet, ben);
  set("pause.schedules", R"({"d:)" + kPhone + R"(":)" + windows(R"([{"from":"14:00","to":"15:00"}])") + "}");
  const std::string phone = R"("mac":")" + kPhone + "\"";
  struct Case {
    std::string action, body, want;
  };
  // The cases go through the checks in turn: target, right to edit, windows, missing schedule, not
  // paused now, unknown kind. The time of 100000 digits must come back shortened in the message.
  const std::vector<Case> cases = {
      {"schedule", "{}", "Say which person, or which device."},
      {"schedule", R"({"person":1,"mac":")" + kPhone + "\"}", "Say which person, or which device."},
      {"schedule", R"({"person":999})", "There is no such person."},
      {"schedule", R"({"mac":"aa-bb"})", "That is not a device's hardware address."},
      {"schedule", R"({"person":)" + itoa(ben) + "}", "Your own schedule is for somebody else to set."},
      {"schedule", R"({"mac":")" + kTablet + "\"}", "Your own schedule is for somebody else to set."},
      {"schedule", R"({"person":)" + itoa(dora) + R"(,"school":[{"from":"7:00","to":"08:00"}]})",
       "School days: \"7:00\" is not a time like 21:00."},
      {"schedule", R"({"person":)" + itoa(dora) + R"(,"school":[{"from":")" + std::string(100000, '7') + R"(","to":"08:00"}]})",
       "School days: \"7777777777777777\"... is not a time like 21:00."},
      {"schedule-except", R"({"person":)" + itoa(ben) + R"(,"kind":"clear"})",
       "Your own schedule is for somebody else to change."},
      {"schedule-except", R"({"person":)" + itoa(dora) + R"(,"kind":"clear"})", "Dora has no schedule."},
      {"schedule-except", "{" + phone + R"(,"kind":"allow"})", "The schedule does not pause a device now."},
      {"schedule-except", "{" + phone + R"(,"kind":"never"})", "kind is allow, dayoff or clear"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problem(act(ben_, c.action, c.body)), c.want) << c.body;
    server_->rulesTick(ctx());  // hangs if a refusal kept the lock
  }
  // The clock moves into the block from 14:00 to 15:00. Outside it "allow" is refused before the
  // minutes are looked at.
  setRules(kMonday.Add(2 * kHour + 30 * kMinute));
  // One step outside the range on either side; 0 is not among them because it means the rest of
  // the block.
  for (const std::string minutes : {"1441", "-1"}) {
    EXPECT_EQ(problem(act(ben_, "schedule-except", "{" + phone + R"(,"kind":"allow","minutes":)" + minutes + "}")),
              "Allow for a number of minutes, a day at most.");
    server_->rulesTick(ctx());
  }
  // A member sets another person's schedule; the administrator her own.
  EXPECT_EQ(problem(act(ben_, "schedule", R"({"person":)" + itoa(dora) + R"(,"school":[{"from":"20:00","to":"07:00"}]})")),
            "");
  EXPECT_EQ(problem(act(anna_, "schedule", R"({"person":)" + itoa(ben) + R"(,"school":[{"from":"20:00","to":"07:00"}]})")),
            "");
}

// Each of twenty devices has a schedule until 20:00, and Tom, who owns them all, gets one until
// 21:00 while another tick is running.
TEST_F(HouseholdTest, TwoTicksAtOnceLeaveOnePausePerDevice) {
  begin();
  const int64_t tom = person("Tom");
  std::string schedules = "{";
  for (int i = 0; i < 20; ++i) {
    const std::string mac = base::format::Format("aa:bb:cc:00:01:%02x", i);
    own(mac, tom);
    if (i > 0) schedules += ",";
    schedules += R"("d:)" + mac + R"(":)" + windows(R"([{"from":"11:00","to":"20:00"}])");
  }
  set("pause.schedules", schedules + "}");
  std::thread other([this] { server_->rulesTick(ctx()); });
  EXPECT_EQ(problem(act(ben_, "schedule", R"({"person":)" + itoa(tom) + R"(,"school":[{"from":"11:00","to":"21:00"}]})")),
            "");
  other.join();
  // The other thread may have read the rules before Tom's schedule was saved and sent its sets
  // late. One more tick after both are done brings the pauses to the final rules.
  server_->rulesTick(ctx());
  auto all = pauses_->all();
  ASSERT_EQ(all.size(), 20u);
  for (const auto& [mac, p] : all) {
    EXPECT_EQ(p.until, "2026-12-14T21:00:00Z") << mac;
    EXPECT_EQ(p.person, tom) << mac;
  }
}

}  // namespace
}  // namespace zevra::api
