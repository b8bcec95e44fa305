// The state of a WireGuard interface, read from the machine-readable dump
// of the WireGuard tools (`wg show NAME dump`): whether the tunnel is up and
// which peers are connected. Keys the dump carries besides the public ones
// (the interface's private key, the peers' preshared keys) are never kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::wgstate {

using base::time::Duration;
using base::time::Time;

struct Peer {
  std::string PublicKey;
  bool HasPresharedKey = false;  // the key itself is not kept
  std::string Endpoint;  // host:port the peer was last seen at; empty when none
  std::vector<std::string> AllowedIPs;
  Time LastHandshake;  // the zero time when it never completed one
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t Keepalive = 0;  // persistent keepalive in seconds; 0 when off

  // True when the peer has had a handshake less than d before now.
  bool ConnectedWithin(Duration d) const;
  bool ConnectedWithin(Duration d, const Time& now) const;

  bool operator==(const Peer&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Interface {
  std::string Name;  // as the caller gave it
  std::string PublicKey;  // empty when the dump has none
  int64_t ListenPort = 0;
  std::vector<Peer> Peers;  // in dump order

  bool operator==(const Interface&) const = default;
  void JsonFields(base::json::Fields& f);
};

// Reads the dump of the interface name. It never fails: lines it does not
// understand are skipped.
Interface ParseDump(std::string_view name, std::string_view dump);

}  // namespace zevra::wgstate
