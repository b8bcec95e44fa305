// The Router switch in the real zevra-brokerd, run in development mode
// inside a network namespace of the test's own: veth ports stand for the
// LAN, the uplink and a free port, a sysfs tree of the test's tells the
// broker they are physical ports, nft runs for real, and ifup, ifdown,
// systemctl and the dnsmasq switches are recording stand-ins. The broker is
// killed at each point of switching on where the LAN is half changed, and
// a start afterwards must put everything back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/nftconf/nftconf.h"
#include "internal/testsupport/firewall_args.h"
#include "internal/testsupport/flows.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

constexpr const char* kInterfaces =
    "auto lan0\n"
    "iface lan0 inet static\n"
    "\taddress 192.168.77.1\n"
    "\tnetmask 255.255.255.0\n"
    "\n"
    "auto eth2\n"
    "iface eth2 inet dhcp\n";
constexpr const char* kDHCP =
    R"({"version":1,"interface":"lan0","dhcp_from":"192.168.77.100","dhcp_to":"192.168.77.200",)"
    R"("lease_hours":12,"router":"192.168.77.1","dns_server":"192.168.77.1"})";
constexpr const char* kLANSide = "192.168.77.20:51000";
constexpr const char* kUplinkSide = "192.0.2.50:443";

class RouterE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    ASSERT_TRUE(tree_.AddPort("wan0", "192.0.2.2/24"));
    ASSERT_TRUE(tree_.AddPort("eth2", "10.44.0.1/24"));
    // The ports as the broker's sysfs root shows them: physical, cabled.
    for (const char* port : {"eth2", "lan0", "wan0"}) {
      const std::string dir = tree_.Path(std::string("sys/class/net/") + port);
      testsupport::Sh("mkdir -p '" + dir + "' '" + tree_.Path("sys/devices/pci0/") + port + "' && ln -s ../../../devices/pci0/" +
                      port + " '" + dir + "/device'");
      std::ofstream(dir + "/type") << "1\n";
      std::ofstream(dir + "/carrier") << "1\n";
      std::ofstream(dir + "/flags") << "0x1003\n";
    }
    // The Router module, recorded off.
    testsupport::Sh("mkdir -p '" + tree_.Path("modules/router") + "' '" + tree_.Db("zevra/modules") + "' '" +
                    tree_.Etc("network") + "' '" + tree_.Db("zevra/dhcp_state_dir") + "' '" + gates() + "'");
    std::ofstream(tree_.Path("modules/router/module.json"))
        << R"({"id":"router","name":"Router","api_version":1,"group":true,"default_off":true})";
    std::ofstream(tree_.Db("zevra/modules/state.json")) << R"({"version":1,"modules":{"router":{"enabled":false}}})";
    ASSERT_TRUE(base::fs::WriteFile(tree_.Etc("network/interfaces"), kInterfaces, 0644).ok());
    ASSERT_TRUE(base::fs::WriteFile(dhcpModel(), kDHCP, 0600).ok());
    // ifup, ifdown and nft, each stopping once where the test asks: the
    // first call after "block.<tool>" appears waits there until the broker
    // is gone.
    const std::string nft = testsupport::Sh("command -v nft >/dev/null") == 0 ? "nft" : "/usr/sbin/nft";
    for (const auto& [tool, real, when] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"ifdown", tree_.StandinDir() + "/ifdown", "true"},
             {"ifup", tree_.StandinDir() + "/ifup", "true"},
             // nft at the commit's load of its candidate, which checks
             // it as it loads it.
             {"nft", nft, "[ \"$1\" = -f ] && case \"$2\" in */.zevra-candidate-*) true;; *) false;; esac"}}) {
      const std::string path = tree_.Path("bin/" + tool);
      std::ofstream(path) << "#!/bin/sh\n"
                          << "g='" << gates() << "'\n"
                          << "if " << when << " && [ -e \"$g/block." << tool << "\" ]; then\n"
                          << "  rm -f \"$g/block." << tool << "\"; touch \"$g/reached." << tool << "\"\n"
                          << "  while kill -0 \"$(cat \"$g/broker.pid\")\" 2>/dev/null; do sleep 0.05; done\n"
                          << "  exit 1\n"
                          << "fi\n"
                          << "exec " << real << " \"$@\"\n";
      ::chmod(path.c_str(), 0755);
    }
    conf_ = tree_.BrokerConf("lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n"
                             "sys_root = " + tree_.Root() + "\n"
                             "ifup_path = " + tree_.Path("bin/ifup") + "\n"
                             "ifdown_path = " + tree_.Path("bin/ifdown") + "\n"
                             "nft_path = " + tree_.Path("bin/nft") + "\n"
                             "dnsmasq_on = systemctl, enable, --now, dnsmasq\n"
                             "dnsmasq_off = systemctl, disable, --now, dnsmasq\n"
                             "dnsmasq_restart = systemctl, restart, dnsmasq\n");
    conf_before_ = read(conf_);
  }
  void TearDown() override {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait();
    }
  }

  std::string gates() const { return tree_.Path("gates"); }
  std::string dhcpModel() const { return tree_.Db("zevra/dhcp_state_dir/model.json"); }
  std::string fwState(const std::string& file) const { return tree_.Db("zevra/fw_state_dir/" + file); }

  void Start(const std::vector<std::string>& families = {"0:core", "0:fw"}) {
    broker_ = tree_.StartBroker(conf_, families);
    std::ofstream(gates() + "/broker.pid") << broker_->pid() << "\n";
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << Log();
    if (dhcp_before_.empty()) dhcp_before_ = read(dhcpModel());
  }
  void Kill() {
    broker_->Signal(SIGKILL);
    broker_->Wait();
    broker_.reset();
  }
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args,
                                         const std::string& remote = kLANSide,
                                         base::time::Duration limit = 30 * base::time::kSecond) {
    broker::Client client(tree_.BrokerSocket(), limit);
    broker::proto::Actor a;
    a.User = "e2e";
    a.RemoteAddr = remote;
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, a);
    if (!err.ok()) return err;
    return out;
  }
  json::Value Pending() {
    auto p = Call("fw.ruleset.pending", "{}");
    return p.ok() ? p->at("pending") : json::Value(nullptr);
  }
  bool RouterOn() {
    auto st = Call("core.modules.state", "{}");
    if (!st.ok()) return false;
    for (const json::Value& m : st->at("modules").as_array()) {
      if (m.at("id") == json::Value("router")) return m.at("enabled").as_bool();
    }
    return false;
  }
  std::string Mode() {
    std::string t = read(tree_.Etc("zevra/nftables.conf"));
    if (t.find("# zevra-mode: router") != std::string::npos) return "router";
    if (t.find("# zevra-mode: host") != std::string::npos) return "host";
    return "";
  }
  std::string Log() { return read(tree_.BrokerLog()); }
  std::string Calls() { return read(tree_.StandinLog()); }
  std::string Forwarding() { return read(tree_.Path("proc/ip_forward")); }
  // Everything the LAN is kept in, as it was before switching on.
  void ExpectLANAsBefore() {
    EXPECT_EQ(read(tree_.Etc("network/interfaces")), kInterfaces);
    EXPECT_EQ(read(conf_), conf_before_);
    EXPECT_EQ(read(dhcpModel()), dhcp_before_);
    EXPECT_EQ(read(fwState("router-on.json")), "<none>");
  }

  testsupport::NetTree tree_{"zrt"};
  std::string conf_;
  std::string conf_before_;
  // The DHCP model as the broker's start leaves it (it fills in the paths
  // of its own settings).
  std::string dhcp_before_;
  std::unique_ptr<testsupport::Child> broker_;
};

