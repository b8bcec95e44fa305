/*
 * Tests the echo bytes, the probing rounds, the real ICMP pinger and the choice of ports. The
 * Prober tests take fixed answers from Scripted and compare the report's JSON as text, so they
 * send nothing. The PingInNamespace tests send real echoes over a veth pair between two network
 * namespaces, and skip themselves without root. Each of those pings runs on its own thread, so
 * that the change of namespace and the dropped capability end with it.
 */
#include "internal/netprobe/netprobe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/testsupport/netns.h"

namespace zevra::netprobe {
namespace {

namespace context = base::context;
using namespace std::chrono_literals;

// The first sum is 0001 + f203 + f4f5 + f6f7 = 2ddf0; folding in the carry 2 gives ddf2, whose
// complement is 220d. The strings carry explicit lengths because they contain zero bytes, which
// would otherwise end them.
TEST(Echo, BytesAndChecksum) {
  // The worked example of RFC 1071, section 3.
  EXPECT_EQ(checksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), 0x220d);
  // The odd last byte f2 counts as f200, and 0001 + f200 = f201 before the complement.
  EXPECT_EQ(checksum(std::string("\x00\x01\xf2", 3)), static_cast<uint16_t>(~0xf201));
  std::string req = echoRequest(0x1234, 0xabcd);
  ASSERT_EQ(req.size(), 16u);
  EXPECT_EQ(req.substr(0, 2), std::string("\x08\x00", 2));
  // Identifier and sequence number go out high byte first.
  EXPECT_EQ(req.substr(4, 4), "\x12\x34\xab\xcd");
  EXPECT_EQ(req.substr(8), "zevrapin");
  // A packet with its checksum in place sums to zero.
  EXPECT_EQ(checksum(req), 0);
}

// Answers each address as the test says: a round trip, a lost probe, or
// the machine's refusal.
class Scripted : public Pinger {
 public:
  std::map<std::string, Result<Duration>> answers;
  // Round calls this from several tasks at once. They only read the map, so a test may change
  // answers between rounds but not during one.
  Result<Duration> Ping(const context::Context&, const std::string& addr) override {
    auto it = answers.find(addr);
    // An address without an entry is a lost probe, so erasing an entry between two rounds turns an
    // answering target into a silent one.
    if (it == answers.end()) return base::errors::New("no answer");
    return it->second;
  }
};

std::string js(const netprobe::Report& r) { return base::json::Marshal(r).value(); }

TEST(Prober, ReportArithmeticAndOrder) {
  Scripted p;
  Prober line(&p);
  // Before the first round the targets are an empty array, not a missing field, while the empty
  // unavailable message is left out.
  EXPECT_EQ(js(line.Report()), R"({"targets":[]})");
  const Time t0 = std::chrono::system_clock::from_time_t(1700000000);
  std::vector<Target> targets = {{"9.9.9.9", "internet"}, {"192.168.1.1", "gateway"}, {"1.1.1.1", "internet"}};
  p.answers.emplace("192.168.1.1", Duration(12345600ns));
  p.answers.emplace("1.1.1.1", Duration(1ms));
  line.Round(context::Background(), targets, t0);
  p.answers.erase("192.168.1.1");
  line.Round(context::Background(), targets, t0 + 10s);
  EXPECT_EQ(js(line.Report()),
            R"({"targets":[{"addr":"192.168.1.1","role":"gateway","sent":2,"lost":1,"loss_pct":50,"avg_ms":12.345},)"
            R"({"addr":"1.1.1.1","role":"internet","sent":2,"lost":0,"loss_pct":0,"avg_ms":1},)"
            R"({"addr":"9.9.9.9","role":"internet","sent":2,"lost":2,"loss_pct":100,"avg_ms":0}]})");
  // Old samples age out; an address left out of a round is forgotten.
  line.Round(context::Background(), {{"1.1.1.1", "internet"}}, t0 + 5min + 5s);
  // The cutoff is t0 + 5 s, so the sample of t0 is dropped while those of t0 + 10 s and of this
  // round remain: two sent, not three.
  EXPECT_EQ(js(line.Report()), R"({"targets":[{"addr":"1.1.1.1","role":"internet","sent":2,"lost":0,"loss_pct":0,"avg_ms":1}]})");
}

TEST(Prober, UnavailableAddsNoSample) {
  Scripted p;
  Prober line(&p);
  // The refusal is wrapped, as Ping does it, so the test also shows that the sentinel is found
  // through the wrapper and that the whole message reaches the report.
  Error refused = base::errors::Error::Wrap("echoes cannot be sent from here: nope", ErrUnavailable);
  p.answers.emplace("1.1.1.1", refused);
  line.Round(context::Background(), {{"1.1.1.1", "internet"}}, std::chrono::system_clock::now());
  EXPECT_EQ(js(line.Report()), R"({"targets":[],"unavailable":"echoes cannot be sent from here: nope"})");
}

// Runs fn on a new thread inside the namespace. setns moves the calling thread alone, so the
// test's own thread stays where it is. A failed assertion only leaves the thread's lambda, and fn
// is then not run. The caller must join the thread and keep alive what fn refers to.
std::thread inNamespace(const testsupport::NetNamespace& ns, std::function<void()> fn) {
  return std::thread([name = ns.Name(), fn = std::move(fn)] {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
}

class PingInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns_.ok() || !peer_.ok()) GTEST_SKIP() << ns_.Why() << peer_.Why();
    ASSERT_EQ(ns_.Exec("ip link add name p0 type veth peer name p1 && ip link set dev p1 netns " + peer_.Name() +
                       " && ip addr add 10.78.0.1/24 dev p0 && ip link set dev p0 up"),
              0);
    ASSERT_EQ(peer_.Exec("ip addr add 10.78.0.2/24 dev p1 && ip link set dev p1 up"), 0);
  }
  Result<Duration> pingFromNamespace(const std::string& addr, bool drop_raw = false,
                                     std::chrono::milliseconds limit = 5s) {
    // This error is what the caller sees if an assertion in the thread fails before the ping, so a
    // broken setup cannot pass for an answer.
    Result<Duration> got = base::errors::New("not run");
    std::thread t = inNamespace(ns_, [&] {
      if (drop_raw) {
        // This thread alone gives up CAP_NET_RAW.
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability calls uses two 32-bit words per set, hence two elements.
        // CAP_NET_RAW is number 13, so the line below clears bit 13 of the first.
        __user_cap_data_struct d[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
        d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        ASSERT_EQ(syscall(SYS_capset, &h, d), 0);
      }
      auto [ctx, cancel] = context::WithTimeout(context::Background(), base::time::Duration(limit));
      ICMP icmp;
      got = icmp.Ping(ctx, addr);
      cancel();
    });
    // Both got and the captured arguments are used by reference in the thread, so it must end
    // before this function returns.
    t.join();
    return got;
  }
  testsupport::NetNamespace ns_{"probe"};
  testsupport::NetNamespace peer_{"probepeer"};
};

TEST_F(PingInNamespace, DatagramSocket) {
  // The range admits every group up to its upper bound, so the datagram socket opens and the raw
  // fallback is not used.
  ASSERT_EQ(ns_.Exec("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), 0);
  auto rtt = pingFromNamespace("10.78.0.2");
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_EQ(pingFromNamespace("10.78.0.9", false, 300ms).error().message(), "no answer");
}

TEST_F(PingInNamespace, RawSocketWhenTheGroupIsLeftOut) {
  // A range whose lower bound exceeds its upper one admits no group, which forces the raw socket.
  // The mapped form of the address covers the removal of the prefix as well.
  ASSERT_EQ(ns_.Exec("sysctl -qw net.ipv4.ping_group_range='1 0'"), 0);
  auto rtt = pingFromNamespace("::ffff:10.78.0.2");
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
}

TEST_F(PingInNamespace, UnavailableWhenNeitherSocketOpens) {
  ASSERT_EQ(ns_.Exec("sysctl -qw net.ipv4.ping_group_range='1 0'"), 0);
  // With the group range empty and CAP_NET_RAW given up, both socket calls fail, and the message
  // must name both conditions.
  auto rtt = pingFromNamespace("10.78.0.2", true);
  ASSERT_FALSE(rtt.ok());
  EXPECT_TRUE(base::errors::Is(rtt.error(), ErrUnavailable));
  EXPECT_EQ(rtt.error().message(),
            "echoes cannot be sent from here: net.ipv4.ping_group_range leaves out group " + std::to_string(getgid()) +
                ", and a raw socket needs CAP_NET_RAW (operation not permitted)");
}

// The address is parsed before a socket is opened, so this needs neither root nor a network.
TEST(Ping, RefusesWhatIsNotIPv4) {
  ICMP icmp;
  for (const char* bad : {"2001:db8::1", "host", ""}) {
    auto r = icmp.Ping(context::Background(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), base::json::Quote(bad) + " is not an IPv4 address");
  }
}

TEST(Links, PortsWithRoles) {
  using linuxnetinfo::Address;
  using linuxnetinfo::Fact;
  using linuxnetinfo::Interface;
  auto iface = [](std::string name, std::string oper, std::string kind, std::vector<Address> addrs = {}) {
    Interface i;
    i.Name = std::move(name);
    i.OperState = std::move(oper);
    i.Kind = std::move(kind);
    i.Addresses = std::move(addrs);
    return i;
  };
  std::vector<Interface> ifaces = {
      iface("eth0", "UP", ""),
      iface("eth0.10", "UP", "vlan"),
      iface("eth1", "UNKNOWN", ""),
      iface("br0", "UP", "bridge", {{"inet", "172.20.0.1", 16, ""}}),
      iface("br1", "UP", "bridge", {{"inet", "172.32.0.1", 16, ""}}),
      iface("eth2", "DOWN", ""),
      iface("wwan0", "UP", ""),
  };
  std::vector<Fact> facts = {{"eth0", "wan", "", "", "", 0, ""}, {"eth0.10", "lan", "", "", "", 0, ""},
                             {"eth1", "lan", "", "", "", 0, ""}, {"eth2", "lan", "", "", "", 0, ""}};
  // The -1 for eth1 must leave the speed out of its JSON. eth2 would get 100, but it is down, so
  // its speed is not asked for.
  auto speed = [](const std::string& name) -> int64_t { return name == "eth0" ? 1000 : name == "eth1" ? -1 : 100; };
  std::string got;
  for (const Link& l : Links(ifaces, facts, "wwan0", speed)) got += base::json::Marshal(l).value() + "\n";
  EXPECT_EQ(got,
            R"({"name":"eth0","role":"wan","up":true,"speed_mbps":1000})" "\n"
            R"({"name":"eth0.10","role":"lan","up":true,"speed_mbps":100})" "\n"
            R"({"name":"eth1","role":"lan","up":true})" "\n"
            R"({"name":"br0","role":"lan","up":true,"speed_mbps":100})" "\n"
            R"({"name":"eth2","role":"lan","up":false})" "\n");
  // Without a wan fact the known uplink is the wan.
  auto links = Links({iface("wwan0", "UP", "")}, {}, "wwan0", nullptr);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Role, "wan");
}

}  // namespace
}  // namespace zevra::netprobe
