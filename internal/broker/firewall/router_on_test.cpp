// The Router switch: the LAN plan over injected port facts and routes, and
// whole switches through the module gate with the real "fw" manager, nft
// inside the test's namespace, real interface and DHCP controls over
// managers of their own, and the confirm window on a fake clock.
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

// The tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/base/fs/file.h"
#include "internal/base/time/clock.h"
#include "internal/broker/firewall/fixture_test.h"
#include "internal/broker/firewall/router_module.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::firewall {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The machine of most cases: the uplink, the LAN, a free port with a
// cable in it, and three radios.
std::vector<PortFact> machine(const std::string& wan_addr = "10.0.0.5") {
  return {
      {"eth2", false, false, "", true},
      {"lan0", false, false, "192.168.1.1", true},
      {"wan0", false, false, wan_addr, true},
      {"wlan0", true, false, "", false},
      {"wlan1", true, true, "10.9.9.1", false},
      {"wlan2", true, true, "", false},
  };
}

// Where a caller's connection arrives, by its address.
errors::Result<std::string> route(const Context&, const std::string& addr) {
  if (addr == "192.168.1.20") return std::string("lan0");
  if (addr == "10.0.0.9") return std::string("wan0");
  if (addr == "192.168.2.7") return std::string("eth2");
  if (addr == "fd00::9") return std::string("lan0");
  return errors::New("no route");
}

// Gives a router module injected port facts, routes and a fake clock, with its files inside the
// test's tree. It starts no broker family itself, so the tests here call the module's functions
// directly.
class RouterOnTest : public FirewallTest {
 public:
  // The base may skip the test, for example where it cannot have its namespace, and a skip there
  // only ends the base's own SetUp. Without the IsSkipped check the rest would run on a fixture
  // that was never prepared.
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped()) return;
    Write(tree_.Etc("zevra/zevra.conf"), "lan_iface = lan0\nlan_addr = 192.168.1.1\nwan_iface = wan0\n");
    for (const std::string& kv : tree_.StandinEnv()) {
      size_t eq = kv.find('=');
      if (kv.rfind("PATH=", 0) != 0) ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  // The variables are removed only after the wait, so a command started by a late task still runs
  // with them set.
  void TearDown() override {
    // The family's follow-up tasks read the roles and controls of this
    // fixture and those derived from it, which go before the base's tasks.
    tasks_.Wait();
    ::unsetenv("ZEVRA_STANDIN_LOG");
    ::unsetenv("ZEVRA_STANDIN_TABLE");
  }

  // Replaces the roles object. A config built earlier keeps a bare pointer to the old one, so call
  // this before RouterConfig and do not go on using a module made from an earlier config.
  void Roles(const std::string& lan, const std::string& addr) {
    roles_ = std::make_unique<server::NetRoles>(lan, addr, "wan0", tree_.Etc("zevra/zevra.conf"));
  }

  // Needs Roles to have been called, since it copies the pointer roles_ holds at that moment. The
  // probe reads facts_ each time it is called, so a test may still change the facts after the
  // config is built.
  FirewallConfig RouterConfig() {
    FirewallConfig c = Config();
    c.Roles = roles_.get();
    c.ProbePorts = [this](const Context&) -> errors::Result<std::vector<PortFact>> { return facts_; };
    c.RouteVia = route;
    // wlan9 is not in machine(); the test of the choices adds it, to show that a radio which is no
    // access point yet is offered when this callback answers for it.
    c.ZevraAP = [](const std::string& iface) { return iface == "wlan9"; };
    c.ResolvConf = tree_.Etc("resolv.conf");
    const std::string systemctl = testsupport::SourceDir() + "/tests/fixtures/bin/systemctl";
    c.DnsmasqOn = {{systemctl, "enable", "--now", "dnsmasq"}};
    // The second command waits while the hold file exists, so a test can
    // catch a settlement half way.
    c.DnsmasqOff = {{systemctl, "disable", "--now", "dnsmasq"}, {"sh", "-c", "while [ -e \"$0\" ]; do sleep 0.05; done", Hold()}};
    // Confirm windows run on this clock, so a window expires only when a test advances it, however
    // slow the machine is.
    c.Clock = &clock_;
    return c;
  }

  // The path goes to sh -c as the first word after the script, which the shell takes as $0; the
  // loop tests that name. The file does not exist by default, so stopping dnsmasq normally does
  // not wait.
  std::string Hold() { return tree_.Path("hold"); }

  std::unique_ptr<server::NetRoles> roles_;
  // Copied out by the probe on each call; a test that changes it changes what the next plan or
  // choice sees.
  std::vector<PortFact> facts_ = machine();
  base::time::FakeClock clock_;
};

