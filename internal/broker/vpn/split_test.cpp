// Split tunnelling inside a network namespace of the test's own: a tun
// device named wg0 stands for the tunnel, and the default route goes via
// a gateway that does not exist, so nothing leaves the namespace. The
// kernel's switch files are in the test's tree.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/broker/vpn/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A value that cannot be encoded becomes an empty string, so the comparison fails instead of the
// test crashing.
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// From a range reserved for documentation, so it belongs to no real host.
const char* const kEndpoint = "198.51.100.7";

// Runs the split verbs against a real kernel in a private namespace. Config points paths, clock,
// resolver and tunnel restart at the fixture, Register hands it the clear, pause, resume and
// watcher functions, and Call or Set drive the verbs. A test can set restarted_ to act at the
// moment the tunnel file is applied.
class Split : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_EQ(tree_.Namespace().Exec("ip link add eth0 type veth peer name eth0p && ip addr add 192.168.50.2/24 dev "
                                     "eth0 && ip link set eth0 up && ip link set eth0p up && ip route add default via "
                                     "192.168.50.1 && ip tuntap add dev wg0 mode tun && ip addr add 10.9.0.1/24 dev "
                                     "wg0 && ip link set wg0 up"),
              0);
    // The code under test runs ip as a plain command; the wrapper moves each run into the
    // namespace, away from the machine's own routes.
    std::ofstream(tree_.Path("bin/ip")) << "#!/bin/sh\nexec ip netns exec " << tree_.Namespace().Name()
                                        << " ip \"$@\"\n";
    ::chmod(tree_.Path("bin/ip").c_str(), 0755);
    // The switch folders have to exist, because a missing switch is silently passed over and the
    // checks on its value would then prove nothing.
    for (const char* d : {"sys/proc/sys/net/ipv4/conf/all", "sys/proc/sys/net/ipv4/conf/wg0", "sys/sys/class/net/wg0",
                          "etc/wireguard"}) {
      testsupport::Sh("mkdir -p '" + tree_.Path(d) + "'");
    }
    // Starting at 0 tells the cases apart: 2 means loosened, 0 put back from the record, and 1 the
    // strict value used when there is no record.
    VPNTest::Write(RP("all"), "0\n");
    VPNTest::Write(RP("wg0"), "0\n");
    Tunnel("0.0.0.0/0", std::string(kEndpoint) + ":51820");
  }

  std::string RP(const std::string& iface) const {
    return tree_.Path("sys/proc/sys/net/ipv4/conf/" + iface + "/rp_filter");
  }
  std::string Conf() const { return tree_.Etc("wireguard/wg0.conf"); }
  std::string DropIn() const { return tree_.Etc("sysctl.d/91-zevra-split.conf"); }
  // Replaces the whole tunnel file, so a "Table = off" left by an earlier step goes too unless the
  // model itself has it.
  void Tunnel(const std::string& allowed, const std::string& endpoint) {
    wgconf::Config m = VPNTest::Model();
    m.Peers[0].AllowedIPs = {allowed};
    m.Peers[0].Endpoint = endpoint;
    VPNTest::Write(Conf(), *m.Render(base::time::SystemClock().Now()));
  }

  SplitConfig Config() {
    SplitConfig c;
    c.StateDir = tree_.Db("zevra/split");
    c.NftPath = tree_.Nft();
    c.IPPath = tree_.Path("bin/ip");
    c.TunnelIface = "wg0";
    c.Logger = log_.Logger();
    c.WGConfPath = Conf();
    // The WireGuard half's apply function: the file is installed.
    c.Apply = [this](const Context&, const std::string& text) {
      // The file is in place before restarted_ runs, as with a real restart that reads it. The
      // counter lets a test show that the tunnel was left alone.
      ++applied_;
      errors::Error err = base::fs::WriteFile(Conf(), text, 0600);
      if (restarted_) restarted_(text);
      return err;
    };
    // The registration hands its functions out through these callbacks, so clear_, pause_ and
    // resume_ are empty until Register has run.
    c.ExportClear = [this](ClearFn fn) { clear_ = std::move(fn); };
    c.ExportPause = [this](SplitOpFn pause, SplitOpFn resume) {
      pause_ = std::move(pause);
      resume_ = std::move(resume);
    };
    c.SysctlDir = tree_.Etc("sysctl.d");
    c.SysRoot = tree_.Path("sys");
    c.Clock = &clock_;
    c.WatchPeriod = 7 * base::time::kSecond;
    // The task is kept and not started; a test that wants the watcher runs it on a thread of its
    // own.
    c.StartTask = [this](std::function<void(const Context&)> t) { watcher_ = std::move(t); };
    // Every name resolves to nothing, so no test depends on a name server and an endpoint given by
    // name stays unknown.
    c.LookupHost = [](const std::string&) { return std::vector<std::string>{}; };
    return c;
  }
  void Register() {
    reg_ = std::make_unique<server::Registry>();
    ASSERT_TRUE(RegisterSplitVerbs(*reg_, Config()).ok());
  }
  // Takes the steps of a real request: bind the arguments, run, encode the result. Errors from
  // each step come back to the caller, and remote stands for the address the request came from.
  errors::Result<json::Value> Call(const std::string& verb_name, const std::string& args, const std::string& remote = "") {
    const server::Verb* verb = reg_->Lookup(verb_name);
    json::Raw raw(args);
    errors::Result<server::BoundCall> bound = verb->Bind(raw);
    if (!bound.ok()) return bound.error();
    proto::Request req;
    req.Args = raw;
    req.Actor.RemoteAddr = remote;
    ZEVRA_ASSIGN_OR_RETURN(server::VerbResult r, bound->Run(base::context::Background(), req));
    ZEVRA_ASSIGN_OR_RETURN(json::Raw out, r.Encode());
    return json::Decode<json::Value>(out.view());
  }
  // Gives the result's JSON or the error message as one string, so a test can match success and
  // refusal the same way.
  std::string Set(const std::string& args, const std::string& remote = "") {
    errors::Result<json::Value> r = Call("vpn.split.set", args, remote);
    return r.ok() ? text(*r) : r.error().message();
  }
  // Only the output comes back, not the exit status, so a check that some text is absent says
  // nothing about whether the command worked.
  std::string In(const std::string& cmd) const {
    std::string out;
    tree_.Namespace().Exec(cmd, &out);
    return out;
  }

  testsupport::NetTree tree_{"zsplit"};
  LogBuffer log_;
  base::time::FakeClock clock_;
  std::unique_ptr<server::Registry> reg_;
  int applied_ = 0;
  // What the tunnel's restart does besides installing the file.
  std::function<void(const std::string&)> restarted_;
  ClearFn clear_;
  SplitOpFn pause_, resume_;
  std::function<void(const Context&)> watcher_;
};

