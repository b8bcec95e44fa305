// IP addresses and prefixes, read the way the Go tools that share our
// files read them: dotted IPv4 without leading zeros, IPv6
// in any RFC 4291 text form, and canonical (RFC 5952) output. Every parser
// refuses text with anything around the address, so a value that carries a
// line feed or a blank can never pass for an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zevra::base::net {

class IP {
 public:
  // The invalid address.
  IP() = default;

  // An IPv4 or IPv6 address without a zone.
  static std::optional<IP> Parse(std::string_view text);
  // Like Parse, but an IPv6 address may carry a non-empty zone after "%".
  static std::optional<IP> ParseWithZone(std::string_view text);
  static IP From4(const std::array<uint8_t, 4>& b);
  static IP From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Has4() const { return Is4() || Is4In6(); }
  // The IPv4 address behind an IPv4-mapped one; any other address unchanged.
  IP Unmap() const;
  bool IsLoopback() const;
  // 0.0.0.0 and :: (an IPv4-mapped address as its IPv4 one).
  bool IsUnspecified() const;
  // 169.254.0.0/16 and fe80::/10 (an IPv4-mapped address as its IPv4 one).
  bool IsLinkLocalUnicast() const;
  // 224.0.0.0/4 and ff00::/8 (an IPv4-mapped address as its IPv4 one).
  bool IsMulticast() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }

  // The sixteen-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const { return b_; }
  // The four bytes of an address for which Has4() is true.
  std::array<uint8_t, 4> As4() const;

  // Canonical text: dotted IPv4, RFC 5952 IPv6, "::ffff:a.b.c.d" for a
  // mapped address, the zone after "%"; empty for the invalid address.
  std::string String() const;

  bool operator==(const IP& o) const { return bits_ == o.bits_ && b_ == o.b_ && zone_ == o.zone_; }

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IP addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  // "address/length": no zone, the length in decimal without sign or
  // leading zero and at most the address's bit length. Host bits may be set.
  static std::optional<Prefix> Parse(std::string_view text);

  const IP& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  // Whether ip lies in the network; an address of the other family never does.
  bool Contains(const IP& ip) const;
  // An IPv4-mapped prefix of at least 96 bits as the IPv4 prefix it means.
  Prefix Unmap() const;
  std::string String() const;

 private:
  IP addr_;
  int bits_ = 0;
};

// A decimal port from 1 to 65535, digits only.
std::optional<int> ParsePort(std::string_view text);

}  // namespace zevra::base::net
