// The install step of the broker's wiring: the module installer on the
// gate, with the families that start jobs through it right after (the
// restore's module switching, the machine install, encrypted DNS), and the
// catch-up after a release upgrade.
#include "internal/base/fs/path.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"
#include "internal/install/machine.h"
#include "internal/installer/local.h"

namespace zevra::brokerd {

base::errors::Error wireInstall(Broker& b) {
  broker::install::InstallConfig ic = installSettings(b.conf);
  // The in-process installer's app jobs take the same settings as the
  // install daemon's, from the configuration only.
  if (installer::AppsFromSettings(ic.Apps, b.conf)) {
    b.logger.Print(
        "WARNING: app jobs use the tools and folders the configuration names (apps_*), not the system's own");
  }
  // Its disk jobs work on the disks the NAS family checks: every path
  // from the same keys as the family's and as the install daemon's.
  if (installer::DisksFromSettings(ic.Disks, b.conf)) {
    b.logger.Print(
        "WARNING: disk jobs read and change the disks where the configuration says (nas_*), not the system's own");
  }
  ic.Ops = b.ops;
  ic.Logger = b.logger;
  b.installer = broker::install::NewInstaller(std::move(ic), b.gate.get());
  base::errors::Error first = broker::install::RegisterInstallVerbs(b.registry, *b.installer);

  // A plan a restore wrote is carried out 30 s after this start, when its
  // files are in effect.
  b.restore->SetInstaller(b.installer.get());
  taskStarter(b)([restore = b.restore.get()](const base::context::Context& ctx) {
    restore->Run(ctx, 30 * base::time::kSecond);
  });

  base::errors::Error machine =
      install::RegisterMachineVerbs(b.registry, {.Roots = {}, .Installer = b.installer.get()});
  if (first.ok()) first = machine;

  b.encryptedDNS->SetInstaller(b.installer.get());
  base::errors::Error encrypted = broker::dhcp::RegisterEncryptedDNSVerbs(b.registry, b.encryptedDNS.get());
  if (first.ok()) first = encrypted;
  taskStarter(b)([watcher = b.encryptedDNS.get()](const base::context::Context& ctx) { watcher->Run(ctx); });
  return first;
}

void wireCatchUp(Broker& b) {
  if (!switchSettings(b.conf).catchUp) return;
  // Whether an upgrade waits is asked of the directory named at start.
  const std::string upgrade_dir = b.conf.Str("upgrade_dir", "/var/db/zevra/upgrade");
  taskStarter(b)([&b, upgrade_dir](const base::context::Context& ctx) {
    (void)b.installer->CatchUp(ctx, {.Version = b.version,
                                     .Pending = [upgrade_dir] { return upgradePending(upgrade_dir); },
                                     .First = 60 * base::time::kSecond});
  });
}

}  // namespace zevra::brokerd
