#include "internal/httpx/proxies.h"

#include <arpa/inet.h>

#include <cstring>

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

bool isMapped(const std::array<uint8_t, 16>& b) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, 12) == 0;
}

bool parseDecimal(std::string_view s, int max, int* out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max || (s.size() > 1 && s[0] == '0')) return false;
  *out = v;
  return true;
}

bool contains(const TrustedProxies::Block& b, const IP& ip) {
  if (!ip.zone.empty() || b.base.v4 != ip.v4) return false;
  int bits = b.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b.base.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

namespace {

bool parseIP(std::string_view text, bool unmap, IP* out) {
  IP ip;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return false;
    ip.v4 = true;
    *out = ip;
    return true;
  }
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    ip.zone = s.substr(pct + 1);
    s.resize(pct);
    if (ip.zone.empty()) return false;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return false;
  if (unmap && isMapped(ip.bytes) && ip.zone.empty()) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  *out = ip;
  return true;
}

}  // namespace

bool ParseIP(std::string_view text, IP* out) { return parseIP(text, true, out); }

bool TrustedProxies::trusts(const IP& ip) const {
  for (const Block& b : blocks_) {
    if (contains(b, ip)) return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view addr) const {
  IP ip;
  return !addr.empty() && ParseIP(addr, &ip) && trusts(ip);
}

std::string TrustedProxies::clientIP(std::string_view remote_addr, const std::vector<std::string>& forwarded) const {
  std::string peer(remote_addr);
  if (auto hp = base::net::SplitHostPort(remote_addr); hp.ok()) peer = hp->host;
  if (!trusts(peer)) return peer;
  for (auto it = forwarded.rbegin(); it != forwarded.rend(); ++it) {
    IP ip;
    // An entry with a port or in brackets is not a bare address: whoever
    // wrote it is not a proxy this rule understands, so nothing to its left
    // is believed either.
    if (!ParseIP(*it, &ip)) return peer;
    if (!trusts(ip)) return ip.String();
  }
  return peer;
}

Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    const std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    TrustedProxies::Block b;
    bool ok = false;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      IP ip;
      int bits = 0;
      if (parseIP(entry.substr(0, slash), false, &ip) && ip.zone.empty() &&
          parseDecimal(entry.substr(slash + 1), ip.v4 ? 32 : 128, &bits)) {
        // A block inside the IPv4-mapped range is kept as the IPv4 block it
        // covers, since peers are compared unmapped.
        if (!ip.v4 && bits >= 96 && isMapped(ip.bytes)) {
          parseIP(entry.substr(0, slash), true, &ip);
          bits -= 96;
        }
        b = TrustedProxies::Block{ip, bits};
        ok = true;
      }
    } else {
      IP ip;
      if (ParseIP(entry, &ip) && ip.zone.empty()) {
        b = TrustedProxies::Block{ip, ip.v4 ? 32 : 128};
        ok = true;
      }
    }
    if (!ok) return base::format::Errorf("trusted_proxy: %q is not an address or CIDR block", entry);
    out.blocks_.push_back(b);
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
