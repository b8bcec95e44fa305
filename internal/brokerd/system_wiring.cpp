// The system verb families that come after the install jobs: Debian's
// updates, the machine install and the SSH accounts, each with the
// settings the broker's configuration gives them.
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireOSUpdates(Broker& b) {
  osupdates::OSUpdatesConfig c;
  c.Installer = b.installer.get();
  c.Auditor = &b.auditor;
  c.Settled = &b.settled;
  c.Logger = b.logger;
  c.Pending = [&b] { return upgradePending(b.conf.Str("upgrade_dir", "/var/db/zevra/upgrade")); };
  b.osUpdates = osupdates::NewOSUpdates(std::move(c));
  ZEVRA_RETURN_IF_ERROR(osupdates::RegisterOSUpdatesVerbs(b.registry, *b.osUpdates));
  // A development or test broker sets os_updates = no: inside its slot a
  // broker with a real apt-get would upgrade the machine it runs on.
  if (b.conf.Bool("os_updates", true)) {
    b.tasks.push_back([&b] {
      const base::context::Context ctx = b.stopping.ctx();  // a copy, as in every task
      b.osUpdates->Run(ctx);
    });
  }
  return base::errors::Error();
}

}  // namespace zevra::brokerd
