// The firewall step of the broker's wiring: the firewall family's settings
// from the configuration file, and its registration.
#include <utility>

#include "internal/broker/firewall/firewall.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

base::errors::Error wireFirewall(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::firewall::FirewallConfig& fw = b.fwCfg;
  fw.ConfPath = c.Str("fw_conf", "/etc/zevra/nftables.conf");
  fw.StateDir = c.Str("fw_state_dir", "/var/db/zevra/fw");
  fw.NftPath = c.Str("nft_path", "");
  fw.ZevraPort = broker::startup::firstListenPort(c.List("listen"), 443);
  fw.SSHPort = c.Int("ssh_port", 22);
  fw.LanIface = c.Str("lan_iface", "");
  fw.WanIface = c.Str("wan_iface", "");
  fw.TunnelIface = c.Str("wg_iface", "wg0");
  fw.Roles = &b.roles;
  fw.Services = broker::startup::moduleServices(c);
  fw.Gate = b.gate.get();
  fw.ModuleServices = broker::startup::moduleHostServices(c);
  fw.WatchSubnets = true;
  const std::string init = initsystem::Detect("/");
  fw.DnsmasqOn = broker::startup::dnsmasqSwitch(c, "dnsmasq_on", initsystem::OnCmds(init, "dnsmasq"));
  fw.DnsmasqOff = broker::startup::dnsmasqSwitch(c, "dnsmasq_off", initsystem::OffCmds(init, "dnsmasq"));
  fw.Interfaces = b.ifaces;
  fw.ZevraAP = broker::firewall::ZevraAccessPoint(c.Str("hostapd_conf", "/etc/hostapd/hostapd.conf"));
  fw.SysRoot = c.Str("sys_root", "/");
  fw.DHCP = b.dhcpCtl;
  fw.Logger = b.logger;
  fw.Auditor = &b.auditor;
  fw.Settled = &b.settled;
  // Paused and Blocked are set by the pause and block steps before this one.
  fw.ForwardingProc = c.Str("ip_forward_proc", "/proc/sys/net/ipv4/ip_forward");
  fw.SysctlDir = c.Str("sysctl_dir", "/etc/sysctl.d");
  // Follow-up work after a settled change, and the subnet watch, which
  // starts only once the process is confined and ends with the broker.
  fw.Go = [&b](std::function<void()> fn) { b.background.Go(std::move(fn)); };
  fw.StartTask = taskStarter(b);
  return broker::firewall::RegisterFirewallVerbs(b.registry, fw);
}

std::function<void(std::function<void(const base::context::Context&)>)> taskStarter(Broker& b) {
  return [&b](std::function<void(const base::context::Context&)> task) {
    // The task keeps its own copy: `stopping` goes before `background` has
    // waited for the task, and a reference would outlive it.
    b.tasks.push_back([&b, task = std::move(task)] {
      const base::context::Context ctx = b.stopping.ctx();
      task(ctx);
    });
  };
}

}  // namespace zevra::brokerd
