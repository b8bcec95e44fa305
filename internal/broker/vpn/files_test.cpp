#include <sys/stat.h>

#include "internal/base/fs/syserr.h"
#include "internal/broker/vpn/fixture_test.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A path that cannot be examined gives 0, so a missing file fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Two kinds of refusal are kept apart: JSON that is no tunnel at all, such as "[1]", is an error,
// whereas a missing or invalid model is a good result with problems and an empty body.
TEST(RenderWGModel, RefusesWhatIsNoTunnel) {
  struct Case {
    std::string raw;
    std::string problem;  // empty: an error is expected
  };
  const std::vector<Case> cases = {
      {"null", "no model was sent; the zevra renders the tunnel from it"},
      {"", "no model was sent; the zevra renders the tunnel from it"},
      {R"({"version":1,"interface":"wg0","addresses":["nonsense"],"listen_port":51820})", "private_key: is required"},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    errors::Result<renderedModel> r = renderWGModel(c.raw);
    if (c.problem.empty()) {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().message(), "EBADARGS: args must be a tunnel");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().message();
    ASSERT_FALSE(r->out.Problems.empty()) << c.raw;
    // A model can have several faults: the third case lacks its key and has a bad address as well.
    // Only the first problem is compared.
    EXPECT_THAT(r->out.Problems[0], HasSubstr(c.problem)) << c.raw;
    EXPECT_EQ(r->out.Body, "") << c.raw;
  }
}

TEST(RenderWGModel, RendersAValidModelWithItsKeys) {
  wgconf::Config m = VPNTest::Model();
  errors::Result<renderedModel> r = renderWGModel(*json::Marshal(m));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->out.Problems, IsEmpty());
  EXPECT_THAT(r->out.Body, HasSubstr("PrivateKey = " + m.PrivateKey));
  // The model has to survive the way through JSON unchanged, keys included.
  EXPECT_EQ(r->model, m);
}

TEST(ToolPath, ConfiguredElseSearchPathElseNothing) {
  // A configured path is returned as it stands; nothing here creates /opt/x.
  EXPECT_EQ(toolPath("/opt/x", "sh"), "/opt/x");
  EXPECT_EQ(toolPath("", "sh").empty(), false);
  EXPECT_EQ(toolPath("", "no-such-program-anywhere"), "");
}

using Files = VPNTest;

TEST_F(Files, EnsureConfLeavesAPresentFileAndRewritesAMissingOne) {
  auto mgr = Manager();
  // Neither file nor model: nothing.
  EXPECT_TRUE(ensureWireguardConf(Conf(), mgr.get(), log_.Logger()).ok());
  EXPECT_EQ(Read(Conf()), "<none>");

  wgconf::Config m = Model();
  StoreModel(m);
  // This text differs from what the model would render, so finding it unchanged proves that the
  // file was not rewritten.
  Write(Conf(), "# by hand\n");
  EXPECT_TRUE(ensureWireguardConf(Conf(), mgr.get(), log_.Logger()).ok());
  EXPECT_EQ(Read(Conf()), "# by hand\n");

  ::unlink(Conf().c_str());
  EXPECT_TRUE(ensureWireguardConf(Conf(), mgr.get(), log_.Logger()).ok());
  EXPECT_THAT(Read(Conf()), HasSubstr("PrivateKey = " + m.PrivateKey));
  // The file holds the private key, so only its owner may read it.
  EXPECT_EQ(modeOf(Conf()), 0600u);
  EXPECT_TRUE(log_.Has("wrote it from the stored model"));
  // Restoring the file must not start the tunnel.
  EXPECT_FALSE(IsUp());
}

TEST_F(Files, LoadModelTellsMissingFromUnreadable) {
  auto mgr = Manager();
  errors::Result<wgconf::Config> none = loadWGModel(mgr.get());
  ASSERT_FALSE(none.ok());
  // Callers rely on this distinction: a missing model means there is no tunnel, a broken one must
  // be reported.
  EXPECT_TRUE(base::fs::IsNotExist(none.error()));
  Write(StateDir() + "/model.json", "{broken");
  errors::Result<wgconf::Config> bad = loadWGModel(mgr.get());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(base::fs::IsNotExist(bad.error()));
  EXPECT_THAT(bad.error().message(), HasSubstr("the stored tunnel could not be read: "));
}

