/*
 * Checks the connection table's readers at three levels. Netlink attributes and messages are built
 * byte by byte and given straight to the parsers, so those tests need no kernel support. The Files
 * fixture points the package's paths at its own directory and makes both dumps fail, which drives
 * the readers to the text file. The last test reads a real kernel dump in a network namespace and
 * is skipped where none can be made. The fixture changes globals, so its tests must not run in
 * parallel within one process.
 */
#include "internal/conntrack/conntrack.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::conntrack {
namespace {

// ---- Entries built byte by byte, as the kernel writes them ----

std::string u16h(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// Host byte order, as netlink uses in its message and attribute headers. Numbers inside the
// connection entries are in network order and come from be instead.
std::string u32h(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The lowest n bytes of v, most significant first: be(443, 2) gives 01 bb. The loop fills from the
// end while v shifts right.
std::string be(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}
// One attribute, padded to four bytes; nested ones carry the flag bit the
// kernel sets, which the reader must mask off.
std::string attr(uint16_t type, const std::string& payload, bool nested = false) {
  // The length counts the four header bytes and the payload but not the padding: a payload of "ab"
  // has length 6 and takes up 8 bytes.
  std::string a = u16h(static_cast<uint16_t>(4 + payload.size())) + u16h(nested ? (type | 0x8000) : type) + payload;
  while (a.size() % 4 != 0) a += '\0';
  return a;
}
// Takes well-formed literals only, four numbers from 0 to 255, as the result of sscanf is not
// looked at.
std::string v4(const char* dotted) {
  unsigned a, b, c, d;
  sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
// Builds the inside of a tuple: the addresses nested in attribute 1, the protocol and ports in
// attribute 2. The caller picks the address types, 1 and 2 for IPv4 or 3 and 4 for IPv6. An empty
// dst leaves its attribute out altogether, which is how the case without a destination is made.
std::string tuple(uint16_t src_type, const std::string& src, uint16_t dst_type, const std::string& dst, uint8_t proto,
                  uint16_t sport, uint16_t dport) {
  std::string ip = attr(src_type, src) + (dst.empty() ? "" : attr(dst_type, dst));
  std::string p = attr(1, std::string(1, static_cast<char>(proto))) + attr(2, be(sport, 2)) + attr(3, be(dport, 2));
  return attr(1, ip, true) + attr(2, p, true);
}
// Four header bytes stand before the attributes. The first is the address family, 2 for IPv4, and
// the IPv6 case keeps it too, so that case passes only if flowOf tells the family from the
// attribute types. The explicit length is needed because the literal holds zero bytes.
std::string entry(const std::string& attrs) { return std::string("\x02\x00\x00\x00", 4) + attrs; }

// The two directions carry their counters in different widths on purpose: 64-bit packets and bytes
// as types 1 and 2 for the first, 32-bit ones as types 3 and 4 for the reply. The reader has to
// take both. The status bits 0x2 and 0x4 become replied and assured, and the start time in
// nanoseconds, 1700000000123456789, becomes 1700000000 seconds.
std::string tcpEntry() {
  return entry(attr(1, tuple(1, v4("192.168.1.10"), 2, v4("203.0.113.7"), 6, 40000, 443), true) +
               attr(2, tuple(1, v4("203.0.113.7"), 2, v4("192.168.1.10"), 6, 443, 40000), true) +
               attr(3, be(0x2 | 0x4 | 0x8, 4)) + attr(4, attr(1, attr(1, std::string(1, '\3')), true), true) +
               attr(9, attr(1, be(10, 8)) + attr(2, be(1200, 8)), true) +
               attr(10, attr(3, be(8, 4)) + attr(4, be(5400, 4)), true) + attr(12, be(77, 4)) +
               attr(20, attr(1, be(1700000000123456789ull, 8)), true));
}

TEST(FlowOf, AWholeEntry) {
  std::optional<Flow> f = flowOf(tcpEntry());
  ASSERT_TRUE(f);
  // Comparing the whole JSON text checks all fields at once, and their names and order as well.
  EXPECT_EQ(base::json::Marshal(*f).value(),
            R"({"id":77,"proto":"tcp","src":"192.168.1.10","dst":"203.0.113.7","sport":40000,"dport":443,)"
            R"("rsrc":"203.0.113.7","rdst":"192.168.1.10","rsport":443,"rdport":40000,"state":"ESTABLISHED",)"
            R"("replied":true,"assured":true,"bytes_orig":1200,"bytes_reply":5400,"packets_orig":10,)"
            R"("packets_reply":8,"counted":true,"start":1700000000})");
  EXPECT_EQ(sourceOf(tcpEntry()), "192.168.1.10");
}

TEST(FlowOf, EdgeCases) {
  const std::string a6(16, '\0'), b6 = std::string(15, '\0') + '\1';
  // The 16 bytes of 2001:db8::5: four of prefix, eleven zeros and the final 5.
  std::string six = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\5';
  struct Case {
    const char* name;
    std::string entry;
    bool flow;
    std::string want;  // a part of the JSON
  };
  // The state '\12' is octal, so its value is 10. Where ports are expected to read 0 the wanted
  // text has "dst" directly followed by "rsrc", because zero ports are left out of the JSON. In
  // the same way the closing brace right after "counted" shows that a start of 0 is not written.
  const std::vector<Case> cases = {
      {"IPv6 tuples", entry(attr(1, tuple(3, six, 4, b6, 17, 5353, 53), true)), true,
       R"("proto":"udp","src":"2001:db8::5","dst":"::1","sport":5353,"dport":53,"rsrc":"","rdst":"")"},
      {"no destination", entry(attr(1, tuple(1, v4("10.0.0.1"), 2, "", 6, 1, 2), true)), false, ""},
      {"an address of the wrong length", entry(attr(1, tuple(1, "\1\2\3", 2, v4("10.0.0.2"), 6, 1, 2), true)), false,
       ""},
      {"no counters, start 0",
       entry(attr(1, tuple(1, v4("10.0.0.1"), 2, v4("10.0.0.2"), 1, 0, 0), true) +
             attr(20, attr(1, be(0, 8)), true)),
       true, R"("proto":"icmp","src":"10.0.0.1","dst":"10.0.0.2","rsrc":"","rdst":"","replied":false,)"
             R"("assured":false,"bytes_orig":0,"bytes_reply":0,"packets_orig":0,"packets_reply":0,"counted":false})"},
      {"a state past the table",
       entry(attr(1, tuple(1, v4("10.0.0.1"), 2, v4("10.0.0.2"), 6, 1, 2), true) +
             attr(4, attr(1, attr(1, std::string(1, '\12')), true), true)),
       true, R"("dport":2,"rsrc")"},
      {"a port of the wrong length reads 0",
       entry(attr(1, attr(1, attr(1, v4("10.0.0.1")) + attr(2, v4("10.0.0.2")), true) +
                         attr(2, attr(1, std::string(1, '\6')) + attr(2, be(1, 4)), true),
                  true)),
       true, R"("proto":"tcp","src":"10.0.0.1","dst":"10.0.0.2","rsrc")"},
      {"a short payload", std::string("\2\0", 2), false, ""},
  };
  for (const Case& c : cases) {
    std::optional<Flow> f = flowOf(c.entry);
    // Stops at the first case where a flow is present or absent against expectation; the check
    // below needs a value.
    ASSERT_EQ(f.has_value(), c.flow) << c.name;
    if (f) {
      EXPECT_NE(base::json::Marshal(*f).value().find(c.want), std::string::npos)
          << c.name << ": " << base::json::Marshal(*f).value();
    }
  }
  // The literal turns into a view that ends at its zero byte, so a single byte arrives, less than
  // the four-byte header.
  EXPECT_EQ(sourceOf("\2\0"), "");
}

TEST(Child, StopsAtBadLengths) {
  EXPECT_EQ(child(attr(5, "ab") + attr(6, "cd"), 6).value(), "cd");
  // An attribute that is present with no payload is an empty text, not an absent one.
  EXPECT_EQ(child(attr(5, ""), 5).value(), "");
  EXPECT_FALSE(child(attr(5, "ab"), 6));
  EXPECT_FALSE(child(u16h(3) + u16h(6) + "xxxx", 6));    // below 4
  EXPECT_FALSE(child(u16h(40) + u16h(6) + "xxxx", 6));   // beyond the bytes
  // The first attribute has length 5, so the next one is due at offset 8. The bytes of type 6
  // follow without padding, and only one byte is left at that offset, too few for a header.
  EXPECT_FALSE(child(u16h(5) + u16h(5) + "x" + u16h(8) + u16h(6), 6));  // padding missing
}

// A netlink message: a 16-byte header in host order with length, type, flags, sequence number and
// port id, then the payload. As with attributes, the padding is not counted in the length, so a
// reader must round up to reach the next message.
std::string message(uint16_t type, const std::string& payload) {
  std::string m = u32h(static_cast<uint32_t>(16 + payload.size())) + u16h(type) + u16h(2) + u32h(1) + u32h(0) + payload;
  while (m.size() % 4 != 0) m += '\0';
  return m;
}

TEST(DumpDatagram, EndsAndErrors) {
  std::vector<std::string> got;
  // Adds one element per call, even an empty one, so the size of got is the number of entries
  // handed over.
  auto collect = [&](std::string_view e) { got.push_back(sourceOf(e)); };
  // Entries (type 0x0100, new) then more in the next datagram, then done.
  Result<bool> r = dumpDatagram(message(0x0100, tcpEntry()) + message(0x0100, tcpEntry()), collect);
  ASSERT_TRUE(r.ok());
  // False means the dump has not ended and another datagram must be read.
  EXPECT_FALSE(*r);
  r = dumpDatagram(message(3, u32h(0)), collect);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The end message itself is not handed over as an entry, so the count stays at two.
  EXPECT_EQ(got.size(), 2u);
  // A code-0 error message acknowledges; what came before it is kept and
  // what follows it is not looked at.
  got.clear();
  r = dumpDatagram(message(0x0100, tcpEntry()) + message(2, u32h(0)) + message(0x0100, tcpEntry()), collect);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(got.size(), 1u);
  // A negative code is the system error.
  r = dumpDatagram(message(2, u32h(static_cast<uint32_t>(-EPERM))), collect);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "netlink: operation not permitted");
  // The header announces 20 bytes but only 18 are there. That must be an error, or a cut-off dump
  // would pass for a complete one.
  EXPECT_FALSE(dumpDatagram(message(0x0100, "abcd").substr(0, 18), collect).ok());
}

// Both directions use the same key names, so only their order tells them apart: the first src,
// dst, sport, dport, packets and bytes are the original direction, the second ones the reply.
const char* kLine =
    "ipv4     2 tcp      6 300 ESTABLISHED src=192.168.1.10 dst=203.0.113.7 sport=999 dport=443 packets=10 "
    "bytes=120 src=203.0.113.7 dst=192.168.1.10 sport=443 dport=999 packets=8 bytes=540 [ASSURED] mark=0 use=2";

TEST(ParseFlowsProc, Lines) {
  // A fixed time makes the computed start predictable: 1700000000 less a delta-time of 40 is
  // 1699999960.
  const base::time::Time now = base::time::Unix(1700000000);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // JSON of the flows
  };
  // A line without [UNREPLIED] counts as replied, even when it has no reply tuple. The protocol
  // comes from the number column where that can be read, so "unknown 2" gives "2"; with "x" in
  // that column the name is used.
  const std::vector<Case> cases = {
      {"the kernel's line", kLine,
       R"([{"proto":"tcp","src":"192.168.1.10","dst":"203.0.113.7","sport":999,"dport":443,"rsrc":"203.0.113.7",)"
       R"("rdst":"192.168.1.10","rsport":443,"rdport":999,"state":"ESTABLISHED","replied":true,"assured":true,)"
       R"("bytes_orig":120,"bytes_reply":540,"packets_orig":10,"packets_reply":8,"counted":true}])"},
      {"unreplied",
       "ipv4 2 udp 17 30 src=10.0.0.2 dst=10.0.0.1 sport=5 dport=53 [UNREPLIED] src=10.0.0.1 dst=10.0.0.2 "
       "sport=53 dport=5 delta-time=40",
       R"([{"proto":"udp","src":"10.0.0.2","dst":"10.0.0.1","sport":5,"dport":53,"rsrc":"10.0.0.1",)"
       R"("rdst":"10.0.0.2","rsport":53,"rdport":5,"replied":false,"assured":false,"bytes_orig":0,)"
       R"("bytes_reply":0,"packets_orig":0,"packets_reply":0,"counted":false,"start":1699999960}])"},
      {"too few fields, no dst", "ipv4 2 tcp 6 300\nipv4 2 tcp 6 300 src=1.2.3.4 sport=1\n\n", "[]"},
      {"protocol by number", "ipv4 2 unknown 2 300 src=1.2.3.4 dst=5.6.7.8",
       R"([{"proto":"2","src":"1.2.3.4","dst":"5.6.7.8","rsrc":"","rdst":"","replied":true,"assured":false,)"
       R"("bytes_orig":0,"bytes_reply":0,"packets_orig":0,"packets_reply":0,"counted":false}])"},
      {"protocol not a number", "ipv4 2 sctp x 300 src=1.2.3.4 dst=5.6.7.8", R"("proto":"sctp")"},
  };
  for (const Case& c : cases) {
    std::string got = base::json::Marshal(ParseFlowsProc(c.text, now)).value();
    // A search instead of a comparison, since the last case gives only a part of the JSON.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST(Hosts, CountsAndOrder) {
  std::string table;
  for (auto [addr, n] : std::vector<std::pair<std::string, int>>{{"192.168.1.5", 3}, {"192.168.1.10", 3},
                                                                 {"192.168.1.2", 7}, {"192.168.10.2", 1}}) {
    for (int i = 0; i < n; ++i) table += "ipv4 2 udp 17 30 src=" + addr + " dst=8.8.8.8\n";
  }
  table += "ipv4 2 udp 17 30 dst=8.8.8.8 x y\n";  // no source: never counted
  EXPECT_EQ(ParseHosts(table, {"192.168.1.", ""}),
            (std::vector<Host>{{"192.168.1.2", 7}, {"192.168.1.10", 3}, {"192.168.1.5", 3}}));
  EXPECT_EQ(ParseHosts(table, {}).size(), 4u);
}

TEST(Hosts, KeepOn) {
  auto keep = KeepOn({*base::net::Prefix::Parse("192.168.1.0/24")}, {*base::net::IP::Parse("192.168.1.1")});
  EXPECT_TRUE(keep("192.168.1.20"));
  // Inside the network, but refused as one of the own addresses.
  EXPECT_FALSE(keep("192.168.1.1"));
  EXPECT_FALSE(keep("10.0.0.5"));
  EXPECT_FALSE(keep("no address"));
}

// The package's files in a tree of the test's own, and dumps it chooses.
class Files : public ::testing::Test {
 protected:
  // Saves the globals before replacing them. The order of saved_ is the order in which TearDown
  // puts the paths back by index, so a new path must be added in both places. No file exists yet
  // at the new paths, so a test that writes nothing sees a kernel without connection tracking.
  void SetUp() override {
    saved_ = {tablePath, acctPath, timestampPath, countPath, maxPath};
    dump_ = dump;
    dumpFlows_ = dumpFlows;
    tablePath = dir_.File("nf_conntrack");
    acctPath = dir_.File("acct");
    timestampPath = dir_.File("timestamp");
    countPath = dir_.File("count");
    maxPath = dir_.File("max");
    // Failing is the default, so readers go on to the text file unless a test sets a dump of its
    // own.
    dump = [] { return Result<std::vector<std::string>>(base::errors::New("netlink: operation not permitted")); };
    dumpFlows = [] { return Result<std::vector<Flow>>(base::errors::New("netlink: operation not permitted")); };
  }
  void TearDown() override {
    tablePath = saved_[0];
    acctPath = saved_[1];
    timestampPath = saved_[2];
    countPath = saved_[3];
    maxPath = saved_[4];
    dump = dump_;
    dumpFlows = dumpFlows_;
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // GoogleTest makes a new fixture object for each test, so files written by one test are not seen
  // through another's dir_.
  testsupport::TempDir dir_{"conntrack"};
  std::vector<std::string> saved_;
  std::function<Result<std::vector<std::string>>()> dump_;
  std::function<Result<std::vector<Flow>>()> dumpFlows_;
};

TEST_F(Files, FallsBackToTheTextFile) {
  write(tablePath, std::string(kLine) + "\n");
  Result<std::vector<Flow>> flows = ReadFlows();
  ASSERT_TRUE(flows.ok()) << flows.error().message();
  ASSERT_EQ(flows->size(), 1u);
  // 540 is the second bytes= value of the line, so the reply's counter was not mixed up with the
  // first one.
  EXPECT_EQ((*flows)[0].BytesReply, 540u);
  Result<std::vector<Host>> hosts = ReadHosts({});
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(*hosts, (std::vector<Host>{{"192.168.1.10", 1}}));
}

TEST_F(Files, NoTableAtAll) {
  // All three readers are asked, because flows and hosts reach the fallback through separate
  // functions.
  for (const Error& err : {ReadFlows().error(), ReadHosts({}).error(), ReadHostsKeep([](std::string_view) {
                                                                          return true;
                                                                        }).error()}) {
    EXPECT_TRUE(base::errors::Is(err, ErrNoTable));
    EXPECT_EQ(err.message(), ErrNoTable.message() + "; netlink said: netlink: operation not permitted");
  }
  // A table file that exists but cannot be read: its own error.
  std::filesystem::create_directory(tablePath);
  // A directory in the file's place cannot be read even by root, whereas taking away read
  // permission would not stop root.
  Error err = ReadFlows().error();
  EXPECT_FALSE(base::errors::Is(err, ErrNoTable));
  EXPECT_NE(err.message().find("is a directory"), std::string::npos) << err.message();
}

TEST_F(Files, TheDumpComesFirst) {
  // No table file is written here, so the result can come only from the dump. The empty source is
  // not counted, which leaves two connections of three entries.
  dump = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0.2", "", "10.0.0.2"}); };
  Result<std::vector<Host>> hosts = ReadHosts({});
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(*hosts, (std::vector<Host>{{"10.0.0.2", 2}}));
}

TEST_F(Files, Counts) {
  EXPECT_EQ(ReadCounts().value(), (std::pair<int, int>{0, 0}));  // no tracking in the kernel
  write(countPath, "42\n");
  write(maxPath, " 262144 ");
  EXPECT_EQ(ReadCounts().value(), (std::pair<int, int>{42, 262144}));
  // Text that is no number reads 0 without an error, unlike the directory below, which exists but
  // cannot be read.
  write(maxPath, "lots");
  EXPECT_EQ(ReadCounts().value(), (std::pair<int, int>{42, 0}));
  std::filesystem::remove(countPath);
  std::filesystem::create_directory(countPath);
  EXPECT_FALSE(ReadCounts().ok());
}

TEST_F(Files, EnsureAccounting) {
  // Written without a line break, so that a rewrite would show: EnsureAccounting writes "1" with
  // one.
  write(acctPath, "1");
  write(timestampPath, " 1\n");
  EXPECT_EQ(Accounting(), (std::pair<bool, bool>{true, true}));
  ASSERT_TRUE(EnsureAccounting().ok());
  EXPECT_EQ(read(acctPath), "1");  // nothing written
  write(timestampPath, "0\n");
  EXPECT_EQ(Accounting(), (std::pair<bool, bool>{true, false}));
  ASSERT_TRUE(EnsureAccounting().ok());
  EXPECT_EQ(read(timestampPath), "1\n");
  // The parent directory does not exist, so the write fails even if it would create a missing
  // file.
  acctPath = dir_.File("none/acct");
  timestampPath = dir_.File("none/timestamp");
  EXPECT_EQ(Accounting(), (std::pair<bool, bool>{false, false}));
  // Both paths appear in the message, which shows that the first failure did not keep the second
  // setting from being tried.
  EXPECT_EQ(EnsureAccounting().message(),
            "connection accounting could not be switched on: " + acctPath + ": open " + acctPath +
                ": no such file or directory; " + timestampPath + ": open " + timestampPath +
                ": no such file or directory");
}

TEST(ProtoName, Names) {
  EXPECT_EQ(ProtoName(132), "sctp");
  // 0 and 2 have no name in the table and come back as decimal numbers.
  EXPECT_EQ(ProtoName(0), "0");
  EXPECT_EQ(ProtoName(58), "icmpv6");
  EXPECT_EQ(ProtoName(2), "2");
}

// The real kernel's dump, read inside a namespace of the test's own that
// tracks connections, with one TCP connection on its loopback.
TEST(Netlink, TheKernelsDump) {
  testsupport::NetNamespace ns("zctdump");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  std::string out;
  // The rule on ct state is what makes the kernel track connections in this namespace; without it
  // the table could stay empty.
  ASSERT_EQ(ns.Exec("ip link set lo up && nft add table inet t && "
                    "nft 'add chain inet t o { type filter hook output priority 0; }' && "
                    "nft add rule inet t o ct state established accept",
                    &out),
            0)
      << out;
  // Both start as errors, so if the thread returns early the checks after join fail with "not run"
  // and do not pass on empty results.
  Result<std::vector<Flow>> flows = base::errors::New("not run");
  Result<std::vector<std::string>> sources = base::errors::New("not run");
  uint16_t port = 0;
  // Sockets belong to the namespace of the thread that opens them.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, so the test's main thread stays in its own network
    // namespace and nothing has to be switched back.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listen queue, so connect returns before accept
    // is called and one thread can hold both ends.
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int s = ::accept(l, nullptr, nullptr);
    (void)::write(c, "hello", 5);
    char buf[5];
    (void)::read(s, buf, sizeof buf);
    // Read while the sockets are still open: closing them first would move the connection on from
    // ESTABLISHED. Both dumps must run in this thread, because their netlink sockets have to
    // belong to the namespace.
    flows = dumpFlows();
    sources = dump();
    ::close(s);
    ::close(c);
    ::close(l);
  });
  // The thread writes flows, sources and port, so they may be read only after it has ended.
  t.join();
  ASSERT_TRUE(flows.ok()) << flows.error().message();
  ASSERT_TRUE(sources.ok()) << sources.error().message();
  const Flow* found = nullptr;
  for (const Flow& f : *flows) {
    // The listener's port is the destination only in the original direction. The pointer stays
    // valid because flows is not changed afterwards.
    if (f.DPort == port) found = &f;
  }
  ASSERT_NE(found, nullptr) << base::json::Marshal(*flows).value();
  EXPECT_EQ(found->Proto, "tcp");
  EXPECT_EQ(found->Src, "127.0.0.1");
  EXPECT_EQ(found->RSrc, "127.0.0.1");
  // Both addresses are the loopback's, so only the ports can show that the reply tuple is the
  // reverse of the original one.
  EXPECT_EQ(found->RSPort, port);
  EXPECT_EQ(found->State, "ESTABLISHED");
  EXPECT_TRUE(found->Replied);
  // The text table gives no id, so a value other than 0 shows that the entry came by netlink.
  EXPECT_NE(found->ID, 0u);
  EXPECT_NE(std::find(sources->begin(), sources->end(), "127.0.0.1"), sources->end());
}

}  // namespace
}  // namespace zevra::conntrack
