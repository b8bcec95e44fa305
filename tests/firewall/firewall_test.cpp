// zevra-brokerd's firewall in a machine of the test's own: the broker
// runs in development mode inside the test's network namespace, with a
// veth port as its LAN, every path in a temporary tree and the recording
// stand-ins first on its search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/child.h"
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

broker::proto::Actor actor() {
  broker::proto::Actor a;
  a.User = "e2e";
  a.UserID = 7;
  return a;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

class FirewallE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
  }
  void Start(const std::string& extra = "") {
    conf_ = tree_.BrokerConf("lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n" + extra);
    broker_ = tree_.StartBroker(conf_, {"0:core", "0:fw"});
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << read(tree_.BrokerLog());
  }
  void Stop() {
    broker_->Signal(SIGTERM);
    broker_->Wait();
    broker_.reset();
  }
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args) {
    broker::Client client(tree_.BrokerSocket(), 20 * base::time::kSecond);
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, actor());
    if (!err.ok()) return err;
    return out;
  }
  std::string Live() {
    std::string out;
    tree_.NftCmd("list ruleset", &out);
    return out;
  }
  std::string Log() { return read(tree_.BrokerLog()); }

  // Commits the model and confirms it.
  void Keep(const zevra::nftconf::Ruleset& rs) {
    auto pending = Call("fw.ruleset.commit", R"({"model":)" + json::Marshal(rs).value_or("") + R"(,"window_sec":60})");
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
    auto kept = Call("fw.ruleset.confirm", R"({"token":")" + std::string(pending->at("token").as_string()) + R"("})");
    ASSERT_TRUE(kept.ok()) << kept.error().message();
  }

  // The LAN host behind lan0 (192.168.77.165, its default route the
  // router) and the host beyond the uplink wan0 (203.0.113.1; the router
  // is 203.0.113.2 there), with forwarding on in the router's namespace.
  void JoinHosts(const testsupport::NetNamespace& lan_host, const testsupport::NetNamespace& wan_host) {
    ASSERT_TRUE(lan_host.ok() && wan_host.ok()) << lan_host.Why() << wan_host.Why();
    const testsupport::NetNamespace& router = tree_.Namespace();
    ASSERT_EQ(router.Exec("ip link set lan0p netns " + lan_host.Name()), 0);
    std::string out;
    ASSERT_EQ(lan_host.Exec("ip link set lo up && ip addr add 192.168.77.165/24 dev lan0p && ip link set lan0p up && "
                            "ip route add default via 192.168.77.1",
                            &out),
              0)
        << out;
    ASSERT_EQ(testsupport::Veth(router, "wan0", "203.0.113.2/24", wan_host, "wan0p", "203.0.113.1/24"), "");
    // The broker's forwarding switch is a file of the tree here; the
    // namespace's own is set by hand.
    ASSERT_EQ(router.Exec("sysctl -qw net.ipv4.ip_forward=1", &out), 0) << out;
  }
  // A web server in the namespace at addr:port whose page /hello says text.
  std::unique_ptr<testsupport::Child> Web(const testsupport::NetNamespace& ns, const std::string& addr,
                                          const std::string& name, const std::string& text) {
    const std::string site = tree_.Path("site-" + name);
    std::filesystem::create_directories(site);
    std::ofstream(site + "/hello") << text;
    testsupport::ChildOptions in;
    in.netns = ns.Name();
    auto web = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/busybox", "httpd", "-f", "-p", addr, "-h", site},
        tree_.Path("httpd-" + name + ".log"), in);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return ns.Exec("curl -sf --max-time 2 -o /dev/null http://" + addr + "/hello") == 0; }))
        << web->Output();
    return web;
  }
  // The page at addr asked from inside the namespace; empty when none answers.
  static std::string Fetch(const testsupport::NetNamespace& ns, const std::string& addr) {
    std::string body;
    ns.Exec("curl -s --max-time 5 http://" + addr + "/hello", &body);
    return body;
  }

  testsupport::NetTree tree_{"zfwe"};
  std::string conf_;
  std::unique_ptr<testsupport::Child> broker_;
};

