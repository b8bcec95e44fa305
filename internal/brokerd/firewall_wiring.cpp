// The firewall step of the broker's wiring: the family's settings with the
// shared objects, and its registration; and the two starters through which
// every family hands the broker its background work.
#include <utility>

#include "internal/broker/firewall/firewall.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

base::errors::Error wireFirewall(Broker& b) {
  broker::firewall::FirewallConfig& fw = b.fwCfg;
  fw = firewallSettings(b.conf, initsystem::Detect("/"));
  fw.Roles = &b.roles;
  fw.Gate = b.gate.get();
  fw.Interfaces = b.ifaces;
  fw.DHCP = b.dhcpCtl;
  fw.Logger = b.logger;
  fw.Auditor = &b.auditor;
  fw.Settled = &b.settled;
  // The ruleset the firewall establishes at start carries the active
  // pauses only; the first prune takes ended ones off at once.
  fw.Paused = [pauses = b.pauses] { return pauses->MACs(); };
  fw.Blocked = [blocks = b.blocks] { return blocks->Rules(); };
  fw.ExportHeld = [&b](std::function<std::string()> held) { b.fwHeld = std::move(held); };
  // Follow-up work after a settled change, and the subnet watch, which
  // start only once the process is confined and end with the broker.
  fw.Go = goStarter(b);
  fw.StartTask = taskStarter(b);
  return broker::firewall::RegisterFirewallVerbs(b.registry, fw);
}

std::function<void(std::function<void(const base::context::Context&)>)> taskStarter(Broker& b) {
  return [&b](std::function<void(const base::context::Context&)> task) {
    // Taken when the task's thread starts, which may be on the way out:
    // the broker waits for every task before `stopping` goes.
    b.tasks.Go([&b, task = std::move(task)] {
      const base::context::Context ctx = b.stopping.ctx();
      task(ctx);
    });
  };
}

std::function<void(std::function<void()>)> goStarter(Broker& b) {
  return [&b](std::function<void()> fn) { b.tasks.Go(std::move(fn)); };
}

}  // namespace zevra::brokerd
