// Which of the machine's addresses the household is told, and the route
// over replaced readers of the system.
#include "internal/api/here.h"

#include "gmock/gmock.h"
#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

// Each address must be valid text, as the parsed result is used without a check.
ifaceAddrs port(std::string name, std::vector<std::string> addrs, bool up = true, bool loop = false) {
  ifaceAddrs i;
  i.Name = std::move(name);
  i.Up = up;
  i.Loop = loop;
  for (const std::string& a : addrs) i.Addrs.push_back(*base::net::IP::Parse(a));
  return i;
}

TEST(HomeAddresses, OnlyCountedPortsAndTheirIPv4Addresses) {
  using lanSet = std::optional<std::set<std::string>>;
  const std::vector<ifaceAddrs> router = {port("lan0", {"192.168.1.10", "fe80::1"}), port("wan0", {"203.0.113.5"})};
  struct {
    const char* what;
    std::vector<ifaceAddrs> ifaces;
    lanSet lan;
    std::vector<std::string> want;
  } cases[] = {
      {"only loopback", {port("lo", {"127.0.0.1", "::1"}, true, true)}, std::nullopt, {}},
      {"link-local alone", {port("eth0", {"169.254.3.4"})}, std::nullopt, {"169.254.3.4"}},
      {"link-local beside a private address", {port("eth0", {"169.254.3.4", "192.168.1.2"})}, std::nullopt,
       {"192.168.1.2"}},
      {"tunnels and containers",
       {port("wg0", {"10.1.0.1"}), port("docker0", {"172.17.0.1"}), port("veth1a2b", {"10.2.0.1"}),
        port("br-5f3", {"10.3.0.1"}), port("virbr0", {"10.4.0.1"}), port("podman1", {"10.5.0.1"}),
        port("cni0", {"10.6.0.1"}), port("tun0", {"10.7.0.1"}), port("tap0", {"10.8.0.1"})},
       std::nullopt,
       {}},
      {"a port that is down", {port("eth1", {"10.0.0.1"}, false)}, std::nullopt, {}},
      {"IPv4-mapped addresses count as IPv4, other IPv6 does not",
       {port("eth0", {"::ffff:192.168.1.7", "2001:db8::7"})},
       std::nullopt,
       {"192.168.1.7"}},
      {"sorted as text, repeats kept",
       {port("eth0", {"192.168.1.2", "192.168.1.10"}), port("eth1", {"10.0.0.9", "192.168.1.2"})},
       std::nullopt,
       {"10.0.0.9", "192.168.1.10", "192.168.1.2", "192.168.1.2"}},
      {"a router with its LAN set", router, lanSet(std::set<std::string>{"lan0"}), {"192.168.1.10"}},
      {"a router with an empty LAN set", router, lanSet(std::set<std::string>{}), {}},
      {"no LAN set known", router, std::nullopt, {"192.168.1.10", "203.0.113.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(homeAddresses(c.ifaces, c.lan), c.want) << c.what;
  }
}

// The two readers are variables shared by the whole test program, so a replacement left behind
// would reach later tests. They are saved when the fixture is built, before a test body can
// replace them, and put back after the base class has been torn down.
class HereTest : public ApiTest {
 protected:
  void TearDown() override {
    ApiTest::TearDown();
    readIfaces = saved_ifaces_;
    readHostname = saved_hostname_;
  }
  std::function<std::vector<ifaceAddrs>()> saved_ifaces_ = readIfaces;
  std::function<Result<std::string>()> saved_hostname_ = readHostname;
};

// The name is cut at the first dot, so "attic.home.example" gives "attic", and a machine with only
// a loopback address gives null and not an empty list.
TEST_F(HereTest, TheShortNameAndNullWithoutAddresses) {
  readIfaces = [] { return std::vector<ifaceAddrs>{port("lo", {"127.0.0.1"}, true, true)}; };
  readHostname = []() -> Result<std::string> { return std::string("attic.home.example"); };
  user("nina", "ninas-password", {"auditor"});
  user("kim", "kims-password");
  start();
  Browser kim = signIn("kim", "kims-password");
  Answer a = call("GET", "/api/hostname", "", &kim);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"name\":\"attic\",\"addresses\":null}\n");

  // The route calls the readers anew on each request, so they can be replaced while the server
  // runs. A host name that cannot be read leaves the name empty and the addresses are still given.
  readIfaces = [] { return std::vector<ifaceAddrs>{port("eth0", {"192.168.1.2"})}; };
  readHostname = []() -> Result<std::string> { return base::errors::Error::New("no name"); };
  EXPECT_EQ(call("GET", "/api/hostname", "", &kim).body, "{\"name\":\"\",\"addresses\":[\"192.168.1.2\"]}\n");
  Browser nina = signIn("nina", "ninas-password");
  // An account whose only role is auditor is refused, while kim, created without naming a role,
  // was answered above.
  EXPECT_EQ(call("GET", "/api/hostname", "", &nina).status, 403);
}

}  // namespace
}  // namespace zevra::api
