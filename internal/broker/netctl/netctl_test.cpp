#include "internal/broker/netctl/netctl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/broker/commit/commit.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::netctl {
namespace {

std::shared_ptr<commit::CommitManager> manager(const testsupport::TempDir& dir) {
  commit::CommitConfig cfg;
  cfg.Name = "iface";
  cfg.ConfPath = dir.File("interfaces");
  cfg.StateDir = dir.File("state");
  cfg.NoValidator = true;
  cfg.Logger = base::log::Logger::Discard();
  cfg.RunTool = [](const base::context::Context&, const commit::Argv&) { return commit::ToolRun{}; };
  auto m = commit::NewCommitManager(std::move(cfg));
  return m.ok() ? *m : nullptr;
}

TEST(InterfacesControl, WhenReadyWaitsForTheManagerThenRunsAtOnce) {
  testsupport::TempDir dir;
  InterfacesControl ctl;
  std::vector<std::string> ran;
  ctl.WhenReady([&] { ran.push_back("first"); });
  ctl.WhenReady([&] { ran.push_back("second"); });
  EXPECT_TRUE(ran.empty());

  auto m = manager(dir);
  ASSERT_NE(m, nullptr);
  ctl.SetManager(m);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ctl.Manager(), m);

  ctl.WhenReady([&] { ran.push_back("third"); });
  EXPECT_EQ(ran.back(), "third");
}

TEST(DHCPControl, HoldIsEmptyUntilSetAndFollowsItsSource) {
  DHCPControl ctl;
  EXPECT_EQ(ctl.Hold(), "");
  std::string reason = "busy";
  ctl.SetHold([&] { return reason; });
  EXPECT_EQ(ctl.Hold(), "busy");
  reason.clear();
  EXPECT_EQ(ctl.Hold(), "");
  EXPECT_EQ(ctl.Manager(), nullptr);
}

}  // namespace
}  // namespace zevra::broker::netctl
