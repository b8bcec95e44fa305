// The interface steps of the broker's wiring: the uplink restart and the
// reboot; the stores of paused devices and far-end blocks, whose rules the
// firewall renders, with their verbs and the prune task; and the
// interfaces family, which wires the interfaces control the firewall
// family already holds (and runs what it queued).
#include <memory>

#include "internal/broker/ifaces/blocks.h"
#include "internal/broker/ifaces/household.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/broker/ifaces/pauses.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireHousehold(Broker& b) {
  broker::ifaces::HouseholdConfig hc = householdSettings(b.conf);
  hc.Roles = &b.roles;
  // Without a WAN role the uplink is the interface of the default route,
  // asked of the firewall's settings at the time of the call; the family
  // has no way of its own to find it.
  hc.Uplink = [&b](const base::context::Context& ctx) { return b.fwCfg.currentWAN(ctx); };
  return broker::ifaces::RegisterHouseholdVerbs(b.registry, hc);
}

void wireStores(Broker& b) {
  // Both ask the firewall's settings as they are when asked: they are
  // filled by the next step, and the LAN follows the Router switch.
  const broker::firewall::FirewallConfig* fw = &b.fwCfg;
  broker::modgate::ModuleGate* gate = b.gate.get();
  broker::ifaces::PausesConfig pc;
  pc.Path = pausesPath(b.conf);
  pc.Available = [fw] { return fw->RoutesDevices(); };
  pc.Changed = [gate](const base::context::Context& ctx) { gate->Changed(ctx); };
  // A change to the ruleset waiting for its confirmation keeps it as it
  // is until then: a pause, a lift or a block is refused meanwhile.
  auto held = [&b] { return b.fwHeld ? b.fwHeld() : std::string(); };
  pc.Held = held;
  pc.Logger = b.logger;
  pc.Every = 30 * base::time::kSecond;
  b.pauses = std::make_shared<broker::ifaces::Pauses>(std::move(pc));

  broker::ifaces::BlocksConfig bc;
  bc.Path = blocksPath(b.conf);
  bc.Available = [fw] { return fw->RoutesDevices(); };
  bc.Changed = [gate](const base::context::Context& ctx) { gate->Changed(ctx); };
  bc.Held = held;
  bc.Logger = b.logger;
  b.blocks = std::make_shared<broker::ifaces::Blocks>(std::move(bc));
}

base::errors::Error wirePausesAndBlocks(Broker& b) {
  base::errors::Error pause_err = broker::ifaces::RegisterPauseVerbs(b.registry, b.pauses);
  base::errors::Error block_err = broker::ifaces::RegisterBlockVerbs(b.registry, b.blocks);
  taskStarter(b)([pauses = b.pauses](const base::context::Context& ctx) { pauses->Run(ctx); });
  return !pause_err.ok() ? pause_err : block_err;
}

base::errors::Error wireIfaces(Broker& b) {
  broker::ifaces::InterfacesConfig ic = interfacesSettings(b.conf);
  ic.Logger = b.logger;
  ic.Auditor = &b.auditor;
  ic.Settled = &b.settled;
  ic.Control = b.ifaces;
  return broker::ifaces::RegisterInterfaceVerbs(b.registry, ic);
}

}  // namespace zevra::brokerd
