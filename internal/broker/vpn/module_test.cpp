#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "internal/broker/vpn/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Context& bg() {
  static const Context c = base::context::Background();
  return c;
}

// Sets access and modification time to whole seconds, so that which file is newer does not depend
// on how fast the test runs.
void setMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class Hooks : public VPNTest {
 public:
  vpnModule Module(std::shared_ptr<commit::CommitManager> mgr = nullptr) { return vpnModule(cfg_, std::move(mgr)); }
  void SetUp() override { cfg_ = Config(); }
  WireguardConfig cfg_;
};

// The marker holds the tunnel down unless the configuration file is strictly newer. With both at
// 1000 it still holds; with the file at 2000 it no longer does.
TEST_F(Hooks, TheDownMarkerHoldsUntilANewerFile) {
  struct Case {
    std::string name;
    bool marker;
    bool conf;
    int64_t marker_at, conf_at;
    bool held;
  };
  const std::vector<Case> cases = {
      {"no marker", false, true, 0, 1000, false},
      {"marker, no file", true, false, 1000, 0, true},
      {"marker newer than the file", true, true, 2000, 1000, true},
      {"marker as old as the file", true, true, 1000, 1000, true},
      {"file committed after the marker", true, true, 1000, 2000, false},
  };
  for (const Case& c : cases) {
    ::unlink(Conf().c_str());
    ::unlink((StateDir() + "/down-by-person").c_str());
    vpnModule m = Module();
    if (c.marker) {
      // Nothing has made the state directory in this test, so recordDown has to create it along
      // with the marker.
      m.recordDown(true);
      ASSERT_EQ(Read(m.downMarker()), "down\n");
      setMtime(m.downMarker(), c.marker_at);
    }
    if (c.conf) {
      Write(Conf(), "[Interface]\n");
      setMtime(Conf(), c.conf_at);
    }
    EXPECT_EQ(m.heldDown(), c.held) << c.name;
  }
  vpnModule m = Module();
  // The last case left a marker behind, so this shows that recording "not down" removes it.
  m.recordDown(false);
  EXPECT_EQ(Read(m.downMarker()), "<none>");
}

// A caller counts as coming through the tunnel when the reply would leave by wg0, or when its
// address lies in one of the tunnel's own prefixes.
TEST_F(Hooks, ThroughTheTunnelByRouteOrByItsPrefixes) {
  wgconf::Config model = Model();
  model.Addresses = {"10.9.0.1/24"};
  model.Peers[0].AllowedIPs = {"10.9.0.2/32", "0.0.0.0/0", "fd00:9::/64", "nonsense"};
  StoreModel(model);
  struct Case {
    std::string remote;
    std::string route;  // the interface a reply leaves by; "!" for a failed lookup
    std::string addr;   // empty: not through the tunnel
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:443", "wg0", "192.168.1.20"},
      {"192.168.1.20:443", "eth0", ""},  // full-tunnel 0.0.0.0/0 does not count
      {"10.9.0.77:5000", "eth0", "10.9.0.77"},
      {"[::ffff:10.9.0.7]:443", "!", "10.9.0.7"},
      {"[fd00:9::5]:443", "eth0", "fd00:9::5"},
      {"fd00:8::5", "eth0", ""},
      {"", "wg0", ""},
      {"not an address", "wg0", ""},
  };
  for (const Case& c : cases) {
    cfg_.RouteVia = [route = c.route](const Context&, const std::string&) -> errors::Result<std::string> {
      // A failed lookup is logged, and the prefixes alone then decide.
      if (route == "!") return errors::Error::New("ip failed");
      return route;
    };
    auto [addr, through] = Module(Manager()).arrivedThroughTunnel(bg(), c.remote);
    EXPECT_EQ(through, !c.addr.empty()) << c.remote;
    EXPECT_EQ(addr, c.addr) << c.remote;
  }
  EXPECT_TRUE(log_.Has("could not ask which way a reply to 10.9.0.7 goes: ip failed"));
}

