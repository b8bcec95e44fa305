#include <algorithm>
#include <functional>
#include <thread>

#include "internal/base/json/value.h"
#include "internal/broker/shaping/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::shaping {
namespace {

using base::context::Background;
using base::time::kMinute;
using base::time::kSecond;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// In lower case, the form under which State lists a device: a level set for 0A is found under this
// key.
constexpr const char* kMAC = "02:00:00:00:00:0a";

std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// The commands for 50000 kbit/s down and 10000 up, in the order they must run. Both speeds are
// shaped at 90 percent: 10000 up gives 9000 on the port, 50000 down gives 45000 on the ifb. The
// old filter goes first, and the ingress queue ffff: is made before the filter that hangs on it.
const char* const kPlanTc[] = {
    "tc filter del dev wan0 parent ffff:",
    "tc qdisc replace dev wan0 root cake bandwidth 9000kbit diffserv4 dual-srchost nat",
    "tc qdisc replace dev wan0 handle ffff: ingress",
    ("tc filter add dev wan0 parent ffff: protocol all matchall action ctinfo dscp 0x3f 0x80 action mirred egress "
     "redirect dev zevraifb"),
    "tc qdisc replace dev zevraifb root cake bandwidth 45000kbit diffserv4 dual-dsthost nat ingress",
};

TEST_F(ShapingTest, SwitchingOnNeedsTheSpeedsFirstAndWritesNothing) {
  EXPECT_EQ(Store()->Set(Background(), true, 0, 0),
            "the line's speeds are needed first: measure them, or type them in");
  // The refusal comes before the write, so a declined switch leaves no settings file that the
  // upkeep could act on.
  EXPECT_EQ(Settings(), "<none>");
  EXPECT_EQ(Store()->Set(Background(), true, 999, 100),
            "the line's speeds are needed first: measure them, or type them in");
  EXPECT_TRUE(TcCalls().empty());
  // 1000 down with 100 up is enough, while 999 down with the same upload was declined above.
  EXPECT_EQ(Store()->Set(Background(), true, 1000, 100), "");
  EXPECT_THAT(Settings(), HasSubstr(R"("enabled": true)"));
}

// One store goes through the whole life of a plan: put in force, looked at, repaired, taken away.
// Each step starts from what the one before left, so their order matters.
TEST_F(ShapingTest, SharingGoesWhollyInPlaceAndAwayAgain) {
  ASSERT_EQ(Store()->Set(Background(), true, 50000, 10000), "");
  EXPECT_THAT(TcCalls(), ElementsAre(kPlanTc[0], kPlanTc[1], kPlanTc[2], kPlanTc[3], kPlanTc[4]));
  EXPECT_TRUE(HasIFB());
  std::string table;
  ASSERT_EQ(tree_.NftCmd("list table inet zevra_qos", &table), 0) << table;
  EXPECT_THAT(table, HasSubstr("set high"));
  EXPECT_THAT(table, HasSubstr("set low"));
  json::Value state = Store()->State(Background());
  EXPECT_EQ(state.at("applied"), json::Value(true)) << text(state);
  EXPECT_EQ(state.at("shaped_down_kbit"), json::Value(45000)) << text(state);

  // Nothing changed: the upkeep only looks.
  Forget();
  ASSERT_TRUE(Store()->Reconcile(Background()).ok());
  // Uploads are shaped on wan0 and downloads on the ifb, so both are looked at. With cake found on
  // each, no command runs that would replace a working queue.
  EXPECT_THAT(TcCalls(), ElementsAre("tc qdisc show dev wan0", "tc qdisc show dev zevraifb"));

  // A cake queue lost by hand is put back, although the plan is the same.
  tree_.ClearAnswers();
  Forget();
  ASSERT_TRUE(Store()->Reconcile(Background()).ok());
  EXPECT_THAT(TcCalls(), ElementsAre("tc qdisc show dev wan0", kPlanTc[0], kPlanTc[1], kPlanTc[2], kPlanTc[3],
                                     kPlanTc[4]));

  // Switching off needs no speeds and takes it all away.
  Forget();
  ASSERT_EQ(Store()->Set(Background(), false, 0, 0), "");
  // Deleting the ingress queue takes the redirect filter attached to it along, so no filter
  // command is needed here.
  EXPECT_THAT(TcCalls(), ElementsAre("tc qdisc del dev wan0 root", "tc qdisc del dev wan0 ingress"));
  EXPECT_FALSE(HasIFB());
  EXPECT_FALSE(HasTable());
  EXPECT_EQ(Store()->State(Background()).at("applied"), json::Value(false));
}

TEST_F(ShapingTest, ACommandThatFailsLeavesNothingInPlace) {
  tree_.ClearAnswers();
  // The filter add is the fourth command of the plan, so both queues are already on wan0 when it
  // fails and there is something to undo.
  tree_.Answer("tc", "filter", 1, "Error: TC classifier not found.");
  // The sentence carries the failed command's arguments, without the tc, and then what it said. It
  // names the filter add, not the filter delete that opens the plan.
  EXPECT_EQ(Store()->Set(Background(), true, 50000, 10000),
            "it was recorded and could not be put in place: filter add dev wan0 parent ffff: protocol all matchall "
            "action ctinfo dscp 0x3f 0x80 action mirred egress redirect dev zevraifb: Error: TC classifier not found.");
  // The wish stays recorded although nothing is in force; that is what lets a later pass of the
  // upkeep try again.
  EXPECT_THAT(Settings(), HasSubstr(R"("enabled": true)"));
  EXPECT_FALSE(HasIFB());
  EXPECT_FALSE(HasTable());
  EXPECT_THAT(TcCalls(), testing::Contains("tc qdisc del dev wan0 root"));
  EXPECT_EQ(Store()->State(Background()).at("applied"), json::Value(false));
}

// When the uplink moves to another port, the old port's queues and its
// redirect into the ifb go: left there, every packet arriving on it would
// be dropped once the ifb is gone. The port is recorded with the plan, so
// this holds also when the broker restarted before the move.
TEST_F(ShapingTest, TheOldPortIsClearedWhenTheUplinkMoves) {
  ASSERT_TRUE(tree_.AddPort("wan1", "198.51.100.2/24"));
  struct Case {
    std::string name;
    std::function<std::string()> after;
    std::vector<std::string> also;  // further calls of the case, in order
  };
  // Each case asks for Store() when it runs, not when the table is built, so after a restart it
  // works on the new store and not on the destroyed one.
  const std::vector<Case> cases = {
      {"the upkeep puts it on the new port",
       [&] {
         errors::Error err = Store()->Reconcile(Background());
         return err.ok() ? std::string() : err.message();
       },
       {"tc filter del dev wan1 parent ffff:",
        "tc qdisc replace dev wan1 root cake bandwidth 9000kbit diffserv4 dual-srchost nat"}},
      {"switching off",
       [&] { return Store()->Set(Background(), false, 0, 0); },
       {"tc qdisc del dev wan1 root", "tc qdisc del dev wan1 ingress"}},
  };
  // The four rounds share one state directory. A round may end with sharing on wan1; the Set at
  // the start of the next brings it back to wan0, so each begins with wan0 recorded.
  for (bool restarted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (restarted ? ", after a restart" : ""));
      wan_ = "wan0";
      ASSERT_EQ(Store()->Set(Background(), true, 50000, 10000), "");
      EXPECT_EQ(base::fs::ReadFile(StateDir() + "/shaping-port.json").value_or(""), R"({"wan":"wan0"})");
      // What the store kept in memory goes with it; the file checked above is then what still
      // names wan0.
      if (restarted) store_.reset();
      wan_ = "wan1";
      Forget();
      ASSERT_EQ(c.after(), "");
      std::vector<std::string> calls = TcCalls();
      std::vector<std::string> want = {"tc qdisc del dev wan0 root", "tc qdisc del dev wan0 ingress"};
      want.insert(want.end(), c.also.begin(), c.also.end());
      // Compares the start of the list: the old port must be cleared before the new one is
      // touched, and the rest of the plan is checked elsewhere. Taking the smaller size keeps a
      // list that is too short from being padded with empty strings.
      calls.resize(std::min(calls.size(), want.size()));
      EXPECT_EQ(calls, want);
      // The record follows: the new port, or none once sharing is away.
      EXPECT_EQ(base::fs::ReadFile(StateDir() + "/shaping-port.json").value_or("<none>"),
                c.name == "switching off" ? "<none>" : R"({"wan":"wan1"})");
    }
  }
}

