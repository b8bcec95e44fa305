#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/household/fixture_test.h"

namespace zevra::api {
namespace {

using base::time::kHour;
using base::time::kMinute;
using base::time::kSecond;
using Pause = testsupport::StandinPauses::Pause;

// Kept in lower case because the broker's records are looked up by lower-case address; a request
// may spell the same address in capitals.
const std::string kPhone = "aa:bb:cc:00:00:01";
const std::string kTablet = "aa:bb:cc:00:00:02";

// Pins the rounding at its edges. Halves round up: 90 seconds is 1.5 minutes and reads as 2, and
// 150 minutes is 2.5 hours and reads as 3.
TEST(PauseWords, SaysSecondsThenRoundsToMinutesThenHours) {
  const Time now = kMonday;
  struct Case {
    Duration ahead;
    std::string want;
  };
  // The unit is picked after rounding: 59 minutes 30 seconds becomes 60 minutes and so "an hour",
  // not "60 minutes". Likewise 40 seconds already reads as a minute, while 29 stays in seconds,
  // and 300 milliseconds is raised to one second rather than shown as none.
  const std::vector<Case> cases = {
      {29 * kSecond, "for 29 seconds"}, {1 * kSecond, "for a second"},
      {300 * base::time::kMillisecond, "for a second"}, {40 * kSecond, "for a minute"},
      {89 * kSecond, "for a minute"},   {90 * kSecond, "for 2 minutes"},
      {59 * kMinute + 30 * kSecond, "for an hour"},
      {89 * kMinute, "for an hour"},    {90 * kMinute, "for 2 hours"},
      {150 * kMinute, "for 3 hours"},   {10 * kMinute, "for 10 minutes"},
  };
  for (const Case& c : cases) EXPECT_EQ(pauseWords(now.Add(c.ahead), now), c.want) << c.want;
  // The zero time means a pause without an end, so it must not be treated as an end long past.
  EXPECT_EQ(pauseWords(Time(), now), "until resumed");
}

// The administrator's route takes over a pause somebody else made, and it acts on a single device
// even when the body names more.
TEST_F(HouseholdTest, TheNetworkPagePausesAndResumesWhoeverSetIt) {
  begin();
  // The person and everyone members play no part on this route.
  Answer a = call("POST", "/api/device-pause",
                  R"({"mac":"AA:BB:CC:00:00:01","person":4,"everyone":true,"until":"2026-12-14T13:00:00Z"})", &anna_);
  EXPECT_EQ(problem(a), "");
  // Found under the lower-case address although the request sent capitals, so the route normalises
  // before it calls the broker.
  Pause p = pauses_->of(kPhone);
  EXPECT_EQ(p.by, "anna");
  // The body asked for person 4. Storing that id would tie the pause to a person, and the device
  // could then no longer be resumed by itself.
  EXPECT_EQ(p.person, 0);
  EXPECT_EQ(p.until, "2026-12-14T13:00:00Z");
  EXPECT_TRUE(pauses_->of("everyone").mac.empty());
  ASSERT_EQ(auditOf("core.device.pause").size(), 1u);
  EXPECT_EQ(auditOf("core.device.pause")[0].Detail, "for an hour");
  auto moments = store_->ListMomentsBefore(ctx(), 0, 10);
  ASSERT_TRUE(moments.ok());
  ASSERT_EQ(moments->size(), 1u);
  // This route's moment names the device by address; the household route's moments say "a device"
  // or "Ben's device" instead.
  EXPECT_EQ((*moments)[0].Text, "The internet paused for " + kPhone + " for an hour");
  EXPECT_EQ((*moments)[0].Detail, "by Anna Admin");

  // Made by cara, so the resume below succeeds on anna's rights and not because she set it.
  pauses_->put(Pause{kTablet, "", "", "cara", 0});
  EXPECT_EQ(problem(call("POST", "/api/device-pause", R"({"mac":")" + kTablet + R"(","resume":true})", &anna_)), "");
  EXPECT_TRUE(pauses_->of(kTablet).mac.empty());

  Answer list = call("GET", "/api/device-pause", "", &anna_);
  EXPECT_EQ(list.status, 200);
  // Two pauses were made and the tablet's was lifted, which leaves the phone's.
  EXPECT_EQ(list.doc().at("paused").as_array().size(), 1u);
  // Ben may pause through the household action, but this route's list is refused to him outright.
  EXPECT_EQ(call("GET", "/api/device-pause", "", &ben_).status, 403);

  broker_->fail("core.pause.state", "EFAILED", "no");
  // A failed broker call gives null rather than an empty list, so the page can tell "unknown" from
  // "nothing is paused".
  EXPECT_EQ(call("GET", "/api/device-pause", "", &anna_).body, "{\"available\":false,\"paused\":null}\n");
}

// Each seeded pause feeds a different refusal: cara is a known user, zed has no shown name, anna
// is the administrator herself, and one pause belongs to Tom.
TEST_F(HouseholdTest, RefusalsNameWhoPausedAndTheAdministrator) {
  begin();
  const int64_t tom = person("Tom");
  own(kTablet, tom);
  pauses_->put(Pause{kPhone, "", "", "cara", 0});
  pauses_->put(Pause{"aa:bb:cc:00:00:03", "", "", "zed", 0});
  // Carries Tom's id, so it counts as part of his pause and is refused with a pointer to him,
  // before who made it is considered.
  pauses_->put(Pause{"aa:bb:cc:00:00:04", "", "", "cara", tom});
  pauses_->put(Pause{"everyone", "", "", "cara", 0});
  pauses_->put(Pause{"aa:bb:cc:00:00:05", "", "", "anna", 0});
  set(personKey(tom), R"({"by":"cara","at":1})");
  struct Case {
    std::string body, want;
  };
  // The sentence names the pauser and the administrator. When both are anna she is named once, by
  // her full name; zed falls back to the bare user name. Pausing over another's pause is refused
  // just like resuming it, as the second row shows.
  const std::vector<Case> cases = {
      {R"({"mac":")" + kPhone + R"(","resume":true})", "Cara paused it; only Cara or Anna can change that."},
      {R"({"mac":")" + kPhone + R"("})", "Cara paused it; only Cara or Anna can change that."},
      {R"({"mac":"aa:bb:cc:00:00:03","resume":true})", "zed paused it; only zed or Anna can change that."},
      {R"({"mac":"aa:bb:cc:00:00:05","resume":true})", "Anna Admin paused it; only Anna Admin can change that."},
      {R"({"mac":"aa:bb:cc:00:00:04","resume":true})", "It is paused with its person; resume them to resume it."},
      {R"({"person":)" + itoa(tom) + "}", "Cara paused Tom; only Cara or Anna can change that."},
      {R"({"person":)" + itoa(tom) + R"(,"resume":true})", "Cara paused Tom; only Cara or Anna can change that."},
      {R"({"everyone":true,"resume":true})", "Cara paused everyone; only Cara or Anna can change that."},
      {R"({"everyone":true,"mac":")" + kPhone + R"("})", "Say which device, which person, or everyone."},
      {R"({"everyone":true,"person":1})", "Say which device, which person, or everyone."},
      {"{}", "Say which device, or which person."},
      {R"({"mac":")" + kPhone + R"(","person":1})", "Say which device, or which person."},
      {R"({"person":999})", "There is no such person."},
      {R"({"mac":"aa:bb:cc:00:00:09","until":"soon"})", "until: not a time"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(act(ben_, "pause", c.body)), c.want) << c.body;
  // A number where the address should be a string fails as a bad request, unlike the cases above,
  // which are compared by their problem sentence.
  EXPECT_EQ(act(ben_, "pause", R"({"mac":1})").status, 400);
  // The refusals of who paused change nothing.
  EXPECT_EQ(pauses_->all().size(), 5u);
  // An expired person pause blocks nobody.
  set(personKey(tom), R"({"by":"cara","at":1,"until":)" + itoa(kMonday.Unix()) + "}");
  // The kept end equals the present second, so a pause counts as over at its end, not one second
  // later.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"person":)" + itoa(tom) + "}")), "");
  // Without a router nobody's devices can be paused.
  pauses_->setAvailable(false);
  // Ben's own pause from the step above stands by now, so who paused is no obstacle and the
  // refusal comes from the missing router.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"person":)" + itoa(tom) + "}")),
            "only a router can pause a device's internet: this machine routes nobody's traffic");
}

// Both ends of the permitted span are tried: an end at this very moment is refused, 48 hours
// exactly is accepted, and one second more is refused.
TEST_F(HouseholdTest, APersonPauseEndsWithinTwoDays) {
  begin();
  const int64_t tom = person("Tom");
  own(kPhone, tom);
  own(kTablet, tom);
  auto until = [](Duration ahead) { return kMonday.Add(ahead).FormatRFC3339(); };
  const std::string window = "a pause ends between now and two days from now, or when it is resumed";
  // Left open on purpose: each call appends its time and the closing quote and brace.
  const std::string body = R"({"person":)" + itoa(tom) + R"(,"until":")";
  EXPECT_EQ(problem(act(ben_, "pause", body + until(Duration()) + "\"}")), window);
  EXPECT_EQ(problem(act(ben_, "pause", body + until(48 * kHour + kSecond) + "\"}")), window);
  // A refused end must be caught before the person's record is written, or Tom would show as
  // paused with no device held.
  EXPECT_TRUE(get(personKey(tom)).empty());
  // Refused attempts are audited too, one entry for each of the two calls.
  EXPECT_EQ(auditOf("core.household.pause").size(), 2u);