TEST_F(Hooks, ThePortOpensOnlyWhileTheTunnelServes) {
  struct Case {
    int file_port;  // 0: no ListenPort line
    int up_port;    // -1: the tunnel is down
    std::vector<std::string> ports;
  };
  // The list is empty as soon as one condition fails: the tunnel is down, the file names no port,
  // or the running port is outside 1 to 65535, as 0 and 70000 are.
  const std::vector<Case> cases = {
      {51820, 51820, {"51820"}},
      {51820, -1, {}},
      {0, 51820, {}},
      {51820, 0, {}},
      {51820, 70000, {}},
  };
  for (const Case& c : cases) {
    ::unlink(Path("wg-state/wg0.up").c_str());
    InstallFile(Model(c.file_port));
    // For -1 nothing is written, and with wg0.up removed above the tunnel is down.
    if (c.up_port >= 0) Up(c.up_port);
    std::vector<std::string> got;
    for (const nftconf::HostService& s : Module().ports()) {
      EXPECT_EQ(s.Name, "WireGuard");
      EXPECT_EQ(s.Proto, "udp");
      EXPECT_EQ(s.Scope, "anywhere");
      EXPECT_EQ(s.Module, "vpn");
      got.push_back(s.Port);
    }
    EXPECT_EQ(got, c.ports) << c.file_port << " " << c.up_port;
  }
}

TEST_F(Hooks, SwitchingOffAndOnPutsTheTunnelBack) {
  InstallFile(Model());
  std::vector<std::string> split;
  cfg_.PauseSplit = [&](const Context&) {
    split.push_back("pause");
    return errors::Error();
  };
  cfg_.ResumeSplit = [&](const Context&) {
    split.push_back("resume");
    return errors::Error();
  };
  // Up when switched off: down, marker, back up on enable, no marker left.
  Up();
  vpnModule m = Module();
  ASSERT_TRUE(m.disable(bg()).ok());
  EXPECT_FALSE(IsUp());
  // The marker is how enable knows there is a tunnel to bring back; enable uses it up.
  EXPECT_EQ(Read(m.resumeMarker()), "up\n");
  EXPECT_EQ(m.enable(bg()), "");
  EXPECT_TRUE(IsUp());
  EXPECT_EQ(Read(m.resumeMarker()), "<none>");
  // The order matters: split tunnelling is resumed last, after every pause.
  EXPECT_THAT(split, ElementsAre("pause", "pause", "resume"));
  EXPECT_TRUE(log_.Has("VPN disabled: tunnel wg0 taken down; its configuration is kept"));

  // Down when switched off: it stays down.
  ASSERT_TRUE(m.down(bg()).ok());
  ASSERT_TRUE(m.disable(bg()).ok());
  // A tunnel that was already down leaves no marker, so enabling has nothing to bring back.
  EXPECT_EQ(Read(m.resumeMarker()), "<none>");
  EXPECT_EQ(m.enable(bg()), "");
  EXPECT_FALSE(IsUp());
}

TEST_F(Hooks, ATunnelThatWillNotGoDownLeavesTheModuleOn) {
  InstallFile(Model());
  Up();
  FailDown();
  // wg-quick is set to fail, and /bin/false makes deleting the link fail too, so no way down is
  // left.
  cfg_.IPPath = "/bin/false";
  bool resumed = false;
  cfg_.ResumeSplit = [&](const Context&) {
    resumed = true;
    return errors::Error();
  };
  vpnModule m = Module();
  errors::Error err = m.disable(bg());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "the tunnel is still up: wg-quick: could not take wg0 down");
  // The module stays on, so the paused split has to be put back and no marker may remain that
  // would suggest a finished switch.
  EXPECT_TRUE(resumed);
  EXPECT_EQ(Read(m.resumeMarker()), "<none>");
}