// A start whose table does not load takes away the queues an earlier run
// left on the port, although the table that told of them is gone.
TEST_F(ShapingTest, AFailedLoadAtTheStartLeavesNoEarlierQueues) {
  // Stands for the earlier run: it leaves queues, ifb and table in place and is not asked again.
  ASSERT_EQ(Store()->Set(Background(), true, 50000, 10000), "");
  ShapingConfig c = Config();
  c.NftPath = tree_.Path("bin/nft-refusing");
  testsupport::Sh("mkdir -p '" + tree_.Path("bin") + "'");
  // Refuses a call whose first argument is -f, which is how a table is loaded, and hands other
  // calls to the working nft, so listing and deleting still behave.
  ASSERT_TRUE(base::fs::WriteFile(c.NftPath,
                                  "#!/bin/sh\n[ \"$1\" = -f ] && { echo 'Error: Could not process rule'; exit 1; }\n"
                                  "exec '" +
                                      tree_.Nft() + "' \"$@\"\n",
                                  0755)
                  .ok());
  // A second store has no plan in memory, just as after a restart, and must find out for itself
  // that something was left.
  Shaping started(c);
  Forget();
  EXPECT_THAT(started.Reconcile(Background()).message(), HasSubstr("Could not process rule"));
  // No command of the plan shows up: the table is loaded before any queue goes on, so its failure
  // leads straight to the removal.
  EXPECT_THAT(TcCalls(), ElementsAre("tc qdisc del dev wan0 root", "tc qdisc del dev wan0 ingress"));
  EXPECT_FALSE(HasIFB());
  EXPECT_FALSE(HasTable());
}

