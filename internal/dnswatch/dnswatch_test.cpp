/*
 * Runs the DNS watcher's filter, parsers, cache and listener against packets and messages built by
 * hand. udp goes inside ipv4 or ipv6 to make packets for the filter and Payload, while header,
 * question and record join into messages for Answer and the listener. The cache tests pass in
 * their own times, so a day's life is tested without waiting. The listener test needs a network
 * namespace and is skipped where none can be made.
 */
#include "internal/dnswatch/dnswatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra::dnswatch {
namespace {

// ---- The kernel filter, run over crafted packets ----

// A classic BPF machine for the instructions the filter uses; proto is
// the packet's protocol as the kernel's ancillary field gives it.
uint32_t runFilter(const std::string& pkt, uint16_t proto) {
  uint32_t a = 0, x = 0;
  auto load = [&](size_t off, size_t n, bool* ok) -> uint32_t {
    // A read past the end clears ok, and the check after the switch then drops the packet, so the
    // 0 returned here is not compared with anything.
    if (off + n > pkt.size()) {
      *ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(pkt[off + i]);
    return v;
  };
  for (size_t pc = 0; pc < Filter.size(); ++pc) {
    const Insn& in = Filter[pc];
    bool ok = true;
    switch (in.Code) {
      case 0x28:  // ld h [k]
        a = in.K == 0xfffff000 ? proto : load(in.K, 2, &ok);
        break;
      case 0x30:  // ld b [k]
        a = load(in.K, 1, &ok);
        break;
      case 0x48:  // ld h [x + k]
        a = load(x + in.K, 2, &ok);
        break;
      case 0xb1:  // ldx 4 * ([k] & 0xf)
        x = 4 * (load(in.K, 1, &ok) & 0xf);
        break;
      case 0x15:  // jeq
        // The loop's own ++pc follows, so a jump of 0 goes to the next instruction and 7 from
        // index 1 lands on index 9.
        pc += a == in.K ? in.Jt : in.Jf;
        break;
      case 0x45:  // jset
        pc += (a & in.K) != 0 ? in.Jt : in.Jf;
        break;
      case 0x06:  // ret
        return in.K;
      default:
        ADD_FAILURE() << "unknown instruction " << in.Code;
        return 0;
    }
    if (!ok) return 0;  // the kernel drops a packet read past its end
  }
  ADD_FAILURE() << "the filter ran off its end";
  return 0;
}

// Network byte order, high byte first: 53 becomes 0x00 0x35.
std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A negative len writes the true length, the 8-byte header plus the payload, so 20 bytes of
// payload give 28. Other values let a test state a wrong length.
std::string udp(uint16_t sport, const std::string& payload, int len = -1) {
  return be16(sport) + be16(40000) + be16(static_cast<uint16_t>(len < 0 ? 8 + payload.size() : len)) + be16(0) +
         payload;
}
// ihl counts 4-byte words: 5 gives a 20-byte header, 6 adds 4 zero bytes of options. Total length,
// checksum and addresses stay zero, since neither the filter nor Payload reads them.
std::string ipv4(const std::string& l4, uint8_t proto = 17, uint16_t frag = 0, int ihl = 5) {
  std::string h(static_cast<size_t>(ihl) * 4, '\0');
  h[0] = static_cast<char>(0x40 | ihl);
  h[6] = static_cast<char>(frag >> 8);
  h[7] = static_cast<char>(frag & 0xff);
  h[8] = 64;
  h[9] = static_cast<char>(proto);
  return h + l4;
}
std::string ipv6(const std::string& l4, uint8_t next = 17) {
  std::string h(40, '\0');
  h[0] = 0x60;
  h[6] = static_cast<char>(next);
  return h + l4;
}

TEST(Filter, PassesOnlyDNSAnswers) {
  const std::string dns(20, 'x');
  struct Case {
    const char* name;
    std::string pkt;
    uint16_t proto;
    bool pass;
  };
  // 0x2000 says that more fragments follow a piece at offset 0, and 0x2001 is a piece at offset 1.
  // In the extension header case the next header is 0, which stops both checks before they look
  // for a port.
  const std::vector<Case> cases = {
      {"IPv4 from 53", ipv4(udp(53, dns)), 0x0800, true},
      {"IPv4 with options", ipv4(udp(53, dns), 17, 0, 6), 0x0800, true},
      {"IPv4 first fragment", ipv4(udp(53, dns), 17, 0x2000), 0x0800, true},
      {"IPv4 second fragment", ipv4(udp(53, dns), 17, 0x2001), 0x0800, false},
      {"IPv4 from another port", ipv4(udp(5353, dns)), 0x0800, false},
      {"IPv4 TCP", ipv4(udp(53, dns), 6), 0x0800, false},
      {"IPv6 from 53", ipv6(udp(53, dns)), 0x86dd, true},
      {"IPv6 extension header", ipv6(std::string(8, '\0') + udp(53, dns), 0), 0x86dd, false},
      {"IPv6 from another port", ipv6(udp(123, dns)), 0x86dd, false},
      {"ARP", std::string(28, '\0'), 0x0806, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runFilter(c.pkt, c.proto) != 0, c.pass) << c.name;
    // The parser repeats the filter's checks, so it agrees on each packet.
    EXPECT_EQ(Payload(c.pkt, c.proto == 0x86dd).has_value(), c.pass) << c.name;
  }
}

// The UDP length is believed only from 8 up to the bytes present; otherwise everything behind the
// UDP header is returned. The datagram here has 8 + 12 = 20 bytes, so 500 and 3 both fall outside.
TEST(Payload, UDPLength) {
  const std::string dns = "abcdefghijkl";
  EXPECT_EQ(Payload(ipv4(udp(53, dns)) + "fill", false).value(), dns);  // link-layer fill dropped
  EXPECT_EQ(Payload(ipv4(udp(53, dns, 500)), false).value(), dns);      // longer than the packet
  EXPECT_EQ(Payload(ipv4(udp(53, dns, 3)), false).value(), dns);        // too short to be one
  // One byte short of the smallest packet: 20 + 8 = 28 for IPv4, and 40 + 8 = 48 for IPv6 below.
  EXPECT_FALSE(Payload(ipv4(udp(53, "")).substr(0, 27), false));
  EXPECT_FALSE(Payload(ipv6(udp(53, "")).substr(0, 47), true));
  EXPECT_FALSE(Payload(ipv6(udp(53, dns)), false));  // an IPv6 packet read as IPv4
}

// ---- DNS messages ----

std::string name(const std::string& dotted) {
  std::string out;
  size_t i = 0;
  // A label goes behind its length byte, so a.example becomes 1, a, 7, example, and the closing
  // zero.
  while (i < dotted.size()) {
    size_t j = dotted.find('.', i);
    if (j == std::string::npos) j = dotted.size();
    out += static_cast<char>(j - i);
    out += dotted.substr(i, j - i);
    i = j + 1;
  }
  return out + '\0';
}
std::string header(uint16_t flags, uint16_t qd, uint16_t an) {
  return be16(0x1234) + be16(flags) + be16(qd) + be16(an) + be16(0) + be16(0);
}
std::string question(const std::string& n) { return name(n) + be16(1) + be16(1); }
// The record's life is 60 seconds (0x3c). That literal needs its length given, because it starts
// with zero bytes that would otherwise end it.
std::string record(const std::string& owner, uint16_t type, uint16_t cls, const std::string& data) {
  return owner + be16(type) + be16(cls) + std::string("\0\0\0\x3c", 4) + be16(static_cast<uint16_t>(data.size())) +
         data;
}
// Points to offset 12, right behind the header, where the first question's name begins, so a
// record can reuse that name as its owner.
const std::string kPtr12 = "\xc0\x0c";
std::string a(uint8_t last) { return std::string{'\xc0', '\x00', '\x02', static_cast<char>(last)}; }

std::string show(const std::optional<std::pair<std::string, std::vector<IP>>>& r) {
  if (!r) return "no";
  std::string out = r->first;
  for (const IP& ip : r->second) out += " " + ip.String();
  return out;
}

TEST(Answer, Messages) {
  std::string mapped(10, '\0');
  mapped += std::string("\xff\xff\x0a\x00\x00\x07", 6);
  std::string six = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\1';
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  // The address with a "z" behind it has 5 data bytes, so it is stepped over by its length and the
  // next record is still found. The record cut to 12 bytes keeps its owner and fixed fields but
  // lacks the address. The question cut to 11 bytes has its whole name but no type or class.
  const std::vector<Case> cases = {
      {"one A", header(0x8180, 1, 1) + question("example.com") + record(kPtr12, 1, 1, a(1)),
       "example.com 192.0.2.1"},
      {"upper case", header(0x8180, 1, 1) + question("WWW.Example.COM") + record(kPtr12, 1, 1, a(1)),
       "www.example.com 192.0.2.1"},
      {"through a CNAME", header(0x8180, 1, 2) + question("www.example.com") +
                              record(kPtr12, 5, 1, name("cdn.example.net")) +
                              record(name("cdn.example.net"), 1, 1, a(9)),
       "www.example.com 192.0.2.9"},
      {"two questions", header(0x8180, 2, 2) + question("a.example") + question("b.example") +
                            record(name("a.example"), 1, 1, a(1)) + record(name("b.example"), 1, 1, a(2)),
       "a.example 192.0.2.1 192.0.2.2"},
      {"AAAA, mapped and not", header(0x8180, 1, 2) + question("six.example") + record(kPtr12, 28, 1, six) +
                                   record(kPtr12, 28, 1, mapped),
       "six.example 2001:db8::1 ::ffff:10.0.0.7"},
      {"other class and bad length skipped",
       header(0x8180, 1, 3) + question("x.example") + record(kPtr12, 1, 3, a(1)) +
           record(kPtr12, 1, 1, a(2) + "z") + record(kPtr12, 1, 1, a(3)),
       "x.example 192.0.2.3"},
      {"a query", header(0x0100, 1, 1) + question("q.example") + record(kPtr12, 1, 1, a(1)), "no"},
      {"NXDOMAIN", header(0x8183, 1, 1) + question("q.example") + record(kPtr12, 1, 1, a(1)), "no"},
      {"no question", header(0x8180, 0, 1) + record(name("q.example"), 1, 1, a(1)), "no"},
      {"no address", header(0x8180, 1, 1) + question("q.example") + record(kPtr12, 16, 1, "\x03txt"), "no"},
      {"a record cut short keeps the ones before",
       header(0x8180, 1, 2) + question("c.example") + record(kPtr12, 1, 1, a(1)) +
           record(kPtr12, 1, 1, a(2)).substr(0, 12),
       "c.example 192.0.2.1"},
      {"a question cut short", header(0x8180, 1, 0) + question("c.example").substr(0, 11), "no"},
      {"too short", header(0x8180, 1, 0).substr(0, 11), "no"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(Answer(c.msg)), c.want) << c.name;
}

TEST(ReadName, Names) {
  // The name takes 14 bytes, 1 + 7 for Printer, 1 + 4 for Home and the closing zero, so what a
  // case adds behind it starts at 26.
  const std::string base = header(0x8180, 1, 0) + name("Printer.Home");
  struct Case {
    const char* name;
    std::string msg;
    size_t off;
    std::string want;  // name@after, or "no"
  };
  // The two pointers send 26 to 28 (0x1c) and 28 back to 26 (0x1a) until the steps run out. 64 and
  // 191 are the ends of the range that is neither a label nor a pointer; enough bytes follow them
  // that only the range check can refuse them.
  const std::vector<Case> cases = {
      {"plain", base, 12, "printer.home@26"},
      {"a pointer back to 12", base + "\x03www" + kPtr12, 26, "www.printer.home@32"},
      {"the root", base + std::string(1, '\0'), 26, "@27"},
      {"pointers at each other", base + "\xc0\x1c\xc0\x1a", 26, "no"},
      {"a label length of 64", base + "\x40" + std::string(64, 'a') + '\0', 26, "no"},
      {"a label length of 191", base + "\xbf" + std::string(191, 'a') + '\0', 26, "no"},
      {"a label past the end", base + "\x05" + "ab", 26, "no"},
      {"a pointer without its second byte", base + "\xc0", 26, "no"},
      {"past the end", base, 40, "no"},
  };
  for (const Case& c : cases) {
    auto r = readName(c.msg, c.off);
    EXPECT_EQ(r ? r->first + "@" + std::to_string(r->second) : "no", c.want) << c.name;
  }
  // 32 steps at most: 31 labels and the end pass, 32 labels do not.
  std::string labels;
  for (int i = 0; i < 31; ++i) labels += "\x01x";
  EXPECT_TRUE(readName(labels + std::string(1, '\0'), 0));
  EXPECT_FALSE(readName(labels + "\x01x" + std::string(1, '\0'), 0));
}

// ---- The cache ----

IP ip(const char* text) { return *IP::Parse(text); }
// Seconds after a fixed start, so a test can give an entry whatever age it needs.
base::time::Time at(int64_t s) { return base::time::Unix(1700000000 + s); }

TEST(Names, LookupAndLife) {
  Names n(100);
  n.Add("a.example", {ip("192.0.2.1"), ip("::ffff:10.0.0.7")}, at(0));
  n.Add("", {ip("192.0.2.2")}, at(0));
  n.Add("b.example", {}, at(0));
  // Both come from the first Add: an empty name or an empty address list stores nothing.
  EXPECT_EQ(n.Len(), 2);
  EXPECT_EQ(n.Lookup(ip("10.0.0.7"), at(0)).value(), "a.example");
  EXPECT_EQ(n.Lookup(ip("::ffff:192.0.2.1"), at(0)).value(), "a.example");
  EXPECT_EQ(n.Lookup(ip("192.0.2.1"), at(86400)).value(), "a.example");
  // One second past its life the entry is no longer returned, though it stays in the map until a
  // trim.
  EXPECT_FALSE(n.Lookup(ip("192.0.2.1"), at(86401)));
  n.Add("c.example", {ip("192.0.2.1")}, at(10));  // another name replaces the first
  EXPECT_EQ(n.Lookup(ip("192.0.2.1"), at(10)).value(), "c.example");
}

TEST(Names, AddrsOf) {
  Names n(100);
  n.Add("multi.example", {ip("2001:db8::2"), ip("192.0.2.10"), ip("::1"), ip("192.0.2.9"), ip("10.0.0.1")}, at(0));
  n.Add("other.example", {ip("192.0.2.50")}, at(0));
  std::string got;
  for (const IP& a : n.AddrsOf("Multi.Example.", at(5))) got += a.String() + " ";
  EXPECT_EQ(got, "10.0.0.1 192.0.2.9 192.0.2.10 ::1 2001:db8::2 ");
  EXPECT_EQ(n.AddrsOf("multi.example", at(5)).size(), 5u);
  EXPECT_TRUE(n.AddrsOf("multi.example", at(86401)).empty());
}

TEST(Names, TrimsOldFirstThenDownToNinetyPercent) {
  Names n(20000);
  // Spreads i over the last three bytes, so the numbers used here give distinct addresses: 20000
  // becomes 10.0.78.32.
  auto addr = [](int i) {
    return IP::From4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  };
  // 100 entries past their day, then 19,900 in order of age.
  for (int i = 0; i < 100; ++i) n.Add("old.example", {addr(i)}, at(0));
  for (int i = 100; i < 20000; ++i) n.Add("new.example", {addr(i)}, at(100000 + i));
  EXPECT_EQ(n.Len(), 20000);
  n.Add("new.example", {addr(20000)}, at(130000));
  // The 20,001st: the expired 100 go, and 19,901 are not over the limit.
  EXPECT_EQ(n.Len(), 19901);
  EXPECT_TRUE(n.Lookup(addr(100), at(130000)));
  for (int i = 20001; i <= 20100; ++i) n.Add("new.example", {addr(i)}, at(130000));
  // Over again with nothing expired: the oldest go until 18,000 remain.
  EXPECT_EQ(n.Len(), 18000);
  // The last Add made 20,001 again, so 2,001 had to go: those with i from 100 to 2100. None was
  // past its day at 130000, so the limit and not the age removed them.
  EXPECT_FALSE(n.Lookup(addr(2100), at(130000)));
  EXPECT_TRUE(n.Lookup(addr(2101), at(130000)));
  EXPECT_TRUE(n.Lookup(addr(20100), at(130000)));
}

// The real socket and filter inside a namespace of the test's own: an
// answer sent from port 53 on its loopback is learnt, and the end of the
// context ends the listener.
TEST(Listen, LearnsFromTheWire) {
  testsupport::NetNamespace ns("zdnsw");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  ASSERT_EQ(ns.Exec("ip link set lo up"), 0);
  Names names(100);
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  Error err;
  bool entered = false;
  // A thread's network namespace is its own, so only this thread (and the
  // sockets it opens) enters the test's namespace.
  std::thread t([&, ctx = ctx] {
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) err = Listen(ctx, names);
  });
  const std::string msg = header(0x8180, 1, 1) + question("wire.example") + record(kPtr12, 1, 1, a(77));
  // Sent from a thread in the namespace too, until the listener has it.
  std::thread sender([&, ctx = ctx] {
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The filter passes packets by source port, so the sender has to hold port 53 itself.
    from.sin_port = htons(53);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in to = from;
    // Nothing has to listen on 40053: the packet socket sees the datagram as it crosses loopback.
    to.sin_port = htons(40053);
    // Sent again and again, because a datagram that goes out before the listener's socket is open
    // is lost to it.
    while (!ctx.Done() && names.Len() == 0) {
      (void)::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ctx.WaitFor(100 * base::time::kMillisecond);
    }
    ::close(s);
  });
  // EXPECT and not ASSERT: a return here would destroy two joinable threads, which ends the whole
  // program.
  EXPECT_TRUE(testsupport::WaitFor([&] { return names.Len() > 0; }));
  cancel();
  // The listener may need its 1 s receive time-out to notice the cancel. Its thread writes entered
  // and err, so they are read only after this join.
  t.join();
  sender.join();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(err.ok()) << err.message();
  // Listen stamps entries with the system clock, so the look-up has to use that clock and not the
  // fixed times of at.
  EXPECT_EQ(names.Lookup(ip("192.0.2.77"), base::time::SystemClock().Now()).value_or(""), "wire.example");
}

}  // namespace
}  // namespace zevra::dnswatch