TEST_F(RouterE2E, OnUnconfirmedThenKeptThenOff) {
  Start();
  EXPECT_EQ(Mode(), "host");
  auto lan = Call("core.router.lan", "{}");
  ASSERT_TRUE(lan.ok()) << lan.error().message();
  EXPECT_EQ(lan->at("default_addr"), json::Value("192.168.50.1"));
  EXPECT_EQ(lan->at("wan"), json::Value("wan0"));
  EXPECT_EQ(lan->at("lan"), json::Value("lan0"));
  EXPECT_THAT(text(lan->at("ports")), HasSubstr(R"({"iface":"eth2","kind":"wired","addr":"10.44.0.1"})"));

  // On without a plan: the configured port is kept.
  auto on = Call("core.modules.set", R"({"id":"router","enabled":true})");
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_EQ(on->at("ok"), json::Value(true)) << text(*on);
  EXPECT_EQ(Pending().at("scope"), json::Value("router:on"));
  EXPECT_EQ(Mode(), "router");
  EXPECT_EQ(Forwarding(), "1\n");
  EXPECT_THAT(Calls(), HasSubstr("systemctl enable --now dnsmasq\n"));
  EXPECT_EQ(read(fwState("router-on.json")), "<none>");

  // Left alone, the real window ends it.
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(),
                                         "switching Router on was not confirmed; Router is off again",
                                         testsupport::Match::kSubstring, std::chrono::seconds(80))
                  .found)
      << Log();
  EXPECT_TRUE(testsupport::WaitFor([&] { return Mode() == "host"; }));
  EXPECT_FALSE(RouterOn());
  EXPECT_EQ(Forwarding(), "0\n");
  EXPECT_THAT(Calls(), HasSubstr("systemctl disable --now dnsmasq\n"));

  // Kept.
  on = Call("core.modules.set", R"({"id":"router","enabled":true})");
  ASSERT_TRUE(on.ok() && on->at("ok") == json::Value(true)) << (on.ok() ? text(*on) : on.error().message());
  const std::string token(Pending().at("token").as_string());
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok());
  EXPECT_TRUE(testsupport::WaitFor([&] { return Pending().is_null(); }));
  EXPECT_TRUE(RouterOn());
  auto profile = Call("core.profile.state", "{}");
  ASSERT_TRUE(profile.ok());
  EXPECT_THAT(text(*profile), Not(HasSubstr(R"("pending":true)")));

  // Off: the LAN port's fate must be said. The confirm's settlement runs
  // on after the pending change is gone, and until it ends a switch is
  // declined as still settling.
  auto stillSettling = [](const json::Value& v) {
    const boost::json::object* o = v.if_object();
    const json::Value* problem = o != nullptr ? o->if_contains("problem") : nullptr;
    return problem != nullptr &&
           *problem == json::Value("the last Router switch is still being settled; try again in a moment");
  };
  auto off = Call("core.modules.set", R"({"id":"router","enabled":false})");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    if (!off.ok() || !stillSettling(*off)) return true;
    off = Call("core.modules.set", R"({"id":"router","enabled":false})");
    return false;
  }));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->at("problem"),
            json::Value("say what the LAN port becomes: keep its address, or become a DHCP client"));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto r = Call("core.modules.set", R"({"id":"router","enabled":false,"lan":"keep"})");
    return r.ok() && r->at("ok") == json::Value(true);
  }));
  EXPECT_EQ(Pending().at("scope"), json::Value("router:off"));
  EXPECT_EQ(Mode(), "host");
  EXPECT_EQ(Forwarding(), "0\n");
}

