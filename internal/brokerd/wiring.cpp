#include "internal/broker/server/callers.h"
#include "internal/broker/server/pinggroup.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/startup/confine.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

namespace {

base::errors::Error wireFamilies(Broker& b) {
  // The settled feed's long poll, which zevra-api follows for the
  // household's activity feed.
  ZEVRA_RETURN_IF_ERROR(broker::server::RegisterSettledVerbs(b.registry, b.settled));

  // The module gate with the first states of the modules.
  broker::modgate::ModulesConfig mc;
  mc.StatePath = b.conf.Str("modules_state", "/var/db/zevra/modules/state.json");
  mc.Modules = broker::startup::moduleInfo(b.conf);
  mc.DpkgStatus = b.conf.Str("dpkg_status", "/var/lib/dpkg/status");
  // Where app units lie; tests point it into their own tree.
  mc.AppUnitDir = b.conf.Str("apps_unit_dir", "");
  mc.Logger = b.logger;
  b.gate = std::make_unique<broker::modgate::ModuleGate>(std::move(mc));
  b.enter = broker::modgate::EnterSeam(b.gate.get());
  const bool router = !b.conf.Str("lan_iface", "").empty();
  b.gate->InitProfile(router);
  b.gate->SeedOnce({"router", "dns", "dhcp", "fw"}, router, "the 1.96.0 upgrade");
  b.gate->AlignParts("the 1.96.0 upgrade: DNS and DHCP follow Router");

  // The objects the network families share, then the firewall.
  b.ifaces = std::make_shared<broker::netctl::InterfacesControl>();
  b.dhcpCtl = std::make_shared<broker::netctl::DHCPControl>();
  ZEVRA_RETURN_IF_ERROR(wireHousehold(b));
  ZEVRA_RETURN_IF_ERROR(wirePauses(b));
  ZEVRA_RETURN_IF_ERROR(wireBlocks(b));
  ZEVRA_RETURN_IF_ERROR(wireFirewall(b));
  ZEVRA_RETURN_IF_ERROR(wireBackup(b));
  ZEVRA_RETURN_IF_ERROR(wireShaping(b));
  ZEVRA_RETURN_IF_ERROR(wireVPN(b));
  ZEVRA_RETURN_IF_ERROR(wireInstall(b));
  ZEVRA_RETURN_IF_ERROR(wireMachine(b));
  ZEVRA_RETURN_IF_ERROR(wireOSUpdates(b));
  ZEVRA_RETURN_IF_ERROR(wireSSHAccounts(b));
  ZEVRA_RETURN_IF_ERROR(wireApps(b));
  ZEVRA_RETURN_IF_ERROR(wireNAS(b));
  ZEVRA_RETURN_IF_ERROR(wireDHCP(b));
  ZEVRA_RETURN_IF_ERROR(wireIfaces(b));
  ZEVRA_RETURN_IF_ERROR(wireWiFi(b));
  ZEVRA_RETURN_IF_ERROR(wireCerts(b));
  ZEVRA_RETURN_IF_ERROR(wireUpgrade(b));

  // Still to come here, in their order: every verb family with its
  // settings and tasks (the module and profile verbs take their place
  // among them).
  ZEVRA_RETURN_IF_ERROR(broker::modgate::RegisterModuleVerbs(b.registry, {.Gate = b.gate.get()}));

  // Once every verb is in: the net module's echoes need its group in the
  // kernel's ping range. Without it the module falls back to raw sockets,
  // so a failure is worth a warning and no more.
  base::errors::Result<std::string> ping = broker::server::EnsurePingGroup(
      b.conf.Str("ping_group_range", "/proc/sys/net/ipv4/ping_group_range"),
      b.conf.Str("sysctl_dir", "/etc/sysctl.d"), broker::server::groupOfModule(b.callers, "net"));
  if (!ping.ok()) {
    b.logger.Warnf("pings for the line checks: %v", ping.error());
  } else if (!ping->empty()) {
    b.logger.Print(*ping);
  }
  return base::errors::Error();
}

base::errors::Error wireConfinement(Broker& b) {
  broker::startup::dnsmasqPath dnsmasq = broker::startup::dnsmasqConfPath(b.conf);
  if (!b.dnsmasqConf.empty()) {
    dnsmasq.path = b.dnsmasqConf;  // the DHCP step chose it and said why
  } else if (!dnsmasq.why.empty()) {
    b.logger.Printf("WARNING: %s", dnsmasq.why);
  }
  broker::startup::prepareEtc(b.conf, dnsmasq.path, b.logger);
  const std::string audit_path = b.conf.Str("broker_audit_log", "/var/log/zevra/broker-audit.log");
  ZEVRA_RETURN_IF_ERROR(
      broker::startup::applySandbox(b.conf, audit_path, dnsmasq.path, b.registry, b.identified, b.logger));
  return base::errors::Error();
}

}  // namespace

Wiring ProductWiring() { return Wiring{wireFamilies, wireConfinement}; }

}  // namespace zevra::brokerd
