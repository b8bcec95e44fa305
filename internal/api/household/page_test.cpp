/*
 * Checks the household page's decisions against a clock that the tests move by hand. The first two
 * tests pass built input straight to householdStatus and atHome and compare what comes back. The
 * others send actions with act and then look behind the answer: at the stored keys, the audit
 * rows, the list files on disk and the number of calls the broker got. Nothing about the ads pause
 * happens by itself here: a test sets the time with setWall and then calls householdTick, so the
 * order of those two calls decides what a tick sees.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/api/household/fixture_test.h"
#include "internal/testsupport/netns.h"

namespace zevra::api {
namespace {

using base::time::kMinute;
using base::time::kSecond;

// The sub line is derived from the title, so a table row can tell which check was chosen: "It is
// warm" must come back with "It is warm sub.".
healthCheck problemCheck(const std::string& area, const std::string& level, const std::string& title) {
  healthCheck c;
  c.Area = area;
  c.OK = false;
  c.Level = level;
  c.Title = title;
  c.Sub = title + " sub.";
  return c;
}

// The rows follow the order in which the causes are tried, and several carry a lower cause as well
// to prove that the higher one wins. Row 1 has a cable fault too, yet must say restarting.
TEST(HouseholdStatus, TheFirstMatchingRowGivesTheLine) {
  const Time now = kMonday;
  const healthCheck cable = problemCheck("cables", "bad", "A cable is out");
  const healthCheck bad = problemCheck("disk", "bad", "The disk is full");
  const healthCheck warn = problemCheck("cpu", "warn", "It is warm");
  struct Case {
    std::string name;
    hhIn in;
    std::string state, title, sub, offer;
  };
  // Ages are given instead of times: 239 * kSecond sets RebootAt to 239 seconds before now. A zero
  // age leaves the time unset, which stands for a restart that did not happen.
  auto in = [&](bool known, bool reachable, Duration reboot_ago, Duration conn_ago, std::vector<healthCheck> health,
                std::vector<std::string> offline = {}) {
    hhIn i;
    i.Now = now;
    i.InternetKnown = known;
    i.Reachable = reachable;
    if (reboot_ago > Duration()) i.RebootAt = now.Add(Duration() - reboot_ago);
    if (conn_ago > Duration()) i.ConnAt = now.Add(Duration() - conn_ago);
    i.Health = std::move(health);
    i.Offline = std::move(offline);
    return i;
  };
  const Duration none;
  // Neighbouring rows pin the limits. A reboot 239 seconds old still counts as restarting and one
  // of 240 no longer does; a connection restart 10 minutes old gives retry, one of 15 minutes
  // gives down again. Rows 2 and 7 also fix the wording for one and for two further problems.
  const std::vector<Case> cases = {
      {"1 restarting", in(false, false, 239 * kSecond, none, {cable}), "restarting", "The router has just restarted",
       "The internet should be back in a moment.", ""},
      {"2 cable", in(true, false, 240 * kSecond, none, {warn, cable}), "down", "A cable is out",
       "A cable is out sub. One more thing needs a look.", ""},
      {"3 unknown", in(false, false, none, none, {}), "unknown", "The internet can't be checked right now",
       "The router is answering, but cannot tell whether the internet is.", ""},
      {"4 retry", in(true, false, none, 10 * kMinute, {}), "retry", "The internet still isn't working",
       "Restarting the connection didn't help.", "router"},
      {"5 down", in(true, false, none, 15 * kMinute, {}), "down", "The internet isn't working",
       "Everything at home is fine, but your provider isn't answering.", "connection"},
      {"6 bad retry", in(true, true, none, kMinute, {bad}), "retry", "The disk is full",
       "The disk is full sub. Restarting the connection didn't help.", "router"},
      {"7 bad", in(true, true, none, none, {warn, bad, warn}), "down", "The disk is full",
       "The disk is full sub. 2 more things need a look.", "connection"},
      {"8 warn", in(true, true, none, none, {warn}), "warn", "It is warm", "It is warm sub.", ""},
      {"9 offline", in(true, true, none, none, {}, {"attic", "barn", "cellar"}), "warn",
       "Almost everything is working", "The internet is fine; attic, barn and cellar aren't answering.", ""},
      {"10 well", in(true, true, none, none, {}), "well", "Everything at home is working", "Checked a moment ago", ""},
  };
  for (const Case& c : cases) {
    hhStatus s = householdStatus(c.in);
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Title, c.title) << c.name;
    EXPECT_EQ(s.Sub, c.sub) << c.name;
    EXPECT_EQ(s.Offer, c.offer) << c.name;
  }
  // One name takes "isn't", while the three names of row 9 are joined by a comma and "and" and
  // take "aren't".
  EXPECT_EQ(householdStatus(in(true, true, none, none, {}, {"attic"})).Sub,
            "The internet is fine; attic isn't answering.");
}

// Covers both sides of the ten minute limit, the choice of label, and where a device goes when its
// owner is not among the people.
TEST(AtHome, TenMinutesAndOwnersStillThere) {
  const Time now = kMonday;
  auto seen = [&](const std::string& mac, int ago, const std::string& name) {
    store::DeviceSeen d;
    d.MAC = mac;
    d.LastSeen = now.Add(Duration() - ago * kSecond);
    d.Name = name;
    return d;
  };
  std::vector<store::DeviceSeen> devices = {seen("aa:00:00:00:00:01", 600, "phone"),
                                            seen("aa:00:00:00:00:02", 601, "tv"),
                                            seen("aa:00:00:00:00:03", 5, ""),
                                            seen("aa:00:00:00:00:04", 5, "laptop")};
  // Both times are zero, so this device has no sighting at all; it must not turn up in either
  // list.
  devices.push_back(store::DeviceSeen{"aa:00:00:00:00:05", Time(), Time(), "", "", "never"});
  std::vector<store::Person> people = {{1, "Ann", "blue", "ann", 1}, {2, "Bo", "teal", "", 0}};
  // Device 4's owner is gone: it belongs to the house.
  std::map<std::string, int64_t> owners = {{"aa:00:00:00:00:01", 1}, {"aa:00:00:00:00:04", 9}};
  // The phone has a seen name and a label in the map passed here; the label "iPhone" has to win.
  // The last argument is the user looking at the page, which makes Ann's entry You.
  atHomeResult r = atHome(now, devices, owners, {{"aa:00:00:00:00:01", "iPhone"}}, people, "ann");
  ASSERT_EQ(r.people.size(), 1u);
  EXPECT_EQ(r.people[0].Name, "Ann");
  EXPECT_TRUE(r.people[0].You);
  ASSERT_EQ(r.people[0].Devices.size(), 1u);
  EXPECT_EQ(r.people[0].Devices[0].Label, "iPhone");
  // The tv is out at 601 seconds while the phone was kept at 600. What remains for the house is
  // the nameless device, shown as "a device", and the laptop, whose owner 9 is nobody in people.
  ASSERT_EQ(r.house.size(), 2u);
  EXPECT_EQ(r.house[0].Label, "a device");
  EXPECT_EQ(r.house[1].Label, "laptop");
}

class AdsTest : public HouseholdTest {
 protected:
  void SetUp() override {
    HouseholdTest::SetUp();
    moduleManifest("dns");
    dns_ = std::make_unique<standin::Module>(dir_.File("dns.sock"), [](http::ResponseWriter& w, http::Request&) {
      // Whatever is asked of the module gets a 200 with an empty JSON value, so no test here
      // depends on the module's own answers.
      httpx::JSON(w, http::kStatusOK, nullptr);
    });
    begin();
    registry_->Recheck();
    modreg::State on;
    on.ID = "dns";
    on.Enabled = true;
    // Pausing is refused unless dns is enabled: the last ads test switches it off and gets
    // "Nothing is being blocked here.".
    registry_->SetStates({on});
    ASSERT_TRUE(store_->AddBlocklist(ctx(), "ads", "Ads", "http://127.0.0.1:9/").ok());
    std::filesystem::create_directories(dir_.File("blocklists"));
    std::ofstream(file("ads.conf")) << "address=/a.test/\n";
    // This list has no row in the store, yet it is expected to be set aside with the other, so the
    // files on disk decide what is renamed.
    std::ofstream(file("more.conf")) << "address=/b.test/\n";
  }
  std::string file(const std::string& name) { return dir_.File("blocklists/" + name); }
  bool there(const std::string& name) { return std::filesystem::exists(file(name)); }
  std::unique_ptr<standin::Module> dns_;
};

// Follows one pause from start to end: set, extended while it runs, left alone by an early tick,
// and ended once by the tick that is due.
TEST_F(AdsTest, LetThroughForAQuarterAndBlockedAgainByTheTick) {
  Answer a = act(ben_, "ads", R"({"pause":true})");
  EXPECT_EQ(problem(a), "");
  // A pause lasts a quarter of an hour, 900 seconds from the time of the request.
  EXPECT_EQ(a.doc().at("until").as_int64(), kMonday.Unix() + 900);
  EXPECT_FALSE(a.doc().as_object().contains("problem"));
  EXPECT_TRUE(there("ads.conf.paused") && there("more.conf.paused") && !there("ads.conf"));
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), 1u);
  EXPECT_EQ(get("ads_by"), "Ben");

  // Again while it runs: a new end, the files are not set aside twice.
  setWall(kMonday.Add(5 * kMinute));
  a = act(ben_, "ads", R"({"pause":true})");
  // The new end counts from the second request: 300 seconds passed plus 900 gives 1200. The files
  // are already aside, so the reload count stays at one.
  EXPECT_EQ(a.doc().at("until").as_int64(), kMonday.Unix() + 1200);
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), 1u);
  Answer page = call("GET", "/api/household", "", &ben_);
  EXPECT_EQ(page.doc().at("ads").at("minutes_left").as_int64(), 15);

  // Five minutes in, with the end at twenty, the tick must leave the files aside.
  server_->householdTick(ctx());
  EXPECT_TRUE(there("ads.conf.paused"));
  setWall(kMonday.Add(20 * kMinute));
  // The clock stands exactly on the recorded end, which already counts as over. The second tick
  // finds no pause any more and must not announce the end again.
  server_->householdTick(ctx());
  server_->householdTick(ctx());
  EXPECT_TRUE(there("ads.conf") && there("more.conf") && !there("ads.conf.paused"));
  EXPECT_TRUE(get("ads_until").empty());
  int said = 0;
  auto moments = store_->ListMomentsBefore(ctx(), 0, 50);
  for (const store::Moment& m : *moments) said += m.Text == "Ads are blocked again";
  EXPECT_EQ(said, 1);
}

// Putting the files back is only half of ending a pause. While the reload fails, the files are
// back but the end is not announced, so that a later tick tries again.
TEST_F(AdsTest, ThePauseEndsOnlyOnceTheResolverReloaded) {
  EXPECT_EQ(problem(act(ben_, "ads", R"({"pause":true})")), "");
  setWall(kMonday.Add(20 * kMinute));
  broker_->fail("dns.blocklist.reload", "ENOTENABLED", "the dns module is not enabled");
  server_->householdTick(ctx());
  EXPECT_TRUE(there("ads.conf") && !there("ads.conf.paused"));
  auto said = [&] {
    int n = 0;
    auto moments = store_->ListMomentsBefore(ctx(), 0, 50);
    for (const store::Moment& m : *moments) n += m.Text == "Ads are blocked again";
    return n;
  };
  EXPECT_EQ(said(), 0) << "the resolver still serves the lists without the ads";
  // Taken as a baseline after the failed attempt, so the checks below count only the calls of
  // later ticks.
  const size_t asked = broker_->countOf("dns.blocklist.reload");

  // The next tick asks again, and the pause ends once the reload took.
  broker_->result("dns.blocklist.reload", R"({"ok":true,"names":1})");
  server_->householdTick(ctx());
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), asked + 1);
  EXPECT_EQ(said(), 1);
  EXPECT_TRUE(get("ads_until").empty());
  // With the pause over, a further tick neither asks for a reload nor adds a moment.
  server_->householdTick(ctx());
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), asked + 1);
  EXPECT_EQ(said(), 1);
}

// The pause's end is the state the tick works from: when it cannot be
// written, the action says so and leaves the lists as they were.
TEST_F(AdsTest, AnEndThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::string name, trigger, body, problem_prefix;
    bool aside_after;
  };
  const std::vector<Case> cases = {
      {"pause", "BEFORE INSERT", R"({"pause":true})", "Ads could not be let through: ", false},
      {"block again", "BEFORE DELETE", R"({"pause":false})", "Ads could not be blocked again: ", true},
  };
  for (const Case& c : cases) {
    // The case before was refused and left no pause behind, so there has to be a running one
    // before it can be ended.
    if (c.name == "block again") {
      ASSERT_EQ(problem(act(ben_, "ads", R"({"pause":true})")), "");
    }
    // Empty in the first case and a time in the second; either way the refused action must leave
    // it as it was.
    const std::string before = get("ads_until");
    // The trigger makes SQLite abort writes of the one key ads_until and lets other keys through.
    // An insert trigger can read only NEW and a delete trigger only OLD, hence the choice by case.
    ASSERT_EQ(testsupport::Sh("sqlite3 " + dir_.File("zevra.db") + " \"CREATE TRIGGER keep " + c.trigger +
                              " ON household_state WHEN " + (c.trigger == "BEFORE INSERT" ? "NEW" : "OLD") +
                              ".k = 'ads_until' BEGIN SELECT RAISE(ABORT, 'kept'); END\""),
              0);
    Answer a = act(ben_, "ads", c.body);
    // rfind with position 0 returns 0 only when the text starts with the prefix; the database's
    // own message follows it.
    EXPECT_EQ(problem(a).rfind(c.problem_prefix, 0), 0u) << c.name << ": " << a.body;
    EXPECT_FALSE(a.doc().as_object().contains("until")) << c.name;
    EXPECT_EQ(there("ads.conf.paused"), c.aside_after) << c.name;
    EXPECT_EQ(there("ads.conf"), !c.aside_after) << c.name;
    EXPECT_EQ(get("ads_until"), before) << c.name;
    // The next case creates a trigger of the same name and first needs to store a pause, so this
    // one has to go.
    ASSERT_EQ(testsupport::Sh("sqlite3 " + dir_.File("zevra.db") + " \"DROP TRIGGER keep\""), 0);
  }
}

TEST_F(AdsTest, AFileLeftAsideWithoutAPauseIsPutBack) {
  // A pause whose end was never recorded: the files stay aside with no key.
  std::filesystem::rename(file("ads.conf"), file("ads.conf.paused"));
  // A newer list written meanwhile wins over the old one set aside.
  std::ofstream(file("more.conf.paused")) << "old\n";
  server_->householdTick(ctx());
  EXPECT_TRUE(there("ads.conf") && !there("ads.conf.paused"));
  EXPECT_TRUE(there("more.conf") && !there("more.conf.paused"));
  // Two files were dealt with, but one reload covers both. No moment is written either, since no
  // recorded pause came to its end.
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), 1u);
  EXPECT_TRUE(store_->ListMomentsBefore(ctx(), 0, 5)->empty());
}

TEST_F(AdsTest, BlockingAgainSaysWhenTheResolverDidNotReload) {
  EXPECT_EQ(problem(act(ben_, "ads", R"({"pause":true})")), "");
  broker_->fail("dns.blocklist.reload", "ENOTENABLED", "the dns module is not enabled");
  // An empty body asks for blocking again, just as a false pause does. The files go back and the
  // action itself succeeds; the failed reload is told beside it in "problem".
  Answer a = act(ben_, "ads", "");
  EXPECT_EQ(problem(a), "");
  EXPECT_EQ(std::string(a.doc().at("problem").as_string()),
            "the resolver could not be asked to reload: ENOTENABLED: the dns module is not enabled");
  EXPECT_TRUE(there("ads.conf"));
  // The next tick asks the resolver again.
  const size_t asked = broker_->countOf("dns.blocklist.reload");
  broker_->result("dns.blocklist.reload", R"({"ok":true,"names":1})");
  server_->householdTick(ctx());
  EXPECT_EQ(broker_->countOf("dns.blocklist.reload"), asked + 1);
  EXPECT_TRUE(get("ads_until").empty());
  // With nothing to block there is nothing to let through.
  modreg::State off;
  off.ID = "dns";
  registry_->SetStates({off});
  EXPECT_EQ(problem(act(ben_, "ads", R"({"pause":true})")), "Nothing is being blocked here.");
  // The action's name is matched by case: "Ads" is unknown, although "ads" works.
  EXPECT_EQ(act(ben_, "Ads", "{}").status, 404);
  EXPECT_EQ(act(ben_, "Ads", "{}").code(), "not_found");
}

// Each of the three actions has its own rule for a repeat, and they differ in whether a failed try
// counts and whether a refusal is audited.
TEST_F(HouseholdTest, ThrottlesOfTellRouterAndConnection) {
  begin();
  EXPECT_EQ(problem(act(ben_, "tell", "")), "");
  Answer again = act(ben_, "tell", "");
  // The second request is answered as already done and adds no audit row.
  EXPECT_TRUE(again.doc().at("already").as_bool());
  ASSERT_EQ(auditOf("core.household.tell").size(), 1u);
  // The module cannot be asked, so the page cannot tell whether the internet works.
  EXPECT_EQ(auditOf("core.household.tell")[0].Detail,
            "The internet can't be checked right now. The router is answering, but cannot tell whether the "
            "internet is.");

  broker_->result("core.system.reboot", R"({"ok":false,"problem":"the restart could not be started: no"})");
  EXPECT_EQ(problem(act(ben_, "router", "")),
            "The router could not be restarted: the restart could not be started: no");
  EXPECT_TRUE(get("reboot_at").empty());  // free to try again
  broker_->result("core.system.reboot", R"({"ok":true,"in_seconds":5})");
  Answer ok = act(ben_, "router", "");
  EXPECT_EQ(ok.doc().at("back_in_seconds").as_int64(), 120);
  EXPECT_EQ(problem(act(ben_, "router", "")),
            "The router was restarted a few minutes ago. If the internet is still away, the problem is at your "
            "provider.");
  // Three presses gave three rows: the failed one, the one that worked and the one refused as too
  // soon.
  EXPECT_EQ(auditOf("core.system.reboot").size(), 3u);

  broker_->result("core.uplink.restart",
                  R"({"ok":false,"problem":"there is no uplink to restart: no interface faces the internet"})");
  EXPECT_EQ(problem(act(ben_, "connection", "")),
            "The connection could not be restarted: there is no uplink to restart: no interface faces the internet");
  // Unlike the router's restart, a failed connection restart does hold back the next try. The
  // refusal leaves no audit row, so the count below stays at one.
  EXPECT_EQ(problem(act(ben_, "connection", "")), "The connection was restarted a moment ago; give it a minute.");
  ASSERT_EQ(auditOf("core.uplink.restart").size(), 1u);
  EXPECT_EQ(auditOf("core.uplink.restart")[0].Result, "error");
  EXPECT_TRUE(auditOf("core.uplink.restart")[0].Target.empty());
  // One second past the minute, so the connection may be restarted again.
  setWall(kMonday.Add(61 * kSecond));
  broker_->result("core.uplink.restart", R"({"ok":true,"iface":"wan0"})");
  EXPECT_EQ(problem(act(ben_, "connection", "")), "");
}

}  // namespace
}  // namespace zevra::api
