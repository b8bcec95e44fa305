// The release and certificate families: the upgrade verbs, and the
// certificate keeper with its verbs and renewal loop.
#include <sys/stat.h>

#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/broker/startup/facts.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/brokerd/brokerd.h"
#include "internal/initsystem/initsystem.h"

namespace zevra::brokerd {

base::errors::Error wireCerts(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::certs::CertConfig cc;
  cc.StateDir = c.Str("acme_state_dir", "/var/db/zevra/acme");
  cc.CertDir = c.Str("acme_cert_dir", "/etc/zevra/acme");
  cc.Directory = c.Str("acme_directory", "");
  // The DNS provider's API and the resolvers the challenge record must
  // show at: the public ones unless a broker under test points them at
  // loopback stand-ins.
  cc.CloudflareAPI = c.Str("acme_cloudflare_api", "");
  cc.Resolvers = c.List("acme_resolvers");
  cc.Logger = b.logger;
  if (base::errors::Error err = base::fs::MkdirAll(cc.StateDir, 0700); !err.ok()) {
    b.logger.Warnf("certificate state: %v", err);
  }
  const std::string state_dir = cc.StateDir, cert_dir = cc.CertDir;
  b.certs = std::make_unique<broker::certs::Certs>(std::move(cc));
  ZEVRA_RETURN_IF_ERROR(broker::certs::RegisterCertVerbs(b.registry, *b.certs, state_dir, cert_dir));
  b.tasks.push_back([&b] {
    const base::context::Context ctx = b.stopping.ctx();  // a copy, as in every task
    b.certs->Run(ctx);
  });
  return base::errors::Error();
}

base::errors::Error wireUpgrade(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::upgrade::UpgradeConfig uc;
  uc.SbinDir = c.Str("sbin_dir", "/usr/local/sbin");
  uc.ShareDir = base::fs::Dir(c.Str("web_dir", "/usr/local/share/zevra/web"));
  uc.WorkDir = c.Str("upgrade_dir", "/var/db/zevra/upgrade");
  uc.Version = b.version;
  uc.SpoolOwner = c.Str("zevra_user", "_zevra");
  uc.ServiceCmd = broker::startup::serviceCmd(c, initsystem::Detect("/"));
  uc.Ops = broker::startup::installerOps(c, c.Str("broker_socket", "/var/run/zevra/broker.sock"), b.identified,
                                         b.logger);
  uc.Logger = b.logger;
  return broker::upgrade::RegisterUpgradeVerbs(b.registry, std::move(uc));
}

}  // namespace zevra::brokerd
