// Pauses and blocks through the real firewall family, with the namespace's
// nft as the oracle.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/broker/firewall/fixture_test.h"
#include "internal/broker/ifaces/blocks.h"
#include "internal/broker/ifaces/household.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/broker/ifaces/pauses.h"

namespace zevra::broker::ifaces {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins real stores to a real firewall family through one gate. A verb saves to its store, the
// store's Changed callback tells the gate, and the firewall's render reads the stores back through
// Paused and Blocked. Held runs the other way: the firewall supplies the reason for which the
// stores refuse changes.
class StoresFirewallTest : public firewall::FirewallTest {
 public:
  void SetUp() override {
    FirewallTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would run on a fixture that was not fully built.
    if (IsSkipped()) return;
    MakeGate({firewall::Module("fw")});
    lan_ = "lan0";
    uplink_ = "wan0";
    PausesConfig pc;
    pc.Path = tree_.Db("zevra/fw/paused.json");
    pc.Changed = [this](const base::context::Context& ctx) { gate_->Changed(ctx); };
    // As the broker wires them: the firewall family says when the ruleset
    // is held.
    pc.Held = [this] { return held_ ? held_() : std::string(); };
    pc.Clock = &clock_;
    pauses_ = std::make_shared<Pauses>(pc);
    BlocksConfig bc;
    bc.Path = tree_.Db("zevra/fw/blocked.json");
    // Blocks share the pauses' two callbacks, so both stores notify the same gate and are refused
    // for the same reason.
    bc.Changed = pc.Changed;
    bc.Held = pc.Held;
    blocks_ = std::make_shared<Blocks>(bc);
    firewall::FirewallConfig c = Config();
    // The firewall gets a function, not a list, so a render sees the store as it is at that
    // moment. The captured shared_ptr keeps the store alive as long as the firewall's
    // configuration holds the function.
    c.Paused = [p = pauses_] { return p->MACs(); };
    c.Blocked = [b = blocks_] { return b->Rules(); };
    // The stores are built before the firewall can supply this function. Their Held callback looks
    // held_ up at call time through the fixture, so filling it in now is enough; while it is empty
    // the callback returns an empty text, meaning changes are allowed.
    c.ExportHeld = [this](std::function<std::string()> fn) { held_ = std::move(fn); };
    Register(c);
    ASSERT_TRUE(RegisterPauseVerbs(*reg_, pauses_).ok());
    ASSERT_TRUE(RegisterBlockVerbs(*reg_, blocks_).ok());
  }
  // Gives the answer as JSON text, or the message after "error: ", so a declined change
  // ("ok":false) and a refused call cannot be confused.
  std::string Answer(const std::string& verb, const std::string& args) {
    auto v = Call(verb, args);
    return v.ok() ? base::json::Marshal(*v).value() : "error: " + v.error().message();
  }

  // Commits the default firewall and keeps it: the ruleset file then
  // holds what the stores say.
  void CommitAndKeep() {
    FirewallTest::CommitAndKeep(base::json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or(""));
  }

  // Drives the ends of the pauses only as far as this fixture wires it: the blocks' configuration
  // is given no clock.
  base::time::FakeClock clock_;
  std::shared_ptr<Pauses> pauses_;
  std::shared_ptr<Blocks> blocks_;
  std::function<std::string()> held_;
};

TEST_F(StoresFirewallTest, APauseIsInTheRulesetWhenTheVerbAnswers) {
  ASSERT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:01"})"), HasSubstr(R"("ok":true)"));
  // Live is read once, without polling, because the rule must be in force by the time the verb
  // answers. The rule's name carries the address without its colons: 02:00:00:00:00:01 gives
  // auto_pause_020000000001.
  EXPECT_THAT(Live(), HasSubstr("auto_pause_020000000001"));
  ASSERT_THAT(Answer("core.pause.clear", R"({"mac":"02:00:00:00:00:01"})"), HasSubstr(R"("was_paused":true)"));
  EXPECT_THAT(Live(), Not(HasSubstr("auto_pause_020000000001")));
}

