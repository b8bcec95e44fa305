// The broker's interfaces family: the network module's view of the
// interfaces file, previews of a change to one port with a verdict on
// whether the caller would still reach the machine, and provisional
// installs through the "interfaces" commit manager, whose load script
// takes the changed port down and brings it up again from the new file.
//
// A change that strands the administrator must come back by itself: an
// unconfirmed commit is undone at its deadline, and the undo runs the same
// script for the same port, so the port comes up as it was.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"

namespace zevra::broker::ifaces {

// The family's settings; start-up fills it once (the key of each field is
// named beside it).
struct InterfacesConfig {
  std::string ConfPath;    // interfaces_conf: "/etc/network/interfaces"
  std::string StateDir;    // interfaces_state_dir: "/var/db/zevra/net"
  std::string IfupPath;    // ifup_path: "ifup"
  std::string IfdownPath;  // ifdown_path: "ifdown"
  std::string IPPath;      // "ip"
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;
  server::settledFeed* Settled = nullptr;
  // The handle shared with the firewall family; wired here when given.
  std::shared_ptr<netctl::InterfacesControl> Control;
  // The commands of the "interfaces" manager; the broker's tool runs when
  // absent.
  commit::RunToolFn RunTool;
  // The clock of the confirm windows; the system clock when absent.
  base::time::Clock* Clock = nullptr;
};

// The load script for a change's scope: "down:" and a port flushes the
// port's IPv4 addresses, a bare port is taken down and brought up again.
base::errors::Result<std::string> applyScript(const InterfacesConfig& cfg, const std::string& scope);

// Registers "net.iface.list", "net.iface.render" and the "net.iface"
// commit verbs over the "interfaces" manager, and wires the control.
base::errors::Error RegisterInterfaceVerbs(server::Registry& reg, const InterfacesConfig& cfg);

}  // namespace zevra::broker::ifaces