TEST_F(ShapingTest, TheRealTcRefusingCakeTakesSharingWhollyAway) {
  std::string out;
  if (testsupport::Sh("command -v tc", &out) != 0) GTEST_SKIP() << "tc is not installed";
  ShapingConfig c = Config();
  c.TcPath = tree_.Tool("tc");
  Shaping store(c);
  const std::string problem = store.Set(Background(), true, 50000, 10000);
  // The outcome depends on the running kernel: where cake exists there is no refusal to look at.
  if (problem.empty()) GTEST_SKIP() << "this kernel has cake";
  // Cake is the second command. The filter delete before it has nothing to delete on a fresh port,
  // and that must not be what ends the pass.
  EXPECT_THAT(problem, HasSubstr("it was recorded and could not be put in place: qdisc replace dev wan0 root cake"));
  EXPECT_FALSE(HasIFB());
  EXPECT_FALSE(HasTable());
  tree_.Namespace().Exec("tc qdisc show dev wan0", &out);
  EXPECT_THAT(out, Not(HasSubstr("ingress")));
}

TEST_F(ShapingTest, WithoutAWanPortSwitchingOnIsRecordedAndNotPutInPlace) {
  wan_ = "";
  // Both port names are quoted, so the empty one shows which is missing.
  EXPECT_EQ(Store()->Set(Background(), true, 50000, 10000),
            R"(it was recorded and could not be put in place: the ports are not known: internet "", home network "lan0")");
  // The speeds are kept although nothing could be put in place, so they need not be typed again
  // once the port is known.
  EXPECT_THAT(Settings(), HasSubstr(R"("down_kbit": 50000)"));
  EXPECT_FALSE(HasTable());
}