TEST_F(Hooks, EnableSaysWhatDidNotComeBack) {
  InstallFile(Model());
  FailUp("wg-quick: no route to the endpoint");
  cfg_.ResumeSplit = [](const Context&) { return errors::Error::New("nft is gone"); };
  vpnModule m = Module();
  // The marker is planted by hand here, so its directory has to exist first.
  ASSERT_TRUE(base::fs::MkdirAll(StateDir(), 0700).ok());
  Write(m.resumeMarker(), "up\n");
  // enable answers with text instead of an error. Both failures are joined by "; ", so the first
  // does not keep split tunnelling from being tried, and an empty text means that everything came
  // back.
  EXPECT_EQ(m.enable(bg()),
            "the tunnel did not come back up: wg-quick: no route to the endpoint; split tunnelling did not apply: "
            "nft is gone");
  // The marker goes even though the tunnel did not come up.
  EXPECT_EQ(Read(m.resumeMarker()), "<none>");
}

TEST_F(Hooks, CheckDisableRefusesAPendingChangeAndTheCallersOwnTunnel) {
  InstallFile(Model());
  Up();
  // Every address is routed by wg0 here, so any caller with an address counts as coming through
  // the tunnel. The blank actor has none and is let through.
  cfg_.RouteVia = [](const Context&, const std::string&) -> errors::Result<std::string> { return std::string("wg0"); };
  proto::Actor from_tunnel;
  from_tunnel.RemoteAddr = "10.9.0.2:51000";
  EXPECT_EQ(Module().checkDisable(bg(), from_tunnel), throughTunnel("10.9.0.2", "disabling VPN"));
  EXPECT_EQ(Module().checkDisable(bg(), proto::Actor()), "");
  auto mgr = Manager();
  // The presence of the file is enough; its content is an empty object.
  Write(StateDir() + "/pending.json", "{}");
  EXPECT_EQ(Module(mgr).checkDisable(bg(), proto::Actor()),
            "a change to the tunnel is waiting to be confirmed; keep it or put it back first");
}

TEST_F(Hooks, TheEffectCountsDevicesSeenWithinThreeMinutes) {
  InstallFile(Model());
  Up();
  const int64_t now = clock_.Now().Unix();
  auto peer = [](const std::string& key, int64_t handshake) {
    // A peer line in the layout of wg's dump output: the fifth field is the time of the last
    // handshake in Unix seconds.
    return key + "\t(none)\t192.0.2.9:51820\t10.9.0.2/32\t" + std::to_string(handshake) + "\t10\t20\toff\n";
  };
  struct Case {
    std::vector<int64_t> ages;
    std::string effect;
  };
  // A device counts while its last handshake is less than 180 seconds old: of 179 and 180 only the
  // first counts, giving "1 device", and 3000 drops out of the last case, leaving 2.
  const std::vector<Case> cases = {
      {{}, "The tunnel is up. Disabling VPN takes it down; enabling it again brings it back."},
      {{179, 180},
       "The tunnel is up and 1 device is using it. Disabling VPN takes it down and that device loses it until VPN is "
       "enabled again."},
      {{1, 2, 3000},
       "The tunnel is up and 2 devices are using it. Disabling VPN takes it down and they lose it until VPN is "
       "enabled again."},
  };
  for (const Case& c : cases) {
    // The dump opens with a line for the interface itself; the peers follow.
    std::string dump = "PRIV\tPUB\t51820\toff\n";
    int i = 0;
    for (int64_t age : c.ages) dump += peer("peer" + std::to_string(i++), now - age);
    Dump(dump);
    EXPECT_EQ(Module().effect(bg()), c.effect);
  }
  ::unlink(Path("wg-state/wg0.up").c_str());
  // With the tunnel down, disabling changes nothing a person would notice, so there is nothing to
  // say.
  EXPECT_EQ(Module().effect(bg()), "");
}

