/*
 * Checks parsing, role inference, address arithmetic, default-route lookup and client grouping,
 * using listings from the test data directory as well as short inline JSON. The router tests share
 * one path: fixture reads a listing, ParseAddrShow decodes it, MarkEgress applies the default
 * route's device, and Infer yields the facts that Clients then needs. Several checks pick records
 * by position and so depend on the name order ParseAddrShow gives. Others compare marshalled text
 * exactly, so a changed key, key order or omission rule fails here.
 */
#include "internal/linuxnetinfo/linuxnetinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/json/json.h"

namespace zevra::linuxnetinfo {
namespace {

// Listings in the form Debian 12's iproute2 prints them, of a router with
// the kinds this build machine's kernel cannot make (VLANs, WireGuard).
std::string fixture(const std::string& name) {
  // The directory is a macro that the build has to define. Opening a missing file does not throw,
  // it just yields no text, so the emptiness check below is what reports it, by name.
  std::ifstream in(std::string(ZEVRA_LINUXNETINFO_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::vector<Fact> routerFacts() {
  auto ifaces = ParseAddrShow(fixture("addr_show.json"));
  // EXPECT is used because the ASSERT macros work only in functions returning void.
  EXPECT_TRUE(ifaces.ok()) << ifaces.error().message();
  // The mark has to be set before Infer runs; without it eth0, whose address is public, would come
  // out as unused instead of wan.
  MarkEgress(*ifaces, DefaultRouteInterface(fixture("route_default.json")));
  return Infer(*ifaces);
}

TEST(ParseAddrShow, ReadsTheListingSortedByName) {
  auto ifaces = ParseAddrShow(fixture("addr_show.json"));
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  std::vector<std::string> names;
  for (const Interface& i : *ifaces) names.push_back(i.Name);
  // A parent's name is a prefix of its VLAN's and sorts before it. The positions 1, 3, 5 and 9
  // used below are places in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"br0", "eth0", "eth1", "eth1.20", "eth2", "eth3", "eth4", "eth5", "eth6",
                                             "eth7.30", "lo", "wg0"}));
  const Interface& eth0 = (*ifaces)[1];
  EXPECT_EQ(eth0.Index, 2);
  EXPECT_EQ(eth0.BytesIn, 123456789);
  EXPECT_EQ(eth0.BytesOut, 9876543);
  EXPECT_EQ(eth0.LLAddr, "dc:a6:32:01:02:03");
  ASSERT_EQ(eth0.Addresses.size(), 2u);
  EXPECT_EQ(eth0.Addresses[1].Family, "inet6");
  const Interface& vlan = (*ifaces)[3];
  EXPECT_EQ(vlan.Kind, "vlan");
  EXPECT_EQ(vlan.VLANID, 20);
  EXPECT_EQ(vlan.VLANParent, "eth1");
  // A VLAN without info_data keeps neither.
  EXPECT_EQ((*ifaces)[9].VLANID, 0);
  EXPECT_EQ((*ifaces)[9].VLANParent, "");
  // eth3 has no kind, VLAN, address, egress mark or traffic, so this text also pins down which
  // keys are left out when empty.
  EXPECT_EQ(base::json::Marshal((*ifaces)[5]).value(),
            R"({"name":"eth3","index":6,"flags":["BROADCAST","MULTICAST"],"mtu":1500,"lladdr":"dc:a6:32:01:02:06",)"
            R"("operstate":"DOWN"})");
  // The inputs fail in different ways: no JSON at all, an object in place of the array, and a
  // string where a number belongs. Each has to give an error, not an empty list.
  for (const char* bad : {"", "{}", "[{\"ifindex\":\"x\"}]"}) EXPECT_FALSE(ParseAddrShow(bad).ok()) << bad;
}

TEST(Infer, RolesOfARouter) {
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"br0", {"internal", "one of the kernel's own interfaces"}},
      {"eth0", {"wan", "holds the default route"}},
      {"eth1", {"lan", "a private address on an interface that does not hold the default route"}},
      {"eth1.20", {"lan", "a private address on an interface that does not hold the default route"}},
      {"eth2", {"unused", "no carrier"}},
      {"eth3", {"unused", "the interface has not been brought up"}},
      {"eth4", {"unused", "a public address but not the default route, which the zevra cannot account for"}},
      {"eth5", {"unused", "no address configured"}},
      {"eth6", {"unused", "no address configured"}},
      {"eth7.30", {"unused", "a public address but not the default route, which the zevra cannot account for"}},
      {"lo", {"internal", "one of the kernel's own interfaces"}},
      {"wg0", {"tunnel", "a wireguard tunnel"}},
  };
  std::vector<Fact> facts = routerFacts();
  ASSERT_EQ(facts.size(), want.size());
  for (const Fact& f : facts) {
    // For a name missing from the table, operator[] inserts an empty pair, so an unexpected
    // interface fails the comparison instead of slipping through.
    EXPECT_EQ(f.Role, want[f.Interface].first) << f.Interface;
    EXPECT_EQ(f.Why, want[f.Interface].second) << f.Interface;
  }
  EXPECT_EQ(base::json::Marshal(facts[3]).value(),
            R"({"interface":"eth1.20","role":"lan","network":"192.168.20.0/24","address":"192.168.20.1/24",)"
            R"("why":"a private address on an interface that does not hold the default route","vlan_id":20,)"
            R"("vlan_parent":"eth1"})");
  EXPECT_EQ(facts[1].Network, "203.0.113.0/24");
  EXPECT_EQ(facts[0].Network, "");  // internal, though it has an address
  // A tunnel still reports its address, unlike the internal br0 above.
  EXPECT_EQ(facts[11].Address, "10.8.0.1/24");
}

