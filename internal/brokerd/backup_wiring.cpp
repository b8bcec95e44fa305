#include "internal/broker/backup/backup.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireBackup(Broker& b) {
  const conf::Conf& c = b.conf;
  const std::string restore_dir = c.Str("restore_dir", "/var/db/zevra/restore");
  b.restore = std::make_unique<broker::backup::RestoreModules>(b.gate.get(), backup::RestoreConfig{restore_dir},
                                                               b.logger);
  broker::backup::BackupConfig bc;
  bc.Version = b.version;
  bc.LanIface = c.Str("lan_iface", "");
  bc.Roles = &b.roles;
  bc.ZevraConf = c.path();
  bc.FirewallDir = c.Str("fw_state_dir", "/var/db/zevra/fw");
  bc.DHCPDir = c.Str("dhcp_state_dir", "/var/db/zevra/dhcp");
  bc.WireGuardDir = c.Str("wg_dir", "/etc/wireguard");
  bc.WGIface = c.Str("wg_iface", "wg0");
  bc.TLSCert = c.Str("tls_cert", "/etc/zevra/zevra.crt");
  bc.TLSKey = c.Str("tls_key", "/etc/zevra/zevra.key");
  bc.BlocklistDir = c.Str("blocklist_dir", "/var/db/zevra/blocklists");
  bc.RestoreDir = restore_dir;
  bc.Gate = b.gate.get();
  bc.Modules = b.restore.get();
  bc.Logger = b.logger;
  ZEVRA_RETURN_IF_ERROR(broker::backup::RegisterBackupVerbs(b.registry, bc));

  // The installer is made at a later step; the task starts after every
  // step, so it hands the installer over first. A plan a restore wrote is
  // carried out 30 s after this start, when its files are in effect.
  taskStarter(b)([&b](const base::context::Context& ctx) {
    b.restore->SetInstaller(b.installer.get());
    b.restore->Run(ctx, 30 * base::time::kSecond);
  });
  return base::errors::Error();
}

}  // namespace zevra::brokerd