TEST_F(StoresFirewallTest, ABlockIsInTheRulesetWhenTheVerbAnswers) {
  ASSERT_THAT(Answer("core.block.set", R"({"mac":"02:00:00:00:00:01","key":"addr:192.0.2.7","addr":"192.0.2.7"})"),
              HasSubstr(R"("ok":true)"));
  // One reading serves both checks, so the rule's name and the blocked address are found in the
  // same ruleset.
  const std::string live = Live();
  EXPECT_THAT(live, HasSubstr("auto_blk_020000000001"));
  EXPECT_THAT(live, HasSubstr("192.0.2.7"));
  ASSERT_THAT(Answer("core.block.clear", R"({"mac":"02:00:00:00:00:01","key":"addr:192.0.2.7"})"),
              HasSubstr(R"("was_blocked":true)"));
  EXPECT_THAT(Live(), Not(HasSubstr("auto_blk_020000000001")));
}

// While a person's firewall change waits for its confirmation the ruleset
// is not brought up to date, so what must take effect at once is refused
// with the reason, recorded nowhere, and the live rules stay as they are;
// once the change is settled the same calls work again.
TEST_F(StoresFirewallTest, WhileAFirewallChangeWaitsPausesAndBlocksAreRefused) {
  // Fragments without braces, so the same device and key can be used in a set, which adds "addr",
  // and in a clear, which does not.
  const std::string kDevice = R"("mac":"02:00:00:00:00:01")";
  const std::string kBlock = kDevice + R"(,"key":"addr:192.0.2.7")";
  // One pause and one block are recorded beforehand, so that the refused clears below have
  // something they could wrongly remove.
  ASSERT_THAT(Answer("core.pause.set", "{" + kDevice + "}"), HasSubstr(R"("ok":true)"));
  ASSERT_THAT(Answer("core.block.set", "{" + kBlock + R"(,"addr":"192.0.2.7"})"), HasSubstr(R"("ok":true)"));

  std::string model = base::json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or("");
  // The searched text is 9 characters long, so the new rule lands just after the opening bracket,
  // ahead of the existing rules. Its trailing comma relies on the default model having at least
  // one rule.
  model.replace(model.find("\"rules\":[") + 9, 0,
                R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":"8080"},)");
  // The commit is left unconfirmed: its token is not used, and the 300-second window leaves ample
  // time for the calls below to find the change still waiting.
  ASSERT_THAT(Answer("fw.ruleset.commit", R"({"model":)" + model + R"(,"window_sec":300})"), HasSubstr(R"("token")"));
  // Makes sure the earlier pause came through the commit itself; otherwise the later check that it
  // is still live would prove nothing.
  const std::string before = Live();
  ASSERT_THAT(before, HasSubstr("auto_pause_020000000001"));

  struct Case {
    std::string verb, args;
  };
  // Both stores are tried with an addition and a removal. Lifting a pause or block is refused as
  // well, since that could not reach the live rules either.
  const std::vector<Case> cases = {
      {"core.pause.set", R"({"mac":"02:00:00:00:00:02"})"},
      {"core.pause.set", R"({"mac":"everyone"})"},
      {"core.pause.clear", "{" + kDevice + "}"},
      {"core.block.set", R"({"mac":"02:00:00:00:00:02","key":"addr:192.0.2.9","addr":"192.0.2.9"})"},
      {"core.block.clear", "{" + kBlock + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(c.verb, c.args),
              R"({"ok":false,"problem":"a firewall change is waiting to be confirmed; keep it or put it back first"})")
        << c.verb << " " << c.args;
  }
  // Looks at the records themselves: an entry for the second device or for "everyone", or a
  // missing first device, would mean a refused call had still been saved, and would take effect at
  // a later render.
  EXPECT_EQ(pauses_->MACs(), std::vector<std::string>{"02:00:00:00:00:01"});
  EXPECT_EQ(blocks_->List().size(), 1u);
  const std::string during = Live();
  EXPECT_THAT(during, HasSubstr("auto_pause_020000000001"));
  EXPECT_THAT(during, Not(HasSubstr("auto_pause_020000000002")));
  EXPECT_THAT(during, HasSubstr("192.0.2.7"));
  EXPECT_THAT(during, Not(HasSubstr("192.0.2.9")));

  // Rolling back settles the waiting change, so the reason for holding goes away and the very call
  // refused above now succeeds and reaches the live rules.
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  ASSERT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:02"})"), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Live(), HasSubstr("auto_pause_020000000002"));
}