TEST_F(Files, DeleteOnAnEmptyMachineRemovesNothing) {
  auto mgr = Manager();
  // Exit status 1 says the unit is not enabled, so there is nothing to disable and no such call
  // may appear below.
  Answer("systemctl", "is-enabled", 1);
  removal r = deleteTunnel(base::context::Background(), mgr.get(), Conf(), Path("bin/wg-quick"), Path("bin/wg"),
                           Config());
  EXPECT_THAT(r.removed, IsEmpty());
  EXPECT_THAT(r.problems, IsEmpty());
  for (const std::string& call : Calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("disable")));
}

TEST_F(Files, DeleteRemovesEverythingOfTheTunnel) {
  auto mgr = Manager();
  InstallFile(Model());
  StoreModel(Model());
  for (const char* n : {"rollback-1.conf", "rollback-2.conf", "rollback-3.conf"}) Write(StateDir() + "/" + n, "x");
  // This marker lies beside the files being deleted and must outlive them, as the read further
  // down checks.
  Write(StateDir() + "/down-by-person", "down\n");
  Up();
  FailDown();  // wg-quick fails; deleting the link takes the tunnel away
  WireguardConfig cfg = Config();
  bool asked = false;
  cfg.ClearSplit = [&](const Context&) -> errors::Result<bool> {
    asked = true;
    return true;
  };
  removal r = deleteTunnel(base::context::Background(), mgr.get(), Conf(), Path("bin/wg-quick"), Path("bin/wg"), cfg);
  EXPECT_TRUE(asked);
  // ElementsAre also fixes the order: the tunnel is stopped before its configuration and keys are
  // reported gone.
  EXPECT_THAT(r.removed, ElementsAre("split tunnelling", "the running tunnel", "starting at boot (wg-quick@wg0.service)",
                                     "its configuration and keys"));
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_FALSE(IsUp());
  for (const std::string& p : {Conf(), StateDir() + "/model.json", StateDir() + "/rollback-1.conf",
                               StateDir() + "/rollback-2.conf", StateDir() + "/rollback-3.conf"}) {
    EXPECT_EQ(Read(p), "<none>") << p;
  }
  EXPECT_EQ(Read(StateDir() + "/down-by-person"), "down\n");
  std::vector<std::string> calls = Calls();
  EXPECT_THAT(calls, ::testing::Contains("ip link delete dev wg0"));
  // wg-quick normally withdraws the tunnel's name servers on its way down. It failed here, so they
  // must be withdrawn directly, under both names they may be registered by.
  EXPECT_THAT(calls, ::testing::Contains("resolvconf -d wg0 -f"));
  EXPECT_THAT(calls, ::testing::Contains("resolvconf -d tun.wg0 -f"));
  EXPECT_THAT(calls, ::testing::Contains("systemctl disable wg-quick@wg0.service"));
}

// Every step that can fail does: clearing the split, taking the link down and disabling the unit.
// Each failure is reported and none keeps the next step from being tried.
TEST_F(Files, DeleteReportsWhatItCouldNotUndo) {
  auto mgr = Manager();
  Up();
  FailDown();
  Answer("systemctl", "disable", 1, "Failed to disable unit");
  WireguardConfig cfg = Config();
  cfg.IPPath = "/bin/false";  // the link stays
  cfg.ClearSplit = [](const Context&) -> errors::Result<bool> { return errors::Error::New("nft is gone"); };
  removal r = deleteTunnel(base::context::Background(), mgr.get(), Conf(), Path("bin/wg-quick"), Path("bin/wg"), cfg);
  // For the link, the text quoted is that of wg-quick, not of the ip command tried after it.
  EXPECT_THAT(r.problems, ElementsAre("split tunnelling: nft is gone",
                                      "the interface is still up: wg-quick: could not take wg0 down",
                                      "could not stop it starting at boot: Failed to disable unit"));
  // No configuration file was installed in this test, so not even that can be listed as removed.
  EXPECT_THAT(r.removed, IsEmpty());
}

}  // namespace
}  // namespace zevra::broker::vpn
