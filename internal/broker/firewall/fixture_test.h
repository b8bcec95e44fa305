// The firewall family over a machine of the test's own: its files in a
// temporary tree, nft run only inside the test's network namespace, the
// uplink and the machine's subnets given by the test, and a log the test
// reads back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/verb_call.h"

namespace zevra::broker::firewall {

using testsupport::LogBuffer;

// A module as the gate knows it from its manifest.
inline modgate::ModuleInfo Module(const std::string& id, bool default_off = false, const std::string& part_of = "") {
  modgate::ModuleInfo m;
  m.ID = id;
  m.Name = id;
  m.DefaultOff = default_off;
  m.PartOf = part_of;
  return m;
}

// Public throughout: the cases of a table are lambdas over the fixture.
class FirewallTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
  }

  // A gate that knows the given modules; Router, when among them, starts
  // as recorded by router_on.
  void MakeGate(const std::vector<modgate::ModuleInfo>& modules) {
    modgate::ModulesConfig mc;
    mc.StatePath = tree_.Db("zevra/modules/state.json");
    mc.Modules = modules;
    mc.DpkgStatus = tree_.Path("dpkg-status");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
  }
  // Host mode: a Router module that is off.
  void HostMode() {
    MakeGate({Module("router", true), Module("fw")});
    gate_->Restore("router", false, "test");
  }

  FirewallConfig Config() {
    FirewallConfig c;
    c.ConfPath = tree_.Etc("zevra/nftables.conf");
    c.StateDir = tree_.Db("zevra/fw");
    c.NftPath = tree_.Nft();
    c.LanIface = lan_;
    c.Gate = gate_.get();
    c.ModuleServices = services_;
    c.Subnets = [this] { return subnets_; };
    c.WatchSubnets = false;
    c.Logger = log_.Logger();
    c.ForwardingProc = tree_.Path("ip_forward");
    c.SysctlDir = tree_.Etc("sysctl.d");
    c.DefaultRoute = [this](const base::context::Context&) { return uplink_; };
    c.Go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    return c;
  }

  // The "fw" manager as the family builds it, over Config().
  std::shared_ptr<commit::CommitManager> Manager(const FirewallConfig& c) {
    commit::CommitConfig cc = commitverbs::withBrokerCore(fwCommitConfig(c), nullptr, nullptr);
    auto m = commit::NewCommitManager(std::move(cc));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  // Registers the whole family.
  void Register(FirewallConfig c) {
    reg_ = std::make_unique<server::Registry>();
    errors::Error err = RegisterFirewallVerbs(*reg_, c);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Validates and runs a verb as the verb server would.
  errors::Result<json::Value> Call(const std::string& verb_name, const std::string& args, const std::string& user = "alice") {
    return testsupport::CallVerb(*reg_, verb_name, args, user);
  }

  // Commits the model (its JSON) with a window and confirms it.
  void CommitAndKeep(const std::string& model) {
    auto answer = Call("fw.ruleset.commit", R"({"model":)" + model + R"(,"window_sec":300})");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    const json::Object* o = answer->if_object();
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->contains("token")) << json::Marshal(*answer).value_or("");
    const std::string token(o->at("token").as_string());
    // A change of comments alone settles at once, with no token.
    if (!token.empty()) {
      ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok());
    }
  }

  std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
  std::string RulesetFile() { return Read(tree_.Etc("zevra/nftables.conf")); }
  std::string Live() {
    std::string out;
    tree_.NftCmd("list ruleset", &out);
    return out;
  }
  void Write(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    testsupport::Sh("mkdir -p '" + dir + "'");
    ASSERT_TRUE(base::fs::WriteFileSync(path, text, 0644).ok()) << path;
  }

  testsupport::NetTree tree_{"zfw"};
  LogBuffer log_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<server::Registry> reg_;
  std::string lan_;
  std::string uplink_;
  std::vector<std::string> subnets_;
  std::vector<nftconf::HostService> services_;
  // Declared last: the family's follow-up tasks end before anything they
  // use is gone.
  base::sync::TaskGroup tasks_;
};

}  // namespace zevra::broker::firewall