TEST(Infer, PrivateRanges) {
  // The 172 cases stand on both edges of 172.16/12: 16 and 31 are inside, 15 and 32 outside. 172.x
  // checks that a part with a non-digit is refused, and 192.169 that both leading parts are
  // compared.
  struct Case {
    const char* addr;
    bool priv;
  } cases[] = {{"10.0.0.1", true},     {"192.168.0.1", true},   {"172.16.0.1", true}, {"172.31.255.1", true},
               {"172.15.0.1", false},  {"172.32.0.1", false},   {"169.254.3.4", false}, {"172.x.0.1", false},
               {"8.8.8.8", false},     {"192.169.0.1", false}};
  for (const Case& c : cases) EXPECT_EQ(isPrivate(c.addr), c.priv) << c.addr;
}

TEST(Address, NetworkAndCIDR) {
  // Prefixes 0 and 32 are the ends of the accepted range, while 33 and -1 lie just beyond it and
  // give an empty text. The three-part address and the one with a letter fail in fourParts, and
  // the IPv6 one is turned away by its family.
  struct Case {
    const char* family;
    const char* addr;
    int prefix;
    const char* network;
  } cases[] = {
      {"inet", "192.168.1.77", 24, "192.168.1.0/24"}, {"inet", "10.1.2.3", 0, "0.0.0.0/0"},
      {"inet", "10.1.2.3", 32, "10.1.2.3/32"},        {"inet", "10.1.2.3", 33, ""},
      {"inet", "10.1.2", 8, ""},                      {"inet", "10.1.x.3", 8, ""},
      {"inet6", "fd00::1", 64, ""},                   {"inet", "10.1.2.3", -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ((Address{c.family, c.addr, c.prefix, ""}.Network()), c.network) << c.addr;
  EXPECT_EQ((Address{"inet", "10.1.2.3", 8, ""}.CIDR()), "10.1.2.3/8");
}

TEST(DefaultRoute, FirstDefaultWithTheMember) {
  // The first record has both members but is not a default route, so neither may come from it. The
  // two default routes carry one member each: the gateway comes from the second record and the
  // device from the third.
  const std::string routes =
      R"([{"dst":"10.0.0.0/8","dev":"eth9","gateway":"10.0.0.1"},{"dst":"default","gateway":"192.0.2.1"},)"
      R"({"dst":"default","dev":"eth0"}])";
  EXPECT_EQ(DefaultRouteInterface(routes), "eth0");
  EXPECT_EQ(DefaultGateway(routes), "192.0.2.1");
  EXPECT_EQ(DefaultRouteInterface("[]"), "");
  EXPECT_EQ(DefaultRouteInterface("not json"), "");
  EXPECT_EQ(DefaultGateway(""), "");
}

TEST(Clients, FromTheNeighbourTable) {
  auto neighbors = ParseNeighShow(fixture("neigh_show.json"));
  ASSERT_TRUE(neighbors.ok()) << neighbors.error().message();
  // A neighbour listed without a state reads as an empty one. That does not make it absent, as the
  // expected text below still has a client with an empty state.
  EXPECT_EQ((*neighbors)[3].State, "");
  EXPECT_FALSE((*neighbors)[4].Present());
  std::vector<Client> clients = Clients(*neighbors, routerFacts());
  std::string got;
  for (const Client& c : clients) got += base::json::Marshal(c).value() + "\n";
  // Neighbours sharing a MAC become one client, here with an IPv4 and an IPv6 address. The clients
  // are not in MAC order: aa:bb:cc:00:11:22 stands before 3c:22:fb:00:00:05.
  EXPECT_EQ(got,
            R"({"mac":"3c:22:fb:00:00:03","addresses":[{"addr":"192.168.1.3","family":"inet","interface":"eth1","state":"STALE"}]})"
            "\n"
            R"({"mac":"aa:bb:cc:00:11:22","addresses":[{"addr":"192.168.1.20","family":"inet","interface":"eth1","state":"REACHABLE"},)"
            R"({"addr":"fe80::a8bb:ccff:fe00:1122","family":"inet6","interface":"eth1","state":"STALE"}]})"
            "\n"
            R"({"mac":"3c:22:fb:00:00:05","addresses":[{"addr":"192.168.20.5","family":"inet","interface":"eth1.20","state":"DELAY"}]})"
            "\n"
            R"({"mac":"3c:22:fb:00:00:09","addresses":[{"addr":"fd00::9","family":"inet6","interface":"eth1","state":""}]})"
            "\n");
  EXPECT_FALSE(ParseNeighShow("").ok());
}

TEST(Clients, NoLanMeansNoClients) {
  // A bridge with a private address and a plain port with the default
  // route: the bridge is the kernel's own, so nothing is a LAN.
  const std::string listing =
      R"([{"ifindex":2,"ifname":"eth0","flags":["UP"],"mtu":1500,"operstate":"UP","addr_info":[{"family":"inet","local":"203.0.113.2","prefixlen":24}]},)"
      R"({"ifindex":3,"ifname":"br0","flags":["UP"],"mtu":1500,"operstate":"UP","linkinfo":{"info_kind":"bridge"},)"
      R"("addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24}]}])";
  auto ifaces = ParseAddrShow(listing);
  ASSERT_TRUE(ifaces.ok());
  // The listing has no routes, so the egress is named by hand. Sorting has moved br0 ahead of
  // eth0, hence the positions below.
  MarkEgress(*ifaces, "eth0");
  std::vector<Fact> facts = Infer(*ifaces);
  EXPECT_EQ(facts[0].Role, "internal");
  EXPECT_EQ(facts[1].Role, "wan");
  // This neighbour is reachable and has a link-layer address, so the role of br0 is what keeps it
  // from being a client.
  auto neighbors = ParseNeighShow(R"([{"dst":"192.168.1.5","dev":"br0","lladdr":"02:00:00:00:00:05","state":["REACHABLE"]}])");
  ASSERT_TRUE(neighbors.ok());
  EXPECT_TRUE(Clients(*neighbors, facts).empty());
}

