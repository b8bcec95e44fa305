#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/broker/ifaces/household.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"

namespace zevra::broker::ifaces {
namespace {

using ::testing::ElementsAre;

// The verbs with every program a recording stand-in: nothing real is taken
// down, and above all the machine is not restarted.
class HouseholdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One program serves for three tools, and the log lines begin with the name it was called by.
    // There is no link for systemctl, because it is only handed to systemd-run as an argument.
    for (const char* tool : {"ifup", "ifdown", "systemd-run"}) {
      ASSERT_EQ(::symlink(standin_.c_str(), tmp_.File(tool).c_str()), 0);
    }
    ::setenv("ZEVRA_STANDIN_LOG", tmp_.File("standin.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", tmp_.File("answers").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZEVRA_STANDIN_TABLE"); }

  // The first argument is the interface of the WAN role, the second what the default route would
  // give. Shell stays empty and takes its default, so the uplink script itself is run, pause
  // included.
  void Register(const std::string& wan, const std::string& route) {
    roles_ = std::make_unique<server::NetRoles>("eth1", "192.168.50.1", wan, "");
    HouseholdConfig cfg;
    cfg.Ifup = tmp_.File("ifup");
    cfg.Ifdown = tmp_.File("ifdown");
    cfg.SystemdRun = tmp_.File("systemd-run");
    cfg.Systemctl = "systemctl";
    // The config holds a plain pointer, so the roles must live as long as the verbs that read
    // them. The registry is declared after them and is destroyed first.
    cfg.Roles = roles_.get();
    cfg.Uplink = [route](const base::context::Context&) { return route; };
    ASSERT_TRUE(RegisterHouseholdVerbs(*reg_, cfg).ok());
  }
  std::string Call(const std::string& verb, const std::string& args) {
    auto v = testsupport::CallVerb(*reg_, verb, args);
    if (!v.ok()) return "error: " + v.error().message();
    return base::json::Marshal(*v).value();
  }
  // Returns the logged commands in order. A log that does not exist gives an empty list, which is
  // how a test sees that nothing was run.
  std::vector<std::string> Calls() {
    auto t = base::fs::ReadFile(tmp_.File("standin.log"));
    std::vector<std::string> out;
    if (!t.ok()) return out;
    size_t start = 0;
    for (size_t nl; (nl = t->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(t->substr(start, nl - start));
    }
    return out;
  }

  testsupport::TempDir tmp_{"zevra-household"};
  std::string standin_ = testsupport::SourceDir() + "/tests/fixtures/bin/netstandin";
  std::unique_ptr<server::NetRoles> roles_;
  std::unique_ptr<server::Registry> reg_ = std::make_unique<server::Registry>();
};

// Role and route disagree on purpose: eth0 from the role must win over wwan0.
TEST_F(HouseholdTest, TheWANRoleIsTheUplink) {
  Register("eth0", "wwan0");
  EXPECT_EQ(Call("core.uplink.restart", "{}"), R"({"iface":"eth0","ok":true})");
  EXPECT_THAT(Calls(), ElementsAre("ifdown eth0", "ifup eth0"));
}

TEST_F(HouseholdTest, UplinkFailures) {
  Register("", "eth0");
  // This answer makes ifup exit with status 1 and print nothing, so the problem falls back to the
  // exit status. The second one prints "no carrier", which is then shown instead.
  ASSERT_TRUE(base::fs::WriteFile(tmp_.File("answers"), "ifup\t*\t1\t\n", 0644).ok());
  EXPECT_EQ(Call("core.uplink.restart", "null"),
            R"({"iface":"eth0","ok":false,"problem":"eth0 did not come back up: exit status 1"})");
  ASSERT_TRUE(base::fs::WriteFile(tmp_.File("answers"), "ifup\t*\t1\tno carrier\n", 0644).ok());
  EXPECT_EQ(Call("core.uplink.restart", ""),
            R"({"iface":"eth0","ok":false,"problem":"eth0 did not come back up: no carrier"})");
  EXPECT_EQ(Call("core.uplink.restart", R"({"a":1})"), "error: EBADARGS: takes no arguments");
}

TEST_F(HouseholdTest, NoUsableUplinkRunsNothing) {
  // No route at all, a space, a path, and 16 letters where Linux allows an interface name 15.
  for (const std::string route : {"", "eth 0", "../eth0", "abcdefghijklmnop"}) {
    // The old registry goes before Register replaces the roles its verbs point to, and each round
    // adds the verbs to an empty one.
    reg_ = std::make_unique<server::Registry>();
    Register("", route);
    EXPECT_EQ(Call("core.uplink.restart", "{}"),
              R"({"ok":false,"problem":"there is no uplink to restart: no interface faces the internet"})")
        << route;
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HouseholdTest, RebootGoesToSystemdOnly) {
  Register("eth0", "");
  EXPECT_EQ(Call("core.system.reboot", "{}"), R"({"in_seconds":5,"ok":true})");
  // The single logged line shows that systemctl was not started by the verb itself: "systemctl
  // reboot" is the tail of systemd-run's own arguments.
  EXPECT_THAT(Calls(), ElementsAre("systemd-run --on-active=5 --collect --quiet --description=zevra: restart the "
                                   "machine systemctl reboot"));
  ASSERT_TRUE(base::fs::WriteFile(tmp_.File("answers"), "systemd-run\t*\t1\tno bus\n", 0644).ok());
  EXPECT_EQ(Call("core.system.reboot", "{}"), R"({"ok":false,"problem":"the restart could not be started: no bus"})");
  EXPECT_EQ(Call("core.system.reboot", R"({"a":1})"), "error: EBADARGS: takes no arguments");
}

}  // namespace
}  // namespace zevra::broker::ifaces
