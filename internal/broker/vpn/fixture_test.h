// The VPN family over a machine of the test's own: its files in a
// temporary tree, and wg, wg-quick, ip, systemctl and resolvconf replaced
// by the recording stand-ins (the tunnel's being up is a file of the
// wgtunnel stand-in), so nothing here touches the machine's links.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/firewall/fixture_test.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/wgconf/wgconf.h"

namespace zevra::broker::vpn {

using firewall::LogBuffer;

// A test sets the scene with the helpers (Up, FailDown, Answer, InstallFile, StoreModel), runs the
// code with Config and Manager, which point into the same tree, and then looks at the files, Calls
// and log_.
class VPNTest : public ::testing::Test {
 public:
  VPNTest() : root_(tmp_.Path()) {
    // mkdir makes one level at a time, so "etc" has to come before "etc/wireguard". The state
    // directory db/wg is not made here.
    for (const char* d : {"bin", "etc", "etc/wireguard", "db", "wg-state"}) ::mkdir(Path(d).c_str(), 0755);
    const std::string src = testsupport::SourceDir() + "/tests/fixtures/bin/";
    const std::string env = "ZEVRA_STANDIN_LOG='" + Log() + "' ZEVRA_STANDIN_TABLE='" + Path("standin.table") +
                            "' ZEVRA_WG_STATE='" + Path("wg-state") + "' ZEVRA_WG_DIR='" + Path("etc/wireguard") +
                            "' ";
    wrap("wg", env + "exec '" + src + "wgtunnel'");
    wrap("wg-quick", env + "exec '" + src + "wgtunnel-quick'");
    wrap("ip", env + "exec '" + src + "wgtunnel-ip'");
    // netstandin takes its name from the path it is run by.
    ::mkdir(Path("standin").c_str(), 0755);
    (void)::symlink((src + "netstandin").c_str(), Path("standin/systemctl").c_str());
    (void)::symlink((src + "netstandin").c_str(), Path("standin/resolvconf").c_str());
    // The wrapper and the link need the same file name, so the link lives in standin and the
    // wrapper in bin.
    wrap("systemctl", env + "exec '" + Path("standin/systemctl") + "'");
    wrap("resolvconf", env + "exec '" + Path("standin/resolvconf") + "'");
    // Opening for append creates the log without writing to it.
    std::ofstream(Log(), std::ios::app);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Log() const { return Path("standin.log"); }
  std::string Conf() const { return Path("etc/wireguard/wg0.conf"); }
  std::string StateDir() const { return Path("db/wg"); }

  // One entry for each recorded call, oldest first, such as "ip link delete dev wg0". The log is
  // read afresh each time.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(Log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Empties the log, so that a later Calls shows only what ran after this point.
  void ClearCalls() const { std::ofstream(Log(), std::ios::trunc); }
  // An answer of netstandin: tool, first argument or "*", status, output.
  void Answer(const std::string& tool, const std::string& first, int status, const std::string& output = "") const {
    // Rows are added, not replaced. Answer("systemctl", "disable", 1, "Failed") becomes four
    // fields parted by tabs, so no argument may contain a tab or a line break.
    std::ofstream(Path("standin.table"), std::ios::app) << tool << '\t' << first << '\t' << status << '\t' << output
                                                        << '\n';
  }

  // The stand-in tunnel's state.
  void Up(int port = 51820) const { Write(Path("wg-state/wg0.up"), std::to_string(port) + "\n"); }
  // Only the presence of the file counts; the port written in it plays no part.
  bool IsUp() const { return ::access(Path("wg-state/wg0.up").c_str(), F_OK) == 0; }
  void Dump(const std::string& text) const { Write(Path("wg-state/wg0.dump"), text); }
  // The failure lasts as long as the file does; a test ends it by deleting wg0.fail-up.
  void FailUp(const std::string& why) const { Write(Path("wg-state/wg0.fail-up"), why + "\n"); }
  void FailDown() const { Write(Path("wg-state/wg0.fail-down"), "x\n"); }

  WireguardConfig Config() {
    WireguardConfig c;
    c.Dir = Path("etc/wireguard");
    c.Interface = "wg0";
    c.WgQuickPath = Path("bin/wg-quick");
    c.WgPath = Path("bin/wg");
    c.IPPath = Path("bin/ip");
    c.StateDir = StateDir();
    c.SystemctlPath = Path("bin/systemctl");
    c.ResolvconfPath = Path("bin/resolvconf");
    // Tests of the start-up path call upAtStart themselves.
    c.UpAtStart = false;
    c.Logger = log_.Logger();
    c.Clock = &clock_;
    // A borrowed pointer, null until MakeGate has run. A test that needs the gate calls MakeGate
    // first and takes its Config afterwards.
    c.Gate = gate_.get();
    // Follow-up work goes into tasks_, whose end the fixture waits for before the clock, log and
    // gate are destroyed.
    c.Go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    return c;
  }

  // The "wg" manager over the test's tree, as the family builds it.
  std::shared_ptr<commit::CommitManager> Manager() {
    commit::CommitConfig cc;
    cc.Name = "wg";
    cc.ConfPath = Conf();
    cc.StateDir = StateDir();
    cc.NoValidator = true;
    cc.Logger = base::log::Logger::Discard();
    cc = commitverbs::withBrokerCore(std::move(cc), nullptr, nullptr);
    auto m = commit::NewCommitManager(std::move(cc));
    // ASSERT needs a function returning void, so a failure is recorded here and the caller gets a
    // null manager.
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  // The gate knows the single module "vpn", on or off as asked. A second call destroys the former
  // gate, which leaves any Config made before it pointing at nothing.
  void MakeGate(bool vpn_on) {
    modgate::ModulesConfig mc;
    mc.StatePath = Path("db/modules/state.json");
    modgate::ModuleInfo m;
    m.ID = "vpn";
    m.Name = "VPN";
    mc.Modules = {m};
    mc.DpkgStatus = Path("dpkg-status");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    gate_->Restore("vpn", vpn_on, "test");
  }

  // A tunnel model with fresh keys, one peer with a preshared key.
  static wgconf::Config Model(int listen_port = 51820) {
    wgconf::Config m = wgconf::Default("wg0", listen_port, "");
    // Every call makes new keys, so a test keeps the model it installed or sent in order to
    // compare with it later.
    wgconf::KeyPair k = *wgconf::GenerateKey();
    m.Version = 1;
    m.PrivateKey = k.PrivateKey;
    m.PublicKey = k.PublicKey;
    wgconf::Peer p;
    p.Name = "phone";
    p.PublicKey = wgconf::GenerateKey()->PublicKey;
    p.AllowedIPs = {"10.9.0.2/32"};
    // A preshared key has the same form as a public key, 32 bytes in base64, so a generated public
    // key serves as one.
    p.PresharedKey = wgconf::GenerateKey()->PublicKey;
    m.Peers = {p};
    return m;
  }
  // Makes the state directory itself, so it works with or without a manager; mkdir failing because
  // the directory exists does no harm.
  void StoreModel(const wgconf::Config& m) const {
    ::mkdir(StateDir().c_str(), 0700);
    Write(StateDir() + "/model.json", *json::Marshal(m));
  }
  // Writes only the configuration file. The stored model is separate, so a test can have either
  // one without the other.
  void InstallFile(const wgconf::Config& m) const {
    Write(Conf(), *m.Render(base::time::SystemClock().Now()));
  }

  static void Write(const std::string& path, const std::string& text) {
    // A failed assertion leaves only this helper: the test is marked as failed but its next lines
    // still run.
    ASSERT_TRUE(base::fs::WriteFile(path, text, 0600).ok()) << path;
  }
  static std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }

 protected:
  void wrap(const std::string& name, const std::string& line) {
    const std::string p = Path("bin/" + name);
    std::ofstream(p) << "#!/bin/sh\n" << line << " \"$@\"\n";
    ::chmod(p.c_str(), 0755);
  }

  // Must stay ahead of root_: members are initialised in the order of declaration, and the
  // constructor takes root_ from tmp_.Path().
  testsupport::TempDir tmp_{"zvpn"};
  std::string root_;
  LogBuffer log_;
  // Time moves only when a test calls Advance.
  base::time::FakeClock clock_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  // Declared last: follow-up tasks end before what they use is gone.
  base::sync::TaskGroup tasks_;
};

}  // namespace zevra::broker::vpn
