/*
 * Pins down how text becomes addresses, prefixes, ports and host/port pairs, and how addresses and
 * prefixes are printed back. Tables and lists of inputs drive most of the checks, accepted and
 * refused forms side by side. IP::Parse is the ground for much of the rest: the family, link-local
 * and multicast tests parse their samples first and read the result without testing it, so a
 * parser that refuses such a sample breaks them too. SplitHostPort is held to the exact words of
 * its errors.
 */
#include "internal/base/net/ip.h"

#include <gtest/gtest.h>

#include "internal/base/net/addr.h"

namespace zevra::base::net {
namespace {

// An accepted row goes through Parse and then String, so it checks both: "FD00:0:0:0:0:0:0:1" has
// to come back in lower case with its six zero groups folded. The row with a NUL gives its length,
// 9, because a plain literal would end at the NUL and be taken for 1.2.3.4.
TEST(IP, ParseAndCanonicalText) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.01", ""},  // a leading zero reads as octal elsewhere
      {"192.168.1", ""},
      {"192.168.1.256", ""},
      {"192.168.1.1\n", ""},
      {" 192.168.1.1", ""},
      {"192.168.1.1 ", ""},
      {std::string("1.2.3.4\0x", 9), ""},
      {"", ""},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%eth0", ""},  // zones need ParseWithZone
      {"fd00::1\n", ""},
      {"fd00::g", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) {
    auto a = IP::Parse(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(a.has_value()) << c.in;
    } else {
      // ASSERT rather than EXPECT: the next line reads the optional, which must not happen when it
      // is empty.
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->String(), c.want) << c.in;
    }
  }
}

