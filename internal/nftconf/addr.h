// Address helpers of the firewall's automatic rules: parsing and canonical
// text of addresses, networks and the private ranges. Internal to nftconf.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevra::nftconf {

// An IPv4 or IPv6 address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;

  size_t Len() const { return v4 ? 4 : 16; }
  // An IPv4 address written in IPv6-mapped form becomes the plain address.
  IPAddr Unmap() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  // Dotted IPv4; IPv6 with lower-case digits and the longest run of two or
  // more zero groups shortened to "::".
  std::string String() const;
};

// Parses an address without zone; none when the text is no address.
std::optional<IPAddr> ParseAddr(std::string_view text);

// A network: an address and its mask, both of the address's length.
struct IPNet {
  IPAddr ip;
  std::vector<uint8_t> mask;

  // The count of leading one bits, or none when the mask is not a run of
  // leading ones.
  std::optional<int> Prefix() const;
  // The address masked with the same mask.
  IPNet Masked() const;
  // "address/prefix"; only for masks that are a run of leading ones.
  std::string String() const;
};

// Parses "address/prefix"; none when the text is no CIDR.
std::optional<IPNet> ParseCIDR(std::string_view text);

// Makes a network from an interface address's bytes (4 or 16, IPv4 also in
// mapped form) and mask; none when they do not fit together.
std::optional<IPNet> NetFromBytes(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);

// The private ranges, in their fixed order: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 100.64.0.0/10 and fc00::/7.
const std::vector<IPNet>& privateRanges();

// Whether the network lies inside one of the private ranges.
bool isPrivate(const IPNet& network);

}  // namespace zevra::nftconf
