// The family over a tree of its own: the dnsmasq configuration, state and
// lists in a temporary directory, a restart command that records its runs
// (and fails when told to), no dnsmasq in the process table it looks at,
// and the real dnsmasq for every test of a configuration.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"

namespace zevra::broker::dhcp {

class DHCPTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (testsupport::Sh("command -v dnsmasq >/dev/null") != 0) GTEST_SKIP() << "dnsmasq is not installed";
    std::filesystem::create_directories(dir_.File("proc"));
    Write(dir_.File("restart"), "#!/bin/sh\necho restart >> '" + dir_.File("restarts") + "'\nexit $(cat '" +
                                    dir_.File("restart-status") + "' 2>/dev/null || echo 0)\n");
    ::chmod(dir_.File("restart").c_str(), 0755);
  }

  DHCPConfig Config() {
    DHCPConfig c;
    c.ConfPath = dir_.File("etc/dnsmasq.d/zevra.conf");
    c.StateDir = dir_.File("db/dhcp");
    c.BlocklistDir = dir_.File("db/blocklists");
    c.LogFacility = dir_.File("log/dnsmasq.log");
    c.BlocklistFile = dir_.File("etc/dnsmasq.d/.zevra-blocked.servers");
    c.LanIface = "lan0";
    c.LanAddr = "192.168.8.1";
    c.ServiceCmd = {dir_.File("restart")};
    c.CacheRRKnown = c.FastRetryKnown = true;
    c.SeenDir = dir_.File("seen");
    c.ProcDir = dir_.File("proc");
    c.Logger = log_.Logger();
    c.Clock = &clock_;
    c.Control = ctl_;
    return c;
  }

  void Register(const DHCPConfig& c) {
    reg_ = std::make_unique<server::Registry>();
    errors::Error err = RegisterDHCPVerbs(*reg_, c);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Validates and runs a verb as the verb server would: a bad argument is
  // the failure, a declined answer a result.
  errors::Result<json::Value> Call(const std::string& verb_name, const std::string& args) {
    return testsupport::CallVerb(*reg_, verb_name, args);
  }
  std::string Detail(const std::string& verb_name, const std::string& args) {
    return reg_->Lookup(verb_name)->Detail(json::Raw(args));
  }

  static std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // How often the restart command ran.
  int Restarts() const {
    std::ifstream in(dir_.File("restarts"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void FailRestarts(bool fail) { Write(dir_.File("restart-status"), fail ? "1\n" : "0\n"); }
  std::string ModelPath() const { return dir_.File("db/dhcp/model.json"); }
  dnsmasqconf::Config Stored() const {
    dnsmasqconf::Config m;
    EXPECT_TRUE(json::Unmarshal(Read(ModelPath()), m).ok());
    return m;
  }
  void Store(const dnsmasqconf::Config& m) { Write(ModelPath(), json::Marshal(m).value_or("")); }
  // The default model of the fixture's LAN, with upstreams on loopback.
  static dnsmasqconf::Config Model() {
    dnsmasqconf::Config m = dnsmasqconf::Default("lan0", "192.168.8.1");
    m.Upstreams = {"127.0.0.1#5300"};
    return m;
  }

  testsupport::TempDir dir_;
  testsupport::LogBuffer log_;
  base::time::FakeClock clock_;
  std::shared_ptr<netctl::DHCPControl> ctl_ = std::make_shared<netctl::DHCPControl>();
  std::unique_ptr<server::Registry> reg_;
};

}  // namespace zevra::broker::dhcp