TEST(Clients, NamesAndTraffic) {
  std::vector<Client> clients(2);
  clients[0].MAC = "aa:bb:cc:00:11:22";
  clients[0].Addresses = {{"192.168.1.20", "inet", "eth1", ""}, {"fd00::20", "inet6", "eth1", ""}};
  clients[1].MAC = "3c:22:fb:00:00:03";
  clients[1].Addresses = {{"192.168.1.3", "inet", "eth1", ""}};
  std::vector<Client> named = WithNames(clients, {{"aa:bb:cc:00:11:22", "laptop"}});
  EXPECT_EQ(named[0].Name, "laptop");
  EXPECT_EQ(clients[0].Name, "");  // the input is left alone
  // Traffic is keyed by address, not MAC: the 500 bytes of fd00::20, the first client's second
  // address, are credited to that client. Its other direction then shows 0, while a client with no
  // counted address has neither counter.
  std::vector<Client> counted = WithTraffic(named, {{"fd00::20", 500}}, {});
  EXPECT_EQ(base::json::Marshal(counted[0]).value().find(R"("bytes_in":500,"bytes_out":0)") != std::string::npos, true)
      << base::json::Marshal(counted[0]).value();
  EXPECT_FALSE(counted[1].BytesIn.has_value());
  EXPECT_EQ(base::json::Marshal(counted[1]).value().find("bytes"), std::string::npos);
  EXPECT_FALSE(clients[0].BytesIn.has_value());
}

}  // namespace
}  // namespace zevra::linuxnetinfo