// The stores keep their records decoded between reads, and the firewall
// the rules made from them. Whatever writes the files, through each verb,
// the prune, or another program (in place with the same length and times
// too), the next commit renders what they say then.
TEST_F(StoresFirewallTest, EveryWriteOfTheStoresReachesTheNextCommit) {
  const std::string paused = tree_.Db("zevra/fw/paused.json");
  const std::string blocked = tree_.Db("zevra/fw/blocked.json");
  const base::context::Context ctx = base::context::Background();
  // A file's text changed from one MAC to another of the same length,
  // written into the same inode, with its times put back as they were.
  auto inPlace = [](const std::string& path, const std::string& from, const std::string& to) {
    // The size, inode and times noted here are what a cache might use to detect a change. The
    // rewrite keeps all of them, so only a comparison of the text, as KeptRecords makes, can
    // notice it.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    std::string text = base::fs::ReadFile(path).value_or("");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    // Opened without O_TRUNC and written from offset 0, so the inode stays the same. The old and
    // new addresses are both 17 characters, so no tail of the old text is left behind.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // Access and modification times go back with their full nanoseconds. The write would otherwise
    // move the modification time and give the change away.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Checks the helper, not the store: if the size or inode had changed, the case would no longer
    // test an unnoticeable rewrite.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
  };
  // One step: change writes a store's file in some way, then the texts in present must appear in
  // the next committed ruleset file and those in absent must not.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> present, absent;
  };
  // The steps run in order and build on each other: the address rewritten to end in 07, for
  // example, is the one cleared next. Moving or removing a step changes what the following ones
  // start from.
  const std::vector<Case> cases = {
      {"a pause set",
       [&] { ASSERT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:01"})"), HasSubstr(R"("ok":true)")); },
       {"auto_pause_020000000001"},
       {}},
      {"another pause, ending in an hour",
       [&] {
         // Worked out when the step runs, not when the table is built, so the hour counts from the
         // clock at that point.
         const std::string until = clock_.Now().Add(base::time::kHour).UTC().FormatRFC3339();
         ASSERT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:02","until":")" + until + R"("})"),
                     HasSubstr(R"("ok":true)"));
       },
       {"auto_pause_020000000001", "auto_pause_020000000002"},
       {}},
      {"the ended pause pruned",
       [&] {
         // Two hours on is past the one-hour pause, so Prune takes off exactly that one. The first
         // pause has no end and stays.
         clock_.SetWall(clock_.Now().Add(2 * base::time::kHour));
         ASSERT_EQ(pauses_->Prune(ctx), 1);
       },
       {"auto_pause_020000000001"},
       {"auto_pause_020000000002"}},
      {"paused.json rewritten in place by another program",
       [&] { inPlace(paused, "02:00:00:00:00:01", "02:00:00:00:00:07"); },
       {"auto_pause_020000000007"},
       {"auto_pause_020000000001"}},
      {"a pause cleared",
       [&] {
         ASSERT_THAT(Answer("core.pause.clear", R"({"mac":"02:00:00:00:00:07"})"), HasSubstr(R"("was_paused":true)"));
       },
       {},
       {"auto_pause_"}},
      {"a block set",
       [&] {
         // A block by name starts with the one address given, hence a rule numbered _0 and none
         // numbered _1; the next step learns a second address and expects _1.
         ASSERT_THAT(Answer("core.block.set",
                            R"({"mac":"02:00:00:00:00:03","key":"name:far.example","addr":"192.0.2.7"})"),
                     HasSubstr(R"("ok":true)"));
       },
       {"auto_blk_020000000003_0", "192.0.2.7"},
       {"auto_blk_020000000003_1"}},
      {"an address learnt for the blocked name",
       [&] {
         ASSERT_THAT(Answer("core.block.learn", R"({"key":"name:far.example","addrs":["192.0.2.9"]})"),
                     HasSubstr(R"("added":1)"));
       },
       {"auto_blk_020000000003_1", "192.0.2.9"},
       {}},
      {"blocked.json rewritten in place by another program",
       [&] { inPlace(blocked, "02:00:00:00:00:03", "02:00:00:00:00:04"); },
       {"auto_blk_020000000004_0"},
       {"auto_blk_020000000003"}},
      {"blocked.json replaced by another program",
       [&] {
         // Unlike the rewrite in place, rename puts a different file at the path, with another
         // inode. Both ways of replacing a file have to be picked up.
         Write(blocked + ".new",
               R"([{"mac":"02:00:00:00:00:05","key":"addr:192.0.2.5","addrs":["192.0.2.5"],"at":"2026-01-01T00:00:00Z","by":"x"}])");
         ASSERT_EQ(::rename((blocked + ".new").c_str(), blocked.c_str()), 0);
       },
       {"auto_blk_020000000005_0"},
       {"auto_blk_020000000004"}},
      {"a block cleared",
       [&] {
         ASSERT_THAT(Answer("core.block.clear", R"({"mac":"02:00:00:00:00:05","key":"addr:192.0.2.5"})"),
                     HasSubstr(R"("was_blocked":true)"));
       },
       {},
       {"auto_blk_"}},
      {"paused.json written by another program, then removed",
       [&] {
         Write(paused, R"([{"mac":"02:00:00:00:00:06","at":"2026-01-01T00:00:00Z","by":"x"}])");
         // This extra commit makes the store decode and keep the record before the file goes. A
         // missing file must then count as no pauses, not bring back the kept ones.
         CommitAndKeep();
         ASSERT_THAT(RulesetFile(), HasSubstr("auto_pause_020000000006"));
         ASSERT_EQ(::unlink(paused.c_str()), 0);
       },
       {},
       {"auto_pause_"}},
  };
  // Starts from a confirmed default firewall. Each later commit is confirmed too, since a waiting
  // one would make the next step's set or clear be refused.
  CommitAndKeep();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    CommitAndKeep();
    // Read only after the commit, so the checks cover what that commit rendered from the stores.
    const std::string file = RulesetFile();
    for (const std::string& want : c.present) EXPECT_THAT(file, HasSubstr(want));
    for (const std::string& gone : c.absent) EXPECT_THAT(file, Not(HasSubstr(gone)));
  }
  // The last steps cleared the blocks and removed the pauses file, so the rules in force must hold
  // neither kind, just like the ruleset file.
  const std::string live = Live();
  EXPECT_THAT(live, Not(HasSubstr("auto_pause_")));
  EXPECT_THAT(live, Not(HasSubstr("auto_blk_")));
}