// Set makes the first failed pass, Run makes the second at once, and each 30 s step of the clock
// brings one more, up to five. Passes 2 and 3 fail with "first", 4 and 5 with "second"; as a
// repeated text stays silent, two warnings remain.
TEST_F(ShapingTest, TheUpkeepLogsAFailureOnlyWhenItsTextChanges) {
  tree_.ClearAnswers();
  tree_.Answer("tc", "filter", 1, "first");
  // Recorded with a failure: the loop keeps trying.
  ASSERT_THAT(Store()->Set(Background(), true, 50000, 10000), HasSubstr("first"));
  auto ctx = base::context::WithCancel(Background());
  std::thread loop([&] { Store()->Run(ctx.first); });
  // A failed pass ends by taking sharing away; once its last tc call is
  // in, the stand-in's answers can change without racing that pass.
  const auto passes = [&] {
    // The tally runs from the start of the test, so the removal made by Set is in it. That is why
    // the loop below begins at 2.
    int n = 0;
    for (const std::string& call : tree_.StandinCalls()) n += call == "tc qdisc del dev wan0 ingress";
    return n;
  };
  // The clock moves only once the loop has its ticker.
  for (int pass = 2; pass <= 4; pass++) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return passes() == pass; })) << passes();
    // Pass 3 is over and the next waits for the clock, so pass 4 is the first to meet the new
    // answer.
    if (pass == 3) {
      tree_.ClearAnswers();
      tree_.Answer("tc", "filter", 1, "second");
    }
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(30 * kSecond);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return passes() == 5; }));
  // Ending the context lets Run return. The join comes before the log is read because the fifth
  // pass may still be about to write when its last tc call is seen.
  ctx.second();
  loop.join();
  EXPECT_EQ(log_.Count("WARNING: sharing the line: "), 2) << log_.Text();
  EXPECT_EQ(log_.Count(": first"), 1) << log_.Text();
  EXPECT_EQ(log_.Count(": second"), 1) << log_.Text();
}

TEST_F(ShapingTest, ABoostReturnsToTheLevelFromBeforeIt) {
  // The device's entry as State gives it at this moment, or null when it has none, so it can also
  // be asked for after the clock has moved.
  const auto device = [&]() -> json::Value {
    json::Value s = Store()->State(Background());
    const json::Object& d = s.at("devices").as_object();
    return d.contains(kMAC) ? d.at(kMAC) : json::Value();
  };
  ASSERT_EQ(Store()->Priority(Background(), "02:00:00:00:00:0A", "low", base::time::Duration(), "alice"), "");
  EXPECT_EQ(text(device()), R"({"level":"low","by":"alice"})");

  // An empty level with a duration asks for a boost.
  ASSERT_EQ(Store()->Priority(Background(), kMAC, "", 60 * kMinute, "bob"), "");
  clock_.Advance(30 * kMinute);
  // A second boost keeps the level from before the first.
  ASSERT_EQ(Store()->Priority(Background(), kMAC, "", 60 * kMinute, "bob"), "");
  // The end counts from the second ask: 30 minutes in, another 60 makes 90 from the first, not
  // 120. Had the current level been saved again, "was" would read high and the device would stay
  // high after the boost.
  const std::string until = clock_.Now().Add(60 * kMinute).UTC().FormatRFC3339Nano();
  EXPECT_EQ(text(device()), R"({"level":"high","by":"bob","until":")" + until + R"(","was":"low"})");
  EXPECT_THAT(Settings(), HasSubstr(R"("was": "low")"));

  // One nanosecond before the end the boost still holds; the end itself is the first moment
  // outside it.
  clock_.Advance(60 * kMinute - base::time::kNanosecond);
  EXPECT_EQ(device().at("level"), json::Value("high"));
  // At exactly its end the device counts at its former level, before the
  // upkeep has tidied the entry.
  clock_.Advance(base::time::kNanosecond);
  // The name stays bob, who boosted, although alice gave the level that is back.
  EXPECT_EQ(text(device()), R"({"level":"low","by":"bob"})");
  // State works out the end from the clock; it takes this pass to remove the boost from the file.
  ASSERT_TRUE(Store()->Reconcile(Background()).ok());
  EXPECT_THAT(Settings(), Not(HasSubstr("until")));
  EXPECT_THAT(Settings(), HasSubstr(R"("level": "low")"));

  // A device without an entry returns to nothing; "normal" ends a boost.
  const std::string other = "02:00:00:00:00:0b";
  // Normal is stored as the level to return to, but a device that is back at normal has no entry,
  // whether it was set so or its boost ran out.
  ASSERT_EQ(Store()->Priority(Background(), other, "", 5 * kMinute, "bob"), "");
  EXPECT_THAT(Settings(), HasSubstr(R"("was": "normal")"));
  ASSERT_EQ(Store()->Priority(Background(), other, "normal", base::time::Duration(), "bob"), "");
  EXPECT_THAT(Settings(), Not(HasSubstr(other)));
  ASSERT_EQ(Store()->Priority(Background(), other, "", 5 * kMinute, "bob"), "");
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(Store()->Reconcile(Background()).ok());
  EXPECT_THAT(Settings(), Not(HasSubstr(other)));
  EXPECT_FALSE(Store()->State(Background()).at("devices").as_object().contains(other));
}

