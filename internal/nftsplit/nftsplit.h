// The nftables table "zevra_split", which marks the packets that split
// tunnelling sends through the WireGuard tunnel: those from the chosen
// devices and, when the machine itself uses the tunnel, its own.
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::nftsplit {

// The whole script for one "nft -f -" load. addresses are the chosen
// devices' addresses or prefixes; router puts the machine's own traffic on
// the tunnel too, except to endpoints (the tunnel's far ends, IP
// addresses). The script is loaded by root, so anything that is not an
// address is refused before any text is made.
base::errors::Result<std::string> Render(const std::vector<std::string>& addresses, bool router,
                                         const std::vector<std::string>& endpoints,
                                         const base::time::Time& now);

}  // namespace zevra::nftsplit
