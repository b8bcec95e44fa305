// Address helpers of the firewall's automatic rules: the networks of the
// machine's interfaces and the private ranges. Internal to nftconf.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/net/ip.h"

namespace zevra::nftconf {

// Makes a network from an interface address's bytes (4 or 16, IPv4 also in
// mapped form, which becomes the plain address) and mask; none when they do
// not fit together or the mask is not a run of leading ones. Host bits stay
// set.
std::optional<base::net::Prefix> NetFromBytes(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);

// The private ranges, in their fixed order: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 100.64.0.0/10 and fc00::/7. The shared address space of
// carrier-grade NAT counts as private here: an uplink behind it is still a
// network of the house's side.
const std::vector<base::net::Prefix>& privateRanges();

// Whether the network lies inside one of the private ranges.
bool isPrivate(const base::net::Prefix& network);

}  // namespace zevra::nftconf
