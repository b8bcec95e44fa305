/*
 * Exercises the trusted-proxy rules from parsing to the final choice of client address. Sets are
 * built through ParseTrustedProxies or its LoopbackOnly and None shorthands, then queried with
 * trusts and clientIP, so a parsing fault can also show up in the later tests. The clientIP cases
 * take entries already split, and splitting has its own test. The tests share no state.
 */
#include "internal/httpx/proxies.h"

#include <gtest/gtest.h>

namespace zevra::httpx {
namespace {

TEST(ParseTrustedProxies, EntriesAndBlocks) {
  auto p = ParseTrustedProxies({" 10.0.0.1 ", "fd00::/8", ""});
  // An ASSERT, since the lines below dereference p, which holds a value only on success.
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->blocks().size(), 2u);
  EXPECT_EQ(p->blocks()[0].bits(), 32);
  EXPECT_EQ(p->blocks()[1].bits(), 8);
  EXPECT_TRUE(p->trusts("10.0.0.1"));
  EXPECT_FALSE(p->trusts("10.0.0.2"));
  EXPECT_TRUE(p->trusts("fd12:3456::1"));
  EXPECT_FALSE(p->trusts("fe80::1"));

  // One bad entry fails the whole list, even after a good one, and the message quotes the entry as
  // trimmed.
  auto bad = ParseTrustedProxies({"10.0.0.1", " 10.0.0.300 "});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "trusted_proxy: \"10.0.0.300\" is not an address or CIDR block");
  for (const char* e : {"10.0.0.0/33", "fd00::/129", "host.example", "10.0.0.1:80", "[::1]", "fe80::1%eth0/64",
                        "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_FALSE(ParseTrustedProxies({e}).ok()) << e;
  }
}

TEST(ParseTrustedProxies, MappedAddressesCountAsIPv4) {
  auto p = *ParseTrustedProxies({"::ffff:192.0.2.7", "::ffff:198.51.100.0/120"});
  EXPECT_EQ(p.blocks()[0].bits(), 32);
  EXPECT_TRUE(p.trusts("192.0.2.7"));
  EXPECT_TRUE(p.trusts("::ffff:192.0.2.7"));
  EXPECT_TRUE(p.trusts("198.51.100.200"));
  EXPECT_FALSE(p.trusts("198.51.101.1"));
}

TEST(TrustedProxies, EmptySetsTrustNobody) {
  EXPECT_TRUE(TrustedProxies().Empty());
  EXPECT_TRUE(None().Empty());
  EXPECT_FALSE(LoopbackOnly().Empty());
  EXPECT_FALSE(None().trusts("127.0.0.1"));
  // Text that does not parse is refused before any block is compared.
  EXPECT_FALSE(LoopbackOnly().trusts(""));
  EXPECT_FALSE(LoopbackOnly().trusts("not an address"));
  EXPECT_TRUE(LoopbackOnly().trusts("127.1.2.3"));
  EXPECT_TRUE(LoopbackOnly().trusts("::1"));
  EXPECT_FALSE(LoopbackOnly().trusts("::2"));
}

TEST(SplitForwarded, AcrossLinesInOrder) {
  // The blank before the first comma of the second value trims to nothing and is dropped, as are
  // the pieces around ",, ".
  EXPECT_EQ(splitForwarded({"203.0.113.9, 10.0.0.1", " ,198.51.100.2 ,, "}),
            (std::vector<std::string>{"203.0.113.9", "10.0.0.1", "198.51.100.2"}));
  EXPECT_TRUE(splitForwarded({}).empty());
}

TEST(ClientIP, Table) {
  const TrustedProxies loop = LoopbackOnly();
  const TrustedProxies ten = *ParseTrustedProxies({"127.0.0.0/8", "10.0.0.0/8"});
  struct {
    const char* name;
    // Null selects the empty set in the loop below.
    const TrustedProxies* proxies;
    const char* peer;
    std::vector<std::string> xff;
    // Compared as text, so spelling counts: an address taken from an entry comes back in canonical
    // form, a peer as it was written.
    const char* want;
  } cases[] = {
      {"loopback proxy", &loop, "127.0.0.1:4000", {"203.0.113.9", "127.0.0.1"}, "203.0.113.9"},
      {"untrusted peer", &loop, "198.51.100.1:4000", {"203.0.113.9"}, "198.51.100.1"},
      {"no entries", &loop, "127.0.0.1:4000", {}, "127.0.0.1"},
      {"last entry with a port", &loop, "127.0.0.1:4000", {"203.0.113.9", "10.1.1.1:80"}, "127.0.0.1"},
      {"bracketed entry", &loop, "127.0.0.1:4000", {"[2001:db8::1]"}, "127.0.0.1"},
      {"peer without port", &loop, "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"peer that is no address", &loop, "@", {"203.0.113.9"}, "@"},
      {"peer with a port", nullptr, "198.51.100.7:80", {}, "198.51.100.7"},
      {"peer with an empty host", nullptr, ":80", {}, ""},
      {"peer with a stray bracket", nullptr, "a]:80", {}, "a]:80"},
      {"bracketed peer", nullptr, "[fd00::1]:80", {}, "fd00::1"},
      {"IPv6 peer without port", nullptr, "fd00::1", {}, "fd00::1"},
      {"IPv6 loopback peer", &loop, "[::1]:4000", {"2001:db8::1"}, "2001:db8::1"},
      {"left entries never believed", &ten, "127.0.0.1:1", {"1.2.3.4", "203.0.113.9", "10.0.0.5"}, "203.0.113.9"},
      {"all trusted", &ten, "127.0.0.1:1", {"10.0.0.5", "127.0.0.1"}, "127.0.0.1"},
      {"mapped entry written as IPv4", &loop, "127.0.0.1:1", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"canonical IPv6", &loop, "127.0.0.1:1", {"2001:DB8:0:0::1"}, "2001:db8::1"},
      {"none trusted", nullptr, "127.0.0.1:1", {"203.0.113.9"}, "127.0.0.1"},
      {"relayed visitor", &loop, "203.0.113.5:4444", {"10.0.0.1"}, "203.0.113.5"},
      {"machine through the relay", &loop, "relay:far.zevra.example", {"10.0.0.1"}, "relay:far.zevra.example"},
  };
  const TrustedProxies none = None();
  for (const auto& c : cases) {
    const TrustedProxies& p = c.proxies ? *c.proxies : none;
    // The name tells which row failed, as all rows share this line.
    EXPECT_EQ(p.clientIP(c.peer, c.xff), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zevra::httpx