// Switching on from the uplink side keeps the zevra reachable there and
// asks about it once the switch is kept.
TEST_F(RouterE2E, FromTheUplinkSide) {
  Start();
  auto on = Call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth2"})", kUplinkSide);
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_EQ(on->at("ok"), json::Value(true)) << text(*on);
  EXPECT_THAT(read(fwState("router-on.json")), HasSubstr(R"("open_wan":true,"wan_access":true)"));
  const std::string token(Pending().at("token").as_string());
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok());
  EXPECT_TRUE(testsupport::WaitFor([&] { return read(fwState("router-on.json")) == "<none>"; }));
  EXPECT_EQ(read(fwState("wan-question.json")), R"({"wan":"wan0"})");
  for (const char* port : {"22", "443", "80"}) {
    EXPECT_THAT(read(fwState("model.json")), HasSubstr(std::string(R"("in":"wan0","proto":"tcp","port":")") + port));
  }
  EXPECT_THAT(read(tree_.Etc("network/interfaces")), HasSubstr("iface eth2 inet static\n\taddress 192.168.50.1\n"));
  EXPECT_THAT(read(conf_), HasSubstr("lan_iface = eth2"));

  // A host on the uplink side holds a connection to the zevra's port.
  testsupport::NetNamespace uplink_host("zrtu");
  ASSERT_TRUE(uplink_host.ok()) << uplink_host.Why();
  std::string out;
  ASSERT_EQ(tree_.Namespace().Exec("ip link set wan0p netns " + uplink_host.Name()), 0);
  ASSERT_EQ(uplink_host.Exec("ip link set lo up && ip addr add 192.0.2.50/24 dev wan0p && ip link set wan0p up", &out),
            0)
      << out;
  const int zevra = testsupport::SocketIn(tree_.Namespace(), SOCK_STREAM, "192.0.2.2", 443);
  const int caller = testsupport::SocketIn(uplink_host, SOCK_STREAM, "192.0.2.50", 41443, "192.0.2.2", 443);
  ASSERT_GE(zevra, 0);
  ASSERT_GE(caller, 0) << read(tree_.Etc("zevra/nftables.conf"));
  const int served = ::accept4(zevra, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  const std::string held = "tcp 192.0.2.50:41443";
  std::vector<std::string> table = testsupport::Tracked(tree_.Namespace());
  ASSERT_NE(std::find(table.begin(), table.end(), held), table.end());

  // Closing from the uplink side cuts the caller off: no window.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto st = Call("core.modules.state", "{}");
    return st.ok() && text(*st).find(R"("kind":"wan-access")") != std::string::npos;
  }));
  auto close = Call("core.router.wan-access", R"({"keep":false})", kUplinkSide);
  ASSERT_TRUE(close.ok()) << close.error().message();
  EXPECT_EQ(close->at("cut"), json::Value(true)) << text(*close);
  EXPECT_TRUE(Pending().is_null());
  EXPECT_EQ(read(fwState("wan-question.json")), "<none>");
  EXPECT_THAT(read(fwState("model.json")), Not(HasSubstr("wan_ssh")));
  // Its connection, which only the rules taken away let in, ends.
  ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(),
                                         "ended 1 tracked connection(s) that only the removed rules let in",
                                         testsupport::Match::kSubstring)
                  .found)
      << Log();
  table = testsupport::Tracked(tree_.Namespace());
  EXPECT_EQ(std::find(table.begin(), table.end(), held), table.end());
  for (int fd : {zevra, caller, served}) ::close(fd);
}