  // Another user's hand pause stays; a rule's is replaced.
  pauses_->put(Pause{kPhone, "", "", "cara", 0});
  pauses_->put(Pause{kTablet, "", "", "(schedule)", 0});
  EXPECT_EQ(problem(act(ben_, "pause", body + until(48 * kHour) + "\"}")), "");
  EXPECT_EQ(pauses_->of(kPhone).by, "cara");
  EXPECT_EQ(pauses_->of(kTablet).by, "ben");
  // The person's id on the device pause is what ties it to Tom's pause, so that resuming him finds
  // it again.
  EXPECT_EQ(pauses_->of(kTablet).person, tom);
  EXPECT_EQ(pauses_->of(kTablet).until, until(48 * kHour));
  EXPECT_NE(get(personKey(tom)).find(R"("by":"ben")"), std::string::npos);
  auto moments = store_->ListMomentsBefore(ctx(), 0, 1);
  // Hours are the largest unit; two days are not turned into days.
  EXPECT_EQ((*moments)[0].Text, "The internet paused for Tom for 48 hours");

  EXPECT_EQ(problem(act(ben_, "pause", R"({"person":)" + itoa(tom) + R"(,"resume":true})")), "");
  EXPECT_TRUE(get(personKey(tom)).empty());
  EXPECT_TRUE(pauses_->of(kTablet).mac.empty());
  // Cara's pause carries no person id, so lifting Tom's pause passes it by although Tom owns the
  // phone.
  EXPECT_EQ(pauses_->of(kPhone).by, "cara");
}

// A rule's pause is not anybody's hand pause: resuming it means changing the rule, which a member
// may do for another's device but not for their own.
TEST_F(HouseholdTest, HouseholdDevicePausesWhatARulePausedAndLiftsTheRule) {
  begin();
  const int64_t ben = person("Ben", "ben");
  own(kTablet, ben);
  // A schedule blocking the whole of Monday for the phone, and one for
  // Ben's own tablet.
  set("pause.schedules",
      R"({"d:)" + kPhone + R"(":{"school":[{"from":"00:00","to":"23:59"}],"weekend":[],"by":"anna","at":1},)"
      R"("d:)" + kTablet + R"(":{"school":[{"from":"00:00","to":"23:59"}],"weekend":[],"by":"anna","at":1}})");
  // The tick turns the kept schedules into broker pauses; without it there would be nothing for
  // ben to resume.
  server_->rulesTick(ctx());
  ASSERT_EQ(pauses_->of(kPhone).by, "(schedule)");
  ASSERT_EQ(pauses_->of(kTablet).by, "(schedule)");

  // Ben's own device: a resume is for somebody else, a pause of his own
  // replaces the schedule's.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kTablet + R"(","resume":true})")),
            "Its schedule pauses it; your own schedule is for somebody else to change.");
  // Allowed because it makes the block no weaker: the tablet stays paused, now in ben's name.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kTablet + R"("})")), "");
  EXPECT_EQ(pauses_->of(kTablet).by, "ben");
  auto moments = store_->ListMomentsBefore(ctx(), 0, 1);
  EXPECT_EQ((*moments)[0].Text, "The internet paused for Ben's device until resumed");

