/*
 * Runs the module's readers against input the tests control: an IPRunner answering with fixed ip
 * listings, lease and counter files in temporary directories, and a network namespace when run as
 * root. A runner built by machine or router goes into overview or readClients, so the listings
 * pass through the real parsing, and the facts that come out feed hostNetworks. Log lines are
 * collected as text, which lets a test demand silence as well as a message. The namespace test and
 * the loopback test read real kernel state instead.
 */
#include "internal/netmod/readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/json/json.h"
#include "internal/netmod/testlog_test.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::netmod {
namespace {

namespace context = base::context;

// A fixture that cannot be opened comes back as an empty string without an error here; the failure
// then shows up as a parse error in the reader that gets it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZEVRA_IP_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ip as it answers on a router with VLANs (captured listings), or on a
// machine given by the test.
IPRunner machine(std::string addr, std::string neigh, std::string route) {
  // The whole argument list is compared, so a reader that adds, drops or reorders a flag gets the
  // error below instead of a listing. The listings are captured by value because the runner
  // outlives this call.
  return [=](const context::Context&, const std::vector<std::string>& args) -> Result<std::string> {
    if (args == std::vector<std::string>{"-d", "-j", "-s", "addr", "show"}) return addr;
    if (args == std::vector<std::string>{"-j", "neigh", "show"}) return neigh;
    if (args == std::vector<std::string>{"-j", "route", "show", "default"}) return route;
    return base::errors::New("unexpected ip call");
  };
}
IPRunner router() { return machine(fixture("addr_show.json"), fixture("neigh_show.json"), fixture("route_default.json")); }

TEST(ReadClients, NamesFromTheLeaseFile) {
  testsupport::TempDir dir("clients");
  // One MAC has two leases, in different letter case: old-name comes first and laptop after it,
  // and laptop is the name expected. A "*" in the name column is how dnsmasq writes a client that
  // gave no name, so it must not appear as one. The duid line and the last line are not leases and
  // have to be passed over.
  std::ofstream(dir.File("leases")) << "duid 00:01:00:01\n"
                                    << "1700000000 aa:bb:cc:00:11:22 192.168.1.20 old-name *\n"
                                    << "1700000500 AA:BB:CC:00:11:22 192.168.1.20 laptop \xff<b> 01:aa\n"
                                    << "1700000000 3c:22:fb:00:00:03 192.168.1.3 * *\n"
                                    << "bad line\n";
  Log log;
  auto list = readClients(context::Background(), dir.File("leases"), nullptr, log.logger(), router());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->clients.size(), 4u);
  EXPECT_EQ(list->clients[0].Name, "");
  EXPECT_EQ(list->clients[1].Name, "laptop");
  // Lines that are not leases are skipped silently; a log line for them would be repeated on each
  // reading of the client list.
  EXPECT_TRUE(log.text.empty()) << log.text;
  // Missing: no names, no log line; unreadable: no names and a log line.
  auto missing = readClients(context::Background(), dir.File("none"), nullptr, log.logger(), router());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(log.text.empty()) << log.text;
  // A directory stands in for the unreadable file because reading it fails for root too, where
  // taking away file permissions would not. The client list itself must still succeed: lost names
  // are logged, not returned as an error.
  auto unreadable = readClients(context::Background(), dir.Path(), nullptr, log.logger(), router());
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(unreadable->clients[1].Name, "");
  EXPECT_NE(log.text.find("clients: lease names unavailable: read " + dir.Path() + ": is a directory"),
            std::string::npos)
      << log.text;
}

TEST(ReadClients, ErrorsNameTheStep) {
  Log log;
  auto bad_addr = readClients(context::Background(), "", nullptr, log.logger(), machine("nope", "[]", "[]"));
  ASSERT_FALSE(bad_addr.ok());
  // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
  // the parser's own wording after it free.
  EXPECT_EQ(bad_addr.error().message().rfind("parsing ip addr show: ", 0), 0u) << bad_addr.error().message();
  std::vector<linuxnetinfo::Fact> facts;
  // The address listing parses and the empty neighbour listing does not, so the failure falls
  // after the overview. That is the case in which the facts already gathered must reach the caller
  // through the last argument, all 12 of them.
  auto bad_neigh =
      readClients(context::Background(), "", nullptr, log.logger(), machine(fixture("addr_show.json"), "", "[]"), &facts);
  ASSERT_FALSE(bad_neigh.ok());
  EXPECT_EQ(bad_neigh.error().message().rfind("parsing ip neigh show: ", 0), 0u);
  EXPECT_EQ(facts.size(), 12u);
  // When ip itself fails, its message is kept whole behind the name of the step, so the text must
  // match exactly and carry no "parsing" prefix.
  auto no_ip = readClients(context::Background(), "", nullptr, log.logger(),
                           [](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
                             return base::errors::New("exit status 1: Cannot open netlink socket");
                           });
  EXPECT_EQ(no_ip.error().message(), "ip addr show: exit status 1: Cannot open netlink socket");
}

