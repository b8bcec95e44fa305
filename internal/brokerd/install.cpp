#include <sys/stat.h>

#include <cerrno>

#include "internal/base/fs/path.h"
#include "internal/broker/startup/facts.h"
#include "internal/brokerd/brokerd.h"
#include "internal/installer/local.h"
#include "internal/installer/spool.h"

namespace zevra::brokerd {

bool upgradePending(const std::string& upgrade_dir) {
  struct stat st;
  const std::string record = base::fs::Join(upgrade_dir, "upgrade.json");
  return ::stat(record.c_str(), &st) == 0 || errno != ENOENT;
}

base::errors::Error wireInstall(Broker& b) {
  const conf::Conf& c = b.conf;
  const std::string upgrade_dir = c.Str("upgrade_dir", "/var/db/zevra/upgrade");
  broker::install::InstallConfig ic;
  ic.StateDir = base::fs::Dir(c.Str("modules_state", "/var/db/zevra/modules/state.json"));
  ic.Spool = base::fs::Join(upgrade_dir, "spool", "bundle.tar.gz");
  ic.SpoolUID = installer::SpoolUID(c.Str("zevra_user", "_zevra"));
  ic.Keyring = c.Str("debian_keyring", "/usr/share/keyrings/debian-archive-keyring.gpg");
  // The tools and system files the in-process installer touches. Only a
  // development or test broker names them; empty keeps the defaults.
  ic.WorkDir = c.Str("modules_work_dir", "");
  ic.SystemLists = c.Str("apt_lists_dir", "");
  ic.OSRelease = c.Str("os_release", "");
  ic.PolicyRcd = c.Str("policy_rcd", "");
  ic.AptGet = c.Str("apt_get", "");
  ic.AptCache = c.Str("apt_cache", "");
  ic.Dpkg = c.Str("dpkg", "");
  ic.DoH = {.Toml = c.Str("dnscrypt_toml", ""),
            .Systemctl = c.Str("dnscrypt_systemctl", ""),
            .CloudflareHost = c.Str("doh_cloudflare_host", ""),
            .Quad9Host = c.Str("doh_quad9_host", "")};
  // The in-process installer's app jobs follow the same test variables
  // as the install daemon's.
  if (installer::AppsFromTestVariables(ic.Apps)) {
    b.logger.Print("WARNING: applications are set up as a test says (ZEVRA_TEST_APPS_*), not for real");
  }
  ic.Ops = broker::startup::installerOps(c, c.Str("broker_socket", "/var/run/zevra/broker.sock"), b.identified,
                                         b.logger);
  ic.Logger = b.logger;
  b.installer = broker::install::NewInstaller(std::move(ic), b.gate.get());
  ZEVRA_RETURN_IF_ERROR(broker::install::RegisterInstallVerbs(b.registry, *b.installer));

  if (c.Bool("modules_catch_up", true)) {
    b.tasks.push_back([&b, upgrade_dir] {
      const base::context::Context ctx = b.stopping.ctx();  // a copy, as in every task
      (void)b.installer->CatchUp(ctx, {.Version = b.version,
                                                    .Pending = [upgrade_dir] { return upgradePending(upgrade_dir); },
                                                    .First = 60 * base::time::kSecond});
    });
  }
  return base::errors::Error();
}

}  // namespace zevra::brokerd
