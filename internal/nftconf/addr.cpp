#include "internal/nftconf/addr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zevra::nftconf {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 12; i++) {
    if (b[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

}  // namespace

IPAddr IPAddr::Unmap() const {
  if (v4 || !isMapped(bytes)) return *this;
  IPAddr out;
  out.v4 = true;
  for (int i = 0; i < 4; i++) out.bytes[i] = bytes[12 + i];
  return out;
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; i++) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (v4) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string IPAddr::String() const {
  char buf[64];
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (isMapped(bytes)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups, the first of equals, when at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IPAddr> ParseAddr(std::string_view text) {
  // inet_pton refuses zones, leading zeros in IPv4 and every other form that
  // is not a plain address.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<int> IPNet::Prefix() const {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; i++) ones += 8;
  if (i < mask.size()) {
    uint8_t m = mask[i];
    while (m & 0x80) {
      ones++;
      m = static_cast<uint8_t>(m << 1);
    }
    if (m != 0) return std::nullopt;
    for (i++; i < mask.size(); i++) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

IPNet IPNet::Masked() const {
  IPNet out = *this;
  for (size_t i = 0; i < mask.size() && i < out.ip.Len(); i++) out.ip.bytes[i] &= mask[i];
  return out;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(Prefix().value_or(0)); }

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseAddr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int len = static_cast<int>(ip->Len());
  if (n > len * 8) return std::nullopt;
  IPNet net;
  net.ip = *ip;
  net.mask.assign(ip->Len(), 0);
  for (int i = 0; i < n; i++) net.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return net.Masked();
}

std::optional<IPNet> NetFromBytes(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
  IPNet net;
  if (ip.size() == 4) {
    net.ip.v4 = true;
  } else if (ip.size() != 16) {
    return std::nullopt;
  }
  for (size_t i = 0; i < ip.size(); i++) net.ip.bytes[i] = ip[i];
  net.ip = net.ip.Unmap();
  net.mask = mask;
  // An IPv4 address may come with a 16-byte mask whose first 12 bytes are ones.
  if (net.ip.v4 && mask.size() == 16) {
    for (int i = 0; i < 12; i++) {
      if (mask[i] != 0xff) return std::nullopt;
    }
    net.mask.assign(mask.begin() + 12, mask.end());
  }
  if (net.mask.size() != net.ip.Len()) return std::nullopt;
  return net;
}

const std::vector<IPNet>& privateRanges() {
  static const std::vector<IPNet> ranges = [] {
    std::vector<IPNet> out;
    for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"}) {
      out.push_back(*ParseCIDR(cidr));
    }
    return out;
  }();
  return ranges;
}

bool isPrivate(const IPNet& network) {
  int prefix = network.Prefix().value_or(0);
  for (const IPNet& r : privateRanges()) {
    if (r.ip.v4 != network.ip.v4) continue;
    bool inside = true;
    for (size_t i = 0; i < r.ip.Len(); i++) {
      if ((network.ip.bytes[i] & r.mask[i]) != r.ip.bytes[i]) {
        inside = false;
        break;
      }
    }
    if (inside && prefix >= *r.Prefix()) return true;
  }
  return false;
}

}  // namespace zevra::nftconf
