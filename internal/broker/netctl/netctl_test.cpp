/*
 * These tests drive the two control handles against commit managers built over a temporary
 * directory, with the managers' tool runs replaced by a stub that returns an empty result. The
 * DHCP tests store a model as a file, call the handle, then read the file back to see what
 * changed. The fixture's install step only raises a counter, so a test can tell an edit that was
 * written and installed from one that was skipped or refused.
 */
#include "internal/broker/netctl/netctl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/broker/commit/commit.h"
#include "internal/dnsmasqconf/dnsmasqconf.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::netctl {
namespace {

// Gives nullptr when the manager cannot be built, so a caller checks the result before handing it
// on.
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

// SetManager runs the queue in the calling task, which is why the order in ran can be checked
// straight after it without waiting.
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
  // The lambda holds reason by reference. Clearing it later and seeing an empty Hold proves that
  // the function is asked each time and its text is not kept.
  ctl.SetHold([&] { return reason; });
  EXPECT_EQ(ctl.Hold(), "busy");
  reason.clear();
  EXPECT_EQ(ctl.Hold(), "");
  EXPECT_EQ(ctl.Manager(), nullptr);
}

// A filled DHCP handle over a manager of its own, counting its installs.
class DHCPControlTest : public testing::Test {
 protected:
  void SetUp() override {
    commit::CommitConfig cfg;
    cfg.Name = "dhcp";
    cfg.ConfPath = dir_.File("dnsmasq.conf");
    cfg.StateDir = dir_.File("state");
    cfg.NoValidator = true;
    cfg.ApplyCmd = {"restart"};
    cfg.Logger = base::log::Logger::Discard();
    cfg.RunTool = [](const base::context::Context&, const commit::Argv&) { return commit::ToolRun{}; };
    auto m = commit::NewCommitManager(std::move(cfg));
    ASSERT_TRUE(m.ok());
    mgr_ = *m;
    // The lambdas read the fixture's fields when they are called, so a test moves the LAN or turns
    // the module off by assigning lan_, addr_ or on_, without filling the handle again.
    ctl_.Fill({.Manager = mgr_,
               .Bin = "dnsmasq",
               .Lan = [this] { return lan_; },
               .LanAddr = [this] { return addr_; },
               .DHCPOn = [this] { return on_; },
               .EnsureLocked =
                   [this] {
                     ++ensured_;
                     return base::errors::Error();
                   },
               .CheckLocked = [] { return base::errors::Error(); }});
  }
  std::string ModelPath() const { return dir_.File("state/model.json"); }
  // Writes the file directly, past the handle and its lock, so ensured_ stays as it was. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void Store(const dnsmasqconf::Config& m) {
    auto text = base::json::Marshal(m);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(base::fs::WriteFile(ModelPath(), *text, 0600).ok());
  }
  // Uses EXPECT because ASSERT needs a function returning void; when the file cannot be read, the
  // caller gets a default Config along with the failure.
  dnsmasqconf::Config Stored() const {
    dnsmasqconf::Config m;
    auto text = base::fs::ReadFile(ModelPath());
    EXPECT_TRUE(text.ok());
    if (text.ok()) {
      EXPECT_TRUE(base::json::Unmarshal(*text, m).ok());
    }
    return m;
  }
  // Commits through the manager itself and leaves the commit unconfirmed. The 60 s window keeps it
  // pending while the test makes its refused edits.
  void MakePending() {
    commit::CommitOpts opts;
    opts.Window = 60 * base::time::kSecond;
    opts.Actor = "alice";
    auto info = mgr_->CommitWith("port=53\n", opts);
    ASSERT_TRUE(info.ok()) << info.error().message();
    ASSERT_TRUE(ctl_.Pending());
  }

  // Members are destroyed in reverse order, so the directory outlives the handle and the manager
  // that work in it.
  testsupport::TempDir dir_;
  std::shared_ptr<commit::CommitManager> mgr_;
  DHCPControl ctl_;
  std::string lan_ = "lan0";
  std::string addr_ = "192.168.8.1";
  bool on_ = true;
  int ensured_ = 0;
};

