// The DHCP and DNS steps of the broker's wiring: the family with the
// dnsmasq configuration's place, the DNS query-log keeper, and the
// encrypted-DNS watcher with the blocklists.
#include <unistd.h>

#include <climits>
#include <memory>
#include <utility>

#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"
#include "internal/dnslog/dnslog.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

namespace {

namespace dhcp = broker::dhcp;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof(buf) - 1) == 0 ? std::string(buf) : std::string();
}

}  // namespace

base::errors::Error wireDHCP(Broker& b) {
  const conf::Conf& c = b.conf;
  auto [script, script_user] = dhcp::FindDeviceScript(c.Str("sbin_dir", "/usr/local/sbin"));

  // Where dnsmasq's settings live, chosen once: the directories made
  // before confinement and confinement itself take the same path.
  broker::startup::dnsmasqPath chosen = broker::startup::dnsmasqConfPath(c);
  if (!chosen.why.empty()) b.logger.Printf("WARNING: %s", chosen.why);
  b.dnsmasqConf = chosen.path;
  if (chosen.chosen && chosen.path != "/etc/dnsmasq.conf") {
    b.dnsmasqConf = dhcp::MoveDnsmasqConf("/etc/dnsmasq.conf", chosen.path, b.logger);
  }

  dhcp::DHCPConfig d = dhcpSettings(c, b.dnsmasqConf, initsystem::Detect("/"));
  b.blocklistFile = d.BlocklistFile;
  d.Gate = b.gate.get();
  d.Roles = &b.roles;
  d.Control = b.dhcpCtl;
  // The package database is read at each call: the proxy may be installed
  // while the broker runs.
  d.EncryptedReady = [&conf = b.conf] {
    return dnscryptInstalled(conf.Str("dpkg_status", "/var/lib/dpkg/status"));
  };
  d.DeviceScript = script;
  d.DeviceScriptUser = script_user;
  d.SelfNames = dhcp::MachineNames(hostName());
  d.Logger = b.logger;
  d.Auditor = &b.auditor;
  d.Settled = &b.settled;
  return dhcp::RegisterDHCPVerbs(b.registry, d);
}

void wireQueryLogKeeper(Broker& b) {
  // A new log at midnight or when it grows too big, and the end of lookups
  // logged for today only.
  const keeperSettings ks = queryLogSettings(b.conf);
  auto keeper = std::make_shared<dnslog::Keeper>();
  keeper->Path = ks.path;
  keeper->Reopen = broker::startup::dnsmasqReopen(ks.pidfile, "/proc", b.conf.Str("dnsmasq_path", ""));
  keeper->Logger = b.logger;
  keeper->Midnight = midnightJoin([ctl = b.dhcpCtl] { return ctl->MidnightLog(); }, b.logger);
  taskStarter(b)([keeper](const base::context::Context& ctx) { keeper->Run(ctx, 60 * base::time::kSecond); });
}

base::errors::Error wireBlocklists(Broker& b) {
  // The encrypted-DNS watcher first: its fallback servers are what the
  // blocklist file carries while the proxy does not answer. Its reload
  // reads the blocklist settings when it runs, once they are filled below.
  dhcp::EncryptedDNSConfig ec;
  ec.Model = [ctl = b.dhcpCtl] { return ctl->Upstream(); };
  ec.Reload = reloadBlocklistsJoin(&b.blockCfg);
  // The same test as the DHCP family's, over the package database named
  // at start.
  ec.Installed = [dpkg_status = b.conf.Str("dpkg_status", "/var/lib/dpkg/status")] {
    return dnscryptInstalled(dpkg_status);
  };
  ec.Logger = b.logger;
  b.encryptedDNS = dhcp::NewEncryptedDNS(std::move(ec));

  b.blockCfg = blocklistSettings(b.conf, b.blocklistFile);
  b.blockCfg.Logger = b.logger;
  b.blockCfg.Auditor = &b.auditor;
  b.blockCfg.Upstream = [watcher = b.encryptedDNS.get()] { return watcher->Upstream(); };
  return dhcp::RegisterBlocklistVerbs(b.registry, b.blockCfg);
}

}  // namespace zevra::brokerd