// A machine whose only address is on the port with the default route has
// no LAN: no clients, and its own network is the scope.
TEST(ReadClients, NoLanNoClients) {
  const std::string addr =
      R"([{"ifindex":2,"ifname":"eth0","flags":["UP"],"mtu":1500,"operstate":"UP","addr_info":[{"family":"inet","local":"192.168.1.50","prefixlen":24}]}])";
  const std::string neigh = R"([{"dst":"192.168.1.1","dev":"eth0","lladdr":"02:00:00:00:00:01","state":["REACHABLE"]}])";
  Log log;
  auto list = readClients(context::Background(), "", nullptr, log.logger(),
                          machine(addr, neigh, R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0"}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->clients.empty());
  auto [nets, scope] = hostNetworks(list->facts);
  EXPECT_EQ(scope, "network");
  EXPECT_EQ(nets, std::vector<std::string>{"192.168.1.0/24"});
}

// A router in a namespace of the test's own: a WAN port holding the
// default route, a LAN port with neighbours of both families (one of them
// still being looked for), a public address on a third port. Read through
// netlink, the overview, the neighbours and the client list must be those
// ip gives. (Every link a namespace can hold has a kind, so none of them
// is a LAN and the client list stays empty either way.)
TEST(ReadClients, NetlinkGivesWhatIpGives) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The second namespace only takes the far end of wan0, so that up0 does not appear among the
  // links being read. The other pairs keep both ends in the first namespace.
  testsupport::NetNamespace ns("rdclients"), peer("rdclientspeer");
  if (!ns.ok() || !peer.ok()) GTEST_SKIP() << ns.Why() << peer.Why();
  for (const std::string& line : std::vector<std::string>{
           "ip link set dev lo up",
           "ip link add name wan0 type veth peer name up0 && ip link set dev up0 netns " + peer.Name(),
           "ip link add name lan0 type veth peer name lan1 && ip link add name pub0 type veth peer name pub1",
           "ip link set dev wan0 up && ip link set dev lan0 up && ip link set dev lan1 up",
           "ip addr add 203.0.113.2/24 dev wan0 && ip route add default via 203.0.113.1 dev wan0 onlink",
           "ip addr add 192.168.60.1/24 dev lan0 && ip addr add fd60::1/64 dev lan0 nodad",
           "ip addr add 198.51.100.7/24 dev pub0",
           "ip neigh add 192.168.60.20 lladdr 02:00:00:00:60:20 dev lan0",
           "ip neigh add 192.168.60.3 lladdr 02:00:00:00:60:03 dev lan0 nud stale",
           "ip neigh add fd60::20 lladdr 02:00:00:00:60:20 dev lan0",
           "ip neigh add 203.0.113.1 lladdr 02:00:00:00:01:01 dev wan0",
       }) {
    std::string out;
    ASSERT_EQ(ns.Exec(line, &out), 0) << line << ": " << out;
  }
  // Sending a datagram to an address nobody holds makes the kernel start looking for it, which
  // creates the unresolved neighbour entry. /dev/udp is a feature of bash, hence the explicit
  // shell; the result does not matter, only the lookup it starts.
  ns.Exec("bash -c 'echo x > /dev/udp/192.168.60.99/9' 2>/dev/null");
  Log log;
  std::string by_ip, by_netlink, why;
  // Neighbour states may move between two readings while the links
  // settle: equal once two readings through ip agree around the one
  // through netlink.
  bool same = testsupport::WaitFor(
      [&] {
        std::string ip_before, ip_after;
        // All three readings happen inside one Within call, close together, which keeps the time
        // in which a neighbour state can change short.
        why = ns.Within([&] {
          auto text = [&](const IPRunner& ip) -> std::string {
            auto o = overview(context::Background(), ip);
            auto n = neighbors(context::Background(), ip);
            auto c = readClients(context::Background(), "", nullptr, log.logger(), ip);
            if (!o.ok()) return "failed: " + o.error().message();
            if (!n.ok()) return "failed: " + n.error().message();
            if (!c.ok()) return "failed: " + c.error().message();
            // The counters keep moving; the netlink reader's own test checks them.
            for (linuxnetinfo::Interface& i : o->interfaces) i.BytesIn = i.BytesOut = 0;
            // Comparing marshalled text covers each field that reaches JSON at once, and gives a
            // readable difference when the test fails.
            return base::json::Marshal(o->interfaces).value() + base::json::Marshal(o->facts).value() +
                   base::json::Marshal(*n).value() + base::json::Marshal(c->clients).value() +
                   base::json::Marshal(c->facts).value();
          };
          // runIP makes the readers run the ip program, while an empty IPRunner makes them use
          // netlink.
          ip_before = text(runIP);
          by_netlink = text(IPRunner());
          ip_after = text(runIP);
        });
        by_ip = ip_before;
        // why must be empty as well: if the readings never ran, the strings would all be empty and
        // would compare equal.
        return why.empty() && ip_before == ip_after && by_ip == by_netlink;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(same) << why << "\nip:      " << by_ip << "\nnetlink: " << by_netlink;
  // Equal texts could still be three identical failures, so this line and the next demand real
  // content. An entry added by ip neigh without a state is permanent, and the MAC ending in 60:20
  // was added that way for both families.
  EXPECT_NE(by_netlink.find(R"("lladdr":"02:00:00:00:60:20","state":"PERMANENT")"), std::string::npos) << by_netlink;
  EXPECT_NE(by_netlink.find(R"("egress":true)"), std::string::npos) << by_netlink;
  EXPECT_TRUE(log.text.empty()) << log.text;
}

// The captured router has LAN networks, so the fallback to the machine's other networks must not
// be used and the scope says "lan".
TEST(HostNetworks, LanFirst) {
  auto o = overview(context::Background(), router());
  ASSERT_TRUE(o.ok());
  auto [nets, scope] = hostNetworks(o->facts);
  EXPECT_EQ(scope, "lan");
  EXPECT_EQ(nets, (std::vector<std::string>{"192.168.1.0/24", "192.168.20.0/24"}));
}

TEST(WithDevices, IdentityBesideTheClientAndValidJson) {
  testsupport::TempDir dir("views");
  devid::Identifier id;
  // Both directories point at a path that does not exist, so the identity can rest only on the MAC
  // and the name.
  id.OUIDir = dir.File("none");
  id.SeenDir = dir.File("none");
  std::vector<linuxnetinfo::Client> clients(2);
  // The first octet, da, is 11011010 in binary. Its second lowest bit marks a locally administered
  // address, which is why private_mac is expected to be true; the second client's 00 has that bit
  // clear.
  clients[0].MAC = "da:a1:19:00:00:01";
  clients[0].Name = "Kitchen-iPhone-\xff<&>";
  clients[1].MAC = "00:00:00:00:00:01";
  auto views = withDevices(clients, &id);
  ASSERT_EQ(views.size(), 2u);
  std::string first = marshalClientView(views[0]);
  EXPECT_TRUE(base::json::Validate(first).ok()) << first;
  EXPECT_EQ(first,
            R"({"mac":"da:a1:19:00:00:01","name":"Kitchen-iPhone-\ufffd\u003c\u0026\u003e","addresses":[],)"
            R"("device":{"private_mac":true,"kind":"iPhone","kind_basis":"its name, \"Kitchen-iPhone-\ufffd\u003c\u0026\u003e\""}})");
  // Without an identity the device member is left out altogether, as is the empty name, while
  // addresses stays as an empty list.
  EXPECT_EQ(marshalClientView(views[1]), R"({"mac":"00:00:00:00:00:01","addresses":[]})");
  EXPECT_FALSE(withDevices(clients, nullptr)[0].device.has_value());
}

// Linux limits interface names to 15 bytes plus a terminating zero, so 15 letters pass and 16
// fail. ".." and "a/b" are refused because, as part of a path, they would lead out of the
// interface's own directory.
TEST(ValidIfaceName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"eth0", true},  {"wg0", true},   {"br-lan", true},        {"eth0.20", true}, {"enp3s0@if2", true},
               {"", false},     {"..", false},   {"eth 0", false},        {"a/b", false},    {std::string(16, 'e'), false},
               {std::string(15, 'e'), true}, {"é", false}};
  for (const Case& c : cases) EXPECT_EQ(validIfaceName(c.name), c.ok) << c.name;
}

