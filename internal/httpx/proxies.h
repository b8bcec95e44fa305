// Trusted reverse proxies and the client address behind them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::httpx {

using base::errors::Error;
using base::errors::Result;

// An IP address as the proxy rules compare it: an IPv4-mapped IPv6 address
// is taken as the IPv4 address it carries.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                 // an IPv6 scope ("eth0"), never trusted

  // The canonical text: dotted IPv4, compressed IPv6, "%zone" after it.
  std::string String() const;
};

// Reads a bare address ("10.0.0.1", "fd00::1", "fe80::1%eth0"); no port,
// no brackets.
bool ParseIP(std::string_view text, IP* out);

// The address blocks whose peers may name the client in X-Forwarded-For.
// A default-made set trusts nobody.
class TrustedProxies {
 public:
  struct Block {
    IP base;
    int bits = 0;
  };

  TrustedProxies() = default;

  // True when the set holds no block.
  bool Empty() const { return blocks_.empty(); }
  const std::vector<Block>& blocks() const { return blocks_; }

  // True when some block contains the address; a missing address (or one
  // that does not parse) is never trusted.
  bool trusts(std::string_view addr) const;
  bool trusts(const IP& ip) const;

  // The client's address for a connection from remote_addr ("host:port" or
  // a bare host) that carried these X-Forwarded-For entries (see
  // forwardedFor). Only a trusted peer is believed, and of the entries only
  // the first untrusted one counted from the right: those left of it may
  // have been written by the client itself.
  std::string clientIP(std::string_view remote_addr, const std::vector<std::string>& forwarded) const;

 private:
  friend Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries);
  friend TrustedProxies LoopbackOnly();
  std::vector<Block> blocks_;
};

// Each entry trimmed, empty ones skipped: a CIDR block, or a single address
// taken as a block of its own (/32 or /128). Anything else fails with
// "trusted_proxy: %q is not an address or CIDR block".
Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries);
// 127.0.0.0/8 and ::1/128.
TrustedProxies LoopbackOnly();
// The empty set: X-Forwarded-For is never believed.
TrustedProxies None();

// The X-Forwarded-For entries of these header values, in order: each value
// split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitForwarded(const std::vector<std::string>& values);

}  // namespace zevra::httpx
