// Trusted reverse proxies and the client address behind them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"

namespace zevra::httpx {

using base::errors::Error;
using base::errors::Result;
using base::net::IP;

// The address blocks whose peers may name the client in X-Forwarded-For.
// A default-made set trusts nobody.
class TrustedProxies {
 public:
  // A block inside the IPv4-mapped range is kept as the IPv4 block it
  // covers, since peers are compared unmapped.
  using Block = base::net::Prefix;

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
  // have been written by the client itself. A "relay:" address (another
  // machine through the relay) is kept whole.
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