// The broker killed at each point of switching on, and started again
// later: the LAN is back as it was, in every place it is kept.
TEST_F(RouterE2E, KilledWhileSwitchingOn) {
  struct Point {
    std::string name;
    std::string block;  // the tool that stops; empty: killed in the window
  };
  for (const Point& p : std::vector<Point>{
           {"plan recorded, port not yet changed", "ifdown"},
           {"port changed, the LAN keys not yet", "ifup"},
           {"the LAN keys, the DHCP model and the plan written, the firewall not yet", "nft"},
       }) {
    SCOPED_TRACE(p.name);
    Start();
    std::ofstream(gates() + "/block." + p.block) << "";
    // The switch waits at the stopped tool; its answer never comes.
    std::thread caller([&] {
      (void)Call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth2"})", kLANSide,
                 90 * base::time::kSecond);
    });
    const bool reached = testsupport::WaitFor([&] { return ::access((gates() + "/reached." + p.block).c_str(), F_OK) == 0; });
    EXPECT_TRUE(reached) << Log();
    EXPECT_NE(read(fwState("router-on.json")), "<none>");
    Kill();
    caller.join();
    ::unlink((gates() + "/reached." + p.block).c_str());
    Start();
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return Log().find("switching Router on was not confirmed before the zevra restarted; putting the LAN port back "
                        "as it was") != std::string::npos &&
             read(fwState("router-on.json")) == "<none>";
    })) << Log();
    ExpectLANAsBefore();
    EXPECT_FALSE(RouterOn());
    EXPECT_EQ(Mode(), "host");
    Kill();
  }
}