TEST_F(RouterOnTest, PlanLAN) {
  // The fields are in the order a case is likely to need them: a refusal stops after want_err, and
  // only cases with other roles or another machine give the last two.
  struct Case {
    std::string name;
    modgate::SetOptions opts;
    std::string remote;
    std::string want_err;  // empty: a plan (or none)
    std::optional<lanPlan> want;
    std::string roles_lan = "lan0";
    std::vector<PortFact> facts = machine();
  };
  auto plan = [](std::string lan, std::string addr, std::string kind, bool changed, bool open_wan) {
    lanPlan p;
    p.Lan = std::move(lan);
    p.Addr = std::move(addr);
    p.Kind = std::move(kind);
    p.PrevLan = "lan0";
    p.PrevAddr = "192.168.1.1";
    p.ChangedIface = changed;
    p.Wan = "wan0";
    p.OpenWAN = open_wan;
    return p;
  };
  // route() places this address on lan0, so such a caller neither needs access opened on the
  // uplink nor is cut off when eth2 gets an address.
  const std::string lan_side = "192.168.1.20:51000";
  std::vector<Case> cases = {
      {"the configured port stays", {}, lan_side, "", std::nullopt},
      {"no port at all", {}, lan_side, "choose which port becomes the LAN", std::nullopt, ""},
      {"the current port and address", {.LanIface = "lan0", .LanAddr = "192.168.1.1"}, lan_side, "", std::nullopt},
      {"the current port, no address", {.LanIface = "lan0"}, lan_side, "", std::nullopt},
      {"the uplink", {.LanIface = "wan0"}, lan_side, "wan0 cannot be the LAN port: it is the port with the internet"},
      {"a radio that is no access point", {.LanIface = "wlan0"}, lan_side,
       "wlan0 cannot be the LAN port: is Wi-Fi but not running as an access point; a Wi-Fi access of the zevra's own "
       "comes in a later version"},
      {"an access point without an address", {.LanIface = "wlan2"}, lan_side,
       "wlan2 cannot be the LAN port: is an access point with no address yet; give it one first"},
      {"no such port", {.LanIface = "eth7"}, lan_side,
       "eth7 cannot be the LAN port: it is not a port this machine can use for the LAN"},
      {"the network address", {.LanIface = "eth2", .LanAddr = "192.168.50.0"}, lan_side,
       "192.168.50.0 is not an address the LAN port can have"},
      {"the broadcast address", {.LanIface = "eth2", .LanAddr = "192.168.50.255"}, lan_side,
       "192.168.50.255 is not an address the LAN port can have"},
      {"loopback", {.LanIface = "eth2", .LanAddr = "127.0.0.5"}, lan_side,
       "127.0.0.5 is not an address the LAN port can have"},
      {"unspecified", {.LanIface = "eth2", .LanAddr = "0.0.0.0"}, lan_side,
       "0.0.0.0 is not an address the LAN port can have"},
      {"IPv6", {.LanIface = "eth2", .LanAddr = "fd00::1"}, lan_side, "fd00::1 is not an address the LAN port can have"},
      {"words", {.LanIface = "eth2", .LanAddr = "home"}, lan_side, "home is not an address the LAN port can have"},
      {"the network of another port", {.LanIface = "eth2", .LanAddr = "192.168.1.9"}, lan_side,
       "192.168.1.9 is on the same network as lan0 (192.168.1.1); choose another"},
      {"the default on the uplink's network", {.LanIface = "eth2"}, lan_side,
       "192.168.50.1 is on the same network as the internet side (wan0 has 192.168.50.20); choose another, such as "
       "192.168.50.1",
       std::nullopt, "lan0", machine("192.168.50.20")},
      {"an access point keeps its address", {.LanIface = "wlan1", .LanAddr = "10.9.9.2"}, lan_side,
       "an access point keeps the address it has (10.9.9.1)"},
      {"an access point", {.LanIface = "wlan1"}, lan_side, "", plan("wlan1", "10.9.9.1", "access point", false, false)},
      {"an access point from an unknown way", {.LanIface = "wlan1"}, "", "",
       plan("wlan1", "10.9.9.1", "access point", false, true)},
      {"from the LAN side", {.LanIface = "eth2"}, lan_side, "", plan("eth2", "192.168.50.1", "wired", true, false)},
      {"from the uplink, mapped", {.LanIface = "eth2"}, "[::ffff:10.0.0.9]:443", "",
       plan("eth2", "192.168.50.1", "wired", true, true)},
      {"from the uplink, bare", {.LanIface = "eth2", .LanAddr = "192.168.7.1"}, "10.0.0.9", "",
       plan("eth2", "192.168.7.1", "wired", true, true)},
      {"from the uplink, mapped without a port", {.LanIface = "eth2"}, "::ffff:10.0.0.9", "",
       plan("eth2", "192.168.50.1", "wired", true, true)},
      {"from the LAN side over IPv6", {.LanIface = "eth2"}, "[fd00::9]:8443", "",
       plan("eth2", "192.168.50.1", "wired", true, false)},
      {"through the port itself", {.LanIface = "eth2"}, "192.168.2.7:40000",
       "you are connected through eth2, and giving it the LAN address would cut you off; connect another way, such "
       "as through wan0"},
      {"through the port itself, in a restore", {.LanIface = "eth2", .Restore = true}, "192.168.2.7:40000", "",
       plan("eth2", "192.168.50.1", "wired", true, false)},
      {"an unknown way", {.LanIface = "eth2"}, "@",
       "could not tell which way your connection reaches this machine, so the LAN port was not set up; try again"},
      {"an unknown way, in a restore", {.LanIface = "eth2", .Restore = true}, "", "",
       plan("eth2", "192.168.50.1", "wired", true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty port goes with an empty address: this is the machine that has no LAN configured,
    // where switching on without a choice must be refused.
    Roles(c.roles_lan, c.roles_lan.empty() ? "" : "192.168.1.1");
    facts_ = c.facts;
    // Made anew in each pass because it holds a pointer to the roles that were just replaced; the
    // previous one is gone by the end of its pass.
    routerModule rm(RouterConfig());
    errors::Result<std::optional<lanPlan>> got = rm.planLAN(base::context::Background(), c.remote, c.opts);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, not a part of it, since it is what the administrator reads.
      // A change of wording has to be made here too.
      EXPECT_EQ(got.error().message(), c.want_err);
      // The result holds no value after a refusal, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // An empty optional is an answer of its own: the switch is allowed and the LAN stays as it is.
    // It differs from a plan that happens to name lan0.
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RouterOnTest, ChoicesAndSuggestion) {
  Roles("lan0", "192.168.1.1");
  // The same flags as wlan0, which is not offered. Only the ZevraAP callback tells the two apart,
  // and wlan9 then appears with the kind "wifi".
  facts_.push_back({"wlan9", true, false, "", false});
  routerModule rm(RouterConfig());
  errors::Result<lanChoice> c = rm.lanChoices(base::context::Background());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->wan, "wan0");
  EXPECT_EQ(c->ports, (std::vector<LANPort>{{"eth2", "wired", ""},
                                            {"lan0", "wired", "192.168.1.1"},
                                            {"wlan1", "access point", "10.9.9.1"},
                                            {"wlan9", "wifi", ""}}));
  // Of the seven ports four are offered and wan0 is named as the uplink; that leaves wlan0, which
  // is no access point, and wlan2, which has no address.
  EXPECT_EQ(c->notes.size(), 2u);
  // eth2 is the one offered port with a cable and no address: lan0 and wlan1 have addresses, and
  // wlan9 has no cable.
  EXPECT_EQ(suggestLAN(c->ports, c->facts), "eth2");

  struct Case {
    std::string name;
    std::vector<PortFact> facts;
    std::string want;
  };
  for (const Case& s : std::vector<Case>{
           {"one free port", {{"eth1", false, false, "", true}, {"eth2", false, false, "10.1.1.1", true}}, "eth1"},
           {"link-local counts as free", {{"eth1", false, false, "169.254.3.4", true}}, "eth1"},
           {"no cable", {{"eth1", false, false, "", false}}, ""},
           {"two free ports", {{"eth1", false, false, "", true}, {"eth2", false, false, "169.254.1.1", true}}, ""},
       }) {
    SCOPED_TRACE(s.name);
    std::vector<LANPort> ports;
    // All of them are offered as wired, so only the cable and the address can decide the outcome.
    for (const PortFact& f : s.facts) ports.push_back({f.Name, "wired", f.Addr});
    EXPECT_EQ(suggestLAN(ports, s.facts), s.want);
  }
  EXPECT_TRUE(sameSlash24("192.168.1.1", "192.168.1.200"));
  EXPECT_FALSE(sameSlash24("192.168.1.1", "192.168.2.1"));
  // The mapped form does not match even though it wraps an address of the same network. Callers
  // have to unwrap an address before they compare it here.
  EXPECT_FALSE(sameSlash24("::ffff:192.168.1.1", "192.168.1.2"));
}

TEST_F(RouterOnTest, OnlyLoopbackDNSAndTheEffect) {
  struct Case {
    std::string text;  // "<none>": no file
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"<none>", false},
           {"", false},
           {"nameserver 127.0.0.1\nnameserver ::1\nsearch home\n", true},
           {"nameserver 127.0.0.53\nnameserver 192.168.1.254\n", false},
           {"nameserver dnsmasq\n", false},
           {"# nameserver 1.2.3.4\nnameserver\nnameserver 127.0.0.1 extra\n", true},
       }) {
    SCOPED_TRACE(c.text);
    ::unlink(tree_.Etc("resolv.conf").c_str());
    if (c.text != "<none>") Write(tree_.Etc("resolv.conf"), c.text);
    EXPECT_EQ(onlyLoopbackDNS(tree_.Etc("resolv.conf")), c.want);
  }
  // With no port configured the effect text has to say "the LAN port" instead of a name. The file
  // left by the last case names only loopback, which is what brings in the sentence about this
  // machine's own lookups.
  Roles("", "");
  routerModule rm(RouterConfig());
  modgate::ModuleHooks h = rm.hooks();
  const std::string effect = h.Effect(base::context::Background());
  EXPECT_THAT(effect, HasSubstr("Devices on the LAN (the LAN port) stop"));
  EXPECT_THAT(effect, HasSubstr("This machine itself looks names up through dnsmasq (" + tree_.Etc("resolv.conf")));
}

