#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/apps/apps.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/near.h"
#include "internal/base/sync/signals.h"
#include "internal/base/sync/sync.h"
#include "internal/installer/local.h"
#include "internal/master/master.h"
#include "internal/sandbox/sandbox.h"

namespace zevra::master {

namespace fs = base::fs;
namespace time = base::time;

namespace {

void forbidCoreDumps(const conf::Conf& cfg, const Logger& logger) {
  if (cfg.Bool("allow_core_dumps", false)) {
    logger.Print(
        "WARNING: core dumps are enabled; a dump of the broker or the interface contains whatever they were holding "
        "in memory");
    return;
  }
  const struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    logger.Printf("WARNING: could not disable core dumps: %v", Error::New(base::fs::ErrnoText(errno)));
  }
}

void checkMembership(const std::string& zevra_user, const std::string& zevra_group, const Logger& logger) {
  Result<std::vector<gid_t>> gids = lookupGroups(zevra_user);
  if (!gids.ok()) return;
  Result<gid_t> gid = supervise::LookupGroup(zevra_group);
  if (!gid.ok()) {
    logger.Printf("WARNING: zevra_group %q does not exist", zevra_group);
    return;
  }
  if (std::find(gids->begin(), gids->end(), *gid) == gids->end()) {
    logger.Printf(
        "WARNING: zevra_group is %q (gid %d) but %s is not in it -- module sockets will not be readable and every "
        "page will report nothing",
        zevra_group, *gid, zevra_user);
  }
}

}  // namespace