TEST_F(RouterE2E, KilledInTheWindowAndStartedAfterItsDeadline) {
  Start();
  auto on = Call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth2"})");
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_EQ(on->at("ok"), json::Value(true)) << text(*on);
  EXPECT_EQ(Mode(), "router");
  EXPECT_THAT(read(conf_), HasSubstr("lan_iface = eth2"));
  json::Value p = Pending();
  ASSERT_FALSE(p.is_null());
  Kill();
  const int64_t left = p.at("remaining_sec").as_int64();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(left + 1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::chrono::steady_clock::now() > deadline; },
                                   std::chrono::seconds(left + 5)));
  Start();
  EXPECT_TRUE(testsupport::WaitFor([&] { return read(fwState("router-on.json")) == "<none>"; })) << Log();
  EXPECT_THAT(Log(), HasSubstr("fw: a commit from e2e was never confirmed; rolling back"));
  EXPECT_THAT(Log(), HasSubstr("switching Router on was not confirmed before the zevra restarted; putting the LAN "
                               "port back as it was"));
  ExpectLANAsBefore();
  EXPECT_FALSE(RouterOn());
  EXPECT_EQ(Mode(), "host");
  EXPECT_EQ(Forwarding(), "0\n");
}

// A model the previous version kept, with forwards the page no longer
// takes (one on no port, one on the LAN port, a port with a leading zero,
// a second forward of a port) and a drop with a leading zero: switching
// Router on renders it as it loads, never refused, and so does switching
// on again after it was off.
TEST_F(RouterE2E, AKeptModelWithForwardsThePageNoLongerTakesSwitchesOnAsItIs) {
  zevra::nftconf::Ruleset old = testsupport::KeptDoubtfulModel("192.168.77.166");
  testsupport::Sh("mkdir -p '" + tree_.Db("zevra/fw_state_dir") + "'");
  ASSERT_TRUE(base::fs::WriteFile(fwState("model.json"), json::Marshal(old).value_or(""), 0600).ok());
  Start();
  EXPECT_EQ(Mode(), "host");
  auto live = [&] {
    std::string out;
    tree_.NftCmd("list ruleset", &out);
    return out;
  };
  auto expectForwards = [&](const char* when) {
    const std::string l = live();
    for (const char* line : {
             "iifname \"wan0\" fib daddr type local tcp dport 80 dnat ip to 192.168.77.165:8000",
             "iifname \"lan0\" tcp dport 9999 dnat ip to 192.168.77.165:8000",
             "iifname \"wan0\" fib daddr type local tcp dport 291 dnat ip to 192.168.77.165:8000",
             "iifname \"wan0\" fib daddr type local tcp dport 80 dnat ip to 192.168.77.166",
             "ip saddr 8.0.0.1 counter name \"zevra_rule_nope\" drop",
         }) {
      EXPECT_THAT(l, HasSubstr(line)) << when << "\n" << l;
    }
  };
  for (const char* when : {"on", "on again"}) {
    auto on = Call("core.modules.set", R"({"id":"router","enabled":true})");
    EXPECT_TRUE(testsupport::WaitFor([&] {
      if (on.ok() && on->at("ok") == json::Value(true)) return true;
      on = Call("core.modules.set", R"({"id":"router","enabled":true})");
      return false;
    })) << when << ": " << (on.ok() ? text(*on) : on.error().message());
    EXPECT_EQ(Mode(), "router") << when;
    expectForwards(when);
    const std::string token(Pending().at("token").as_string());
    ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok()) << when;
    EXPECT_TRUE(testsupport::WaitFor([&] { return Pending().is_null(); })) << when;
    expectForwards(when);
    if (std::string(when) == "on again") break;
    auto off = Call("core.modules.set", R"({"id":"router","enabled":false,"lan":"keep"})");
    EXPECT_TRUE(testsupport::WaitFor([&] {
      if (off.ok() && off->at("ok") == json::Value(true)) return true;
      off = Call("core.modules.set", R"({"id":"router","enabled":false,"lan":"keep"})");
      return false;
    })) << (off.ok() ? text(*off) : off.error().message());
    const std::string off_token(Pending().at("token").as_string());
    ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + off_token + R"("})").ok());
    EXPECT_TRUE(testsupport::WaitFor([&] { return Pending().is_null(); }));
    EXPECT_EQ(Mode(), "host");
  }
}

}  // namespace