TEST_F(Split, SetUpAndClearedAgain) {
  Register();
  // The first 46 characters end inside the third key, so the check covers the empty list and
  // carries_everything and leaves the later fields open.
  EXPECT_EQ(text(*Call("vpn.split.get", "")).substr(0, 46), R"({"addresses":null,"carries_everything":true,"e)");
  // The blanks around the first address are trimmed and the empty entry is dropped; the answer
  // shows the list as stored.
  ASSERT_EQ(Set(R"({"addresses":[" 192.168.50.20 ","","192.168.60.0/24"],"enabled":true,"router":true})"),
            R"({"addresses":["192.168.50.20","192.168.60.0/24"],"enabled":true,"ok":true,"router":true})");

  EXPECT_THAT(In("nft list table inet zevra_split"), HasSubstr("192.168.50.20"));
  const std::string rules = In("ip rule show");
  EXPECT_THAT(rules, HasSubstr("9999:\tfrom all lookup main suppress_prefixlength 0"));
  EXPECT_THAT(rules, HasSubstr("10000:\tfrom all fwmark 0x5d17 lookup 23895"));
  const std::string table = In("ip route show table 23895");
  EXPECT_THAT(table, HasSubstr("default dev wg0"));
  // The endpoint's own route goes by the uplink although the table's default is wg0, which keeps
  // the tunnel's outer packets out of the tunnel.
  EXPECT_THAT(table, HasSubstr(std::string(kEndpoint) + " via 192.168.50.1 dev eth0"));
  EXPECT_EQ(VPNTest::Read(RP("all")), "2\n");
  EXPECT_EQ(VPNTest::Read(RP("wg0")), "2\n");
  EXPECT_THAT(VPNTest::Read(DropIn()), HasSubstr("net.ipv4.conf.wg0.rp_filter = 2\n"));
  EXPECT_THAT(VPNTest::Read(DropIn()), HasSubstr("# Written by the zevra."));
  // "Table = off" stops the tunnel tool from setting routes of its own beside these. One apply is
  // enough to get there.
  EXPECT_THAT(VPNTest::Read(Conf()), HasSubstr("Table = off"));
  EXPECT_EQ(applied_, 1);
  struct stat st {};
  ASSERT_EQ(::stat(tree_.Db("zevra/split/split.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value got = *Call("vpn.split.get", "");
  EXPECT_EQ(text(got.as_object()["routing_live"]), "true");
  EXPECT_EQ(text(got.as_object()["routing_dev"]), R"("wg0")");
  EXPECT_EQ(text(got.as_object()["wg_manages_routes"]), "false");

  // Only enabled is given, yet the answer still lists the addresses and router: fields left out
  // keep their stored values.
  ASSERT_EQ(Set(R"({"enabled":false})"),
            R"({"addresses":["192.168.50.20","192.168.60.0/24"],"enabled":false,"ok":true,"router":true})");
  EXPECT_NE(tree_.NftCmd("list table inet zevra_split"), 0);
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("0x5d17")));
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("9999")));
  EXPECT_EQ(In("ip route show table 23895"), "");
  // The switches hold again what they held before.
  EXPECT_EQ(VPNTest::Read(RP("all")), "0\n");
  EXPECT_EQ(VPNTest::Read(RP("wg0")), "0\n");
  // The drop-in has to go as well, or the next boot would loosen the switches again.
  EXPECT_EQ(VPNTest::Read(DropIn()), "<none>");
  EXPECT_THAT(VPNTest::Read(Conf()), Not(HasSubstr("Table = off")));
}