// Whole switches through the gate, settled every way a switch can end.
class RouterSwitchTest : public RouterOnTest {
 public:
  // The order matters: Start copies the roles pointer and hands the gate's family its controls, so
  // roles, gate and files must exist by then. The router module is recorded as off before that, so
  // each test begins in host mode.
  void SetUp() override {
    RouterOnTest::SetUp();
    if (IsSkipped()) return;
    Roles("lan0", "192.168.1.1");
    MakeGate({Module("router", true), Module("fw"), Module("nas")});
    gate_->Restore("router", false, "test");
    gate_->InitProfile(false);
    lan_ = "lan0";
    Write(Ifaces(), kIfaces);
    Write(DHCPModel(), kDHCP);
    // Taken before any switch, because switching on with another port rewrites this file and an
    // undo has to bring back the same bytes.
    conf_before_ = Read(tree_.Etc("zevra/zevra.conf"));
    // Host mode first: the base firewall in force.
    Start();
  }
  // Indented with spaces, while the stanza the switch writes for eth2 uses a tab. An undo that
  // rendered the file again instead of restoring it would therefore show up in the comparison.
  static constexpr const char* kIfaces = "auto lan0\niface lan0 inet static\n    address 192.168.1.1\n";
  // Compared as text after an undo, so the order of the keys and the lack of spaces count as well
  // as the values.
  static constexpr const char* kDHCP =
      R"({"version":1,"interface":"lan0","dhcp_from":"192.168.1.100","dhcp_to":"192.168.1.200","lease_hours":12,"router":"192.168.1.1","dns_server":"192.168.1.1"})";
  std::string Ifaces() { return tree_.Etc("network/interfaces"); }
  std::string DHCPModel() { return tree_.Db("zevra/dhcp/model.json"); }

  // Builds a commit manager that does its bookkeeping and writes files in the test's tree but runs
  // no real tool: there is no validator, the apply command is "true" and each tool run reports the
  // default result. The state directory follows from the name, so a second manager of the same
  // name finds what the first one left.
  std::shared_ptr<commit::CommitManager> SideManager(const std::string& name, const std::string& conf) {
    commit::CommitConfig cc;
    cc.Name = name;
    cc.ConfPath = conf;
    cc.StateDir = tree_.Db("zevra/" + name);
    cc.NoValidator = true;
    cc.ApplyCmd = {"true"};
    cc.Logger = base::log::Logger::Discard();
    cc.RunTool = [](const Context&, const commit::Argv&) { return commit::ToolRun{}; };
    auto m = commit::NewCommitManager(std::move(cc));
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : nullptr;
  }

