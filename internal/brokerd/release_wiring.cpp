// The release and certificate families: the upgrade verbs, and the
// certificate keeper with its verbs and renewal loop.
#include "internal/base/fs/dir.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

base::errors::Error wireCerts(Broker& b) {
  broker::certs::CertConfig cc = certSettings(b.conf);
  if (base::errors::Error err = base::fs::MkdirAll(cc.StateDir, 0700); !err.ok()) {
    b.logger.Warnf("certificate state: %v", err);
  }
  // The certificate's name answered on the LAN with the machine's address,
  // while it routes the household.
  const broker::firewall::FirewallConfig* fw = &b.fwCfg;
  const broker::server::NetRoles* roles = &b.roles;
  cc.LocalName = localNameJoin([fw] { return fw->RoutesDevices(); }, [roles] { return roles->LanAddr(); },
                               [ctl = b.dhcpCtl](const std::string& name, const std::string& addr) {
                                 return ctl->SetLocalName(name, addr);
                               });
  cc.Logger = b.logger;
  const std::string state_dir = cc.StateDir, cert_dir = cc.CertDir;
  b.certs = std::make_unique<broker::certs::Certs>(std::move(cc));
  ZEVRA_RETURN_IF_ERROR(broker::certs::RegisterCertVerbs(b.registry, *b.certs, state_dir, cert_dir));
  taskStarter(b)([certs = b.certs.get()](const base::context::Context& ctx) { certs->Run(ctx); });
  return base::errors::Error();
}

base::errors::Error wireUpgrade(Broker& b) {
  broker::upgrade::UpgradeConfig uc = upgradeSettings(b.conf, b.version, initsystem::Detect("/"));
  uc.Ops = b.ops;
  uc.Logger = b.logger;
  return broker::upgrade::RegisterUpgradeVerbs(b.registry, std::move(uc));
}

}  // namespace zevra::brokerd
