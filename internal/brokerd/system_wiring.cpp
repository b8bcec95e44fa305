// The system verb families that come after the install jobs: Debian's
// updates, the machine install and the SSH accounts, each with the
// settings the broker's configuration gives them.
#include "internal/brokerd/brokerd.h"
#include "internal/install/machine.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::brokerd {

base::errors::Error wireMachine(Broker& b) {
  return install::RegisterMachineVerbs(b.registry, {.Roots = {}, .Installer = b.installer.get()});
}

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

base::errors::Error wireSSHAccounts(Broker& b) {
  const conf::Conf& c = b.conf;
  // Off, the verbs do not exist, and zevra-api reads ENOVERB as "SSH
  // accounts are turned off on this machine".
  if (!c.Bool("ssh_accounts", true)) return base::errors::Error();
  sshaccounts::SSHAccountsConfig sc;
  sc.StateDir = c.Str("ssh_state_dir", "/var/db/zevra/ssh");
  sc.KeysDir = c.Str("ssh_keys_dir", "/etc/ssh/zevra_keys");
  sc.DropIn = c.Str("ssh_dropin", "/etc/ssh/sshd_config.d/10-zevra-accounts.conf");
  // The account files and tools are settings too, so that a broker under
  // test works on files and stand-ins of its own; empty keeps the
  // defaults.
  sc.Group = c.Str("ssh_group", "");
  sc.SudoGrp = c.Str("ssh_sudo_group", "");
  sc.PasswdPath = c.Str("ssh_passwd", "");
  sc.GroupPath = c.Str("ssh_group_file", "");
  sc.ShadowPath = c.Str("ssh_shadow", "");
  sc.LoginDefs = c.Str("ssh_login_defs", "");
  sc.Useradd = c.Str("ssh_useradd", "");
  sc.Usermod = c.Str("ssh_usermod", "");
  sc.Groupadd = c.Str("ssh_groupadd", "");
  sc.Gpasswd = c.Str("ssh_gpasswd", "");
  sc.Chpasswd = c.Str("ssh_chpasswd", "");
  sc.Sshd = c.Str("ssh_sshd", "");
  sc.SudoBin = c.Str("ssh_sudo", "");
  sc.Loginctl = c.Str("ssh_loginctl", "");
  const std::string systemctl = c.Str("ssh_systemctl", "systemctl");
  sc.Reload = {{systemctl, "reload", "ssh"}, {systemctl, "reload", "sshd"}};
  // The same setting zevra-api signs a fresh machine's first account in
  // with.
  sc.FirstPassword = c.Str("first_signin_password", "zevra");
  sc.Logger = b.logger;
  return sshaccounts::RegisterSSHAccountVerbs(b.registry, std::move(sc));
}

}  // namespace zevra::brokerd