  // Registers the family as the broker does at start.
  void Start() {
    // The controls go to the family empty and are filled only after Register, because their
    // managers come up later than the firewall's. RestartAfterTheDeadline depends on the same gap
    // to show what waits for the interfaces.
    ifaces_ = std::make_shared<netctl::InterfacesControl>();
    dhcp_ = std::make_shared<netctl::DHCPControl>();
    FirewallConfig c = RouterConfig();
    c.Interfaces = ifaces_;
    c.DHCP = dhcp_;
    Register(c);
    ifaces_->Fill({.Manager = SideManager("interfaces", Ifaces()),
                   .ConfPath = Ifaces(),
                   .Ifdown = "ifdown",
                   .IP = "ip",
                   .Run = [this](const std::vector<std::string>& argv, bool) {
                     std::string line;
                     for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
                     // Settlements run on the family's tasks, so this may be called from a thread
                     // other than the test's.
                     std::lock_guard<std::mutex> l(mu_);
                     ran_.push_back(line);
                     return netctl::IfaceRun{};
                   }});
    // The port and address are read from roles_ at each call and not copied, so DHCP follows the
    // LAN when a switch moves it from lan0 to eth2 and back.
    dhcp_->Fill({.Manager = SideManager("dhcp", tree_.Etc("dnsmasq.d/zevra.conf")),
                 .Bin = "dnsmasq",
                 .Lan = [this] { return roles_->Lan(); },
                 .LanAddr = [this] { return roles_->LanAddr(); },
                 .EnsureLocked = [] { return errors::Error(); }});
  }
  // Judged by the ruleset file that is installed, which is the file a switch replaces; the
  // kernel's tables are not asked.
  std::string Mode() { return installedMode(tree_.Etc("zevra/nftables.conf")); }
  // Settling: the other families are held for that reason alone.
  bool rm_busy() { return ifaces_->Hold() == "Router is being switched; try again in a moment"; }
  // Only the token and the scope are filled in. A call that fails gives the same empty answer as
  // no open window, so a test that needs a window must assert that there is one.
  std::optional<commit::PendingInfo> Pending() {
    errors::Result<json::Value> v = Call("fw.ruleset.pending", "");
    if (!v.ok() || v->as_object().at("pending").is_null()) return std::nullopt;
    commit::PendingInfo p;
    p.token = std::string(v->as_object().at("pending").as_object().at("token").as_string());
    const json::Value* scope = v->as_object().at("pending").as_object().if_contains("scope");
    if (scope != nullptr) p.scope = std::string(scope->as_string());
    return p;
  }
  // Goes through the gate as a request from alice would. The default remote address routes to
  // lan0, so unless a test says otherwise the caller is on the LAN side and no access is opened on
  // the uplink.
  modgate::Result Switch(bool on, modgate::SetOptions opts, const std::string& remote = "192.168.1.20:5000") {
    proto::Actor a;
    a.User = "alice";
    a.RemoteAddr = remote;
    return gate_->setWith(base::context::Background(), "router", on, a, opts);
  }
  std::vector<std::string> Calls() { return tree_.StandinCalls(); }
  // A verb called from a connection that comes from remote.
  errors::Result<json::Value> CallFrom(const std::string& verb_name, const std::string& args, const std::string& remote) {
    // Binds the arguments, runs the verb and passes the result through its JSON encoding, so a
    // test sees what a client would. The verb must be registered, as the lookup is used without a
    // check.
    const server::Verb* verb = reg_->Lookup(verb_name);
    json::Raw raw(args);
    errors::Result<server::BoundCall> bound = verb->Bind(raw);
    if (!bound.ok()) return bound.error();
    proto::Request req;
    req.Verb = verb_name;
    req.Args = raw;
    req.Actor.User = "alice";
    // core.router.wan-access decides by this address whether closing the access would cut off the
    // caller who asks for it.
    req.Actor.RemoteAddr = remote;
    ZEVRA_ASSIGN_OR_RETURN(server::VerbResult r, bound->Run(base::context::Background(), req));
    ZEVRA_ASSIGN_OR_RETURN(json::Raw text, r.Encode());
    return json::Decode<json::Value>(text.view());
  }
  // The confirm call returns before the switch is settled, so this waits for the settlement too; a
  // switch started earlier would be refused as still being settled.
  void Confirm() {
    std::optional<commit::PendingInfo> p = Pending();
    ASSERT_TRUE(p);
    ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + p->token + R"("})").ok());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  }
  // The whole line has to match. The record grows over the length of a test, so a test that
  // switches more than once compares with a count taken beforehand.
  int CallCount(const std::string& call) {
    std::vector<std::string> c = Calls();
    return static_cast<int>(std::count(c.begin(), c.end(), call));
  }
  // Looks for the end of the line logged when a switch is undone, such as "...was not confirmed;
  // Router is off again". Clear the log before the undo, or the line of an earlier one satisfies
  // the wait at once.
  bool Settled() {
    return testsupport::WaitFor([&] { return log_.Has("; Router is "); });
  }
  // The LAN as it was before switching on, in every place it is kept.
  void ExpectLANAsBefore() {
    // The files are compared byte for byte. The plan file has to be gone as well: while it exists,
    // the undo counts as unfinished and is tried again.
    EXPECT_EQ(Read(Ifaces()), kIfaces);
    EXPECT_EQ(Read(tree_.Etc("zevra/zevra.conf")), conf_before_);
    EXPECT_EQ(Read(DHCPModel()), kDHCP);
    EXPECT_EQ(roles_->Lan(), "lan0");
    EXPECT_EQ(Read(tree_.Db("zevra/fw/router-on.json")), "<none>");
  }

  std::shared_ptr<netctl::InterfacesControl> ifaces_;
  std::shared_ptr<netctl::DHCPControl> dhcp_;
  std::string conf_before_;
  // Guards ran_, which the interface runner fills from whichever thread applies a change.
  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(RouterSwitchTest, OnAndKept) {
  ASSERT_EQ(Mode(), "host");
  modgate::Result r = Switch(true, {.LanIface = "eth2"}, "[::ffff:10.0.0.9]:443");
  ASSERT_TRUE(modgate::OK(r)) << modgate::ProblemOf(r);
  std::optional<commit::PendingInfo> p = Pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scope, "router:on");
  // Everything is in force while the window is still open: ruleset, forwarding, dnsmasq, the port
  // and its address. Confirming only makes it last, which lets the administrator try the
  // connection first.
  EXPECT_EQ(Mode(), "router");
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "1\n");
  EXPECT_EQ(CallCount("systemctl enable --now dnsmasq"), 1);
  EXPECT_EQ(roles_->Lan(), "eth2");
  EXPECT_THAT(Read(Ifaces()), HasSubstr("iface eth2 inet static\n\taddress 192.168.50.1\n"));
  EXPECT_THAT(Read(DHCPModel()), HasSubstr("eth2"));
  EXPECT_THAT(Read(tree_.Db("zevra/fw/router-on.json")), HasSubstr(R"("wan_access":true)"));
  // Until the switch is kept or put back, a change to the interfaces could clash with the undo, so
  // that control is held with the reason.
  EXPECT_EQ(ifaces_->Hold(), "switching Router on is waiting to be confirmed; keep it or put it back first");

  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + p->token + R"("})").ok());
  // The plan file goes when the settlement no longer needs it for an undo; the hold is lifted a
  // little later, so both are waited for.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Read(tree_.Db("zevra/fw/router-on.json")) == "<none>"; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  EXPECT_TRUE(gate_->Enabled("router"));
  EXPECT_FALSE(gate_->ProfilePending());
  // Access was opened for the caller's sake, so the administrator is asked afterwards whether it
  // should stay. The question is kept on disk with the uplink it concerns.
  EXPECT_EQ(Read(tree_.Db("zevra/fw/wan-question.json")), R"({"wan":"wan0"})");
  EXPECT_THAT(Read(tree_.Db("zevra/fw/model.json")), HasSubstr(R"("id":"wan_zevra")"));
  // Keeping the switch must not touch the service that was started for it.
  EXPECT_EQ(CallCount("systemctl disable --now dnsmasq"), 0);
  EXPECT_EQ(Mode(), "router");
  EXPECT_EQ(ifaces_->Hold(), "");

  // The question: closing from the LAN side waits for confirmation.
  base::json::Object n = gate_->hooksOf("router").Notice();
  EXPECT_EQ(n.at("kind"), json::Value("wan-access"));
  EXPECT_EQ(n.at("closing"), json::Value(false));
  // From the LAN side: a window, and the question comes back when the
  // closing is undone.
  errors::Result<json::Value> closing = CallFrom("core.router.wan-access", R"({"keep":false})", "192.168.1.20:5000");
  ASSERT_TRUE(closing.ok()) << closing.error().message();
  // A caller on the LAN side keeps the connection when the uplink is closed, so the change can
  // wait in a window of its own and be confirmed over it.
  EXPECT_EQ(closing->as_object().at("cut"), json::Value(false));
  ASSERT_TRUE(Pending());
  EXPECT_EQ(Pending()->scope, "fw:wan-access");
  EXPECT_EQ(gate_->hooksOf("router").Notice().at("closing"), json::Value(true));
  // One second past a minute, which ends the window. The access rule returns and so must the
  // question, or the access would stay open with nobody asked about it.
  clock_.Advance(61 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !Pending(); }));
  EXPECT_EQ(Read(tree_.Db("zevra/fw/wan-question.json")), R"({"wan":"wan0"})");
  EXPECT_EQ(gate_->hooksOf("router").Notice().at("closing"), json::Value(false));
  // From the uplink side (and from a way that cannot be told): at once.
  closing = CallFrom("core.router.wan-access", R"({"keep":false})", "[::ffff:10.0.0.9]:443");
  ASSERT_TRUE(closing.ok()) << closing.error().message();
  // This caller's own way in is the one being closed, so no confirmation could arrive over it and
  // a window would only undo the change. It is therefore made for good at once.
  EXPECT_EQ(closing->as_object().at("cut"), json::Value(true));
  EXPECT_EQ(Read(tree_.Db("zevra/fw/wan-question.json")), "<none>");
  EXPECT_THAT(Read(tree_.Db("zevra/fw/model.json")), Not(HasSubstr("wan_zevra")));
  EXPECT_FALSE(Pending());
  EXPECT_TRUE(gate_->hooksOf("router").Notice().empty());
  // With the question answered, a well-formed answer is a normal result that carries a problem,
  // while an argument that is neither true nor false fails as a bad request.
  EXPECT_EQ(Call("core.router.wan-access", R"({"keep":true})")->as_object().at("problem"),
            json::Value("there is nothing to answer"));
  EXPECT_EQ(Call("core.router.wan-access", R"({"keep":null})").error().message(),
            "EBADARGS: keep (true or false) is required");
}