TEST_F(FirewallE2E, ARouterInstallsCommitsUndoesAndSharesItsFirewall) {
  Start();
  const std::string file = tree_.Etc("zevra/nftables.conf");
  const std::string model = tree_.Db("zevra/fw_state_dir/model.json");
  EXPECT_THAT(Log(), HasSubstr("no firewall was configured; installed the default ruleset"));
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(model), 0600u);
  std::string out;
  EXPECT_EQ(tree_.NftCmd("list table inet filter", &out), 0) << out;

  // A commit with a window is live at once and undone at its deadline.
  auto pending = Call("fw.ruleset.commit", testsupport::FirewallCommitArgs("e2e", "8089", 15));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
  EXPECT_THAT(Live(), HasSubstr("zevra_rule_e2e"));
  auto second = Call("fw.ruleset.commit", testsupport::FirewallCommitArgs("other", "8090", 15));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("is still awaiting confirmation"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Live().find("zevra_rule_e2e") == std::string::npos; },
                                   std::chrono::seconds(60)))
      << Live();
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerAudit(), "fw.rollback", testsupport::Match::kSubstring).found);

  // Kept, it is stored.
  pending = Call("fw.ruleset.commit", testsupport::FirewallCommitArgs("kept", "8091", 60));
  ASSERT_TRUE(pending.ok() && pending->as_object().contains("token")) << text(*pending);
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + std::string(pending->at("token").as_string()) + R"("})").ok());
  EXPECT_THAT(read(model), HasSubstr(R"("id":"kept")"));

  // A body that is not the rendering installs nothing.
  std::string args = testsupport::FirewallCommitArgs("sent", "8092", 60);
  args.replace(args.size() - 1, 0, R"(,"body":"table inet filter { }\n")");
  auto declined = Call("fw.ruleset.commit", args);
  ASSERT_TRUE(declined.ok()) << declined.error().message();
  EXPECT_THAT(text(*declined), HasSubstr("the configuration sent is not what its model renders to"));
  EXPECT_THAT(Live(), Not(HasSubstr("zevra_rule_sent")));

  // A restart loads the file as it is.
  const std::string before = read(file);
  Stop();
  Start();
  EXPECT_THAT(Log(), HasSubstr("loaded the firewall from " + file));
  EXPECT_EQ(read(file), before);

  // Sharing.
  auto bad = Call("fw.sharing.set", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("sharing must be true or false"));
  auto off = Call("fw.sharing.set", R"({"sharing":false})");
  ASSERT_TRUE(off.ok()) << off.error().message();
  EXPECT_EQ(text(*off), R"({"ok":true,"sharing":false})");
  EXPECT_EQ(read(tree_.Path("proc/ip_forward")), "0\n");
  EXPECT_THAT(read(tree_.Etc("sysctl.d/90-zevra-forwarding.conf")), HasSubstr("net.ipv4.ip_forward = 0"));
  auto on = Call("fw.sharing.set", R"({"sharing":true})");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(read(tree_.Path("proc/ip_forward")), "1\n");
  EXPECT_THAT(read(tree_.Etc("sysctl.d/90-zevra-forwarding.conf")), HasSubstr("net.ipv4.ip_forward = 1"));
  std::string files;
  testsupport::Sh("ls -a '" + tree_.Etc("zevra") + "'", &files);
  EXPECT_THAT(files, Not(HasSubstr(".zevra-sharing-")));
}

