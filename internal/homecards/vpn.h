// The WireGuard tunnel's home card, its peers' handshake ages, the peers
// that count as active and the moments between two pictures of the
// tunnel. All of it is pure: decoded JSON and a time in, values out.
//
// The model is the "model" member of "vpn.conf.model"; the state is the
// whole "vpn.state" answer. A member of the wrong type counts as missing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/cards/cards.h"

namespace zevra::homecards {

struct VPNPeer {
  std::string Name;  // never empty
  // Now minus the last handshake; -1 ns when it is missing or unreadable,
  // the largest duration for a peer that never shook hands.
  base::time::Duration Age;
};

struct VPNMoment {
  std::string Level;  // "good" or "bad"
  std::string Text;
};

// Public key to display name.
using VPNActive = std::map<std::string, std::string>;

// The "vpn" card; a null model is none, a null state is an unread one.
cards::Card VPN(const base::json::Value& model, const base::json::Value& state, const std::string& problem,
                base::time::Time now);
// The tunnel's up flag and its peers by public key.
std::pair<bool, std::map<std::string, VPNPeer>> VPNPeers(const base::json::Value& model,
                                                         const base::json::Value& state, base::time::Time now);
// The active peers: a handshake under 180 s old, or under 300 s for one
// active before; none while the tunnel is down.
VPNActive VPNOn(bool up, const std::map<std::string, VPNPeer>& peers, const std::optional<VPNActive>& prev);
// The tunnel's change first, then the peers that came and went by key.
std::vector<VPNMoment> VPNChanges(bool prev_up, const VPNActive& prev, bool up, const VPNActive& now);

}  // namespace zevra::homecards
