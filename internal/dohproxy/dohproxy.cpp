/*
 * Turns a list of DNS-over-HTTPS servers into the text of a dnscrypt-proxy configuration. Servers
 * makes the list from two host names; Render writes the fixed settings with the servers' names and
 * closes with a static section, where Stamp packs each server's address, host and path into one
 * string. The functions just return values and keep no state between calls.
 */
#include "internal/dohproxy/dohproxy.h"

#include "internal/base/crypto/crypto.h"

namespace zevra::dohproxy {

std::vector<Server> Servers(std::string_view cloudflare_host, std::string_view quad9_host) {
  // 7 is 1 + 2 + 4, all three property bits; 3 leaves out the no-filter bit.
  return {{"zevra-cloudflare", "1.1.1.1", std::string(cloudflare_host), "/dns-query", 7},
          {"zevra-quad9", "9.9.9.9", std::string(quad9_host), "/dns-query", 3}};
}

std::string Stamp(const Server& s) {
  std::string b;
  b += '\x02';
  // Eight bytes, lowest first: 7 becomes 0x07 and seven zeros.
  for (int i = 0; i < 8; ++i) b += static_cast<char>((s.Props >> (8 * i)) & 0xff);
  auto lp = [&b](const std::string& v) {
    // The length goes into one byte, so a value must stay under 256 bytes or the fields behind it
    // are misread.
    b += static_cast<char>(v.size());
    b += v;
  };
  lp(s.Addr);
  b += '\x00';  // no certificate hashes pinned
  lp(s.Host);
  lp(s.Path);
  return "sdns://" + base::crypto::Base64Encode(b, base::crypto::Base64::kRawUrl);
}

std::string Render(const std::vector<Server>& servers) {
  std::string names;
  // A name stands here and again as a key under [static], and the two must match. Single-quoted
  // TOML strings have no escapes, so a name must not contain a single quote.
  for (const Server& s : servers) names += (names.empty() ? "'" : ", '") + s.Name + "'";
  std::string out = std::string(kMarker) + " Replaced when the zevra sets encrypted DNS up again;\n"
                    "# changes made here are lost.\n"
                    "\n"
                    "# Debian's socket unit listens (127.0.2.1:53); the zevra's dnsmasq asks here.\n"
                    "listen_addresses = []\n"
                    "server_names = [" + names + "]\n"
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
                    "[static]\n";
  for (const Server& s : servers) out += "  [static.'" + s.Name + "']\n  stamp = '" + Stamp(s) + "'\n";
  return out;
}

}  // namespace zevra::dohproxy