namespace {

// DHCP and DNS settings the household saved with an earlier version: the
// names tv and media, a laptop's wired and Wi-Fi cards pinned to one
// address under two names, and a reservation of a multicast hardware
// address, which today's checks refuse. As a second case, settings that no
// rendering can serve (an upstream that is not an address).
constexpr const char* kDHCPSavedEarlier =
    R"({"version":1,"interface":"lan0","dhcp_from":"192.168.77.100","dhcp_to":"192.168.77.200",)"
    R"("lease_hours":12,"router":"192.168.77.1","dns_server":"192.168.77.1","upstreams":["1.1.1.1"],)"
    R"("static_leases":[{"mac":"02:00:00:00:77:01","address":"192.168.77.20","name":"laptop"},)"
    R"({"mac":"02:00:00:00:77:02","address":"192.168.77.20","name":"laptop-wifi"},)"
    R"({"mac":"01:00:5e:00:00:fb","address":"192.168.77.21","name":"printer"}],)"
    R"("local_names":[{"name":"tv","address":"192.168.77.30"},{"name":"media","address":"192.168.77.31"}]})";
constexpr const char* kDHCPThatCannotRender =
    R"({"version":1,"interface":"lan0","dhcp_from":"192.168.77.100","dhcp_to":"192.168.77.200",)"
    R"("lease_hours":12,"router":"192.168.77.1","dns_server":"192.168.77.1","upstreams":["dns.example"]})";

}  // namespace

// With the DHCP and DNS family beside it, a switch serves the LAN on the
// settings as saved, moved to the new port; where they cannot be rendered
// the switch fails, everything is put back and dnsmasq is never started.
TEST_F(RouterE2E, TheSwitchServesTheSavedDHCPSettingsOrIsUndone) {
  const std::string dnsmasq = testsupport::Sh("command -v dnsmasq >/dev/null") == 0 ? "dnsmasq" : "/usr/sbin/dnsmasq";
  if (testsupport::Sh(dnsmasq + " --version >/dev/null") != 0) GTEST_SKIP() << "needs dnsmasq";
  const std::vector<std::string> families = {"0:core", "0:fw", "0:dns", "0:dhcp"};
  const std::string served = tree_.Etc("dnsmasq.d/zevra.conf");

  // Settings that cannot be rendered: the switch is refused and undone.
  ASSERT_TRUE(base::fs::WriteFile(dhcpModel(), kDHCPThatCannotRender, 0600).ok());
  Start(families);
  const std::string file_before = read(served);
  auto on = Call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth2"})");
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_NE(on->at("ok"), json::Value(true)) << text(*on);
  EXPECT_THAT(text(*on), HasSubstr("DHCP and DNS could not be set up for the LAN, so Router stays off")) << text(*on);
  EXPECT_THAT(text(*on), HasSubstr("upstreams[0]: must be an IP address")) << text(*on);
  EXPECT_FALSE(RouterOn());
  EXPECT_EQ(Mode(), "host");
  EXPECT_TRUE(Pending().is_null());
  ExpectLANAsBefore();
  EXPECT_EQ(read(served), file_before);
  EXPECT_THAT(Calls(), Not(HasSubstr("enable --now dnsmasq"))) << Calls();
  broker_->Signal(SIGTERM);
  broker_->Wait();
  broker_.reset();

  // Settings saved earlier: served on the new port, as they can be.
  ASSERT_TRUE(base::fs::WriteFile(dhcpModel(), kDHCPSavedEarlier, 0600).ok());
  dhcp_before_.clear();
  Start(families);
  on = Call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth2"})");
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_EQ(on->at("ok"), json::Value(true)) << text(*on) << Log();
  const std::string file = read(served);
  for (const char* want : {"interface=eth2\n", "dhcp-range=192.168.50.100,192.168.50.200,12h\n",
                           "host-record=tv,tv.home.arpa,192.168.77.30\n",
                           "dhcp-host=02:00:00:00:77:01,02:00:00:00:77:02,192.168.77.20,laptop\n"}) {
    EXPECT_THAT(file, HasSubstr(want));
  }
  EXPECT_THAT(file, Not(HasSubstr("01:00:5e:00:00:fb")));
  std::string out;
  EXPECT_EQ(testsupport::Sh(dnsmasq + " --test -C '" + served + "'", &out), 0) << out << file;
  EXPECT_THAT(Calls(), HasSubstr("enable --now dnsmasq"));
  // The model keeps every entry, the ones passed over included.
  EXPECT_THAT(read(dhcpModel()), HasSubstr("01:00:5e:00:00:fb"));
  EXPECT_THAT(read(dhcpModel()), HasSubstr("laptop-wifi"));
}