// The stores tell the gate after letting go of their lock, and the
// firewall's render takes that lock again to read them.
TEST_F(StoresFirewallTest, PausesSetWhileTheFirewallRendersDoNotDeadlock) {
  // Twenty renders run against twenty sets. Each render reads the paused devices under the store's
  // mutex while the sets take the same mutex and then ask for renders of their own. A deadlock
  // shows as a hang, not as a failed check.
  std::thread render([this] {
    for (int i = 0; i < 20; ++i) gate_->Changed(base::context::Background());
  });
  for (int i = 0; i < 20; ++i) {
    // The last digit runs from 0 to 9 twice, so later sets replace existing pauses. The final one,
    // i = 19, sets the device ending in 09, which is checked after the join.
    ASSERT_THAT(Answer("core.pause.set", R"({"mac":"02:00:00:00:00:0)" + std::to_string(i % 10) + R"("})"),
                HasSubstr(R"("ok":true)"));
  }
  render.join();
  EXPECT_THAT(Live(), HasSubstr("auto_pause_020000000009"));
}

// The small handlers of the family's verbs and of the firewall's, through
// one registry: arguments in, the refusal or the audit detail out.
TEST_F(StoresFirewallTest, ArgumentTestsAndAuditDetails) {
  HouseholdConfig hc;
  // Paths that do not exist, so no real network or restart command can be started by accident from
  // the handlers registered here.
  hc.Ifup = hc.Ifdown = hc.SystemdRun = "/nonexistent/standin";
  ASSERT_TRUE(RegisterHouseholdVerbs(*reg_, hc).ok());
  InterfacesConfig ic;
  ic.ConfPath = tree_.Etc("network/interfaces");
  ic.StateDir = tree_.Db("zevra/net");
  ic.IfupPath = ic.IfdownPath = ic.IPPath = "/nonexistent/standin";
  ASSERT_TRUE(RegisterInterfaceVerbs(*reg_, ic).ok());

  // An empty refusal means the arguments must be accepted, and detail is compared only then. The
  // inputs include a padded null counting as no arguments, and an upper-case address and key that
  // the detail must show in lower case.
  struct {
    std::string verb, args, refusal, detail;
  } cases[] = {
      {"core.uplink.restart", " null ", "", "restarting the internet connection"},
      {"core.uplink.restart", R"({"a":1})", "EBADARGS: takes no arguments", ""},
      {"core.system.reboot", "{}", "", "restarting the machine"},
      {"core.system.reboot", R"({"a":1})", "EBADARGS: takes no arguments", ""},
      {"core.block.set", R"({"mac":"02:00:00:00:00:0A","key":"NAME:Example.com","addr":"192.0.2.1"})", "",
       "blocked name:example.com for 02:00:00:00:00:0a"},
      {"core.block.set", R"({"mac":"02:00:00:00:00:0a","key":"name:example.com"})", "EBADARGS: addr: not an address",
       ""},
      {"core.block.clear", R"({"mac":"02:00:00:00:00:0a","key":"addr:192.0.2.1"})", "",
       "let 02:00:00:00:00:0a through to addr:192.0.2.1"},
      {"core.block.learn", R"({"key":"name:example.com","addrs":["192.0.2.1","x"]})",
       "EBADARGS: addrs: not an address: \"x\"", ""},
      {"fw.ruleset.render", "[1]", "EBADARGS: args must be a firewall model", ""},
      {"fw.sharing.set", R"({"sharing":null})", "EBADARGS: sharing must be true or false", ""},
      {"fw.sharing.set", "{}", "EBADARGS: sharing must be true or false", ""},
      {"fw.sharing.set", R"({"sharing":false})", "", ""},
  };
  for (const auto& c : cases) {
    const server::Verb* v = reg_->Lookup(c.verb);
    ASSERT_NE(v, nullptr) << c.verb;
    // The bound call is checked for an error and then dropped without being invoked, which is why
    // the restart and reboot verbs can be listed here.
    auto bound = v->Bind(base::json::Raw(c.args));
    EXPECT_EQ(bound.ok() ? "" : bound.error().message(), c.refusal) << c.verb << " " << c.args;
    // Detail is optional for a verb, so it is tested before use. It receives the raw arguments,
    // not the bound ones, and so has to normalise them itself: 02:00:00:00:00:0A comes out as
    // 02:00:00:00:00:0a.
    if (bound.ok() && v->Detail) {
      EXPECT_EQ(v->Detail(base::json::Raw(c.args)), c.detail) << c.verb << " " << c.args;
    }
  }

  // The interfaces commit names its port before anything else happens.
  for (const std::string& args : {std::string(R"({"iface":"."})"), std::string(R"({"iface":"abcdefghijklmnop"})")}) {
    // The names tried are "." and one of 16 letters, one more than the 15 that Linux allows for an
    // interface. Both get the same error as a refused call, not an "ok":false answer.
    EXPECT_EQ(Answer("net.iface.commit", args), "error: EBADARGS: the commit must name the interface to bring back up")
        << args;
  }
  // The shared commit verbs refuse a non-object before the family sees it.
  EXPECT_THAT(Answer("net.iface.commit", "[1]"), HasSubstr("EBADARGS: args must be an object"));
}

}  // namespace
}  // namespace zevra::broker::ifaces