TEST(DHCPControlUnfilled, RefusesChangesWithItsFixedTexts) {
  DHCPControl ctl;
  EXPECT_EQ(ctl.FollowLAN().message(), "DHCP cannot be set up from here");
  EXPECT_EQ(ctl.Ensure().message(), "DHCP cannot be set up from here");
  EXPECT_EQ(ctl.PutSettings("{}", true).message(), "DHCP cannot be set up from here");
  EXPECT_EQ(ctl.SetLocalName("nas", "192.168.8.2").message(), "DNS cannot be set up from here");
  EXPECT_EQ(ctl.SetQueryLog("on").message(), "DNS cannot be set up from here");
  // Unlike the edits above, the midnight hook treats an unfilled handle as nothing to do and
  // reports no error.
  auto [changed, err] = ctl.MidnightLog();
  EXPECT_FALSE(changed);
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(ctl.Pending());
  EXPECT_EQ(ctl.Settings(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(ctl.Upstream(), (std::pair<bool, std::vector<std::string>>{false, {}}));
}

// Three calls give two installs: "NAS" matches "nas" with the same address and is skipped, the new
// address is written under the stored spelling, and "printer" matches nothing and is appended.
TEST_F(DHCPControlTest, SetLocalNameWritesOnlyWhatChangedAndKeepsTheStoredSpelling) {
  dnsmasqconf::Config m = dnsmasqconf::Default(lan_, addr_);
  m.LocalNames = {{"nas", "192.168.8.2"}};
  Store(m);
  ASSERT_TRUE(ctl_.SetLocalName("NAS", "192.168.8.2").ok());
  EXPECT_EQ(ensured_, 0);  // the same address: nothing written
  ASSERT_TRUE(ctl_.SetLocalName("NAS", "192.168.8.3").ok());
  EXPECT_EQ(Stored().LocalNames, (std::vector<dnsmasqconf::LocalName>{{"nas", "192.168.8.3"}}));
  ASSERT_TRUE(ctl_.SetLocalName("printer", "192.168.8.4").ok());
  EXPECT_EQ(Stored().LocalNames.back(), (dnsmasqconf::LocalName{"printer", "192.168.8.4"}));
  EXPECT_EQ(ensured_, 2);
}

TEST_F(DHCPControlTest, QueryLogForTodayEndsAtMidnightOnce) {
  // The mode is compared with case, so "ON" is refused before anything is counted.
  EXPECT_EQ(ctl_.SetQueryLog("ON").message(), "logging is today, on or off");
  ASSERT_TRUE(ctl_.SetQueryLog("today").ok());
  EXPECT_TRUE(Stored().LogQueries && Stored().LogQueriesToday);
  auto [changed, err] = ctl_.MidnightLog();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(Stored().LogQueries || Stored().LogQueriesToday);
  // One install for "today" and one for ending it at midnight.
  EXPECT_EQ(ensured_, 2);
  EXPECT_FALSE(ctl_.MidnightLog().first);

  // With the module off the model is rewritten and nothing installed.
  ASSERT_TRUE(ctl_.SetQueryLog("today").ok());
  on_ = false;
  EXPECT_EQ(ctl_.SetQueryLog("on").message(), "Router is off, so nothing is being looked up here");
  EXPECT_TRUE(ctl_.MidnightLog().first);
  EXPECT_FALSE(Stored().LogQueriesToday);
  // The third install came from the second "today", made while the module was still on; the
  // refused "on" and the midnight edit added none.
  EXPECT_EQ(ensured_, 3);
}

TEST_F(DHCPControlTest, APendingCommitHoldsEveryEdit) {
  dnsmasqconf::Config m = dnsmasqconf::Default(lan_, addr_);
  // With both flags set there is logging for MidnightLog to end, so its answer below comes from
  // the pending commit and not from having nothing to do.
  m.LogQueries = m.LogQueriesToday = true;
  Store(m);
  const std::string before = *base::fs::ReadFile(ModelPath());
  MakePending();
  const std::string waiting = "a DHCP or DNS change is waiting to be confirmed";
  EXPECT_EQ(ctl_.SetLocalName("nas", "192.168.8.2").message(), waiting);
  EXPECT_EQ(ctl_.SetQueryLog("off").message(), waiting);
  EXPECT_EQ(ctl_.PutSettings("{}", false).message(), waiting);
  auto [changed, err] = ctl_.MidnightLog();
  EXPECT_FALSE(changed);
  EXPECT_EQ(err.message(), waiting + "; lookups are logged until it is settled and the next midnight");
  EXPECT_EQ(*base::fs::ReadFile(ModelPath()), before);
  EXPECT_EQ(ensured_, 0);
}

TEST_F(DHCPControlTest, FollowLANRewritesOnlyAModelOfAnotherLAN) {
  ASSERT_TRUE(ctl_.FollowLAN().ok());  // nothing stored: nothing to follow
  EXPECT_FALSE(ctl_.Settings().second);

  dnsmasqconf::Config m = dnsmasqconf::Default(lan_, addr_);
  m.LocalNames = {{"nas", "192.168.8.2"}};
  Store(m);
  const std::string before = *base::fs::ReadFile(ModelPath());
  ASSERT_TRUE(ctl_.FollowLAN().ok());
  // Comparing bytes, not parsed fields, also catches a rewrite that changes only the formatting.
  EXPECT_EQ(*base::fs::ReadFile(ModelPath()), before);

  lan_ = "br0";
  addr_ = "10.1.2.1";
  ASSERT_TRUE(ctl_.FollowLAN().ok());
  dnsmasqconf::Config now = Stored();
  // The expected router and pool are derived from the new LAN by the same Default call, so the
  // test does not fix the pool's bounds itself.
  const dnsmasqconf::Config def = dnsmasqconf::Default("br0", "10.1.2.1");
  EXPECT_EQ(now.Interface, "br0");
  EXPECT_EQ(now.Router, def.Router);
  EXPECT_EQ(now.DHCPFrom, def.DHCPFrom);
  EXPECT_EQ(now.DHCPTo, def.DHCPTo);
  EXPECT_EQ(now.LocalNames, m.LocalNames);  // the rest stays
  EXPECT_EQ(ensured_, 0);                   // following does not install
}

TEST_F(DHCPControlTest, SettingsRoundTripAndUpstreamFallsBackToTheDefaults) {
  dnsmasqconf::Config m = dnsmasqconf::Default(lan_, addr_);
  // An empty stored list makes Upstream answer with the two default servers, while the encrypted
  // flag is still reported as stored.
  m.Upstreams.clear();
  m.Encrypted = true;
  Store(m);
  EXPECT_EQ(ctl_.Upstream(), (std::pair<bool, std::vector<std::string>>{true, {"1.1.1.1", "9.9.9.9"}}));
  auto [text, had] = ctl_.Settings();
  ASSERT_TRUE(had);
  ASSERT_TRUE(ctl_.PutSettings("", false).ok());
  EXPECT_FALSE(ctl_.Settings().second);
  ASSERT_TRUE(ctl_.PutSettings("", false).ok());  // already gone
  ASSERT_TRUE(ctl_.PutSettings(text, true).ok());
  EXPECT_EQ(ctl_.Settings().first, text);
}

}  // namespace
}  // namespace zevra::broker::netctl