// The zone is kept apart from the address bytes and put back by String. An empty zone is refused,
// and so is a zone on an IPv4 address.
TEST(IP, Zones) {
  auto a = IP::ParseWithZone("fe80::1%eth0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Zone(), "eth0");
  EXPECT_EQ(a->String(), "fe80::1%eth0");
  EXPECT_FALSE(IP::ParseWithZone("fe80::1%"));
  EXPECT_FALSE(IP::ParseWithZone("10.0.0.1%eth0"));
}

TEST(IP, Families) {
  auto v4 = *IP::Parse("127.0.0.5");
  auto mapped = *IP::Parse("::ffff:127.0.0.1");
  auto v6 = *IP::Parse("::1");
  EXPECT_TRUE(v4.Is4() && v4.Has4() && v4.IsLoopback());
  EXPECT_TRUE(mapped.Is6() && mapped.Is4In6() && mapped.Has4() && mapped.IsLoopback());
  EXPECT_EQ(mapped.Unmap().String(), "127.0.0.1");
  EXPECT_TRUE(v6.IsLoopback() && !v6.Has4());
  EXPECT_FALSE(IP::Parse("::2")->IsLoopback());
  EXPECT_FALSE(IP::Parse("128.0.0.1")->IsLoopback());
  EXPECT_FALSE(IP().IsLoopback());
}

TEST(IP, Unspecified) {
  for (const char* in : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) EXPECT_TRUE(IP::Parse(in)->IsUnspecified()) << in;
  for (const char* in : {"0.0.0.1", "::1", "127.0.0.1", "::ffff:0.0.0.1"}) {
    EXPECT_FALSE(IP::Parse(in)->IsUnspecified()) << in;
  }
  EXPECT_FALSE(IP().IsUnspecified());
}

// The /10 fixes only the first ten bits, so fe80 up to febf belong to the range and fec0 is the
// first group past it. For IPv4 the neighbours 169.253 and 169.255 mark both edges.
TEST(IP, LinkLocalUnicast) {
  for (const char* yes : {"169.254.0.1", "169.254.255.255", "::ffff:169.254.3.4", "fe80::1", "febf:ffff::1"}) {
    EXPECT_TRUE(IP::Parse(yes)->IsLinkLocalUnicast()) << yes;
  }
  for (const char* no : {"169.253.0.1", "169.255.0.1", "10.0.0.1", "fec0::1", "fe00::1", "ff02::1", "::1"}) {
    EXPECT_FALSE(IP::Parse(no)->IsLinkLocalUnicast()) << no;
  }
  EXPECT_FALSE(IP().IsLinkLocalUnicast());
  for (const char* yes : {"224.0.0.251", "239.255.255.255", "::ffff:224.0.0.1", "ff02::fb"}) {
    EXPECT_TRUE(IP::Parse(yes)->IsMulticast()) << yes;
  }
  for (const char* no : {"223.255.255.255", "240.0.0.1", "fe80::1", "::"})
    EXPECT_FALSE(IP::Parse(no)->IsMulticast()) << no;
  EXPECT_FALSE(IP().IsMulticast());
}

TEST(Prefix, ParseMaskContain) {
  struct Case {
    std::string in;
    bool ok;
    std::string masked;
  };
  const Case cases[] = {
      {"10.9.0.1/24", true, "10.9.0.0/24"},
      {"10.9.0.1/0", true, "0.0.0.0/0"},
      {"10.9.0.1/32", true, "10.9.0.1/32"},
      {"10.9.0.1/33", false, ""},
      {"10.9.0.1/024", false, ""},
      {"10.9.0.1/+24", false, ""},
      {"10.9.0.1/", false, ""},
      {"10.9.0.1", false, ""},
      {"10.9.0.1/24\n", false, ""},
      {"fd00::1234/64", true, "fd00::/64"},
      {"fd00::1234/127", true, "fd00::1234/127"},
      {"fd00::1/129", false, ""},
      {"fe80::1%eth0/64", false, ""},
      {"10.1.2.3/20", true, "10.1.0.0/20"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (p) {
      EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
    }
  }
  auto net = *Prefix::Parse("192.168.1.1/24");
  EXPECT_TRUE(net.Contains(*IP::Parse("192.168.1.200")));
  EXPECT_FALSE(net.Contains(*IP::Parse("192.168.2.1")));
  // The same host in mapped form is of the other family, so the caller has to unmap it before
  // asking.
  EXPECT_FALSE(net.Contains(*IP::Parse("::ffff:192.168.1.200")));
  EXPECT_TRUE(net.Contains(IP::Parse("::ffff:192.168.1.200")->Unmap()));
  // Unmapping takes the 96 bits of ::ffff: off the length: 120 - 96 = 24.
  auto mapped = *Prefix::Parse("::ffff:192.168.1.0/120");
  EXPECT_EQ(mapped.Unmap().String(), "192.168.1.0/24");
}

// A row with a non-empty err expects a failure with that very message; the others compare host and
// port. Either part may be empty, as in ":80" and "host:", but the colon is required.
TEST(SplitHostPort, LikeGo) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"1.2.3.4:51820", "1.2.3.4", "51820", ""},
      {"[fd00::1]:443", "fd00::1", "443", ""},
      {"vpn.example.org:51820", "vpn.example.org", "51820", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"fd00::1:443", "", "", "address fd00::1:443: too many colons in address"},
      {"[fd00::1]", "", "", "address [fd00::1]: missing port in address"},
      {"[fd00::1]x:1", "", "", "address [fd00::1]x:1: missing port in address"},
      {"[fd00::1]:1:2", "", "", "address [fd00::1]:1:2: too many colons in address"},
      {"[fd00::1:1", "", "", "address [fd00::1:1: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// Leading zeros are accepted here, "053" being 53, unlike in a prefix length. The last refused
// input is too large for a 64-bit integer, so it checks that overflow is refused and does not wrap
// into the range.
TEST(ParsePort, Range) {
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("053"), 53);
  for (const char* bad : {"0", "65536", "", "+53", "-1", "5 3", "53\n", "x", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePort(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zevra::base::net