// The tunnel tool routes the tunnel itself while split tunnelling is off:
// its tables and the machine's filtering are not split tunnelling's to
// clear, whether it was never used or has just handed routing back.
TEST_F(Split, SwitchedOffItLeavesWhatItDidNotMake) {
  Register();
  const Context bg = base::context::Background();
  // These two tables play the part of the tunnel tool's own routes. Clearing may flush table 23895
  // and no other.
  ASSERT_EQ(tree_.Namespace().Exec("ip route add default dev wg0 table 51820 && ip route add 10.77.0.0/16 dev wg0 "
                                   "table 51821"),
            0);
  // With "all" at 1 and wg0 at 0, writing any single value to both switches would change at least
  // one of them and be noticed.
  VPNTest::Write(RP("all"), "1\n");
  struct Case {
    std::string name;
    std::function<bool()> run;
  };
  // The cases run one after another on the same namespace without a reset, so damage done by one
  // would also show in those after it.
  const std::vector<Case> cases = {
      {"an inactive save", [&] { return Set(R"({"enabled":false})").find(R"("ok":true)") != std::string::npos; }},
      {"an inactive save with devices",
       [&] {
         return Set(R"({"addresses":["192.168.50.20"],"enabled":false})").find(R"("ok":true)") != std::string::npos;
       }},
      {"the pause", [&] { return pause_(bg).ok(); }},
      {"the clearing", [&] { return clear_(bg).ok(); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.run()) << c.name;
    EXPECT_THAT(In("ip route show table 51820"), HasSubstr("default dev wg0")) << c.name;
    EXPECT_THAT(In("ip route show table 51821"), HasSubstr("10.77.0.0/16 dev wg0")) << c.name;
    EXPECT_EQ(VPNTest::Read(RP("all")), "1\n") << c.name;
    EXPECT_EQ(VPNTest::Read(RP("wg0")), "0\n") << c.name;
  }

  // Used and switched off: the tunnel's restart without "Table = off"
  // puts the tunnel tool's own default route back, and it stays.
  restarted_ = [&](const std::string& conf) {
    // The text of the applied file decides, as it does for the tunnel tool: with "Table = off" its
    // table is emptied, without it the default route returns.
    if (conf.find("Table = off") == std::string::npos) {
      tree_.Namespace().Exec("ip route replace default dev wg0 table 51820");
    } else {
      tree_.Namespace().Exec("ip route flush table 51820");
    }
  };
  ASSERT_THAT(Set(R"({"addresses":["192.168.50.20"],"enabled":true})"), HasSubstr(R"("ok":true)"));
  EXPECT_EQ(In("ip route show table 51820"), "");
  ASSERT_THAT(Set(R"({"enabled":false})"), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(In("ip route show table 51820"), HasSubstr("default dev wg0"));
  EXPECT_EQ(In("ip route show table 23895"), "");
  // The value goes back to the 1 written above, not to the 0 from the set-up, so the record was
  // taken at switch-on.
  EXPECT_EQ(VPNTest::Read(RP("all")), "1\n");
  EXPECT_EQ(VPNTest::Read(RP("wg0")), "0\n");
}

TEST_F(Split, RefusalsChangeNothing) {
  Register();
  struct Case {
    std::string args, remote, want;
  };
  const std::vector<Case> cases = {
      {"", "", "EBADARGS: args must be an object"},
      {R"({"addresses":["nas.home"],"enabled":true})", "", R"(EBADARGS: "nas.home" is not an address or a prefix)"},
      {R"({"addresses":["fd00::5"],"enabled":true})", "", "EBADARGS: \"fd00::5\" is an IPv6 address"},
      {R"({"addresses":["192.168.50.20"],"enabled":true})", "192.168.50.20:443",
       "that is the address you are reached from"},
  };
  for (const Case& c : cases) EXPECT_THAT(Set(c.args, c.remote), HasSubstr(c.want)) << c.args;

  // A tunnel that carries only its own network: refused before the tunnel
  // file is touched.
  Tunnel("10.9.0.0/24", std::string(kEndpoint) + ":51820");
  // Kept to show that a refusal leaves the file byte for byte as it was, since switching on would
  // add "Table = off".
  const std::string before = VPNTest::Read(Conf());
  EXPECT_EQ(Set(R"({"addresses":["192.168.50.20"],"enabled":true})"),
            R"({"ok":false,"problems":["this tunnel does not carry general traffic, so sending devices over it would )"
            R"(break them: it accepts only 10.9.0.0/24. Add 0.0.0.0/0 to the peer's allowed addresses at both ends )"
            R"(to route everything through it"]})");
  EXPECT_EQ(VPNTest::Read(Conf()), before);
  // The machine itself, with an endpoint that resolves to nothing.
  Tunnel("0.0.0.0/0", "vpn.example.invalid:51820");
  const std::string named = VPNTest::Read(Conf());
  EXPECT_THAT(Set(R"({"enabled":true,"router":true})"),
              HasSubstr("this appliance cannot be routed over the tunnel until the tunnel's endpoint is known"));
  EXPECT_EQ(VPNTest::Read(Conf()), named);
  // The counter runs from the start of the test, so zero covers the refusals above together: none
  // got as far as applying the tunnel file.
  EXPECT_EQ(applied_, 0);
  EXPECT_EQ(VPNTest::Read(tree_.Db("zevra/split/split.json")), "<none>");
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("0x5d17")));
}