  // Somebody else's: the resume lifts the schedule until its blocked time
  // ends, and the tick it runs takes the pause off.
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kPhone + R"(","resume":true})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  ASSERT_EQ(auditOf("core.household.schedule.allow").size(), 1u);
  // The schedule itself is kept; the lift is recorded inside it with who allowed it.
  EXPECT_NE(get("pause.schedules").find(R"("allow_by":"ben")"), std::string::npos);
  moments = store_->ListMomentsBefore(ctx(), 0, 1);
  EXPECT_EQ((*moments)[0].Text, "The internet allowed for a device until its blocked time ends, over the schedule");
  // A second tick proves the lift holds. Had the pause merely been removed at the broker, this
  // tick would put it back.
  server_->rulesTick(ctx());
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());

  // An allowance's pause that is not out any more has nothing to lift.
  pauses_->put(Pause{kPhone, "", "", "(allowance)", 0});
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kPhone + R"(","resume":true})")),
            "Its daily internet time does not pause it now.");
  // This test sets no allowance for the tablet, yet the answer differs from the phone's: whether
  // the rule is the user's own is decided before whether it still applies.
  pauses_->put(Pause{kTablet, "", "", "(allowance)", 0});
  EXPECT_EQ(problem(act(ben_, "pause", R"({"mac":")" + kTablet + R"(","resume":true})")),
            "Its daily internet time is used up; your own is for somebody else to change.");
  // The network page hands a rule's pause to the rule as well.
  EXPECT_EQ(problem(call("POST", "/api/device-pause", R"({"mac":")" + kPhone + R"(","resume":true})", &anna_)),
            "Its daily internet time does not pause it now.");
}

