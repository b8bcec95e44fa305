// The record readers against ip: inside a network namespace of the test's
// own, with links, addresses, neighbours and routes of many kinds made
// there, what the readers give must equal what linuxnetinfo reads from
// ip's JSON; and, from messages made here, the records of links the
// kernel of a test machine cannot make (a VLAN, tunnels).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/json/json.h"
#include "internal/netwatch/netwatch.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra::netwatch {
namespace {

namespace li = linuxnetinfo;
using testsupport::NetNamespace;
using testsupport::WaitFor;

template <class T>
std::string text(const T& v) {
  return base::json::Marshal(v).value();
}

std::string text(const std::vector<li::Route>& routes) {
  std::string out;
  for (const li::Route& r : routes) out += "[" + r.Dst + " dev " + r.Dev + " via " + r.Gateway + "]";
  return out;
}

// What must be the same in two readings, and whether the counters of a
// reading lie between those of two others: only interfaces have any.
template <class T>
std::string fixedPart(const T& v) {
  return text(v);
}
std::string fixedPart(std::vector<li::Interface> v) {
  for (li::Interface& i : v) i.BytesIn = i.BytesOut = 0;
  return text(v);
}
template <class T>
bool countersBetween(const T&, const T&, const T&) {
  return true;
}
bool countersBetween(const std::vector<li::Interface>& low, const std::vector<li::Interface>& mid,
                     const std::vector<li::Interface>& high) {
  if (low.size() != mid.size() || mid.size() != high.size()) return false;
  for (size_t i = 0; i < mid.size(); ++i) {
    if (mid[i].BytesIn < low[i].BytesIn || mid[i].BytesIn > high[i].BytesIn) return false;
    if (mid[i].BytesOut < low[i].BytesOut || mid[i].BytesOut > high[i].BytesOut) return false;
  }
  return true;
}

class ReadInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns_.ok()) GTEST_SKIP() << ns_.Why();
    if (!peer_.ok()) GTEST_SKIP() << peer_.Why();
    std::string out;
    ASSERT_EQ(ns_.Exec("ip link set dev lo up && ip link add name a type veth peer name b && "
                       "ip link set dev b netns " +
                           peer_.Name() + " && ip link set dev a up",
                       &out),
              0)
        << out;
  }

  // Runs the shell lines in the namespace, each of which must succeed.
  void make(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::string out;
      ASSERT_EQ(ns_.Exec(line, &out), 0) << line << ": " << out;
    }
  }
  // Makes a link of a kind only where the kernel has it.
  void makeIfKnown(const std::string& line) {
    std::string out;
    if (ns_.Exec(line, &out) != 0) std::cerr << "left out (" << line << "): " << out;
  }

  // ip's listing, read with linuxnetinfo, and the reader's records: equal
  // once two readings of ip agree around the reader's (neighbour states
  // move while links settle), but for the counters, which keep moving and
  // must lie between ip's two readings.
  template <class Parse, class Read>
  void expectSame(const std::string& command, Parse parse, Read read) {
    std::string from_ip, from_reader, why;
    bool same = WaitFor(
        [&] {
          std::string before, after;
          if (ns_.Exec(command, &before) != 0) {
            why = command + ": " + before;
            return false;
          }
          auto ours = read();
          if (ns_.Exec(command, &after) != 0) {
            why = command + ": " + after;
            return false;
          }
          auto first = parse(before), second = parse(after);
          if (!first.ok() || !second.ok()) {
            why = "parsing " + command + ": " + (first.ok() ? second : first).error().message();
            return false;
          }
          if (!ours.ok()) {
            why = "reading: " + ours.error().message();
            return false;
          }
          if (fixedPart(*first) != fixedPart(*second)) return false;
          from_ip = text(*first);
          from_reader = text(*ours);
          return fixedPart(*ours) == fixedPart(*first) && countersBetween(*first, *ours, *second);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(same) << why << "\nip:     " << from_ip << "\nreader: " << from_reader;
  }

  template <class T>
  Result<T> within(const std::function<Result<T>()>& fn) {
    Result<T> got = base::errors::New("not run");
    std::string why = ns_.Within([&] { got = fn(); });
    if (!why.empty()) return base::errors::New(why);
    return got;
  }

  NetNamespace ns_{"nwrec"};
  NetNamespace peer_{"nwrecpeer"};
};

TEST_F(ReadInNamespace, ReadersSeeWhatIpLists) {
  make({
      // Our end up, its peer in another namespace; a pair with both ends
      // here, one down (its partner shows "M-DOWN" and no carrier); a
      // bridge with a port; a tap without carrier; links of other kinds.
      "ip link add name c type veth peer name d && ip link set dev c up",
      "ip link add name br0 type bridge && ip link add name e type veth peer name f && ip link set dev e master br0",
      "ip link set dev br0 up && ip link set dev e up && ip link set dev f up",
      "ip tuntap add tap0 mode tap && ip link set dev tap0 up",
      "ip link add name ifb0 type ifb",
      "ip addr add 10.77.0.1/24 dev a && ip addr add fd00:77::1/64 dev a nodad",
      "ip addr add 10.88.0.1 peer 10.88.0.2/32 dev c",
      "ip addr add 192.168.50.1/24 dev br0 && ip addr add 192.168.51.2/24 scope link dev br0",
      "ip addr add 10.99.0.1/8 scope host dev lo && ip addr add 10.98.0.1/16 scope site dev lo",
  });
  makeIfKnown("ip link add link c name mv0 type macvlan mode bridge");
  makeIfKnown("ip link add name vx0 type vxlan id 42 dstport 4789 dev c");
  make({
      // Neighbours in each state that can be set, one ip leaves out
      // (NOARP), one of IPv6, and a proxy entry, which a plain listing
      // does not hold.
      "ip neigh add 192.168.50.9 lladdr 02:00:00:00:00:09 dev br0",
      "ip neigh add 192.168.50.10 lladdr 02:00:00:00:00:0a dev br0 nud stale",
      "ip neigh add 192.168.50.11 lladdr 02:00:00:00:00:0b dev br0 nud reachable",
      "ip neigh add 192.168.50.12 lladdr 02:00:00:00:00:0c dev br0 nud noarp",
      "ip neigh add fd00:77::9 lladdr 02:00:00:00:00:19 dev a",
      "ip neigh add proxy 10.77.0.50 dev a",
      // Default routes through a gateway, straight out of a link, of
      // another type, over two next hops; others the listing leaves out
      // (another table, IPv6), and a route that is not a default.
      "ip route add default via 10.77.0.2 dev a metric 10",
      "ip route add default dev c metric 20",
      "ip route add unreachable default metric 30",
      "ip route add default metric 40 nexthop via 10.77.0.2 dev a nexthop via 10.77.0.4 dev a",
      "ip route add default via 10.77.0.3 table 100",
      "ip -6 route add default via fd00:77::2 dev a",
      "ip route add 10.66.0.0/16 via 10.77.0.2",
  });
  // An address still being looked for: the kernel holds it as incomplete
  // or failed while the datagram waits.
  ns_.Exec("bash -c 'echo x > /dev/udp/192.168.50.99/9' 2>/dev/null");

  expectSame(
      "ip -d -j -s addr show", [](const std::string& t) { return li::ParseAddrShow(t); },
      [&] { return within<std::vector<li::Interface>>(ReadInterfaces); });
  expectSame(
      "ip -j neigh show", [](const std::string& t) { return li::ParseNeighShow(t); },
      [&] { return within<std::vector<li::Neighbor>>(ReadNeighbors); });
  expectSame(
      "ip -j route show default", [](const std::string& t) { return li::ParseRouteShow(t); },
      [&] { return within<std::vector<li::Route>>(ReadDefaultRoutes); });

  // What the listings hold is what the module reads from them.
  Result<std::vector<li::Route>> routes = within<std::vector<li::Route>>(ReadDefaultRoutes);
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  EXPECT_EQ(li::DefaultRouteInterface(*routes), "a");
  EXPECT_EQ(li::DefaultGateway(*routes), "10.77.0.2");
  Result<std::vector<li::Neighbor>> neighbours = within<std::vector<li::Neighbor>>(ReadNeighbors);
  ASSERT_TRUE(neighbours.ok()) << neighbours.error().message();
  for (const li::Neighbor& n : *neighbours) {
    EXPECT_NE(n.Addr, "192.168.50.12") << "a NOARP entry is not listed";
    EXPECT_NE(n.Addr, "10.77.0.50") << "a proxy entry is not listed";
  }
}

TEST_F(ReadInNamespace, AnEmptyTableIsAnEmptyList) {
  Result<std::vector<li::Route>> routes = within<std::vector<li::Route>>(ReadDefaultRoutes);
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  EXPECT_TRUE(routes->empty()) << text(*routes);
  expectSame(
      "ip -j neigh show", [](const std::string& t) { return li::ParseNeighShow(t); },
      [&] { return within<std::vector<li::Neighbor>>(ReadNeighbors); });
}

// Messages as the kernel writes them, for the links a test machine's
// kernel may lack.
struct attrs {
  std::string bytes;
  attrs& add(uint16_t type, std::string_view value) {
    uint16_t len = static_cast<uint16_t>(4 + value.size());
    bytes.append(reinterpret_cast<const char*>(&len), 2);
    bytes.append(reinterpret_cast<const char*>(&type), 2);
    bytes.append(value);
    bytes.append((4 - value.size() % 4) % 4, '\0');
    return *this;
  }
  template <class T>
  attrs& num(uint16_t type, T v) {
    return add(type, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  attrs& text(uint16_t type, const std::string& s) { return add(type, std::string_view(s.c_str(), s.size() + 1)); }
};

std::string link(uint16_t hw_type, int32_t index, uint32_t flags, const attrs& a) {
  std::string head(16, '\0');
  std::memcpy(&head[2], &hw_type, 2);
  std::memcpy(&head[4], &index, 4);
  std::memcpy(&head[8], &flags, 4);
  return head + a.bytes;
}

TEST(InterfacesOf, LinksTheKernelHereMayLack) {
  constexpr uint32_t kUp = 0x1 | 0x40 | 0x10000 | 0x1000 | 0x2;  // up, running, lower up, multicast, broadcast
  const std::string eth =
      link(1, 2, kUp, attrs().text(3, "eth0").add(1, std::string("\x02\x00\x00\x00\x00\x01", 6)).num<uint8_t>(16, 6));
  // A VLAN on eth0: kind and number in the link information, the parent
  // by index.
  attrs vlan_data;
  vlan_data.num<uint16_t>(1, 20);
  attrs vlan_info;
  vlan_info.text(1, "vlan").add(2 | 0x8000, vlan_data.bytes);
  const std::string vlan =
      link(1, 3, kUp, attrs().text(3, "eth0.20").num<uint32_t>(5, 2).add(18 | 0x8000, vlan_info.bytes));
  // An ipip tunnel shows its hardware address as an IPv4 address, an
  // ip6tnl one as an IPv6 address; a parent of index 0 is no parent.
  attrs ipip_info;
  ipip_info.text(1, "ipip");
  const std::string ipip = link(
      768, 4, 0x80,
      attrs().text(3, "tunl0").add(1, std::string("\x0a\x00\x00\x01", 4)).num<uint32_t>(5, 0).add(18, ipip_info.bytes));
  const std::string ip6 = link(769, 5, 0x80, attrs().text(3, "ip6tnl0").add(1, std::string(16, '\0')));
  // A VLAN whose parent is down, and one whose parent lives in another
  // namespace: only the first is "M-DOWN", neither names its parent from
  // here but the first.
  const std::string down_parent = link(1, 6, 0x1002, attrs().text(3, "eth1"));
  const std::string vlan_on_down =
      link(1, 7, 0x1003, attrs().text(3, "eth1.5").num<uint32_t>(5, 6).add(18, vlan_info.bytes));
  const std::string vlan_elsewhere =
      link(1, 8, 0x1003, attrs().text(3, "x.5").num<uint32_t>(5, 2).num<int32_t>(37, 0).add(18, vlan_info.bytes));

  std::vector<li::Interface> got = InterfacesOf({eth, vlan, ipip, ip6, down_parent, vlan_on_down, vlan_elsewhere}, {});
  ASSERT_EQ(got.size(), 7u);
  // Sorted by name: eth0 eth0.20 eth1 eth1.5 ip6tnl0 tunl0 x.5
  EXPECT_EQ(
      text(got[0]),
      R"({"name":"eth0","index":2,"flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":0,"lladdr":"02:00:00:00:00:01","operstate":"UP"})");
  EXPECT_EQ(got[1].Kind, "vlan");
  EXPECT_EQ(got[1].VLANID, 20);
  EXPECT_EQ(got[1].VLANParent, "eth0");
  EXPECT_EQ(got[1].Flags, (std::vector<std::string>{"BROADCAST", "MULTICAST", "UP", "LOWER_UP"}));
  EXPECT_EQ(got[3].Name, "eth1.5");
  EXPECT_EQ(got[3].Flags, (std::vector<std::string>{"NO-CARRIER", "BROADCAST", "MULTICAST", "UP", "M-DOWN"}));
  EXPECT_EQ(got[3].VLANParent, "eth1");
  EXPECT_EQ(got[4].LLAddr, "::");
  EXPECT_EQ(got[5].LLAddr, "10.0.0.1");
  EXPECT_EQ(got[5].Kind, "ipip");
  EXPECT_EQ(got[5].Flags, (std::vector<std::string>{"NOARP"}));
  EXPECT_EQ(got[6].VLANParent, "");
  EXPECT_EQ(got[6].VLANID, 20);
  EXPECT_EQ(got[6].Flags, (std::vector<std::string>{"NO-CARRIER", "BROADCAST", "MULTICAST", "UP"}));
}

}  // namespace
}  // namespace zevra::netwatch
