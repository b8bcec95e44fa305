// The dnscrypt-proxy configuration the system writes when encrypted DNS is
// turned on: dnsmasq asks the proxy, and the proxy asks two public
// DNS-over-HTTPS resolvers found by their stamps, so it needs no downloaded
// resolver list and no plain DNS look-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zevra::dohproxy {

// What a file written by this system begins with.
inline constexpr std::string_view kMarker = "# Written by the zevra (encrypted DNS).";

// The two providers' DNS-over-HTTPS host names, the defaults of their
// settings.
inline constexpr std::string_view kCloudflareHost = "cloudflare-dns.com";
inline constexpr std::string_view kQuad9Host = "dns.quad9.net";

struct Server {
  std::string Name;
  std::string Addr;
  std::string Host;
  std::string Path;
  uint64_t Props = 0;  // 1 DNSSEC, 2 no logs, 4 no filter
};

// The fixed list, Cloudflare first, with the two host names given.
std::vector<Server> Servers(std::string_view cloudflare_host = kCloudflareHost,
                            std::string_view quad9_host = kQuad9Host);

// The whole configuration text for servers.
std::string Render(const std::vector<Server>& servers = Servers());

// The DNS stamp of a DNS-over-HTTPS server ("sdns://...").
std::string Stamp(const Server& s);

}  // namespace zevra::dohproxy
