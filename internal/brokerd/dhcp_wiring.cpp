// The DHCP and DNS steps of the broker's wiring: the family's settings from
// the configuration file and its registration, the DNS query log keeper,
// the blocklists with the encrypted-DNS watcher, and the encrypted-DNS
// verbs with the watcher's probe.
#include <unistd.h>

#include <climits>
#include <memory>
#include <utility>

#include "internal/base/fs/path.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"
#include "internal/dnslog/dnslog.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

namespace {

namespace dhcp = broker::dhcp;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof(buf) - 1) == 0 ? std::string(buf) : std::string();
}

bool dnscryptInstalled(const std::string& dpkg_status) {
  auto [installed, err] = broker::modgate::dpkgInstalled(dpkg_status);
  return err.ok() && installed.count("dnscrypt-proxy") > 0;
}

}  // namespace

base::errors::Error wireDHCP(Broker& b) {
  const conf::Conf& c = b.conf;

  // The family itself.
  auto [script, script_user] = dhcp::FindDeviceScript(c.Str("sbin_dir", "/usr/local/sbin"));
  broker::startup::dnsmasqPath chosen = broker::startup::dnsmasqConfPath(c);
  if (!chosen.why.empty()) b.logger.Printf("WARNING: %s", chosen.why);
  b.dnsmasqConf = chosen.path;
  if (chosen.chosen && chosen.path != "/etc/dnsmasq.conf") {
    b.dnsmasqConf = dhcp::MoveDnsmasqConf("/etc/dnsmasq.conf", chosen.path, b.logger);
  }
  const std::string blocklist_file =
      c.Str("blocklist_file", base::fs::Join(base::fs::Dir(b.dnsmasqConf), ".zevra-blocked.servers"));
  dhcp::DHCPConfig d;
  d.Gate = b.gate.get();
  d.Roles = &b.roles;
  d.Control = b.dhcpCtl;
  d.ConfPath = b.dnsmasqConf;
  d.BlocklistDir = c.Str("blocklist_dir", "/var/db/zevra/blocklists");
  d.LogFacility = c.Str("dnsmasq_log", "/var/log/dnsmasq.log");
  d.BlocklistFile = blocklist_file;
  d.StateDir = c.Str("dhcp_state_dir", "/var/db/zevra/dhcp");
  d.ServiceCmd = broker::startup::dnsmasqRestart(c, initsystem::Detect("/"));
  d.DnsmasqPath = c.Str("dnsmasq_path", "");
  const std::string dpkg_key = "dpkg_status";
  d.EncryptedReady = [&conf = b.conf, dpkg_key] {
    return dnscryptInstalled(conf.Str(dpkg_key, "/var/lib/dpkg/status"));
  };
  d.LanIface = c.Str("lan_iface", "");
  d.LanAddr = c.Str("lan_addr", "");
  d.DeviceScript = script;
  d.DeviceScriptUser = script_user;
  d.SelfNames = dhcp::MachineNames(hostName());
  // Where the device script writes; only a test tree names it.
  d.SeenDir = c.Str("dhcp_seen_dir", "");
  d.Logger = b.logger;
  d.Auditor = &b.auditor;
  d.Settled = &b.settled;
  ZEVRA_RETURN_IF_ERROR(dhcp::RegisterDHCPVerbs(b.registry, d));

  // The query log keeper: a new log at midnight or when it grows too big,
  // and the end of lookups logged for today only.
  auto keeper = std::make_shared<dnslog::Keeper>();
  keeper->Path = d.LogFacility;
  keeper->Reopen =
      broker::startup::dnsmasqReopen(c.Str("dnsmasq_pidfile", "/run/dnsmasq/dnsmasq.pid"), "/proc", d.DnsmasqPath);
  keeper->Logger = b.logger;
  keeper->Midnight = [ctl = b.dhcpCtl, logger = b.logger](const base::context::Context&) {
    auto [changed, err] = ctl->MidnightLog();
    if (!err.ok()) {
      logger.Printf("lookups logged for today only: %v", err);
    } else if (changed) {
      logger.Printf("lookups logged for today only: switched off at midnight");
    }
  };
  b.tasks.push_back([&b, keeper] {
    const base::context::Context ctx = b.stopping.ctx();  // a copy, as in every task
    keeper->Run(ctx, 60 * base::time::kSecond);
  });

  // The encrypted-DNS watcher, whose fallback servers the blocklist file
  // carries, then the blocklists.
  dhcp::BlocklistConfig bl;
  bl.Dir = d.BlocklistDir;
  bl.File = blocklist_file;
  bl.DnsmasqPath = d.DnsmasqPath;
  bl.Logger = b.logger;
  bl.Auditor = &b.auditor;
  const std::string dpkg_status = c.Str(dpkg_key, "/var/lib/dpkg/status");
  dhcp::EncryptedDNSConfig ec;
  ec.Model = [ctl = b.dhcpCtl] { return ctl->Upstream(); };
  ec.Installed = [dpkg_status] { return dnscryptInstalled(dpkg_status); };
  ec.Logger = b.logger;
  b.encryptedDNS = dhcp::NewEncryptedDNS(std::move(ec));
  dhcp::EncryptedDNS* watcher = b.encryptedDNS.get();
  bl.Upstream = [watcher] { return watcher->Upstream(); };
  b.encryptedDNS->SetReload([bl](const base::context::Context&) { return dhcp::ReloadBlocklists(bl).error(); });
  ZEVRA_RETURN_IF_ERROR(dhcp::RegisterBlocklistVerbs(b.registry, bl));

  // The encrypted-DNS verbs, installing through the module installer, and
  // the probe every 15 s.
  watcher->SetInstaller(b.installer.get());
  ZEVRA_RETURN_IF_ERROR(dhcp::RegisterEncryptedDNSVerbs(b.registry, watcher));
  b.tasks.push_back([&b, watcher] {
    const base::context::Context ctx = b.stopping.ctx();
    watcher->Run(ctx);
  });
  return base::errors::Error();
}

}  // namespace zevra::brokerd