// DHCP and DNS that cannot be served on the LAN end the switch: refused
// before the router's firewall is loaded when the settings do not render,
// undone when dnsmasq's file cannot be brought in line with them after it;
// either way the LAN is put back and dnsmasq is never started.
TEST_F(RouterSwitchTest, DHCPAndDNSThatCannotBeServedEndTheSwitch) {
  // check fails before the firewall is loaded and ensure after it, so the two cases end the switch
  // on either side of that step.
  struct Case {
    std::string name;
    errors::Error check, ensure;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"the settings do not render", errors::New("rendering: upstreams[0]: must be an IP address"), errors::Error(),
       "DHCP and DNS could not be set up for the LAN, so Router stays off: rendering: upstreams[0]: must be an IP "
       "address"},
      {"dnsmasq's file is not replaced", errors::Error(), errors::New("dnsmasq refuses the configuration"),
       "DHCP and DNS could not be set up for the LAN, so switching Router on was undone: dnsmasq refuses the "
       "configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the same control again with this case's answers. The family keeps its pointer to the
    // control, so nothing has to be registered anew.
    dhcp_->Fill({.Manager = SideManager("dhcp", tree_.Etc("dnsmasq.d/zevra.conf")),
                 .Bin = "dnsmasq",
                 .Lan = [this] { return roles_->Lan(); },
                 .LanAddr = [this] { return roles_->LanAddr(); },
                 .EnsureLocked = [err = c.ensure] { return err; },
                 .CheckLocked = [err = c.check] { return err; }});
    modgate::Result r = Switch(true, {.LanIface = "eth2"});
    EXPECT_FALSE(modgate::OK(r));
    EXPECT_THAT(modgate::ProblemOf(r), HasSubstr(c.problem));
    // In the second case the firewall was already loaded and has to be undone, so the checks wait
    // until no window is open and the settlement is over.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !Pending() && !rm_busy(); }));
    EXPECT_FALSE(gate_->Enabled("router"));
    EXPECT_EQ(Mode(), "host");
    ExpectLANAsBefore();
    // Counts from the start of the test, so it covers both cases: dnsmasq is started only after
    // both steps have succeeded.
    EXPECT_EQ(CallCount("systemctl enable --now dnsmasq"), 0);
  }
}

