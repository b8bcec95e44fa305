#include "internal/broker/backup/backup.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireBackup(Broker& b) {
  broker::backup::BackupConfig bc = backupSettings(b.conf, b.version);
  // The installer is given to the switcher once it is made, in the
  // install step; its task starts there too.
  b.restore = std::make_unique<broker::backup::RestoreModules>(b.gate.get(), backup::RestoreConfig{bc.RestoreDir},
                                                               b.logger);
  bc.Roles = &b.roles;
  bc.Gate = b.gate.get();
  bc.Modules = b.restore.get();
  bc.Logger = b.logger;
  return broker::backup::RegisterBackupVerbs(b.registry, bc);
}

}  // namespace zevra::brokerd
