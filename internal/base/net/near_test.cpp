#include "internal/base/net/near.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/testsupport/netns.h"

namespace zevra::base::net {
namespace {

// A machine with the uplink on eth0 (a public network and a link-local
// one), the LAN on eth1 and a tunnel wg0.
std::vector<Interface> ports() {
  auto prefix = [](const char* text) { return *Prefix::Parse(text); };
  std::vector<Interface> ifaces(4);
  ifaces[0].Name = "lo";
  ifaces[0].Index = 1;
  ifaces[0].Addrs = {prefix("127.0.0.1/8"), prefix("::1/128")};
  ifaces[1].Name = "eth0";
  ifaces[1].Index = 2;
  ifaces[1].Addrs = {prefix("203.0.113.2/24"), prefix("fe80::1/64")};
  ifaces[2].Name = "eth1";
  ifaces[2].Index = 3;
  ifaces[2].Addrs = {prefix("192.168.50.1/24"), prefix("2001:db8:1::1/64"), prefix("fe80::2/64"),
                     prefix("169.254.7.1/16")};
  ifaces[3].Name = "wg0";
  ifaces[3].Index = 4;
  ifaces[3].Addrs = {prefix("10.8.0.1/24")};
  return ifaces;
}

// Who is at home, by the client's address: loopback and the networks of
// the ports are, the uplink's only while Router is off (no uplinks); any
// other address is not, Router on or off. A link-local address is at home
// by its zone's port, and without a zone only while no port is an uplink.
TEST(AtHome, ByTheNetworksOfThePortsThatAreNoUplink) {
  const std::vector<Interface> ifaces = ports();
  struct Case {
    const char* addr;
    bool router_off, router_on;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true, true},
                                         {"127.9.9.9", true, true},
                                         {"::1", true, true},
                                         {"::ffff:127.0.0.1", true, true},
                                         {"192.168.50.20", true, true},
                                         {"::ffff:192.168.50.20", true, true},
                                         {"2001:db8:1::20", true, true},
                                         {"10.8.0.5", true, true},
                                         {"203.0.113.9", true, false},
                                         {"::ffff:203.0.113.9", true, false},
                                         {"fe80::9%eth0", true, false},
                                         {"fe80::9%2", true, false},
                                         {"fe80::9%eth1", true, true},
                                         {"fe80::9%3", true, true},
                                         {"fe80::9", true, false},
                                         {"169.254.7.9", true, false},
                                         {"198.51.100.7", false, false},
                                         {"192.168.51.1", false, false},
                                         {"2001:db8:9::1", false, false},
                                         {"fe80::9%eth7", false, false}}) {
    SCOPED_TRACE(c.addr);
    std::optional<IP> ip = IP::ParseWithZone(c.addr);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(AtHome(*ip, ifaces, {}), c.router_off);
    EXPECT_EQ(AtHome(*ip, ifaces, {"eth0"}), c.router_on);
  }
}

// The uplinks: none with Router off; the ports the network module calls
// wan and those holding a default route that is no tunnel's; and until
// the module has been read, every port with a default route or a public
// address.
TEST(Uplinks, FromTheModuleAndTheKernel) {
  std::vector<Interface> ifaces = ports();
  ifaces.push_back(Interface{5, 1500, "eth2", "", 0, {*Prefix::Parse("100.64.3.2/10")}});
  ifaces.push_back(Interface{6, 1500, "eth3", "", 0, {*Prefix::Parse("fd00:1::1/64"), *Prefix::Parse("fe80::3/64")}});
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    bool router;
    std::optional<Names> named;
    std::vector<DefaultRoute> routes;
    Names want;
  };
  const Case cases[] = {
      {"Router off", false, Names{"eth0"}, {{"eth0", false}}, {}},
      {"the module's wan", true, Names{"eth0"}, {}, {"eth0"}},
      {"and a default route's port", true, Names{"eth0"}, {{"eth1", false}}, {"eth0", "eth1"}},
      {"a full tunnel is no uplink", true, Names{}, {{"wg0", true}}, {}},
      {"unread: a default route, a tunnel's too", true, std::nullopt, {{"wg0", true}},
       {"eth0", "eth2", "wg0"}},
      // A LAN's global IPv6 prefix is delegated to it: only IPv4 tells.
      {"unread, no route: the public IPv4 addresses", true, std::nullopt, {}, {"eth0", "eth2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Uplinks(c.router, c.named, c.routes, ifaces), c.want);
  }
}

// The predicate as the connection caps and the sign-in lock ask it: the
// uplink's network is home until Router is on; once on it is not, before
// the network module has ever been read as after.
TEST(HomeNetworks, TheUplinksNetworkIsHomeOnlyWithRouterOff) {
  bool router = false;
  HomeNetworks::Options o;
  o.router = [&router] { return router; };
  o.every = std::chrono::steady_clock::duration::zero();
  o.interfaces = [] { return Result<std::vector<Interface>>(ports()); };
  o.routes = [] { return Result<std::vector<DefaultRoute>>(std::vector<DefaultRoute>{{"eth0", false}}); };
  HomeNetworks home(o);
  const IP neighbour = *IP::Parse("203.0.113.77");
  const IP lan = *IP::Parse("192.168.50.9");
  EXPECT_TRUE(home.Contains(neighbour));
  router = true;
  EXPECT_FALSE(home.Contains(neighbour));
  EXPECT_TRUE(home.Contains(lan));
  home.SetNamedUplinks({"eth1"});
  EXPECT_FALSE(home.Contains(neighbour));
  EXPECT_FALSE(home.Contains(lan));
}

// The kernel's own default routes, in a namespace of the test's: the
// port of each, and whether it is a tunnel; a route of another table is
// none of the main table's.
TEST(DefaultRoutes, ReadFromTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testsupport::NetNamespace ns("zhome");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  ASSERT_EQ(ns.Exec("ip link add up0 type veth peer name up1 && ip link set up0 up && ip link set up1 up && "
                    "ip addr add 203.0.113.2/24 dev up0 && ip route add default via 203.0.113.1 && "
                    "ip link add lan0 type veth peer name lan1 && ip link set lan0 up && ip link set lan1 up && "
                    "ip addr add 192.168.50.1/24 dev lan0 && ip route add default via 192.168.50.254 table 100 && "
                    "ip tuntap add tun7 mode tun && ip link set tun7 up && "
                    "ip -6 route add default dev tun7 metric 5"),
            0);
  Result<std::vector<DefaultRoute>> got = errors::New("not read");
  ASSERT_EQ(ns.Within([&] { got = DefaultRoutes(); }), "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::set<std::pair<std::string, bool>> seen;
  for (const DefaultRoute& r : *got) seen.insert({r.port, r.tunnel});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{{"up0", false}, {"tun7", true}}));
}

}  // namespace
}  // namespace zevra::base::net