// Replacing a schedule's pause with one's own and then lifting that must not leave a gap, so the
// rules run again within the same request.
TEST_F(HouseholdTest, AMemberFindsNoWayRoundTheirOwnSchedule) {
  begin();
  const int64_t ben = person("Ben", "ben");
  own(kPhone, ben);
  own(kTablet, ben);
  // Ben's schedule blocks the whole of Monday; anna set it.
  set("pause.schedules", R"({"p:)" + itoa(ben) +
                             R"(":{"school":[{"from":"00:00","to":"23:59"}],"weekend":[],"by":"anna","at":1}})");
  server_->rulesTick(ctx());
  // Checks the person id as well, since the schedule is ben's and not the devices'; a pause put
  // back without it would not be tied to him.
  auto ruled = [&] {
    for (const std::string& mac : {kPhone, kTablet}) {
      if (pauses_->of(mac).by != "(schedule)" || pauses_->of(mac).person != ben) return false;
    }
    return true;
  };
  ASSERT_TRUE(ruled());
  const std::string own_schedule = "Its schedule pauses it; your own schedule is for somebody else to change.";
  const std::string person_body = R"({"person":)" + itoa(ben);
  struct Step {
    std::string body, want;
  };
  struct Door {
    std::string name;
    std::vector<Step> steps;
  };
  // Each way a member could try; after each the schedule still holds both
  // devices, at once rather than at the next tick.
  const std::vector<Door> doors = {
      {"resume the person", {{person_body + R"(,"resume":true})", own_schedule}}},
      {"pause the device, then resume it",
       {{R"({"mac":")" + kTablet + R"("})", ""}, {R"({"mac":")" + kTablet + R"(","resume":true})", ""}}},
      {"pause the person, then resume them",
       {{person_body + "}", ""},
        {person_body + R"(,"resume":true})",
         "Ben's pause is lifted, but the schedule still pauses a device; your own schedule is for somebody else "
         "to change."}}},
  };
  for (const Door& d : doors) {
    for (const Step& st : d.steps) EXPECT_EQ(problem(act(ben_, "pause", st.body)), st.want) << d.name << ": " << st.body;
    EXPECT_TRUE(ruled()) << d.name;
  }
  // None of the attempts may leave a lift in the kept schedule, which would free the devices at a
  // later tick.
  EXPECT_EQ(get("pause.schedules").find("allow_by"), std::string::npos);
  // The lifted pause of his own is audited with what still holds him.
  std::vector<std::string> resumed;
  for (const store::AuditEntry& e : auditOf("core.household.resume")) {
    if (e.Target == "person " + itoa(ben)) resumed.push_back(e.Detail);
  }
  // One entry, from the third way: the first lifted nothing and is not audited as a resume, and
  // the second concerns a device, not the person.
  EXPECT_EQ(resumed, (std::vector<std::string>{"resumed; the schedule still pauses a device"}));

  // A used-up allowance of his own stays too, with its own sentence.
  pauses_->put(Pause{kPhone, "", "", "(allowance)", ben});
  pauses_->put(Pause{kTablet, "", "", "(allowance)", ben});
  EXPECT_EQ(problem(act(ben_, "pause", person_body + R"(,"resume":true})")),
            "Its daily internet time is used up; your own is for somebody else to change.");
  EXPECT_EQ(pauses_->of(kPhone).by, "(allowance)");
  // The seeded allowance pauses have no used-up allowance behind them, so the tick gives both
  // devices back to the schedule.
  server_->rulesTick(ctx());
  ASSERT_TRUE(ruled());

  // Somebody who may change the schedule lifts it with the person, as the
  // device's own resume does, and the rules leave the devices alone after.
  EXPECT_EQ(problem(act(anna_, "pause", person_body + R"(,"resume":true})")), "");
  EXPECT_TRUE(pauses_->of(kPhone).mac.empty());
  EXPECT_TRUE(pauses_->of(kTablet).mac.empty());
  EXPECT_NE(get("pause.schedules").find(R"("allow_by":"anna")"), std::string::npos);
  // Two devices are freed but one entry is written, because a single schedule of the person covers
  // both.
  EXPECT_EQ(auditOf("core.household.schedule.allow").size(), 1u);
  server_->rulesTick(ctx());
  EXPECT_TRUE(pauses_->of(kTablet).mac.empty());
}