TEST_F(RouterSwitchTest, OnUndoneEveryWay) {
  // Both ways of ending the window must lead to the same state. The cases share one fixture, so
  // the second also shows that the first left nothing behind that prevents another switch.
  struct Case {
    std::string name;
    std::function<void(RouterSwitchTest&, const commit::PendingInfo&)> undo;
  };
  for (const Case& c : std::vector<Case>{
           {"rolled back",
            [](RouterSwitchTest& t, const commit::PendingInfo&) {
              ASSERT_TRUE(t.Call("fw.ruleset.rollback", "{}").ok());
            }},
           {"expired", [](RouterSwitchTest& t, const commit::PendingInfo&) { t.clock_.Advance(61 * base::time::kSecond); }},
       }) {
    SCOPED_TRACE(c.name);
    // Settled would otherwise find the line from the pass before and return before this undo is
    // done.
    log_.Clear();
    modgate::Result r = Switch(true, {.LanIface = "eth2"});
    ASSERT_TRUE(modgate::OK(r)) << modgate::ProblemOf(r);
    std::optional<commit::PendingInfo> p = Pending();
    ASSERT_TRUE(p);
    // The caller came from the LAN side, and then the key is left out of the plan file altogether.
    EXPECT_THAT(Read(tree_.Db("zevra/fw/router-on.json")), Not(HasSubstr("wan_access")));
    // Taken after switching on and before the undo, so exactly one stop must follow from the undo
    // itself.
    const int stops = CallCount("systemctl disable --now dnsmasq");
    c.undo(*this, *p);
    ASSERT_TRUE(Settled()) << log_.Text();
    ASSERT_TRUE(testsupport::WaitFor([&] { return Read(tree_.Db("zevra/fw/router-on.json")) == "<none>"; }));
    EXPECT_TRUE(log_.Has("switching Router on was not confirmed; Router is off again")) << log_.Text();
    EXPECT_FALSE(gate_->Enabled("router"));
    EXPECT_EQ(Read(tree_.Path("ip_forward")), "0\n");
    EXPECT_EQ(CallCount("systemctl disable --now dnsmasq"), stops + 1);
    EXPECT_EQ(Mode(), "host");
    ExpectLANAsBefore();
    EXPECT_EQ(Read(tree_.Db("zevra/fw/wan-question.json")), "<none>");
  }
}

TEST_F(RouterSwitchTest, OffKeptAndUndone) {
  // Without a port in the options the configured lan0 is kept and no plan is made.
  ASSERT_TRUE(modgate::OK(Switch(true, {})));
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + Pending()->token + R"("})").ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  EXPECT_EQ(roles_->Lan(), "lan0") << "no plan: the configured port is kept";

  modgate::Result r = Switch(false, {});
  // Switching off needs an answer about the port, since without the router's role its fixed
  // address may no longer be wanted.
  EXPECT_EQ(modgate::ProblemOf(r), "say what the LAN port becomes: keep its address, or become a DHCP client");
  r = Switch(false, {.LAN = "dhcp"});
  // The default caller comes in through lan0, whose address would change as soon as it became a
  // DHCP client. From another port the same request is accepted below.
  EXPECT_EQ(modgate::ProblemOf(r),
            "you are connected through the LAN port (lan0), and making it a DHCP client would cut you off; keep its "
            "address, or do this over another connection");

  // Undone: Router is on again and routes.
  ASSERT_TRUE(modgate::OK(Switch(false, {.LAN = "keep"})));
  // Switching off also takes effect at once and waits in a window; its scope tells the settlement
  // which direction to finish or undo.
  EXPECT_EQ(Pending()->scope, "router:off");
  EXPECT_EQ(Mode(), "host");
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "0\n");
  // dnsmasq was started once when Router was switched on, so the undo has to add one more start to
  // this count.
  const int starts = CallCount("systemctl enable --now dnsmasq");
  log_.Clear();
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(log_.Has("switching Router off was not confirmed; Router is on again"));
  EXPECT_TRUE(gate_->Enabled("router"));
  EXPECT_EQ(Mode(), "router");
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "1\n");
  EXPECT_EQ(CallCount("systemctl enable --now dnsmasq"), starts + 1);

  // Kept with dhcp from another way: the LAN port's own commit follows.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  ASSERT_TRUE(modgate::OK(Switch(false, {.LAN = "dhcp"}, "10.0.0.9:443")));
  // The choice travels in the scope, which is how the settlement knows that the port still has to
  // be changed after the confirmation.
  ASSERT_EQ(Pending()->scope, "router:off:dhcp");
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + Pending()->token + R"("})").ok());
  // The port is changed only after the firewall change is kept, and as a commit of the interfaces
  // manager with a window of its own, so it can be undone separately.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ifaces_->Pending(); }));
  EXPECT_THAT(Read(Ifaces()), HasSubstr("iface lan0 inet dhcp"));
  EXPECT_FALSE(gate_->Enabled("router"));
}