TEST(Counters, FromStatistics) {
  testsupport::TempDir dir("sysnet");
  std::filesystem::create_directories(dir.File("eth0/statistics"));
  // The value does not fit in 32 bits, so a narrower type anywhere on the way would show in the
  // result.
  std::ofstream(dir.File("eth0/statistics/rx_bytes")) << "123456789012\n";
  std::ofstream(dir.File("eth0/statistics/tx_bytes")) << "42\n";
  std::filesystem::create_directories(dir.File("eth1/statistics"));
  std::ofstream(dir.File("eth1/statistics/rx_bytes")) << "x1\n";
  auto c = ifaceCounters("eth0", dir.Path());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->first, 123456789012u);
  EXPECT_EQ(c->second, 42u);
  EXPECT_EQ(ifaceCounters("eth9", dir.Path()).error().message(), "eth9 is not reporting counters");
  // eth1 has a malformed rx_bytes and no tx_bytes; the error must be about the malformed number,
  // not the missing file.
  EXPECT_EQ(ifaceCounters("eth1", dir.Path()).error().message(), "strconv.ParseUint: parsing \"x1\": invalid syntax");
}

TEST(OwnAddresses, IncludesLoopback) {
  auto addrs = ownAddresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

}  // namespace
}  // namespace zevra::netmod
