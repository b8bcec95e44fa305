// zevra-brokerd's firewall in a machine of the test's own: the broker
// runs in development mode inside the test's network namespace, with a
// veth port as its LAN, every path in a temporary tree and the recording
// stand-ins first on its search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const std::string site = tree_.Path("site");
  std::filesystem::create_directories(site);
  std::ofstream(site + "/hello") << "from the LAN host\n";
  testsupport::ChildOptions in_lan;
  in_lan.netns = lan_host.Name();
  testsupport::Child web({"/usr/bin/busybox", "httpd", "-f", "-p", "192.168.77.165:8000", "-h", site},
                         tree_.Path("httpd.log"), in_lan);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return lan_host.Exec("curl -sf --max-time 2 -o /dev/null http://192.168.77.165:8000/hello") == 0;
  })) << web.Output();
  Start();

  auto fetch = [&] {
    std::string body;
    wan_host.Exec("curl -s --max-time 5 http://203.0.113.2:8080/hello", &body);
    return body;
  };
  auto commit = [&](const zevra::nftconf::Ruleset& rs) {
    auto pending = Call("fw.ruleset.commit", R"({"model":)" + json::Marshal(rs).value_or("") + R"(,"window_sec":60})");
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
    auto kept = Call("fw.ruleset.confirm", R"({"token":")" + std::string(pending->at("token").as_string()) + R"("})");
    ASSERT_TRUE(kept.ok()) << kept.error().message();
  };
  zevra::nftconf::Ruleset rs = zevra::nftconf::DayZero(443, 22, "lan0");
  rs.NAT.push_back(
      zevra::nftconf::NATRule{"web", "forward", "wan0", "", "", "tcp", "8080", "192.168.77.165", "8000", "web server"});
  commit(rs);
  EXPECT_EQ(fetch(), "from the LAN host\n") << Live();

  rs.NAT.clear();
  commit(rs);
  EXPECT_EQ(fetch(), "") << Live();
  web.Signal(SIGTERM);
  web.Wait();
}

}  // namespace
