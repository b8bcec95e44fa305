// The restore's views of the gate over a small module tree.
#include "internal/broker/modgate/views.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/testsupport/tempdir.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::broker::modgate {
namespace {

// Builds a real gate over small hand-written module lists and checks what the restore views report
// from it. Each test hands its modules to make(), which writes a package status file and a state
// path into the fixture's temporary folder, then queries the gate it gets back. The folder lives
// as long as the fixture, so the files outlast the gate built inside a test.
class ViewsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ModuleGate> make(std::vector<ModuleInfo> mods) {
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the gate is built.
    std::ofstream(tmp_.File("status")) << "Package: shared\nStatus: install ok installed\n";
    ModulesConfig cfg;
    cfg.StatePath = tmp_.File("state.json");
    cfg.Modules = std::move(mods);
    cfg.DpkgStatus = tmp_.File("status");
    cfg.Logger = base::log::Logger::Discard();
    return std::make_unique<ModuleGate>(std::move(cfg));
  }
  testsupport::TempDir tmp_{"modgate-views"};
};

TEST_F(ViewsTest, ChoicesAndTheRestoreView) {
  auto g = make({{.ID = "router", .Name = "Router", .Group = true},
                 {.ID = "dns", .Name = "DNS", .PartOf = "router"},
                 {.ID = "sys", .Name = "System", .Base = true},
                 {.ID = "helper", .Packages = {"h1", "shared"}, .DefaultOff = true, .Hidden = true},
                 {.ID = "vpn", .Packages = {"wg", "h1"}, .Requires = {"helper"}, .DefaultOff = true},
                 {.ID = "old", .Name = "Old", .ForcedOff = true}});
  EXPECT_EQ(*Choices(g.get()), (std::map<std::string, bool>{{"old", false}, {"router", true}, {"vpn", false}}));
  std::vector<backup::ModuleNow> view = *RestoreView(g.get());
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0].Name, "Old");
  EXPECT_TRUE(view[0].ForcedOff);
  EXPECT_EQ(view[2].ID, "vpn");
  EXPECT_EQ(view[2].Name, "vpn");  // no name of its own
  // vpn needs wg and h1, and its required helper adds h1 and shared. h1 is listed once, and shared
  // drops out because the status file has it installed.
  EXPECT_EQ(view[2].Missing, (std::vector<std::string>{"h1", "wg"}));
  EXPECT_FALSE(Choices(nullptr).has_value());
  EXPECT_FALSE(RestoreView(nullptr).has_value());
}

TEST_F(ViewsTest, RequiresAllWalksDepthFirstOnceEach) {
  std::vector<ModuleInfo> mods = {{.ID = "a", .Requires = {"b", "c"}},
                                  {.ID = "b", .Requires = {"c", "d"}},
                                  {.ID = "c"},
                                  {.ID = "d", .Requires = {"a"}},
                                  {.ID = "x", .Requires = {"y"}},
                                  {.ID = "y", .Requires = {"x"}}};
  // A chain of twelve: the walk stops looking past the ninth step.
  for (int i = 0; i < 12; ++i) {
    mods.push_back({.ID = "n" + std::to_string(i), .Requires = {"n" + std::to_string(i + 1)}});
  }
  auto g = make(mods);
  // From a the walk enters b first, which yields c, then d; d's way back to a adds nothing, and b
  // follows them. The c that a itself names is already listed.
  EXPECT_EQ(requiresAll(g.get(), "a"), (std::vector<std::string>{"c", "d", "b"}));
  EXPECT_EQ(requiresAll(g.get(), "x"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(requiresAll(g.get(), "nobody"), std::vector<std::string>{});
  EXPECT_EQ(requiresAll(g.get(), "n0"),
            (std::vector<std::string>{"n9", "n8", "n7", "n6", "n5", "n4", "n3", "n2", "n1"}));
}

}  // namespace
}  // namespace zevra::broker::modgate