TEST_F(Split, TheWatcherPutsBackARuleDeletedByHand) {
  Register();
  ASSERT_THAT(Set(R"({"addresses":["192.168.50.20"],"enabled":true})"), HasSubstr(R"("ok":true)"));
  ASSERT_TRUE(watcher_);
  // Only the marking rule is deleted. The table, its routes and the rule at 9999 stay, so the
  // watcher has to notice this one loss.
  ASSERT_EQ(tree_.Namespace().Exec("ip rule del fwmark 0x5d17 table 23895 priority 10000"), 0);
  base::context::Scoped stop{base::context::WithCancel(base::context::Background())};
  std::thread t([&] { watcher_(stop.ctx()); });
  // The watcher must already be waiting on the fake clock; time advanced before that would not
  // wake it, and the test would hang or fail.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(7 * base::time::kSecond);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log_.Has("has been re-applied (1 client(s) out wg0)"); }));
  // Waiting for the watcher to sleep again means its round is finished, so the cancel does not cut
  // the repair short.
  ASSERT_TRUE(clock_.BlockUntil(1));
  stop.Cancel();
  t.join();
  EXPECT_THAT(In("ip rule show"), HasSubstr("10000:\tfrom all fwmark 0x5d17 lookup 23895"));
}

TEST_F(Split, ClearPauseAndResume) {
  Register();
  ASSERT_THAT(Set(R"({"addresses":["192.168.50.20"],"enabled":true})"), HasSubstr(R"("ok":true)"));
  const Context bg = base::context::Background();
  ASSERT_TRUE(pause_(bg).ok());
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("0x5d17")));
  // A pause clears the kernel side but keeps the stored choice, which the resume then applies. The
  // clearing below deletes the file too.
  EXPECT_NE(VPNTest::Read(tree_.Db("zevra/split/split.json")), "<none>");
  ASSERT_TRUE(resume_(bg).ok());
  EXPECT_THAT(In("ip rule show"), HasSubstr("0x5d17"));
  errors::Result<bool> cleared = clear_(bg);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(VPNTest::Read(tree_.Db("zevra/split/split.json")), "<none>");
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("0x5d17")));
  // Nothing is stored any more, so a second clearing succeeds and reports false.
  EXPECT_FALSE(*clear_(bg));
}