// A broker that stops while "router:on" waits and starts after its
// deadline: the manager undoes the commit while it is built, and the
// start-up then puts the LAN back.
TEST_F(RouterSwitchTest, RestartAfterTheDeadline) {
  ASSERT_TRUE(modgate::OK(Switch(true, {.LanIface = "eth2"})));
  ASSERT_TRUE(Pending());
  // The next start's clock is past the deadline; the first family's
  // timer never fires, since its clock is not moved.
  reg_.reset();
  // Five minutes on, the deadline stored with the commit has passed, so the new manager finds it
  // expired as soon as it reads its state.
  base::time::FakeClock later(clock_.Now().Add(5 * base::time::kMinute));
  FirewallConfig c = RouterConfig();
  c.Clock = &later;
  log_.Clear();
  // The old hooks belong to the family that was just destroyed; they are cleared before Register
  // installs the new ones.
  gate_->SetHooks("router", {});
  ifaces_ = std::make_shared<netctl::InterfacesControl>();
  dhcp_ = std::make_shared<netctl::DHCPControl>();
  c.Interfaces = ifaces_;
  c.DHCP = dhcp_;
  Register(c);
  // The firewall and the gate's record are put right while the family registers. The port cannot
  // be, as the interfaces control is still empty, so the plan file stays to carry that part over.
  EXPECT_FALSE(gate_->Enabled("router"));
  EXPECT_NE(Read(tree_.Db("zevra/fw/router-on.json")), "<none>") << "the LAN waits for the interfaces";
  dhcp_->Fill({.Manager = SideManager("dhcp", tree_.Etc("dnsmasq.d/zevra.conf")),
               .Bin = "dnsmasq",
               .Lan = [this] { return roles_->Lan(); },
               .LanAddr = [this] { return roles_->LanAddr(); },
               .EnsureLocked = [] { return errors::Error(); }});
  // Filling the interfaces starts the rest of the undo. DHCP is filled before it, so both managers
  // are there when the LAN is put back.
  ifaces_->Fill({.Manager = SideManager("interfaces", Ifaces()),
                 .ConfPath = Ifaces(),
                 .Ifdown = "ifdown",
                 .IP = "ip",
                 .Run = [](const std::vector<std::string>&, bool) { return netctl::IfaceRun{}; }});
  EXPECT_TRUE(log_.Has("fw: a commit from alice was never confirmed; rolling back")) << log_.Text();
  EXPECT_TRUE(log_.Has(
      "switching Router on was not confirmed before the zevra restarted; putting the LAN port back as it was"));
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "0\n");
  EXPECT_EQ(Mode(), "host");
  ExpectLANAsBefore();
}

// From the LAN side no access is opened, and nothing is asked after.
TEST_F(RouterSwitchTest, FromTheLANSideNoQuestion) {
  ASSERT_TRUE(modgate::OK(Switch(true, {.LanIface = "eth2"})));
  EXPECT_THAT(Read(tree_.Db("zevra/fw/router-on.json")), Not(HasSubstr("open_wan")));
  Confirm();
  EXPECT_EQ(Read(tree_.Db("zevra/fw/wan-question.json")), "<none>");
  EXPECT_THAT(Read(tree_.Db("zevra/fw/model.json")), Not(HasSubstr("wan_zevra")));
  // The rules have to move with the port: had they still named lan0, devices on eth2 would not be
  // covered by them.
  EXPECT_THAT(Read(tree_.Db("zevra/fw/model.json")), HasSubstr(R"("in":"eth2")")) << "the LAN rules follow the port";
  EXPECT_THAT(Read(tree_.Db("zevra/fw/model.json")), Not(HasSubstr(R"("in":"lan0")")));
}

TEST_F(RouterSwitchTest, SwitchingOnIsRefusedBeforeAnythingChanges) {
  // A firewall change of the administrator's waits.
  const std::string own =
      R"({"model":{"table_name":"filter","rules":[{"id":"x","action":"accept","chain":"input","proto":"tcp","port":"8081"}]}})";
  // This leaves a commit waiting in the firewall's own manager, the same one a switch would use.
  // Switching now would mix the two undos, so it is refused first.
  errors::Result<json::Value> c = Call("fw.ruleset.commit", own);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(Pending());
  EXPECT_EQ(modgate::ProblemOf(Switch(true, {.LanIface = "eth2"})), std::string(
      "a firewall change is waiting to be confirmed; keep it or put it back first"));
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  ExpectLANAsBefore();

  // The configured LAN port gets its address by DHCP.
  Write(Ifaces(), "auto lan0\niface lan0 inet dhcp\n");
  // With no port chosen the switch would keep lan0, whose stanza now says dhcp. The interfaces
  // file is checked before anything is written, which the missing window below confirms.
  EXPECT_EQ(modgate::ProblemOf(Switch(true, {})),
            "the LAN port (lan0) gets its address by DHCP; give it a fixed address on the Network page first -- a "
            "router hands out addresses on it");
  EXPECT_FALSE(gate_->Enabled("router"));
  EXPECT_FALSE(Pending());
}

