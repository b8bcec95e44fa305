// The system verb families after the install step: Debian's updates and
// the SSH accounts, each with the settings the broker's configuration
// gives them.
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::brokerd {

base::errors::Error wireOSUpdates(Broker& b) {
  osupdates::OSUpdatesConfig c;
  c.Installer = b.installer.get();
  c.Auditor = &b.auditor;
  c.Settled = &b.settled;
  c.Logger = b.logger;
  // The upgrade directory is asked of the configuration at each call.
  c.Pending = [&b] { return upgradePending(b.conf.Str("upgrade_dir", "/var/db/zevra/upgrade")); };
  b.osUpdates = osupdates::NewOSUpdates(std::move(c));
  ZEVRA_RETURN_IF_ERROR(osupdates::RegisterOSUpdatesVerbs(b.registry, *b.osUpdates));
  // A development or test broker sets os_updates = no: inside its slot a
  // broker with a real apt-get would upgrade the machine it runs on.
  if (switchSettings(b.conf).osUpdates) {
    taskStarter(b)([updates = b.osUpdates.get()](const base::context::Context& ctx) { updates->Run(ctx); });
  }
  return base::errors::Error();
}

base::errors::Error wireSSHAccounts(Broker& b) {
  // Off, the verbs do not exist, and zevra-api reads ENOVERB as "SSH
  // accounts are turned off on this machine".
  if (!switchSettings(b.conf).sshAccounts) return base::errors::Error();
  sshaccounts::SSHAccountsConfig sc = sshSettings(b.conf);
  sc.Logger = b.logger;
  return sshaccounts::RegisterSSHAccountVerbs(b.registry, std::move(sc));
}

}  // namespace zevra::brokerd