// Whether the thread tid is asleep waiting on a lock.
bool waitsOnALock(pid_t tid) {
  // The first word of this file is the number of the system call the thread is blocked in. For a
  // running thread it is the word "running", the number cannot be read, and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && nr == SYS_futex;
}

// A resume that comes while a switch-off is being saved applies what the
// switch-off leaves stored, not the choice stored before it.
TEST_F(Split, AResumeDuringASwitchOffAppliesTheSavedChoice) {
  Register();
  ASSERT_THAT(Set(R"({"addresses":["192.168.50.20"],"enabled":true})"), HasSubstr(R"("ok":true)"));
  const Context bg = base::context::Background();
  // The pause empties the kernel side first, so a marking rule found at the end can only come from
  // the resume applying the old choice.
  ASSERT_TRUE(pause_(bg).ok());

  std::mutex mu;
  std::condition_variable cv;
  bool inRestart = false, released = false;
  // Holds the switch-off inside its tunnel restart, before its work is done, until the test
  // releases it. The predicate keeps an early wake-up from ending the wait.
  restarted_ = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    inRestart = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::string off;
  std::thread switching([&] { off = Set(R"({"enabled":false})"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The resume is started only after the switch-off has reached the restart; otherwise it might
    // run first and there would be no overlap to test.
    cv.wait(lock, [&] { return inRestart; });
  }
  std::atomic<pid_t> tid{0};
  errors::Error resumed;
  std::thread resuming([&] {
    // The thread id is published before resume_ is called, so the check below knows which thread
    // to watch; zero means it has not started yet.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    resumed = resume_(bg);
  });
  // Seeing the resume asleep on a lock proves that it came during the switch-off and is waiting
  // behind it. Releasing sooner could let the two run in turn by chance.
  EXPECT_TRUE(testsupport::WaitFor([&] { return tid != 0 && waitsOnALock(tid); }));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  // Both threads are joined before off and resumed are read, because the threads write them
  // without a lock.
  switching.join();
  resuming.join();
  EXPECT_THAT(off, HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(resumed.ok()) << resumed.message();
  EXPECT_THAT(In("ip rule show"), Not(HasSubstr("0x5d17")));
  EXPECT_NE(tree_.NftCmd("list table inet zevra_split"), 0);
}

TEST_F(Split, TheStoredChoiceIsAppliedAtStart) {
  splitModel m;
  m.addresses = {"192.168.50.20"};
  m.enabled = true;
  // Saved before Register and with no verb called afterwards, so the rule and the log line can
  // only come from the registration reading the stored choice.
  ASSERT_TRUE(saveSplit(tree_.Db("zevra/split"), m).ok());
  Register();
  EXPECT_TRUE(log_.Has("split tunnelling: 1 client(s) routed out wg0"));
  EXPECT_THAT(In("ip rule show"), HasSubstr("0x5d17"));
}

}  // namespace
}  // namespace zevra::broker::vpn