TEST_F(ShapingTest, DeclinedAsksChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string()> ask;
    const char* want;
  };
  // Speeds are in kbit/s, so 100000000 is a hundred gigabits and one more is declined. The boost
  // is a second over its 24 hours, and the address lacks its sixth byte.
  const Case cases[] = {
      {"not a MAC", [&] { return Store()->Priority(Background(), "02:00:00:00:00", "high", {}, "a"); },
       "that is not a device's hardware address"},
      {"a level", [&] { return Store()->Priority(Background(), kMAC, "medium", {}, "a"); },
       "a priority is high, normal or low"},
      {"too long", [&] { return Store()->Priority(Background(), kMAC, "", 24 * base::time::kHour + kSecond, "a"); },
       "a boost lasts at most a day"},
      {"too fast", [&] { return Store()->Set(Background(), true, 100000001, 1000); },
       "those speeds are more than a hundred gigabits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask(), c.want);
  }
  EXPECT_EQ(Settings(), "<none>");
  // Changed while the store lives, so the answer must be asked for at each call. Even switching
  // off is declined then, while State still answers.
  available_ = false;
  const std::string not_router = "only a router shares its line: this machine routes nobody's traffic";
  EXPECT_EQ(Store()->Set(Background(), false, 0, 0), not_router);
  EXPECT_EQ(Store()->Priority(Background(), kMAC, "high", {}, "a"), not_router);
  EXPECT_EQ(Store()->Measure("a"), not_router);
  EXPECT_EQ(Store()->State(Background()).at("available"), json::Value(false));
  // A declined measurement leaves no progress record for State to show.
  EXPECT_FALSE(Store()->State(Background()).as_object().contains("measure"));
  EXPECT_EQ(Settings(), "<none>");
}

TEST_F(ShapingTest, TypedSpeedsAreShapedAtNinetyPercentAndClearTheMeasuredTime) {
  // Puts a measured time in place without running a measurement.
  ASSERT_TRUE(base::fs::WriteFileSync(StateDir() + "/shaping.json",
                                      R"({"enabled":false,"down_kbit":5,"up_kbit":5,"measured":"2026-01-01T00:00:00Z"})",
                                      0640)
                  .ok());
  EXPECT_EQ(Store()->State(Background()).at("measured"), json::Value("2026-01-01T00:00:00Z"));
  // An absent switch keeps sharing off, and 0 keeps the upload at 5. Speeds this low may be
  // recorded while sharing is off; the minimum counts when it is switched on.
  ASSERT_EQ(Store()->Set(Background(), std::nullopt, 999, 0), "");
  json::Value state = Store()->State(Background());
  // 90 percent of 999 is 899.1, and the fraction is dropped.
  EXPECT_EQ(state.at("shaped_down_kbit"), json::Value(899)) << text(state);
  EXPECT_EQ(state.at("percent"), json::Value(90));
  // One typed speed is enough to clear the time, although the upload is still the earlier value.
  EXPECT_FALSE(state.as_object().contains("measured")) << text(state);
  EXPECT_EQ(state.at("enabled"), json::Value(false));
  // Sharing on declines 999 down.
  EXPECT_EQ(Store()->Set(Background(), true, 0, 0),
            "the line's speeds are needed first: measure them, or type them in");
}

}  // namespace
}  // namespace zevra::broker::shaping

