#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/tools.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::ifaces {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using netctl::shQuote;
using netctl::validIfaceForShell;

// The length limit is 15 characters: "abcdefghijklmno" passes and one letter more fails. Dots are
// accepted within a name, but a name made of dots alone is not.
TEST(ShellWords, InterfaceNamesThatMayReachAShell) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"eth0", true},          {"br-lan.10", true},  {"wl_0", true},       {"a", true},
      {"abcdefghijklmno", true}, {"abcdefghijklmnop", false}, {"", false}, {"...", false},
      {"eth0:1", false},       {"eth0@if3", false},  {"eth 0", false},     {"eth0;reboot", false},
      {"eth'0", false},        {"$(x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validIfaceForShell(c.name), c.ok) << c.name;
}

// A single quote is written by closing the quoted part, adding an escaped quote and opening a new
// part, so it's becomes 'it'\''s'. The empty string becomes '' so that the argument does not
// vanish from the command.
TEST(ShellWords, QuotingKeepsOneWord) {
  EXPECT_EQ(shQuote("eth0"), "'eth0'");
  EXPECT_EQ(shQuote("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(shQuote(""), "''");
}

// Holds one static and one DHCP port, so both kinds of change can start from it. The leading
// comment makes a comparison with kFile also show that an undo restores text which is not a
// stanza.
constexpr const char* kFile =
    "# the administrator's own words\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "    address 192.168.1.2\n"
    "    netmask 255.255.255.0\n"
    "\n"
    "auto eth1\n"
    "iface eth1 inet dhcp\n";

// The real "interfaces" manager in a temporary tree, with ifup and ifdown
// the recording stand-ins on a path holding a blank and a single quote.
class InterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.File("stand ins/it's");
    ASSERT_EQ(::system(("mkdir -p " + shQuote(bin_)).c_str()), 0);
    // One fixture script serves the three tools through links and learns from the name it was
    // called by which tool to log.
    const std::string standin = testsupport::SourceDir() + "/tests/fixtures/bin/netstandin";
    for (const char* tool : {"ifup", "ifdown", "ip"}) {
      ASSERT_EQ(::symlink(standin.c_str(), (bin_ + "/" + tool).c_str()), 0);
    }
    ::setenv("ZEVRA_STANDIN_LOG", tmp_.File("standin.log").c_str(), 1);
    server::AuditorOptions opts;
    // The factory yields no sink, so the audit trail is read from the file alone.
    opts.syslog = [] { return std::unique_ptr<server::SyslogSink>(); };
    auto made = server::NewAuditor(tmp_.File("audit.log"), std::move(opts));
    ASSERT_TRUE(made.ok()) << made.error().message();
    auditor_ = std::move(*made);
  }

  // Sets the paths in cfg_, so it has to run before Live. IfupOnTheNewAddress may run earlier,
  // since it takes its path from tmp_.
  void Register(bool with_control = true) {
    cfg_.ConfPath = tmp_.File("interfaces");
    cfg_.StateDir = tmp_.File("state");
    cfg_.IfupPath = bin_ + "/ifup";
    cfg_.IfdownPath = bin_ + "/ifdown";
    cfg_.IPPath = bin_ + "/ip";
    cfg_.Logger = base::log::Logger("", [this](std::string_view l) { Keep(logs_, std::string(l)); });
    cfg_.Auditor = auditor_.get();
    cfg_.Clock = &clock_;
    if (with_control) cfg_.Control = ctl_;
    // Records the arguments and then runs the command for real. Commands that the control runs
    // itself go through runFor30s instead, and so show up in Calls but not in Runs.
    cfg_.RunTool = [this](const base::context::Context& ctx, const commit::Argv& argv) {
      Keep(runs_, argv);
      return commitverbs::runCommitTool(ctx, argv);
    };
    base::errors::Error err = RegisterInterfaceVerbs(reg_, cfg_);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Replaces the ifup stand-in with one that logs its call and, when the
  // file holds the address the tests change eth0 to, runs then.
  void IfupOnTheNewAddress(const std::string& then) {
    ASSERT_EQ(::unlink((bin_ + "/ifup").c_str()), 0);
    ASSERT_TRUE(base::fs::WriteFile(bin_ + "/ifup",
                                    "#!/bin/sh\necho \"ifup $*\" >> \"$ZEVRA_STANDIN_LOG\"\n"
                                    "grep -q 10.0.0.2 " +
                                        shQuote(tmp_.File("interfaces")) + " && " + then + "\nexit 0\n",
                                    0755)
                    .ok());
  }

  void Live(const std::string& text) { ASSERT_TRUE(base::fs::WriteFile(cfg_.ConfPath, text, 0644).ok()); }
  // A missing file gives a marker text, which lets a test assert that nothing was written.
  std::string LiveText() {
    auto t = base::fs::ReadFile(tmp_.File("interfaces"));
    return t.ok() ? *t : "<missing>";
  }
  // Counts complete lines only, so a line still being written is left for the next look. A log
  // that does not exist yet means no calls.
  std::vector<std::string> Calls() {
    auto t = base::fs::ReadFile(tmp_.File("standin.log"));
    std::vector<std::string> out;
    if (!t.ok()) return out;
    size_t start = 0;
    for (size_t nl; (nl = t->find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = t->substr(start, nl - start);
      // The stand-in logs its tool's base name.
      out.push_back(line);
    }
    return out;
  }
  // Returns a copy taken under the lock, because the manager may add a run while the test is
  // comparing.
  std::vector<commit::Argv> Runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  // Spells out the restart script independently of applyScript, so a change to the command there
  // shows up as a failing test.
  std::string Script(const std::string& iface) {
    return shQuote(bin_ + "/ifdown") + " " + shQuote(iface) + " >/dev/null 2>&1 || true; " + shQuote(bin_ + "/ifup") +
           " " + shQuote(iface);
  }
  base::errors::Result<base::json::Value> Call(const std::string& verb, const std::string& args) {
    return testsupport::CallVerb(reg_, verb, args);
  }
  // Folds an error into the text, so refusals and answers can be matched in the same way.
  std::string Encoded(const std::string& verb, const std::string& args) {
    auto v = Call(verb, args);
    if (!v.ok()) return "error: " + v.error().message();
    return base::json::Marshal(*v).value();
  }

  // The undo's audit line is among its last steps.
  bool WaitAudited(const std::string& verb) {
    // Each round flushes before reading, as a line may still be on its way to the file. The quotes
    // around the verb keep a longer name from matching.
    return testsupport::WaitFor([&] {
      auditor_->Flush();
      auto audit = base::fs::ReadFile(tmp_.File("audit.log"));
      return audit.ok() && audit->find("\"" + verb + "\"") != std::string::npos;
    });
  }

  template <class T>
  void Keep(std::vector<T>& v, T x) {
    std::lock_guard<std::mutex> lock(mu_);
    v.push_back(std::move(x));
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlasts everything
  // that writes into it.
  testsupport::TempDir tmp_{"zevra-ifaces"};
  std::string bin_;
  // Before the manager, whose runs and logs write here until it ends.
  std::mutex mu_;
  std::vector<commit::Argv> runs_;
  std::vector<std::string> logs_;
  // Passed to the manager as a plain pointer, so it is declared ahead of the registry and outlives
  // the verbs.
  std::unique_ptr<server::Auditor> auditor_;
  // A timer the manager armed keeps it alive until the clock goes.
  base::time::FakeClock clock_;
  // Made with the fixture and not in Register, so a test can use the control before it is wired.
  std::shared_ptr<netctl::InterfacesControl> ctl_ = std::make_shared<netctl::InterfacesControl>();
  InterfacesConfig cfg_;
  // Declared last and so destroyed first: the verbs go while the auditor, the clock and the
  // vectors they reach still exist.
  server::Registry reg_;
};

constexpr const char* kEth0To10 =
    R"({"name":"eth0","auto":true,"family":"inet","method":"static","address":"10.0.0.2","netmask":"255.255.255.0"})";

TEST_F(InterfacesTest, UnconfirmedCommitComesBackAndBringsThePortUpAgain) {
  Register();
  Live(kFile);
  auto answer = Call("net.iface.commit", std::string(R"({"iface":"eth0","window_sec":15,"interface":)") + kEth0To10 + "}");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_THAT(LiveText(), HasSubstr("address 10.0.0.2"));
  EXPECT_THAT(Runs(), ElementsAre(commit::Argv{"sh", "-c", Script("eth0")}));
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth0", "ifup eth0"));

  // Advancing by exactly the 15 s window is enough to reach the deadline.
  clock_.Advance(15 * base::time::kSecond);
  // Two calls come from the commit and two from the undo. The file is compared only after the
  // fourth, by which time the undo must have put it back for its script to load.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Calls().size() == 4; }));
  EXPECT_EQ(LiveText(), kFile);
  EXPECT_THAT(Runs(), ElementsAre(commit::Argv{"sh", "-c", Script("eth0")}, commit::Argv{"sh", "-c", Script("eth0")}));
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth0", "ifup eth0", "ifdown eth0", "ifup eth0"));
  EXPECT_TRUE(WaitAudited("interfaces.rollback"));
}

// An ifup that waits longer than a tool run's limit (a slow DHCP lease)
// is waited for: the change it brought up stays, pending its confirmation.
TEST_F(InterfacesTest, AnIfupOutlastingAToolRunIsWaitedFor) {
  // Eleven seconds is above the 10 s of a tool run and well below the 90 s of kApplyLimit. The
  // sleep is a real process, so the fake clock does not shorten it.
  IfupOnTheNewAddress("exec sleep 11");
  Register();
  Live(kFile);
  auto answer =
      Call("net.iface.commit", std::string(R"({"iface":"eth0","window_sec":60,"interface":)") + kEth0To10 + "}");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_THAT(LiveText(), HasSubstr("address 10.0.0.2"));
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth0", "ifup eth0"));
  // An actor in the answer shows that the change is still waiting and was not undone.
  EXPECT_THAT(Encoded("net.iface.pending", "{}"), HasSubstr(R"("actor")"));
}

// One that fails is a failure: the change is undone and the port comes
// back as it was.
TEST_F(InterfacesTest, AFailingIfupUndoesTheChange) {
  // This ifup fails only on the new address, so both tries at the change fail and the load of the
  // previous file succeeds.
  IfupOnTheNewAddress("exit 1");
  Register();
  Live(kFile);
  auto answer = Call("net.iface.commit", std::string(R"({"iface":"eth0","window_sec":15,"interface":)") + kEth0To10 + "}");
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().message(), HasSubstr("restored"));
  EXPECT_EQ(LiveText(), kFile);
  // The load, its second chance, and the load of the previous file.
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth0", "ifup eth0", "ifdown eth0", "ifup eth0", "ifdown eth0", "ifup eth0"));
}

// The first two refusals come from reading the arguments and the port name, the last two from
// renderCommit's problems. "eth0:1" is sent in both places so that a mismatch cannot be what
// refuses it.
TEST_F(InterfacesTest, CommitRefusals) {
  Register();
  Live(kFile);
  struct {
    std::string args, want;
  } cases[] = {
      {R"([1])", "args must be an object"},
      {R"({"iface":"eth0:1","interface":{"name":"eth0:1","family":"inet","method":"dhcp"}})",
       "the commit must name the interface to bring back up"},
      {R"({"iface":"eth0"})", "no interface was sent; the zevra renders the file from it"},
      {R"({"iface":"eth0","interface":{"name":"eth1","family":"inet","method":"dhcp"}})",
       "the interface to restart is not the one being changed"},
  };
  for (const auto& c : cases) EXPECT_THAT(Encoded("net.iface.commit", c.args), HasSubstr(c.want)) << c.args;
  EXPECT_EQ(LiveText(), kFile);
  // An empty list shows that no port was taken down on the way to a refusal.
  EXPECT_TRUE(Runs().empty());
}

// Walks through missing, empty and filled in that order; the first call has to come before any
// Live.
TEST_F(InterfacesTest, ListReadsTheFile) {
  Register();
  EXPECT_EQ(Encoded("net.iface.list", "{}"), R"({"interfaces":[],"configured":false})");
  Live("# nothing yet\n");
  EXPECT_EQ(Encoded("net.iface.list", "{}"), R"({"interfaces":null,"configured":true})");
  Live(kFile);
  EXPECT_THAT(Encoded("net.iface.list", "{}"), HasSubstr(R"("name":"eth1","auto":true,"family":"inet","method":"dhcp")"));
}

TEST_F(InterfacesTest, RenderJudgesTheCallerAndWritesNothing) {
  Register();
  // Calls Run directly, because CallVerb takes no caller address and the verdict depends on it.
  // The verb's Validate is not run on this path.
  auto render = [&](const std::string& remote, const std::string& args) {
    broker::proto::Request req;
    req.Verb = "net.iface.render";
    req.Args = base::json::Raw(args);
    req.Actor.RemoteAddr = remote;
    const server::Verb* v = reg_.Lookup("net.iface.render");
    auto r = v->Run(base::context::Background(), req);
    if (!r.ok()) return "error: " + r.error().message();
    return std::string(r->Encode().value().view());
  };
  // No file yet: the rendered file holds only the new stanza.
  EXPECT_THAT(render("10.0.0.9:5000", kEth0To10), HasSubstr(R"("body":"auto eth0\n)"));
  EXPECT_EQ(LiveText(), "<missing>");

  Live(kFile);
  std::string same = render("10.0.0.9:5000", kEth0To10);
  EXPECT_THAT(same, HasSubstr(R"("strands":false)"));
  EXPECT_THAT(same, HasSubstr(R"("certain":true)"));
  EXPECT_THAT(same, HasSubstr("the caller's address is still on "));
  EXPECT_EQ(LiveText(), kFile);
  // Moving the only static address away, with no DHCP port to fall back on.
  Live("auto eth0\niface eth0 inet static\n    address 192.168.1.2\n    netmask 255.255.255.0\n");
  EXPECT_THAT(render("192.168.1.9:5000", kEth0To10), HasSubstr(R"("strands":true)"));
  EXPECT_THAT(Encoded("net.iface.render", "[1]"), HasSubstr("args must be an interface"));
  // A change that cannot be rendered is an answer with ok false, unlike the undecodable "[1]"
  // above, which is an error.
  EXPECT_THAT(render("", R"({"name":"eth0","family":"inet","method":"static","netmask":"255.0.255.0"})"),
              HasSubstr(R"("ok":false,"problems":[)"));
}

TEST_F(InterfacesTest, ControlBeforeWiring) {
  std::vector<int> order;
  // The callback is stored while the control is unwired and runs during Register; the second one,
  // added after wiring, runs at once.
  ctl_->WhenReady([&] { order.push_back(1); });
  EXPECT_EQ(ctl_->Method("eth0"), "");
  EXPECT_FALSE(ctl_->Pending());
  EXPECT_EQ(ctl_->Body().error().message(), "the interfaces cannot be changed from here");
  EXPECT_EQ(ctl_->SetStatic("eth0", "10.0.0.1", "alice", "").message(), "the interfaces cannot be changed from here");
  EXPECT_TRUE(order.empty());
  Register();
  EXPECT_THAT(order, ElementsAre(1));
  ctl_->WhenReady([&] { order.push_back(2); });
  EXPECT_THAT(order, ElementsAre(1, 2));
  // A refusal about the name, and no longer about the control, shows that the wiring took effect.
  EXPECT_EQ(ctl_->SetStatic("eth0:1", "10.0.0.1", "alice", "").message(), "\"eth0:1\" is not an interface name");
}

TEST_F(InterfacesTest, SetStaticLetsTheDHCPClientGoFirst) {
  Register();
  Live(kFile);
  ASSERT_TRUE(ctl_->SetStatic("eth1", "10.1.0.1", "alice", "router").ok());
  // The first ifdown is the control's own, ahead of the load script's ifdown and ifup.
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth1", "ifdown eth1", "ifup eth1"));
  EXPECT_EQ(ctl_->Method("eth1"), "static");
  // The change stands at once: SetStatic leaves nothing to be confirmed.
  EXPECT_FALSE(ctl_->Pending());
  // On a static port there is no DHCP client to let go.
  ASSERT_TRUE(ctl_->SetStatic("eth0", "10.2.0.1", "alice", "router").ok());
  // The log grows over the whole test, so eth0 adds just two entries here, without the extra
  // ifdown.
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth1", "ifdown eth1", "ifup eth1", "ifdown eth0", "ifup eth0"));
}

TEST_F(InterfacesTest, PutBackWithoutAnEarlierStanzaFlushesThePort) {
  Register();
  Live(kFile);
  // The earlier text has no stanza for eth1, so there is nothing an ifup could bring up and the
  // port's addresses are flushed instead.
  ASSERT_TRUE(ctl_->PutBack("eth1", "auto lo\niface lo inet loopback\n", "alice", "undo").ok());
  EXPECT_THAT(LiveText(), ::testing::Not(HasSubstr("eth1")));
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth1", "ip -4 addr flush dev eth1", "ip -4 addr flush dev eth1"));
  // Index 2 is the script text after "sh" and "-c"; it is the form that applyScript builds for a
  // "down:" scope.
  EXPECT_EQ(Runs().back()[2], shQuote(bin_ + "/ip") + " -4 addr flush dev 'eth1' >/dev/null 2>&1 || true");
}

TEST_F(InterfacesTest, ToDHCPWaitsAMinuteAndPutBackWaitsForIt) {
  Register();
  Live(kFile);
  auto info = ctl_->ToDHCP("eth0", "alice", "router");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->remaining_sec, 60);
  EXPECT_EQ(ctl_->Method("eth0"), "dhcp");
  EXPECT_TRUE(ctl_->Pending());
  // While the first change waits, a second is refused, so the undo still has the right file to
  // return to.
  EXPECT_EQ(ctl_->PutBack("eth0", kFile, "alice", "").message(), "an interface change is waiting to be confirmed");
  clock_.Advance(60 * base::time::kSecond);
  // The file is read after the audit line has appeared, since that line comes near the end of the
  // undo.
  ASSERT_TRUE(WaitAudited("interfaces.rollback"));
  EXPECT_EQ(LiveText(), kFile);
}

}  // namespace
}  // namespace zevra::broker::ifaces
