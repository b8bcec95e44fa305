/*
 * Turns raw interface address and mask bytes into a prefix, settling the address family before
 * judging the mask against it, and tests prefixes against a list of private ranges built on first
 * use.
 */
#include "internal/nftconf/addr.h"

#include <array>

namespace zevra::nftconf {

namespace {

// The count of leading one bits of mask, or none when the mask is not a run
// of leading ones.
std::optional<int> maskBits(const uint8_t* mask, size_t len) {
  int ones = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xff; i++) ones += 8;
  if (i < len) {
    uint8_t m = mask[i];
    while (m & 0x80) {
      ones++;
      m = static_cast<uint8_t>(m << 1);
    }
    // A bit left over after the first zero is a gap: 0xa0 shifts once to 0x40 and the mask is
    // refused.
    if (m != 0) return std::nullopt;
    for (i++; i < len; i++) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

}  // namespace

std::optional<base::net::Prefix> NetFromBytes(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
  base::net::IP addr;
  if (ip.size() == 4) {
    addr = base::net::IP::From4({ip[0], ip[1], ip[2], ip[3]});
  } else if (ip.size() == 16) {
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; i++) b[i] = ip[i];
    addr = base::net::IP::From16(b).Unmap();
  } else {
    return std::nullopt;
  }
  const uint8_t* m = mask.data();
  size_t len = mask.size();
  // An IPv4 address may come with a 16-byte mask whose first 12 bytes are ones.
  if (addr.Is4() && len == 16) {
    for (int i = 0; i < 12; i++) {
      if (m[i] != 0xff) return std::nullopt;
    }
    m += 12;
    len = 4;
  }
  // A 4-byte mask beside an address that stayed IPv6 ends here, since 32 is not 128.
  if (len * 8 != static_cast<size_t>(addr.BitLen())) return std::nullopt;
  auto bits = maskBits(m, len);
  if (!bits) return std::nullopt;
  return base::net::Prefix(addr, *bits);
}

const std::vector<base::net::Prefix>& privateRanges() {
  static const std::vector<base::net::Prefix> ranges = [] {
    std::vector<base::net::Prefix> out;
    for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"}) {
      out.push_back(*base::net::Prefix::Parse(cidr));
    }
    return out;
  }();
  return ranges;
}

bool isPrivate(const base::net::Prefix& network) {
  for (const base::net::Prefix& r : privateRanges()) {
    if (r.Contains(network.addr()) && network.bits() >= r.bits()) return true;
  }
  return false;
}

}  // namespace zevra::nftconf
