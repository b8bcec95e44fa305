/*
 * Checks the proxy's generated configuration and its server stamps. One test compares the rendered
 * text byte for byte with a literal that takes its stamps from Stamp itself, so their content is
 * left to the other test. That one takes each stamp apart with a decoder written here and compares
 * the fields with fixed values.
 */
#include "internal/dohproxy/dohproxy.h"

#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"

namespace zevra::dohproxy {
namespace {

// A stamp read back field by field, as dnscrypt-proxy reads it.
struct decoded {
  int proto = -1;
  uint64_t props = 0;
  std::string addr, hashes, host, path;
  bool whole = false;
};

// Parsing stops at the first part that does not fit, leaving whole false and the later fields at
// their defaults, so a caller must look at whole before using the rest.
decoded decode(const std::string& stamp) {
  decoded d;
  if (stamp.rfind("sdns://", 0) != 0) return d;
  auto raw = base::crypto::Base64Decode(stamp.substr(7), base::crypto::Base64::kRawUrl);
  // Nine bytes are the fixed head: one for proto and eight for props.
  if (!raw.ok() || raw->size() < 9) return d;
  const std::string& b = *raw;
  d.proto = static_cast<unsigned char>(b[0]);
  // Lowest byte first: 07 followed by seven zero bytes gives 7. The cast through unsigned char
  // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
  for (int i = 0; i < 8; ++i) d.props |= static_cast<uint64_t>(static_cast<unsigned char>(b[1 + i])) << (8 * i);
  size_t off = 9;
  // Reads one length byte and then that many bytes; a length of 0 gives an empty string and moves
  // off by one.
  auto lp = [&](std::string& out) {
    if (off >= b.size()) return false;
    const size_t n = static_cast<unsigned char>(b[off]);
    if (off + 1 + n > b.size()) return false;
    out = b.substr(off + 1, n);
    off += 1 + n;
    return true;
  };
  // The && chain reads the fields in stamp order, and the last test refuses bytes left over.
  d.whole = lp(d.addr) && lp(d.hashes) && lp(d.host) && lp(d.path) && off == b.size();
  return d;
}

TEST(DohProxy, RenderIsTheWholeFile) {
  const std::vector<Server> servers = Servers("doh.cf.test", "doh.q9.test");
  const std::string want =
      "# Written by the zevra (encrypted DNS). Replaced when the zevra sets encrypted DNS up again;\n"
      "# changes made here are lost.\n"
      "\n"
      "# Debian's socket unit listens (127.0.2.1:53); the zevra's dnsmasq asks here.\n"
      "listen_addresses = []\n"
      "server_names = ['zevra-cloudflare', 'zevra-quad9']\n"
      "ipv4_servers = true\n"
      "ipv6_servers = false\n"
      "dnscrypt_servers = false\n"
      "doh_servers = true\n"
      "require_dnssec = false\n"
      "require_nolog = false\n"
      "require_nofilter = false\n"
      "# The quicker of the two, and the other when one fails.\n"
      "lb_strategy = 'p2'\n"
      "timeout = 3000\n"
      "keepalive = 30\n"
      "# dnsmasq caches; a second cache would keep answers past what dnsmasq was told.\n"
      "cache = false\n"
      "# Never the machine's own resolver: that is dnsmasq, which asks here.\n"
      "ignore_system_dns = true\n"
      "# Not waiting at start for a probe over plain DNS, which the line loses.\n"
      "netprobe_timeout = 0\n"
      "log_level = 2\n"
      "use_syslog = true\n"
      "\n"
      "# The servers by address, so nothing is looked up or downloaded to find them.\n"
      "[static]\n"
      "  [static.'zevra-cloudflare']\n"
      "  stamp = '" + Stamp(servers[0]) + "'\n"
      "  [static.'zevra-quad9']\n"
      "  stamp = '" + Stamp(servers[1]) + "'\n";
  EXPECT_EQ(Render(servers), want);
  EXPECT_EQ(Render(servers), Render(servers));
  // The marker is the first sentence of the file, up to its full stop: 39 characters.
  EXPECT_EQ(Render().substr(0, 39), kMarker);
  EXPECT_EQ(kMarker.size(), 39u);
}

TEST(DohProxy, StampsDecodeBack) {
  struct Case {
    Server s;
    uint64_t props;
    std::string addr;
  };
  const std::vector<Server> servers = Servers("doh.cf.test", "doh.q9.test");
  const std::vector<Case> cases = {{servers[0], 7, "1.1.1.1"}, {servers[1], 3, "9.9.9.9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.Name);
    const decoded d = decode(Stamp(c.s));
    ASSERT_TRUE(d.whole);
    EXPECT_EQ(d.proto, 2);
    EXPECT_EQ(d.props, c.props);
    EXPECT_EQ(d.addr, c.addr);
    EXPECT_EQ(d.hashes, "");
    EXPECT_EQ(d.host, c.s.Host);
    EXPECT_EQ(d.path, "/dns-query");
  }
  EXPECT_EQ(Servers()[0].Host, "cloudflare-dns.com");
}

}  // namespace
}  // namespace zevra::dohproxy