TEST_F(FirewallE2E, AMachineWhoseRouterIsOffIsAHost) {
  std::string dir = tree_.Path("modules/router");
  testsupport::Sh("mkdir -p '" + dir + "' '" + tree_.Db("zevra/modules") + "'");
  std::ofstream(dir + "/module.json")
      << R"({"id":"router","name":"Router","api_version":1,"group":true,"default_off":true})";
  std::ofstream(tree_.Db("zevra/modules/state.json")) << R"({"version":1,"modules":{"router":{"enabled":false}}})";
  Start();
  EXPECT_THAT(Log(), HasSubstr("this machine is not a router; installed the base firewall"));
  EXPECT_THAT(read(tree_.Etc("zevra/nftables.conf")), HasSubstr("# zevra-mode: host"));
  auto sharing = Call("fw.sharing.set", R"({"sharing":true})");
  ASSERT_TRUE(sharing.ok()) << sharing.error().message();
  EXPECT_EQ(text(*sharing), R"({"ok":false,"problems":["sharing the connection is a router's; switch Router on first"]})");
  auto def = Call("fw.ruleset.default", "{}");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->at("model").at("table_name"), json::Value("filter"));
  EXPECT_TRUE(def->at("model").at("rules").as_array().empty()) << text(*def);
}

// A port forward made as the firewall page makes one, the forward alone in
// the model's NAT list: a host on the uplink side reaches the LAN host
// through it, and no longer once it is gone.
TEST_F(FirewallE2E, APortForwardForwardsUntilItIsRemoved) {
  testsupport::NetNamespace lan_host("zfwl"), wan_host("zfww");
  JoinHosts(lan_host, wan_host);
  std::unique_ptr<testsupport::Child> web = Web(lan_host, "192.168.77.165:8000", "lan", "from the LAN host\n");
  Start();

  auto fetch = [&] { return Fetch(wan_host, "203.0.113.2:8080"); };
  zevra::nftconf::Ruleset rs = zevra::nftconf::DayZero(443, 22, "lan0");
  rs.NAT.push_back(
      zevra::nftconf::NATRule{"web", "forward", "wan0", "", "", "tcp", "8080", "192.168.77.165", "8000", "web server"});
  Keep(rs);
  EXPECT_EQ(fetch(), "from the LAN host\n") << Live();

  rs.NAT.clear();
  Keep(rs);
  EXPECT_EQ(fetch(), "") << Live();
}