// A resume that finds nothing to lift says so and audits no resume.
TEST_F(HouseholdTest, AResumeOfWhatIsNotPausedSaysNothingChanged) {
  begin();
  const int64_t ben = person("Ben", "ben");
  own(kTablet, ben);
  // A device pause of no person, there to show that it makes neither "everyone" nor ben count as
  // paused.
  pauses_->put(Pause{kPhone, "", "", "anna", 0});
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"everyone":true,"resume":true})", "The internet was not paused for everyone, so nothing was changed."},
      {R"({"person":)" + itoa(ben) + R"(,"resume":true})", "Ben's internet was not paused, so nothing was changed."},
  };
  for (const Case& c : cases) EXPECT_EQ(problem(act(anna_, "pause", c.body)), c.want) << c.body;
  EXPECT_TRUE(auditOf("core.household.resume").empty());
  EXPECT_EQ(pauses_->of(kPhone).by, "anna");

  // Paused, everyone is resumed as before.
  EXPECT_EQ(problem(act(anna_, "pause", R"({"everyone":true})")), "");
  EXPECT_EQ(problem(act(anna_, "pause", R"({"everyone":true,"resume":true})")), "");
  EXPECT_TRUE(pauses_->of("everyone").mac.empty());
  EXPECT_EQ(auditOf("core.household.resume").size(), 1u);
}

// Reads the section as ben sees it, with one pause of each kind: everyone's, a rule's, and a
// device's made for its person.
TEST_F(HouseholdTest, ThePauseSectionListsPeopleHouseAndEveryone) {
  begin();
  const int64_t ben = person("Ben", "ben");
  own(kTablet, ben);
  ASSERT_TRUE(store_->RecordDevicesSeen(ctx(), {kPhone, "aa:bb:cc:00:00:05"}, {}, {}, {}).ok());
  pauses_->put(Pause{"everyone", "", "", "anna", 0});
  // Not among the devices seen, so it can reach the house list through its pause alone; otherwise
  // a paused device could vanish from the page.
  pauses_->put(Pause{"aa:bb:cc:00:00:06", "", "", "(schedule)", 0});
  pauses_->put(Pause{kTablet, "", "", "cara", ben});
  setWall(base::time::SystemClock().Now());  // the sightings were stamped with the real time
  Answer a = call("GET", "/api/household", "", &ben_);
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value pause = a.doc().at("pause");
  EXPECT_TRUE(pause.at("available").as_bool());
  EXPECT_EQ(std::string(pause.at("everyone").at("by").as_string()), "Anna Admin");
  // Depends on the viewer: anna made this pause, and ben is neither her nor the administrator.
  EXPECT_FALSE(pause.at("everyone").at("may_resume").as_bool());
  const json::Array& people = pause.at("people").as_array();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_TRUE(people[0].at("you").as_bool());
  const json::Array& mine = people[0].at("devices").as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].at("with_person").as_bool());
  EXPECT_EQ(std::string(mine[0].at("paused").at("by").as_string()), "Cara");
  std::vector<std::string> house;
  for (const json::Value& d : pause.at("house").as_array()) house.push_back(std::string(d.at("mac").as_string()));
  // The tablet is missing because it has an owner and is listed under ben. The order is compared
  // too, and the next check relies on it by taking the third entry.
  EXPECT_EQ(house, (std::vector<std::string>{kPhone, "aa:bb:cc:00:00:05", "aa:bb:cc:00:00:06"}));
  EXPECT_TRUE(pause.at("house").as_array()[2].at("paused").at("schedule").as_bool());

  pauses_->setAvailable(false);
  a = call("GET", "/api/household", "", &ben_);
  // Without a router the other members are left out altogether, not sent as null or empty lists.
  EXPECT_EQ(a.doc().at("pause").as_object().size(), 1u);
}

}  // namespace
}  // namespace zevra::api