TEST_F(Hooks, PurgeOfNothingSaysSo) {
  // Without this answer the unit might pass for enabled, and there would be something to undo.
  Answer("systemctl", "is-enabled", 1);
  auto [summary, err] = Module(Manager()).purge(bg());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(summary, "there was no tunnel configured");
}

TEST_F(Hooks, AtStartADisabledModuleTakesTheTunnelDown) {
  MakeGate(false);
  // SetUp took its Config before the gate existed; taking it again picks the gate up.
  cfg_ = Config();
  InstallFile(Model());
  Up();
  Module().holdDownIfDisabled(bg());
  EXPECT_FALSE(IsUp());
  EXPECT_TRUE(log_.Has("the VPN module is disabled, so tunnel wg0, which was up, was taken down"));
  // The configuration is there and no marker holds the tunnel, so only the disabled module keeps
  // it down.
  Module().upAtStart(bg());
  EXPECT_FALSE(IsUp());
}

TEST_F(Hooks, AtStartASwitchLeftHalfWayIsFinished) {
  MakeGate(true);
  cfg_ = Config();
  InstallFile(Model());
  vpnModule m = Module();
  ASSERT_TRUE(base::fs::MkdirAll(StateDir(), 0700).ok());
  // An enabled module with this marker still present was interrupted while being switched back on.
  // holdDownIfDisabled finishes that work.
  Write(m.resumeMarker(), "up\n");
  m.holdDownIfDisabled(bg());
  EXPECT_TRUE(IsUp());
  EXPECT_EQ(Read(m.resumeMarker()), "<none>");
  EXPECT_TRUE(log_.Has("the VPN is enabled and was left half-way; bringing the tunnel back"));
}

TEST_F(Hooks, AtStartTheTunnelComesUpRetryingEveryPeriod) {
  MakeGate(true);
  cfg_ = Config();
  cfg_.UpRetry = 5 * base::time::kSecond;
  bool resumed = false;
  cfg_.ResumeSplit = [&](const Context&) {
    resumed = true;
    return errors::Error();
  };
  InstallFile(Model());
  FailUp("wg-quick: the endpoint cannot be resolved");
  vpnModule m = Module();
  // upAtStart does not return until the tunnel is up, so it needs a thread of its own while the
  // test moves the clock.
  std::thread t([&] { m.upAtStart(bg()); });
  // Waits until the thread sleeps on the fake clock; an Advance before that would not wake it.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_TRUE(log_.Has("tunnel wg0 did not come up at start, trying again every 5s: wg-quick: the endpoint cannot be "
                       "resolved"));
  clock_.Advance(5 * base::time::kSecond);
  // The second try has failed too and the thread sleeps again, so the obstacle can be removed
  // before the third try, ten seconds after the start.
  ASSERT_TRUE(clock_.BlockUntil(1));
  ::unlink(Path("wg-state/wg0.fail-up").c_str());
  clock_.Advance(5 * base::time::kSecond);
  t.join();
  EXPECT_TRUE(IsUp());
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(log_.Has("tunnel wg0 brought up at start"));
  std::string text = log_.Text();
  size_t first = text.find("did not come up");
  // Two tries failed, yet the log may hold the message only once.
  EXPECT_EQ(text.find("did not come up", first + 1), std::string::npos) << "the failure is logged once";
}

TEST_F(Hooks, AtStartATunnelTakenDownByHandStaysDown) {
  InstallFile(Model());
  vpnModule m = Module();
  m.recordDown(true);
  // Dates the file well before the marker just written, since a newer file would lift the hold. No
  // gate is made here, so the marker alone keeps the tunnel down.
  setMtime(Conf(), 1000);
  m.upAtStart(bg());
  EXPECT_FALSE(IsUp());
  EXPECT_TRUE(log_.Has("tunnel wg0 stays down at start: it was taken down on the VPN page"));
}

}  // namespace
}  // namespace zevra::broker::vpn