// A model the previous version kept, with forwards the page may no longer
// add: the broker's start renders it, each forward loads as it did (or,
// without a port of its own, on the uplink for this machine's own
// addresses), its drop rule is kept, and the page names every one. Its
// forward of tcp/80 leaves the house's own web and the router's redirect
// alone. A change that sends it back as it is is kept; a new forward of
// the same kind is refused.
TEST_F(FirewallE2E, AKeptModelWithForwardsThePageNoLongerTakesStillRendersAndIsNamed) {
  testsupport::NetNamespace lan_host("zfwl"), wan_host("zfww");
  JoinHosts(lan_host, wan_host);
  std::unique_ptr<testsupport::Child> target = Web(lan_host, "192.168.77.165:8000", "lan", "from the LAN host\n");
  std::unique_ptr<testsupport::Child> site = Web(wan_host, "203.0.113.1:80", "site", "a site on the internet\n");
  std::unique_ptr<testsupport::Child> redirect =
      Web(tree_.Namespace(), "192.168.77.1:80", "redirect", "the router's redirect\n");

  zevra::nftconf::Ruleset old = testsupport::KeptDoubtfulModel("192.168.077.165");
  const std::string model = tree_.Db("zevra/fw_state_dir/model.json");
  std::filesystem::create_directories(tree_.Db("zevra/fw_state_dir"));
  ASSERT_TRUE(base::fs::WriteFile(model, json::Marshal(old).value_or(""), 0600).ok());
  // What the previous version loaded: a file of its own, which the start
  // finds no longer matches the model.
  std::filesystem::create_directories(tree_.Etc("zevra"));
  ASSERT_TRUE(base::fs::WriteFile(tree_.Etc("zevra/nftables.conf"),
                                  "#!/usr/sbin/nft -f\n# zevra-mode: router\ntable inet filter { }\n", 0644)
                  .ok());
  Start();
  EXPECT_THAT(Log(), HasSubstr("the ruleset no longer matched the model; re-rendered"));
  const std::string live = Live();
  for (const char* line : {
           "iifname \"wan0\" fib daddr type local tcp dport 80 dnat ip to 192.168.77.165:8000",
           "iifname \"lan0\" tcp dport 9999 dnat ip to 192.168.77.165:8000",
           "iifname \"wan0\" fib daddr type local tcp dport 291 dnat ip to 192.168.77.165:8000",
           "iifname \"wan0\" fib daddr type local tcp dport 80 dnat ip to 192.168.63.165",
           "ip saddr 8.0.0.1 counter name \"zevra_rule_nope\" drop",
       }) {
    EXPECT_THAT(live, HasSubstr(line)) << live;
  }

  // The forward works from outside; the house's own web, and the
  // router's own page on its LAN address, are untouched.
  EXPECT_EQ(Fetch(wan_host, "203.0.113.2:80"), "from the LAN host\n") << live;
  EXPECT_EQ(Fetch(lan_host, "203.0.113.1:80"), "a site on the internet\n") << live;
  EXPECT_EQ(Fetch(lan_host, "192.168.77.1:80"), "the router's redirect\n") << live;

  auto shown = Call("fw.ruleset.model", "{}");
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  ASSERT_TRUE(shown->as_object().contains("problems")) << text(*shown);
  std::vector<std::string> fields;
  for (const json::Value& p : shown->at("problems").as_array()) {
    std::string t(p.as_string());
    fields.push_back(t.substr(0, t.find(':')));
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"rules[5].from", "nat[0].in", "nat[1].in", "nat[2].port", "nat[3].to",
                                              "nat[3].port"}))
      << text(*shown);

  auto commit = [&](const zevra::nftconf::Ruleset& rs) {
    return Call("fw.ruleset.commit", R"({"model":)" + json::Marshal(rs).value_or("") + R"(,"window_sec":60})");
  };
  // Sent back with a new forward of the same kind, only the new one is
  // refused.
  zevra::nftconf::Ruleset more = old;
  more.NAT.push_back(zevra::nftconf::NATRule{"dns", "forward", "", "", "", "udp", "53", "192.168.77.165", "", ""});
  auto refused = commit(more);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->at("ok"), json::Value(false)) << text(*refused);
  const std::string problem(refused->at("problem").as_string());
  EXPECT_THAT(problem, HasSubstr("nat[4].in:"));
  for (const char* kept : {"rules[", "nat[0]", "nat[1]", "nat[2]", "nat[3]"}) EXPECT_THAT(problem, Not(HasSubstr(kept)));
  // Sent back with a change elsewhere, it is kept as it is.
  zevra::nftconf::Ruleset changed = old;
  changed.Rules[5].Label = "an old neighbour";
  zevra::nftconf::Rule game;
  game.ID = "game";
  game.Action = "accept";
  game.Chain = "input";
  game.In = "wan0";
  game.Proto = "udp";
  game.Port = "27015";
  changed.Rules.push_back(game);
  auto pending = commit(changed);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
  auto confirmed = Call("fw.ruleset.confirm", R"({"token":")" + std::string(pending->at("token").as_string()) + R"("})");
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().message();
  EXPECT_THAT(read(model), HasSubstr("an old neighbour"));
  EXPECT_THAT(read(model), HasSubstr(R"("id":"game")"));
  EXPECT_THAT(Live(), HasSubstr("iifname \"wan0\" fib daddr type local tcp dport 80 dnat ip to 192.168.77.165:8000"));
  EXPECT_EQ(Fetch(lan_host, "203.0.113.1:80"), "a site on the internet\n");
}

