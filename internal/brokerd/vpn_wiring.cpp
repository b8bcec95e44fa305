// The VPN steps of the broker's wiring: the WireGuard family, then split
// tunnelling, joined by four cells. The WireGuard family hands over its
// tunnel apply function while it registers, before split tunnelling reads
// it; split tunnelling hands back clear, pause and resume, which do nothing
// (and clear nothing) until then.
#include <memory>
#include <utility>

#include "internal/base/fs/path.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

namespace {

struct vpnCells {
  broker::vpn::ApplyFn applyTunnel;
  broker::vpn::ClearFn clearSplit;
  broker::vpn::SplitOpFn pauseSplit;
  broker::vpn::SplitOpFn resumeSplit;
};

}  // namespace

base::errors::Error wireVPN(Broker& b) {
  const conf::Conf& c = b.conf;
  auto cells = std::make_shared<vpnCells>();
  const std::string wg_dir = c.Str("wg_dir", "/etc/wireguard");
  const std::string wg_iface = c.Str("wg_iface", "wg0");

  broker::vpn::WireguardConfig wg;
  wg.ExportApply = [cells](broker::vpn::ApplyFn fn) { cells->applyTunnel = std::move(fn); };
  wg.Dir = wg_dir;
  wg.Interface = wg_iface;
  wg.WgQuickPath = c.Str("wg_quick_path", "");
  wg.WgPath = c.Str("wg_path", "");
  wg.StateDir = c.Str("wg_state_dir", "/var/db/zevra/wg");
  wg.ClearSplit = [cells](const base::context::Context& ctx) -> base::errors::Result<bool> {
    if (!cells->clearSplit) return false;
    return cells->clearSplit(ctx);
  };
  wg.Gate = b.gate.get();
  wg.PauseSplit = [cells](const base::context::Context& ctx) {
    return cells->pauseSplit ? cells->pauseSplit(ctx) : base::errors::Error();
  };
  wg.ResumeSplit = [cells](const base::context::Context& ctx) {
    return cells->resumeSplit ? cells->resumeSplit(ctx) : base::errors::Error();
  };
  wg.UpAtStart = c.Bool("vpn_up_at_start", true);
  wg.IPPath = c.Str("ip_path", "");
  wg.Logger = b.logger;
  wg.Auditor = &b.auditor;
  wg.StartTask = taskStarter(b);
  wg.Go = [&b](std::function<void()> fn) { b.background.Go(std::move(fn)); };
  ZEVRA_RETURN_IF_ERROR(broker::vpn::RegisterWireguardVerbs(b.registry, wg));

  broker::vpn::SplitConfig split;
  split.StateDir = c.Str("split_state_dir", "/var/db/zevra/split");
  split.NftPath = c.Str("nft_path", "");
  split.IPPath = c.Str("ip_path", "");
  split.TunnelIface = wg_iface;
  split.Logger = b.logger;
  split.WGConfPath = base::fs::Join(wg_dir, wg_iface + ".conf");
  split.Apply = cells->applyTunnel;
  split.ExportClear = [cells](broker::vpn::ClearFn fn) { cells->clearSplit = std::move(fn); };
  split.Gate = b.gate.get();
  split.ExportPause = [cells](broker::vpn::SplitOpFn pause, broker::vpn::SplitOpFn resume) {
    cells->pauseSplit = std::move(pause);
    cells->resumeSplit = std::move(resume);
  };
  split.SysctlDir = c.Str("sysctl_dir", "/etc/sysctl.d");
  // /proc/sys and /sys are reached through this root, which tests point
  // into their own tree.
  split.SysRoot = c.Str("sys_root", "/");
  split.StartTask = taskStarter(b);
  return broker::vpn::RegisterSplitVerbs(b.registry, split);
}

}  // namespace zevra::brokerd
