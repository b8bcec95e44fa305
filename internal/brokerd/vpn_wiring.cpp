// The VPN steps of the broker's wiring: the WireGuard family, then split
// tunnelling, joined by the four cells. The WireGuard family hands over
// its tunnel apply while it registers, before split tunnelling reads it;
// split tunnelling hands back clear, pause and resume, which do nothing
// (and clear nothing) until then.
#include <utility>

#include "internal/broker/vpn/vpn.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireWireguard(Broker& b) {
  broker::vpn::WireguardConfig wg = wireguardSettings(b.conf);
  wg.ExportApply = b.cells.exportApply();
  wg.ClearSplit = b.cells.clear();
  wg.Gate = b.gate.get();
  wg.PauseSplit = b.cells.pause();
  wg.ResumeSplit = b.cells.resume();
  wg.Logger = b.logger;
  wg.Auditor = &b.auditor;
  wg.StartTask = taskStarter(b);
  // A tunnel change left pending by an earlier run may be undone while the
  // family registers; what its settlement starts waits for confinement.
  wg.Go = goStarter(b);
  return broker::vpn::RegisterWireguardVerbs(b.registry, wg);
}

base::errors::Error wireSplit(Broker& b) {
  broker::vpn::SplitConfig split = splitSettings(b.conf);
  split.Logger = b.logger;
  split.Apply = b.cells.applyTunnel;
  split.ExportClear = b.cells.exportClear();
  split.Gate = b.gate.get();
  split.ExportPause = b.cells.exportPause();
  split.StartTask = taskStarter(b);
  return broker::vpn::RegisterSplitVerbs(b.registry, split);
}

}  // namespace zevra::brokerd