// Forwards of tcp/8080 and udp/5300 to the LAN host and tcp/8443 open on
// the uplink, each carrying a connection from beyond the uplink, while the
// LAN host holds one of its own to tcp/8080 out there: once a change that
// takes them away is kept, the three connections they let in end and the
// LAN host's own goes on.
TEST_F(FirewallE2E, AConnectionARemovedRuleLetInEndsOnceTheChangeIsKept) {
  testsupport::NetNamespace lan_host("zfwl"), wan_host("zfww");
  JoinHosts(lan_host, wan_host);
  const testsupport::NetNamespace& router = tree_.Namespace();
  Start();
  zevra::nftconf::Ruleset rs = zevra::nftconf::DayZero(443, 22, "lan0");
  const zevra::nftconf::Ruleset plain = rs;
  rs.NAT = {zevra::nftconf::NATRule{"web", "forward", "wan0", "", "", "tcp", "8080", "192.168.77.165", "8000", ""},
            zevra::nftconf::NATRule{"game", "forward", "wan0", "", "", "udp", "5300", "192.168.77.165", "", ""}};
  zevra::nftconf::Rule open;
  open.ID = "alt_web";
  open.Action = "accept";
  open.Chain = "input";
  open.In = "wan0";
  open.Proto = "tcp";
  open.Port = "8443";
  rs.Rules.push_back(open);
  Keep(rs);

  // The listeners: the LAN host's, the router's own and one out there.
  const int lan_web = testsupport::SocketIn(lan_host, SOCK_STREAM, "192.168.77.165", 8000);
  const int lan_game = testsupport::SocketIn(lan_host, SOCK_DGRAM, "192.168.77.165", 5300);
  const int router_web = testsupport::SocketIn(router, SOCK_STREAM, "203.0.113.2", 8443);
  const int far_web = testsupport::SocketIn(wan_host, SOCK_STREAM, "203.0.113.1", 8080);
  // The connections, each from a port of its own.
  const int via_web = testsupport::SocketIn(wan_host, SOCK_STREAM, "203.0.113.1", 41000, "203.0.113.2", 8080);
  const int via_game = testsupport::SocketIn(wan_host, SOCK_DGRAM, "203.0.113.1", 41001, "203.0.113.2", 5300);
  const int to_router = testsupport::SocketIn(wan_host, SOCK_STREAM, "203.0.113.1", 41002, "203.0.113.2", 8443);
  const int lan_own = testsupport::SocketIn(lan_host, SOCK_STREAM, "192.168.77.165", 41003, "203.0.113.1", 8080);
  for (int fd : {lan_web, lan_game, router_web, far_web, via_web, via_game, to_router, lan_own}) ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(via_game, "x", 1, 0), 1);
  char byte = 0;
  ASSERT_EQ(::recv(lan_game, &byte, 1, 0), 1) << "the datagram came through the forward";
  std::vector<int> accepted;
  for (int l : {lan_web, router_web, far_web}) {
    accepted.push_back(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.back(), 0);
  }
  const std::vector<std::string> ends = {"tcp 203.0.113.1:41000", "udp 203.0.113.1:41001", "tcp 203.0.113.1:41002"};
  const std::string stays = "tcp 192.168.77.165:41003";
  std::vector<std::string> table = testsupport::Tracked(router);
  for (const std::string& f : ends) ASSERT_NE(std::find(table.begin(), table.end(), f), table.end()) << f;
  ASSERT_NE(std::find(table.begin(), table.end(), stays), table.end());

  Keep(plain);
  ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "ended 3 tracked connection(s) that only the removed rules let in",
                                         testsupport::Match::kSubstring)
                  .found)
      << Log();
  table = testsupport::Tracked(router);
  for (const std::string& f : ends) EXPECT_EQ(std::find(table.begin(), table.end(), f), table.end()) << f;
  EXPECT_NE(std::find(table.begin(), table.end(), stays), table.end());
  for (int fd : accepted) ::close(fd);
  for (int fd : {lan_web, lan_game, router_web, far_web, via_web, via_game, to_router, lan_own}) ::close(fd);
}

}  // namespace
