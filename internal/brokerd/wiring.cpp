#include <unistd.h>

#include <cstdlib>

#include "internal/base/exec/exec.h"
#include "internal/broker/coreverbs/hostname.h"
#include "internal/broker/coreverbs/logs.h"
#include "internal/broker/server/callers.h"
#include "internal/broker/server/pinggroup.h"
#include "internal/broker/startup/confine.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

namespace {

using base::errors::Error;

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A family whose registration may fail without stopping the broker: the
// rest of the machine is still worth serving.
void soft(Broker& b, const char* family, const Error& err) {
  if (!err.ok()) b.logger.Printf("WARNING: %s: %v", family, err);
}

Error wireFamilies(Broker& b) {
  // The families' state directories, root's own before any of them
  // writes there.
  if (::geteuid() == 0) broker::startup::claimStateDirs(b.conf, b.logger);
  // The settled feed's long poll, which zevra-api follows for the
  // household's activity feed, and the rename.
  ZEVRA_RETURN_IF_ERROR(broker::server::RegisterSettledVerbs(b.registry, b.settled));
  ZEVRA_RETURN_IF_ERROR(broker::coreverbs::RegisterHostnameVerbs(b.registry, {}));

  // The module gate with the first states of the modules.
  broker::modgate::ModulesConfig mc = gateSettings(b.conf, envOf("ZEVRA_TEST_APPS_UNIT_DIR"));
  mc.Logger = b.logger;
  mc.InstalledApps = [&b] { return installedApps(*b.gate); };
  b.gate = std::make_unique<broker::modgate::ModuleGate>(std::move(mc));
  b.enter = broker::modgate::EnterSeam(b.gate.get());
  const bool router = !b.conf.Str("lan_iface", "").empty();
  b.gate->InitProfile(router);
  b.gate->SeedOnce({"router", "dns", "dhcp", "fw"}, router, "the 1.96.0 upgrade");
  b.gate->AlignParts("the 1.96.0 upgrade: DNS and DHCP follow Router");

  // The log verbs: the files of log_dir, or the journal.
  base::errors::Result<std::string> journalctl = base::exec::LookPath("journalctl");
  ZEVRA_RETURN_IF_ERROR(
      broker::coreverbs::RegisterLogVerbs(b.registry, logSettings(b.conf, journalctl.ok() ? *journalctl : "")));

  // The verb families, in their fixed order. The five with provisional
  // changes make their commit managers as they register (firewall, DHCP
  // and DNS, interfaces, Wi-Fi, WireGuard), each taking up what an
  // earlier run left pending.
  soft(b, "household verbs", wireHousehold(b));
  b.ifaces = std::make_shared<broker::netctl::InterfacesControl>();
  b.dhcpCtl = std::make_shared<broker::netctl::DHCPControl>();
  wireStores(b);
  ZEVRA_RETURN_IF_ERROR(wireFirewall(b));
  soft(b, "pause and block verbs", wirePausesAndBlocks(b));
  soft(b, "line sharing", wireShaping(b));
  soft(b, "certificates", wireCerts(b));
  soft(b, "usage counting", wireUsage(b));
  ZEVRA_RETURN_IF_ERROR(wireDHCP(b));
  wireQueryLogKeeper(b);
  b.ops = broker::startup::installerOps(b.conf, b.conf.Str("broker_socket", "/var/run/zevra/broker.sock"),
                                        b.identified, b.logger);
  ZEVRA_RETURN_IF_ERROR(wireUpgrade(b));
  ZEVRA_RETURN_IF_ERROR(wireBackup(b));
  ZEVRA_RETURN_IF_ERROR(wireIfaces(b));
  ZEVRA_RETURN_IF_ERROR(wireWiFi(b));
  ZEVRA_RETURN_IF_ERROR(wireWireguard(b));
  ZEVRA_RETURN_IF_ERROR(wireSplit(b));
  ZEVRA_RETURN_IF_ERROR(wireBlocklists(b));
  soft(b, "containers", wireContainers(b));
  soft(b, "module verbs", broker::modgate::RegisterModuleVerbs(b.registry, {.Gate = b.gate.get()}));
  soft(b, "module installs", wireInstall(b));
  soft(b, "Debian updates", wireOSUpdates(b));
  wireCatchUp(b);
  soft(b, "apps", wireApps(b));
  soft(b, "NAS", wireNAS(b));
  soft(b, "SSH accounts", wireSSHAccounts(b));

  // The net module's echoes need its group in the kernel's ping range.
  // Without it the module falls back to raw sockets, so a failure is worth
  // a warning and no more.
  base::errors::Result<std::string> ping = broker::server::EnsurePingGroup(
      b.conf.Str("ping_group_range", "/proc/sys/net/ipv4/ping_group_range"),
      b.conf.Str("sysctl_dir", "/etc/sysctl.d"), broker::server::groupOfModule(b.callers, "net"));
  if (!ping.ok()) {
    b.logger.Printf("WARNING: pings for the line checks: %v", ping.error());
  } else if (!ping->empty()) {
    b.logger.Print(*ping);
  }
  return Error();
}

Error wireConfinement(Broker& b) {
  // The dnsmasq path as the DHCP step chose it.
  broker::startup::prepareEtc(b.conf, b.dnsmasqConf, b.logger);
  const std::string audit_path = b.conf.Str("broker_audit_log", "/var/log/zevra/broker-audit.log");
  return broker::startup::applySandbox(b.conf, audit_path, b.dnsmasqConf, b.registry, b.identified, b.logger);
}

}  // namespace

Wiring ProductWiring() { return Wiring{wireFamilies, wireConfinement}; }

}  // namespace zevra::brokerd
