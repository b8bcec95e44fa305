#include "internal/httpx/proxies.h"

#include <optional>

#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"

namespace zevra::httpx {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// A bare address ("10.0.0.1", "fd00::1", "fe80::1%eth0"), no port, no
// brackets; a mapped address without a zone as the IPv4 one it carries,
// since blocks are kept unmapped.
std::optional<IP> ParseIP(std::string_view text) {
  std::optional<IP> ip = IP::ParseWithZone(text);
  if (ip && ip->Zone().empty()) ip = ip->Unmap();
  return ip;
}

}  // namespace

bool TrustedProxies::trusts(const IP& ip) const {
  for (const Block& b : blocks_) {
    if (b.Contains(ip)) return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view addr) const {
  std::optional<IP> ip = ParseIP(addr);
  return ip && trusts(*ip);
}

namespace {

// The host of a peer's "host:port", or the whole address when it does not
// read as one. The usual form (one colon, no brackets) is cut in place:
// the access line asks on every request.
std::string peerHost(std::string_view addr) {
  size_t colons = 0, colon = 0;
  bool brackets = false;
  for (size_t i = 0; i < addr.size(); ++i) {
    const char c = addr[i];
    if (c == ':') {
      ++colons;
      colon = i;
    }
    brackets = brackets || c == '[' || c == ']';
  }
  if (colons == 1 && !brackets) return std::string(addr.substr(0, colon));
  if (auto hp = base::net::SplitHostPort(addr); hp.ok()) return std::move(hp->host);
  return std::string(addr);
}

}  // namespace

std::string TrustedProxies::clientIP(std::string_view remote_addr, const std::vector<std::string>& forwarded) const {
  // Another machine reached through the relay is named by the relay, and
  // that name is the whole address.
  if (remote_addr.rfind("relay:", 0) == 0) return std::string(remote_addr);
  const std::string peer = peerHost(remote_addr);
  // With nothing forwarded the peer is the answer, trusted or not.
  if (forwarded.empty() || !trusts(peer)) return peer;
  for (auto it = forwarded.rbegin(); it != forwarded.rend(); ++it) {
    // An entry with a port or in brackets is not a bare address: whoever
    // wrote it is not a proxy this rule understands, so nothing to its left
    // is believed either.
    std::optional<IP> ip = ParseIP(*it);
    if (!ip) return peer;
    if (!trusts(*ip)) return ip->String();
  }
  return peer;
}

Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    const std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    std::optional<TrustedProxies::Block> b;
    if (entry.find('/') != std::string_view::npos) {
      if (auto p = base::net::Prefix::Parse(entry)) b = p->Unmap();
    } else if (auto ip = IP::Parse(entry)) {
      *ip = ip->Unmap();
      b = TrustedProxies::Block(*ip, ip->BitLen());
    }
    if (!b) return base::format::Errorf("trusted_proxy: %q is not an address or CIDR block", entry);
    out.blocks_.push_back(*b);
  }
  return out;
}

TrustedProxies LoopbackOnly() { return *ParseTrustedProxies({"127.0.0.0/8", "::1/128"}); }

TrustedProxies None() { return TrustedProxies(); }

std::vector<std::string> splitForwarded(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string_view piece = trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace zevra::httpx
