// The interfaces step of the broker's wiring: the family's settings from
// the configuration file and its registration, which wires the interfaces
// control the firewall family already holds (and runs what it queued); and
// the far-end block store, whose rules the firewall renders.
#include <memory>

#include "internal/base/fs/path.h"
#include "internal/broker/ifaces/blocks.h"
#include "internal/broker/ifaces/household.h"
#include "internal/broker/ifaces/pauses.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireIfaces(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::ifaces::InterfacesConfig ic;
  ic.ConfPath = c.Str("interfaces_conf", "/etc/network/interfaces");
  ic.StateDir = c.Str("interfaces_state_dir", "/var/db/zevra/net");
  ic.IfupPath = c.Str("ifup_path", "ifup");
  ic.IfdownPath = c.Str("ifdown_path", "ifdown");
  ic.Logger = b.logger;
  ic.Auditor = &b.auditor;
  ic.Settled = &b.settled;
  ic.Control = b.ifaces;
  return broker::ifaces::RegisterInterfaceVerbs(b.registry, ic);
}

base::errors::Error wireHousehold(Broker& b) {
  broker::ifaces::HouseholdConfig hc;
  hc.Ifdown = b.conf.Str("ifdown_path", "ifdown");
  hc.Ifup = b.conf.Str("ifup_path", "ifup");
  hc.Roles = &b.roles;
  // The interface of the default route, asked of the firewall's settings
  // at the time of the call.
  hc.Uplink = [&b](const base::context::Context& ctx) { return b.fwCfg.currentWAN(ctx); };
  return broker::ifaces::RegisterHouseholdVerbs(b.registry, hc);
}

base::errors::Error wirePauses(Broker& b) {
  broker::ifaces::PausesConfig pc;
  pc.Path = base::fs::Join(b.conf.Str("fw_state_dir", "/var/db/zevra/fw"), "paused.json");
  pc.Available = [&b] { return b.fwCfg.RoutesDevices(); };
  pc.Changed = [&b](const base::context::Context& ctx) { b.gate->Changed(ctx); };
  pc.Logger = b.logger;
  auto store = std::make_shared<broker::ifaces::Pauses>(std::move(pc));
  // The ruleset the firewall establishes at start carries the active
  // pauses only; the first prune takes ended ones off at once.
  b.fwCfg.Paused = [store] { return store->MACs(); };
  b.tasks.push_back([&b, store] {
    const base::context::Context ctx = b.stopping.ctx();
    store->Run(ctx);
  });
  return broker::ifaces::RegisterPauseVerbs(b.registry, store);
}

base::errors::Error wireBlocks(Broker& b) {
  broker::ifaces::BlocksConfig bc;
  bc.Path = base::fs::Join(b.conf.Str("fw_state_dir", "/var/db/zevra/fw"), "blocked.json");
  // Both read the firewall's settings as they are when asked: the LAN
  // follows the Router switch.
  bc.Available = [&b] { return b.fwCfg.RoutesDevices(); };
  bc.Changed = [&b](const base::context::Context& ctx) { b.gate->Changed(ctx); };
  bc.Logger = b.logger;
  auto store = std::make_shared<broker::ifaces::Blocks>(std::move(bc));
  b.fwCfg.Blocked = [store] { return store->Rules(); };
  return broker::ifaces::RegisterBlockVerbs(b.registry, store);
}

}  // namespace zevra::brokerd