namespace zevra::broker::shaping {
namespace {

TEST(ShapingVerbs, ArgumentsAreReadStrictlyAndAuditedInWords) {
  server::Registry reg;
  // An empty configuration will do, because the calls are bound and not run.
  ASSERT_TRUE(registerShapingVerbs(reg, std::make_shared<Shaping>(ShapingConfig{}), "/var/db/zevra/fw").ok());
  struct Case {
    const char* verb;
    const char* args;
    const char* want;  // the refusal, or the audit detail of a good call
  };
  // The limits are tried on both sides: 1440 minutes pass and 1441 do not. With a boost the level
  // is not looked at, so "x" passes there and is refused without one. A null switch counts as left
  // out, and the state verb lets an unknown argument pass where measure refuses it.
  const Case cases[] = {
      {"core.shaping.set", R"({"enabled":true,"down_kbit":100000000,"up_kbit":1})",
       "switched sharing the line on; set the line to 100000000 kbit/s down, 1 up"},
      {"core.shaping.set", R"({"enabled":null})", ""},
      {"core.shaping.set", R"({"enabled":false})", "switched sharing the line off"},
      {"core.shaping.set", R"({"down_kbit":100000001})", "EBADARGS: a speed is between 0 and 100 Gbit/s, in kbit/s"},
      {"core.shaping.set", R"({"up_kbit":-1})", "EBADARGS: a speed is between 0 and 100 Gbit/s, in kbit/s"},
      {"core.shaping.set", R"({"enabled":true,"speed":1})", R"(EBADARGS: json: unknown field "speed")"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0A","level":"low"})", "gave 02:00:00:00:00:0a low priority"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0a","boost_minutes":1440})",
       "boosted 02:00:00:00:00:0a for 1440 minutes"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0a","level":"x","boost_minutes":5})",
       "boosted 02:00:00:00:00:0a for 5 minutes"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0a","boost_minutes":1441})",
       "EBADARGS: boost_minutes: between 1 and a day"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0a","boost_minutes":-1})",
       "EBADARGS: boost_minutes: between 1 and a day"},
      {"core.shaping.priority", R"({"mac":"02-00-00-00-00-0a","level":"high"})", "EBADARGS: mac: not a hardware address"},
      {"core.shaping.priority", R"({"mac":"02:00:00:00:00:0a","level":"x"})", "EBADARGS: level: high, normal or low"},
      {"core.shaping.measure", "{}", "measured the line"},
      {"core.shaping.measure", R"({"now":true})", "EBADARGS: takes no arguments"},
      {"core.shaping.state", R"({"anything":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args);
    const server::Verb* v = reg.Lookup(c.verb);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->CoreOnly);
    EXPECT_EQ(v->Needs, (std::vector<server::UnveilPath>{{"/var/db/zevra/fw", "rwc"}}));
    // One expected text serves both outcomes: a call wrongly accepted yields its audit detail
    // instead of the refusal, and one wrongly refused yields an error text, so either way the
    // comparison fails.
    errors::Result<server::BoundCall> bound = v->Bind(json::Raw(c.args));
    if (!bound.ok()) {
      EXPECT_EQ(bound.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(bound->Detail ? bound->Detail() : "", c.want);
  }
}

}  // namespace
}  // namespace zevra::broker::shaping
