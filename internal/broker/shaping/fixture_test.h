// Line sharing over a machine of the test's own: the settings in a
// temporary tree, nft and ip run for real inside the test's network
// namespace, tc a recording stand-in (this kernel has no cake), and a fake
// clock for boosts, the upkeep's ticker and the measurement's windows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/broker/shaping/shaping.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/nettree.h"

namespace zevra::broker::shaping {


class ShapingTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("wan0", "192.0.2.2/24"));
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    testsupport::Sh("mkdir -p '" + StateDir() + "'");
    ::setenv("ZEVRA_STANDIN_LOG", tree_.StandinLog().c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", tree_.Path("standin.table").c_str(), 1);
    // What the real tc shows of a cake queue.
    tree_.Answer("tc", "qdisc", 0, "qdisc cake 8001: root refcnt 2 bandwidth 9Mbit diffserv4");
  }

  std::string StateDir() const { return tree_.Db("zevra/fw"); }
  std::string Settings() const { return base::fs::ReadFile(StateDir() + "/shaping.json").value_or("<none>"); }

  ShapingConfig Config() {
    ShapingConfig c;
    c.StateDir = StateDir();
    c.NftPath = tree_.Nft();
    c.IPPath = tree_.Tool("ip");
    c.TcPath = tree_.StandinDir() + "/tc";
    c.Available = [this] { return available_; };
    c.Wan = [this](const Context&) { return wan_; };
    c.Lan = [this] { return lan_; };
    c.Clock = &clock_;
    c.Logger = log_.Logger();
    return c;
  }
  std::shared_ptr<Shaping> Store() {
    if (!store_) store_ = std::make_shared<Shaping>(Config());
    return store_;
  }

  // The stand-in's calls of tc since the last Forget.
  std::vector<std::string> TcCalls() {
    std::vector<std::string> out;
    std::vector<std::string> all = tree_.StandinCalls();
    for (size_t i = seen_; i < all.size(); i++) {
      if (all[i].rfind("tc ", 0) == 0) out.push_back(all[i]);
    }
    return out;
  }
  void Forget() { seen_ = tree_.StandinCalls().size(); }

  bool HasIFB() { return tree_.Namespace().Exec("ip link show zevraifb") == 0; }
  bool HasTable() { return tree_.NftCmd("list table inet zevra_qos") == 0; }

  testsupport::NetTree tree_{"zsh"};
  base::time::FakeClock clock_;
  testsupport::LogBuffer log_;
  bool available_ = true;
  std::string wan_ = "wan0";
  std::string lan_ = "lan0";
  size_t seen_ = 0;
  std::shared_ptr<Shaping> store_;
};

}  // namespace zevra::broker::shaping
