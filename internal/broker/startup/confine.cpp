/*
 * Makes the broker's state directories root's, builds the list of paths the process may reach,
 * applies it, and then tries to write where that should fail. claimStateDirs has to run before
 * brokerPaths, which asks server::StateDirRefused and leaves out the state directories that were
 * refused. applySandbox joins that list with the paths the registered verbs declare, so the verbs
 * must be in the registry by then. It ends in probeSandbox, and sandboxActive keeps the outcome
 * for SandboxActive to report.
 */
#include "internal/broker/startup/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/server/tools.h"
#include "internal/initsystem/initsystem.h"
#include "internal/sandbox/sandbox.h"

namespace zevra::broker::startup {

namespace {

// Set once, on the start-up thread before any other thread exists.
std::atomic<bool> sandboxActive{false};

void setSandboxActive(bool active) { sandboxActive.store(active); }

// Follows links, and takes a stat failure of whatever kind as absence, so a dangling link does not
// exist here.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// False until applySandbox has finished its list, and it stays false on a kernel without Landlock
// even though the paths were unveiled.
bool SandboxActive() { return sandboxActive.load(); }

// Both claimStateDirs and brokerPaths read this list, so a directory added here is claimed at
// start and made writable under confinement. The modules setting names a file, so its parent
// directory is the one listed.
std::vector<std::pair<std::string, mode_t>> stateDirs(const conf::Conf& c) {
  return {
      {c.Str("fw_state_dir", "/var/db/zevra/fw"), 0700},
      {c.Str("dhcp_state_dir", "/var/db/zevra/dhcp"), 0700},
      {c.Str("interfaces_state_dir", "/var/db/zevra/net"), 0700},
      {c.Str("wg_state_dir", "/var/db/zevra/wg"), 0700},
      {c.Str("split_state_dir", "/var/db/zevra/split"), 0700},
      {c.Str("wifi_state_dir", "/var/db/zevra/wifi"), 0700},
      {c.Str("restore_dir", "/var/db/zevra/restore"), 0700},
      {base::fs::Dir(c.Str("modules_state", "/var/db/zevra/modules/state.json")), 0750},
  };
}

namespace {

// The changing verbs of the families whose state directory is not a
// commit manager's (those refuse their changes themselves), by the
// directory's setting.
std::vector<std::string> verbsKeptIn(const conf::Conf& c, const std::string& dir) {
  // The keys and defaults repeat those in stateDirs and claimStateDirs and have to match them, or
  // a refused directory finds no verbs here. The apps and media directories both name "apps.", so
  // losing either one concerns the same verbs.
  const std::pair<std::string, std::vector<std::string>> families[] = {
      {c.Str("split_state_dir", "/var/db/zevra/split"), {"vpn.split."}},
      {c.Str("restore_dir", "/var/db/zevra/restore"), {"core.backup.restore"}},
      {base::fs::Dir(c.Str("modules_state", "/var/db/zevra/modules/state.json")), {"core.modules."}},
      {c.Str("apps_state_dir", "/var/db/zevra/apps"), {"apps."}},
      {c.Str("media_state_dir", "/var/db/zevra/media"), {"apps."}},
      {c.Str("acme_state_dir", "/var/db/zevra/acme"), {"core.cert."}},
      {c.Str("ssh_state_dir", "/var/db/zevra/ssh"), {"core.ssh."}},
  };
  for (const auto& [at, verbs] : families) {
    // Both sides are cleaned so that a different spelling of one path, such as a trailing slash,
    // still matches.
    if (base::fs::Clean(at) == base::fs::Clean(dir)) return verbs;
  }
  return {};
}

}  // namespace

void claimStateDirs(const conf::Conf& c, const base::log::Logger& logger) {
  std::vector<std::pair<std::string, mode_t>> dirs = stateDirs(c);
  // And those the families' own verbs name.
  for (const auto& [key, def] : {std::pair{"apps_state_dir", "/var/db/zevra/apps"},
                                 {"media_state_dir", "/var/db/zevra/media"},
                                 {"acme_state_dir", "/var/db/zevra/acme"}}) {
    // These are not in stateDirs, so brokerPaths does not list them; they reach the allow-list
    // through what the registered verbs declare.
    dirs.emplace_back(c.Str(key, def), 0700);
  }
  // The accounts' logins keep theirs only while they are on.
  if (c.Bool("ssh_accounts", true)) dirs.emplace_back(c.Str("ssh_state_dir", "/var/db/zevra/ssh"), 0700);
  for (const auto& [dir, mode] : dirs) {
    std::string cleared;
    base::errors::Result<base::fs::DirFd> d = base::fs::ClaimDir(dir, mode, &cleared);
    // Said even when the claim went on to succeed, because something in the way was removed. The
    // string is declared inside the loop, so it starts empty for each directory.
    if (!cleared.empty()) logger.Printf("WARNING: %s", cleared);
    if (d.ok()) continue;
    logger.Printf("WARNING: state directory: %v", d.error());
    // Another account's directory (or one reached through it) is left as
    // it is, and its family keeps nothing there: root's state would be that
    // account's to read and change.
    if (base::errors::Is(d.error(), base::fs::ErrUnsafePath)) {
      server::RefuseStateDir(dir,
                             base::format::Format("the state directory %s is not used (%v): it must be root's; "
                                                  "remove it or give it to root, then restart the zevra",
                                                  dir, d.error()),
                             verbsKeptIn(c, dir));
    }
  }
}

std::vector<server::UnveilPath> brokerPaths(const conf::Conf& c, const std::string& audit_path,
                                            const std::string& dnsmasq_conf) {
  using base::fs::Dir;
  std::vector<server::UnveilPath> p = {
      {"/usr", "rx"}, {"/bin", "rx"},  {"/sbin", "rx"},         {"/lib", "rx"}, {"/lib64", "rx"},
      {"/etc", "r"},  {"/run", "r"},   {"/tmp", "rwc"},         {"/proc", "r"}, {"/proc/sys/net", "rw"},
      {"/sys", "r"},  {"/dev/null", "rw"},
  };
  if (exists("/dev/dri")) p.push_back({"/dev/dri", "r"});
  // This decides how much of /etc the broker may write: /etc/dnsmasq.d/zevra.conf opens
  // /etc/dnsmasq.d, while /etc/dnsmasq.conf opens all of /etc.
  const std::string dnsmasq_dir = dnsmasq_conf == "/etc/dnsmasq.conf" ? std::string("/etc") : Dir(dnsmasq_conf);
  // Several entries name the directory of a configured file instead of the file. A Landlock rule
  // on a file does not carry over to a new file put in its place, while a rule on the directory
  // covers both.
  const std::vector<server::UnveilPath> rest = {
      {"/dev/zero", "r"},
      {"/dev/urandom", "r"},
      {"/dev/random", "r"},
      {"/dev/log", "rw"},
      {"/var/lib", "r"},
      {"/var/cache", "r"},
      {"/var/log", "r"},
      {c.Str("dnsmasq_log", "/var/log/dnsmasq.log"), "rw"},
      {"/var/db/zevra", "r"},
      {Dir(audit_path), "rwc"},
      {c.Str("module_dir", "/usr/local/share/zevra/modules"), "r"},
      {c.Str("blocklist_dir", "/var/db/zevra/blocklists"), "rwc"},
      {c.Str("wg_dir", "/etc/wireguard"), "rwc"},
      {Dir(c.Str("fw_conf", "/etc/zevra/nftables.conf")), "rwc"},
      {dnsmasq_dir, "rwc"},
      {Dir(c.Str("interfaces_conf", "/etc/network/interfaces")), "rwc"},
      {Dir(c.Str("hostapd_conf", "/etc/hostapd/hostapd.conf")), "rwc"},
      {Dir(c.Str("blocklist_file", base::fs::Join(dnsmasq_dir, ".zevra-blocked.servers"))), "rwc"},
  };
  p.insert(p.end(), rest.begin(), rest.end());
  for (const auto& [dir, mode] : stateDirs(c)) {
    // Not one refused at start: the confined broker cannot touch it.
    if (server::StateDirRefused(dir).empty()) p.push_back({dir, "rwc"});
  }
  if (!c.path().empty()) p.push_back({Dir(c.path()), "rwc"});
  p.push_back({"/etc/sysctl.d", "rwc"});
  const std::string dropin_dir = Dir(c.Str("ssh_dropin", "/etc/ssh/sshd_config.d/10-zevra-accounts.conf"));
  // The test is on the parent of the drop-in's directory, /etc/ssh by default. etcDirs in
  // facts.cpp uses the same condition to decide whether to make these two directories, so the
  // conditions must stay alike.
  if (exists(Dir(dropin_dir)) && c.Bool("ssh_accounts", true)) {
    p.push_back({c.Str("ssh_keys_dir", "/etc/ssh/zevra_keys"), "rwc"});
    p.push_back({dropin_dir, "rwc"});
  }
  return p;
}

void probeSandbox(const base::log::Logger& logger, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    const std::string probe = base::fs::Join(dir, kProbeName);
    // O_EXCL makes the open fail on a file or link that already has this name, so nothing is
    // followed or overwritten and the file removed at the end is the one made here.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == EEXIST) {
      // A probe left by an earlier start: remove it and try once more.
      if (::unlink(probe.c_str()) != 0) {
        // The unlink error replaces EEXIST, so a removal refused with EACCES is logged below as a
        // refused write, which is what it shows.
        err = errno;
      } else {
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = fd < 0 ? errno : 0;
      }
    }
    if (fd < 0) {
      // This is the outcome hoped for, since Landlock refuses with EACCES. Another error, such as
      // ENOENT for a missing directory, proves nothing either way and is logged as not checked.
      if (err == EACCES || err == EPERM) {
        logger.Printf("sandbox: checked: writing %s is refused", dir);
      } else {
        logger.Printf("sandbox: could not check %s: %v", dir, base::fs::PathError("open", probe, err));
      }
      continue;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    if (!sandbox::Available()) {
      logger.Printf("sandbox: %s is writable: no landlock in this kernel", dir);
    } else {
      logger.Printf("WARNING: sandbox: the broker can write %s, which it should not be able to", dir);
    }
  }
}

base::errors::Error applySandbox(const conf::Conf& c, const std::string& audit_path, const std::string& dnsmasq_conf,
                                 const server::Registry& reg, bool identified, const base::log::Logger& logger) {
  (void)sandbox::PreloadTimezone();
  // This return and the next report success, so the start goes on unconfined and the log line says
  // why.
  if (!identified) {
    logger.Print(
        "sandbox: not applied: the master cannot be asked who is calling (not started by it), so callers are "
        "identified through /proc, which Landlock would close");
    setSandboxActive(false);
    return base::errors::Error();
  }
  if (!c.Bool("broker_unveil", true)) {
    logger.Print("WARNING: broker_unveil = no; the broker is not confined");
    setSandboxActive(false);
    return base::errors::Error();
  }
  std::vector<server::UnveilPath> paths = brokerPaths(c, audit_path, dnsmasq_conf);
  for (server::UnveilPath& u : reg.Unveils()) paths.push_back(std::move(u));
  int failed = 0;
  for (const server::UnveilPath& u : paths) {
    // A path that cannot be unveiled is not fatal: the process ends up with less access, not more.
    // With 40 paths and 2 failures the log says "unveiled 38 paths (2 failed)".
    if (base::errors::Error err = sandbox::Unveil(u.Path, u.Perms); !err.ok()) {
      logger.Printf("WARNING: unveil %s (%s): %v", u.Path, u.Perms, err);
      ++failed;
    }
  }
  logger.Printf("unveiled %d paths (%d failed)", static_cast<int64_t>(paths.size()) - failed, failed);
  if (base::errors::Error err = sandbox::UnveilBlock(); !err.ok()) return base::format::Errorf("unveil block: %w", err);
  // UnveilBlock can succeed without confining anything, so what is stored is whether the kernel
  // has Landlock.
  setSandboxActive(sandbox::Available());
  if (initsystem::Detect("/") == initsystem::kSystemd) {
    // A Landlock domain passes to child processes, so ifup and ifdown started directly would be
    // confined like the broker. systemd-run has the init system start them instead, and it needs
    // the system bus checked below.
    server::SetOutsideSandbox(true);
    logger.Print("sandbox: ifup and ifdown run through systemd-run, outside it");
    if (!exists(std::string(server::kSystemBusSocket))) {
      logger.Printf("WARNING: %s: install it (apt install dbus)",
                    "this machine has no system bus (the dbus package is not installed), and the zevra starts "
                    "programs through it");
    }
  }
  logger.Printf("sandbox: %s", sandbox::Applied());
  std::vector<std::string> probe = {c.Str("sbin_dir", "/usr/local/sbin"), c.Str("upgrade_dir", "/var/db/zevra/upgrade")};
  // With its settings in /etc/dnsmasq.conf the broker is granted all of /etc, and probing it would
  // raise a false warning.
  if (dnsmasq_conf != "/etc/dnsmasq.conf") probe.push_back("/etc");
  probeSandbox(logger, probe);
  return base::errors::Error();
}

}  // namespace zevra::broker::startup