Error Run(const std::string& conf_path, const Logger& logger) {
  // The soft limit of open descriptors a service starts with (1,024) is
  // far below what zevra-api's connections need: raised to the hard limit
  // here, it is what zevra-api starts with; every other child gets the
  // first one back.
  (void)base::net::RaiseFileLimit();
  // The carried app catalogue, checked before anything else uses it.
  ZEVRA_RETURN_IF_ERROR(apps::Load());
  // 1-3. The configuration, the time zone, root.
  auto [cfg, conf_err] = conf::Load(conf_path);
  if (!conf_err.ok()) return conf_err;
  (void)sandbox::PreloadTimezone();
  if (::geteuid() != 0 && !cfg.Bool("allow_unprivileged_master", false)) {
    return Error::New("must run as root; set allow_unprivileged_master for development");
  }

  // 4.
  childSettings s;
  s.conf_path = conf_path;
  s.zevra_user = cfg.Str("zevra_user", "_zevra");
  s.zevra_group = cfg.Str("zevra_group", "_zevra");
  s.module_group = cfg.Str("module_group", "_zevra-mod");
  s.sbin_dir = cfg.Str("sbin_dir", "/usr/local/sbin");
  s.libexec_dir = cfg.Str("libexec_dir", "/usr/local/libexec/zevra");
  const std::string module_dir = cfg.Str("module_dir", "/usr/local/share/zevra/modules");
  s.broker_socket = cfg.Str("broker_socket", "/var/run/zevra/broker.sock");

  // 5-7.
  forbidCoreDumps(cfg, logger);
  ensureOwnPaths(cfg, s.zevra_user, s.zevra_group, logger);
  checkMembership(s.zevra_user, s.zevra_group, logger);

  // 8. Every module, in display order.
  modreg::Discovered found = modreg::Discover(module_dir);
  for (const Error& problem : found.Problems) logger.Printf("module rejected: %v", problem);
  const std::vector<modreg::Module>& all = found.Modules;

  // 9-10. Accounts, groups and the files modules read.
  const accountTools tools =
      systemAccountTools(cfg.Str("module_useradd", "/usr/sbin/useradd"), cfg.Str("module_groupadd", "/usr/sbin/groupadd"),
                         cfg.Str("module_usermod", "/usr/sbin/usermod"));
  ensureAccounts(all, s.zevra_user, s.module_group, tools, logger);
  for (const modreg::Module& m : all) ensureReadable(m, tools, logger);

  // 11-15. The memory text and the directories.
  s.memory = firmwareMemory(cfg.Str("dmi_tables", "/sys/firmware/dmi/tables/DMI"));
  ZEVRA_RETURN_IF_ERROR(prepareRuntimeDirs(s.broker_socket, s.module_group, s.zevra_group, logger));
  if (Error err = certDir(cfg.Str("acme_cert_dir", "/etc/zevra/acme"), s.zevra_group); !err.ok()) {
    logger.Printf("WARNING: the certificate directory: %v", err);
  }
  // zevra-api keeps its database there and runs as the service account,
  // which must make and remove its own files in it. The directory stays
  // root's, sticky: by default the broker's own state directories lie in
  // it too, and the service account may not rename or remove those.
  const std::string db = cfg.Str("db", "/var/db/zevra/zevra.db");
  if (Error err = makeOwned(fs::Dir(db), "root", s.zevra_group, 01770); !err.ok()) {
    logger.Printf("WARNING: the database's directory: %v", err);
  }
  s.module_state_dir = cfg.Str("module_state_dir", "/var/db/zevra/mod");
  if (Error err = makeOwned(s.module_state_dir, "root", s.zevra_group); !err.ok()) {
    logger.Printf("WARNING: module state directory: %v", err);
  }
  const std::string upgrade_dir = cfg.Str("upgrade_dir", "/var/db/zevra/upgrade");
  if (Error err = makeOwned(upgrade_dir, "root", "", 0751); !err.ok()) {
    logger.Printf("WARNING: upgrade directory: %v", err);
  }
  if (Error err = makeOwned(fs::Join(upgrade_dir, "spool"), s.zevra_user, s.zevra_group); !err.ok()) {
    logger.Printf("WARNING: upload spool: %v -- uploading a release will fail", err);
  }
  // zevra-api writes the blocklists it downloads there, for the broker to
  // hand to dnsmasq; made here, before the broker's confinement would make
  // it the broker's own.
  const std::string blocklist_dir = cfg.Str("blocklist_dir", "/var/db/zevra/blocklists");
  if (Error err = makeOwned(blocklist_dir, s.zevra_user, s.zevra_group); !err.ok()) {
    logger.Printf("WARNING: blocklist directory: %v -- blocklists cannot be downloaded", err);
  }
  // The API keeps its fleet identity there and runs as the service
  // account, which may not write the database's own directory.
  const std::string fleet_dir = cfg.Str("fleet_dir", fs::Join(fs::Dir(db), "fleet"));
  const Error fleet_err = makeOwned(fleet_dir, s.zevra_user, s.zevra_group, 0700);
  if (!fleet_err.ok()) logger.Printf("WARNING: fleet directory: %v -- this zevra cannot pair with others", fleet_err);

  // 16. The web API's certificate, with the fleet's name only from a
  // fleet directory found sound.
  ZEVRA_RETURN_IF_ERROR(ensureCertificate(cfg, s.zevra_user, fleet_err.ok() ? fleet_dir : "", logger));

  // 17-19. The children.
  std::vector<modreg::Module> daemons;
  for (const modreg::Module& m : all) {
    if (!m.Group) daemons.push_back(m);
  }
  const std::set<std::string> forced = forcedOff(cfg.List("modules_disabled"), all);
  s.installer_socket = cfg.Str("installer_socket", fs::Join(fs::Dir(s.broker_socket), "installer.sock"));
  s.listen = listenAddrs(cfg);
  s.redirect = redirectAddrs(cfg);
  s.zevra_port = zevraPort(cfg);
  const std::string modules_state = cfg.Str("modules_state", "/var/db/zevra/modules/state.json");
  supervise::Group group(logger);
  describeChildren(s, daemons, forced, modules_state, group, logger);

  // 20-21. Every listener, before any child starts.
  ZEVRA_RETURN_IF_ERROR(group.Open());
  logger.Printf("zevra-masterd %s supervising %d processes", kVersion, group.Children().size());

  // 22. A hold on services that an interrupted module install left.
  installer::Config hold{.PolicyRcd = cfg.Str("policy_rcd", ""), .Logger = logger};
  hold.defaults();
  if (installer::Local(hold).ReleaseServices()) {
    logger.Print("removed the hold on services an interrupted module install left (policy-rc.d)");
  }

  // 23-24. What the master keeps: switching children to their accounts,
  // the capabilities a module may receive, signalling children, and
  // reading what root owns. The sockets, privileged ports included, are
  // open already.
  if (Error err = sandbox::DropTo({0, 7, 6, 12, 13, 5, 2}); !err.ok()) logger.Printf("WARNING: could not drop capabilities: %v", err);
  logger.Printf("sandbox: %s, by design: it starts every other process", sandbox::Applied());

  // 25-27. The run context, and the module watch beside the group.
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  base::sync::ShutdownWatcher signals([cancel = cancel](int) { cancel(); });
  const time::Duration grace = cfg.Dur("shutdown_grace", 10 * time::kSecond);
  groupAdapter adapter(group);
  moduleWatch watch;
  watch.path = modules_state;
  watch.mods = daemons;
  watch.forced = forced;
  watch.group = &adapter;
  watch.child = [&s, logger](const modreg::Module& m) { return moduleChild(s, m, logger); };
  watch.grace = grace;
  watch.logger = logger;
  // Declared after everything it reads, so that it ends first.
  base::sync::TaskGroup tasks;
  tasks.Go([&watch, ctx = ctx] { watch.run(ctx, time::kSecond); });

  // 28. The watch is stopped and joined before the group and the shutdown
  // watcher go away, in the reverse order of their making.
  Error ran = group.Run(ctx, grace);
  cancel();
  tasks.Wait();
  return ran;
}

}  // namespace zevra::master
