// The tunnel's port reaching the real firewall family in host mode, inside
// a network namespace of the test's own.
#include <fstream>

#include "internal/broker/firewall/fixture_test.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/wgconf/wgconf.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TunnelPort : public firewall::FirewallTest {
 public:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped()) return;
    const std::string src = testsupport::SourceDir() + "/tests/fixtures/bin/wgtunnel";
    std::ofstream(tree_.Path("bin/wg")) << "#!/bin/sh\nZEVRA_STANDIN_LOG='" << tree_.StandinLog()
                                        << "' ZEVRA_WG_STATE='" << tree_.Path("wg-state") << "' exec '" << src
                                        << "' \"$@\"\n";
    ::chmod(tree_.Path("bin/wg").c_str(), 0755);
    Write(tree_.Path("wg-state/.keep"), "");
  }
  // The tunnel file with a listen port, and the tunnel up answering port.
  void Tunnel(int port) {
    // The file names 51820 whatever port is given; only the state file carries port. The two can
    // therefore disagree, which the loop in the test below relies on.
    wgconf::Config m = wgconf::Default("wg0", 51820, "");
    wgconf::KeyPair k = *wgconf::GenerateKey();
    m.Version = 1;
    m.PrivateKey = k.PrivateKey;
    m.PublicKey = k.PublicKey;
    Write(tree_.Etc("wireguard/wg0.conf"), *m.Render(base::time::SystemClock().Now()));
    Write(tree_.Path("wg-state/wg0.up"), std::to_string(port) + "\n");
  }
  WireguardConfig Wg() {
    WireguardConfig c;
    c.Dir = tree_.Etc("wireguard");
    c.WgPath = tree_.Path("bin/wg");
    c.StateDir = tree_.Db("zevra/wg");
    c.Logger = log_.Logger();
    return c;
  }
};

TEST_F(TunnelPort, HostModeOpensTheTunnelsPortWhileItServes) {
  MakeGate({firewall::Module("router", true), firewall::Module("fw"), firewall::Module("vpn")});
  gate_->Restore("router", false, "test");
  gate_->SetHooks("vpn", vpnModule(Wg(), nullptr).hooks());
  Tunnel(51820);
  Register(Config());
  EXPECT_THAT(RulesetFile(), HasSubstr("udp dport 51820"));
  EXPECT_THAT(Live(), HasSubstr("udp dport 51820"));

  // Neither value is a usable UDP port. The tunnel file still names 51820, so the first check
  // catches a fallback to the file, and the second catches 70000 being copied into the rules.
  for (int port : {0, 70000}) {
    Tunnel(port);
    gate_->tellChanged(base::context::Background());
    EXPECT_THAT(RulesetFile(), Not(HasSubstr("51820"))) << port;
    EXPECT_THAT(RulesetFile(), Not(HasSubstr("70000"))) << port;
  }
}

}  // namespace
}  // namespace zevra::broker::vpn