// An undo that cannot put the port back still resets the rest, keeps the
// plan, and is tried again at the next switch.
TEST_F(RouterSwitchTest, AnUndoIsBestEffortAndTriedAgain) {
  ASSERT_TRUE(modgate::OK(Switch(true, {.LanIface = "eth2"})));
  // Bob's change takes up the interfaces manager, which holds one waiting commit at a time, so the
  // undo of the switch cannot bring in its own change.
  errors::Result<commit::PendingInfo> other = ifaces_->ToDHCP("lan0", "bob", "someone else's change");
  ASSERT_TRUE(other.ok()) << other.error().message();
  log_.Clear();
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return log_.Has("could not all be put back"); }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  EXPECT_TRUE(log_.Has("could not all be put back (tried again when Router is next switched on, or the zevra "
                       "restarts): eth2: an interface change is waiting to be confirmed\n"))
      << log_.Text();
  // The configuration and the DHCP settings are put back although the port could not be: one
  // failing step does not stop the others.
  EXPECT_EQ(Read(tree_.Etc("zevra/zevra.conf")), conf_before_);
  EXPECT_EQ(Read(DHCPModel()), kDHCP);
  // The plan is the only record of what the LAN was before, so it stays until the port too has
  // been put back.
  EXPECT_NE(Read(tree_.Db("zevra/fw/router-on.json")), "<none>");
  EXPECT_EQ(ifaces_->Hold(), "the LAN port from switching Router on is still to be put back; see the Modules page");
  EXPECT_EQ(gate_->hooksOf("router").Notice().at("kind"), json::Value("lan-not-restored"));

  // A new switch first finishes the old undo. That fails for the same reason, and the refusal
  // names it; starting on a half restored LAN would lose the state to return to.
  EXPECT_EQ(modgate::ProblemOf(Switch(true, {.LanIface = "eth2"})),
            "the LAN port from the last time Router was switched on could not be put back yet (eth2: an interface "
            "change is waiting to be confirmed); try again once that is sorted out");
  EXPECT_NE(ifaces_->Hold(), "Router is being switched; try again in a moment") << "switching is over";

  // Ending Bob's change frees the manager, so the next switch can finish the old undo before it
  // begins.
  ASSERT_TRUE(ifaces_->Manager()->Rollback("test").ok());
  ASSERT_TRUE(modgate::OK(Switch(true, {})));
  EXPECT_EQ(roles_->Lan(), "lan0") << "the old plan was undone first";
  EXPECT_EQ(Read(Ifaces()), kIfaces);
}

// A settlement waits for the gate while another module is being switched;
// neither waits on the other for longer than that.
TEST_F(RouterSwitchTest, AnExpiryWhileAnotherModuleIsSwitched) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set on the other thread and read by this one, hence atomic.
  std::atomic<bool> in_hook{false};
  modgate::ModuleHooks nas;
  // Blocks inside the gate's switch of nas until the test lets go, which keeps the gate taken
  // while the router's window runs out.
  nas.Disable = [&](const Context&) {
    in_hook = true;
    released.wait();
    return errors::Error();
  };
  gate_->SetHooks("nas", nas);
  ASSERT_TRUE(modgate::OK(Switch(true, {.LanIface = "eth2"})));
  std::thread other([&] {
    proto::Actor a;
    a.User = "bob";
    modgate::Result r = gate_->setWith(base::context::Background(), "nas", false, a, {});
    EXPECT_TRUE(modgate::OK(r)) << modgate::ProblemOf(r);
  });
  // The clock may move only once nas is inside its hook; otherwise the settlement could get the
  // gate first and nothing would be tested.
  ASSERT_TRUE(testsupport::WaitFor([&] { return in_hook.load(); }));
  clock_.Advance(61 * base::time::kSecond);
  // The hold is set before the settlement waits for the gate, so other changes are refused during
  // that wait as well.
  ASSERT_TRUE(testsupport::WaitFor([&] { return rm_busy(); }));
  EXPECT_EQ(ifaces_->Hold(), "Router is being switched; try again in a moment");
  release.set_value();
  // Joined before the settlement is checked, as the gate is free only once the switch of nas has
  // returned.
  other.join();
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !rm_busy(); }));
  EXPECT_FALSE(gate_->Enabled("router"));
  EXPECT_FALSE(gate_->Enabled("nas"));
  ExpectLANAsBefore();
  proto::Actor a;
  a.User = "bob";
  // A last switch shows that the gate was released by both sides.
  EXPECT_TRUE(modgate::OK(gate_->setWith(base::context::Background(), "nas", true, a, {})));
}

// keepSwitch keeps the switch and waits for its settlement, but never
// longer than its context; meanwhile a new switch is refused.
TEST_F(RouterSwitchTest, KeepSwitchAndASettlementUnderWay) {
  modgate::ModuleHooks h = gate_->hooksOf("router");
  ASSERT_TRUE(modgate::OK(Switch(true, {})));
  // Confirms the open window and returns only after the settlement, so the checks that follow need
  // no wait.
  ASSERT_TRUE(h.KeepSwitch(base::context::Background()).ok());
  EXPECT_FALSE(Pending());
  EXPECT_TRUE(gate_->Enabled("router"));
  EXPECT_FALSE(rm_busy());

  // An undone switch whose settlement is held in stopping dnsmasq.
  ASSERT_TRUE(modgate::OK(Switch(false, {.LAN = "keep"})));
  Confirm();
  ASSERT_TRUE(modgate::OK(Switch(true, {})));
  // Created only now, because any earlier switch that stops dnsmasq would have been caught by it
  // too.
  Write(Hold(), "");
  const int stops = CallCount("systemctl disable --now dnsmasq");
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  // dnsmasq's stop comes after the gate's record, and the hold after it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return CallCount("systemctl disable --now dnsmasq") > stops; }));
  // The gate already records Router as off while the settlement goes on, so the gate's state alone
  // does not tell that a switch is finished.
  EXPECT_TRUE(rm_busy());
  EXPECT_FALSE(gate_->Enabled("router"));
  // Refused at once instead of waiting, since a new switch would change the files the settlement
  // is still putting back.
  EXPECT_EQ(modgate::ProblemOf(Switch(true, {})),
            "the last Router switch is still being settled; try again in a moment");
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  cancel();
  errors::Error err = h.KeepSwitch(ctx);
  // A cancelled context ends only the wait. The settlement goes on by itself, which the next check
  // shows.
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(rm_busy());
  ::unlink(Hold().c_str());
  // Nothing is left to confirm here, so it only waits for the settlement and succeeds. It does not
  // turn the undone switch into a kept one: Router stays off.
  ASSERT_TRUE(h.KeepSwitch(base::context::Background()).ok());
  EXPECT_FALSE(rm_busy());
  EXPECT_FALSE(gate_->Enabled("router"));
}

}  // namespace
}  // namespace zevra::broker::firewall
