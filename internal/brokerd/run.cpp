#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/sync/signals.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/callers.h"
#include "internal/broker/coreverbs/core.h"
#include "internal/broker/startup/confine.h"
#include "internal/brokerd/brokerd.h"
#include "internal/inherit/inherit.h"

namespace zevra::brokerd {

namespace {

namespace server = broker::server;
using base::errors::Error;
using base::format::Errorf;

// Closes the audit log on every way out of Run once it is open, after
// everything that writes to it is gone.
struct closeAudit {
  server::Auditor* auditor;
  ~closeAudit() { (void)auditor->Close(); }
};

}  // namespace

Error Run(const Options& opts, const base::log::Logger& logger) {
  // No thread may exist before confinement, and the families run tools
  // with time limits and take up commits with confirm windows while they
  // are wired: their timers wait for the clock's thread until then.
  base::time::HoldTimerThread();
  struct releaseTimers {
    ~releaseTimers() { base::time::ReleaseTimerThread(); }
  } release_on_exit;
  // The carried app catalogue, checked before anything else uses it.
  ZEVRA_RETURN_IF_ERROR(apps::Load());
  const Wiring product = ProductWiring();
  const Wiring& wiring = opts.wiring.families ? opts.wiring : product;

  // The configuration, and the start time the core verbs report.
  auto [conf, conf_err] = conf::Load(opts.conf_path);
  if (!conf_err.ok()) return conf_err;
  const std::string socket_path = conf.Str("broker_socket", "/var/run/zevra/broker.sock");
  const std::string audit_path = conf.Str("broker_audit_log", "/var/log/zevra/broker-audit.log");
  const base::time::Time started = base::time::SystemClock().Now();

  // Root, unless this is a development start.
  if (::geteuid() != 0) {
    if (!conf.Bool("allow_unprivileged_broker", false)) {
      return Error::New("must run as root; set allow_unprivileged_broker for development");
    }
    logger.Print("WARNING: running unprivileged; this is a development mode only");
  }

  // The directories of the socket and of the audit log.
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Dir(socket_path), 0750));
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Dir(audit_path), 0750));

  // The audit log, closed on every way out from here on, after everything
  // declared below it is gone. Its flush task starts once the process is
  // confined.
  server::AuditorOptions audit_opts;
  audit_opts.defer_flush = true;
  base::errors::Result<std::unique_ptr<server::Auditor>> opened = server::NewAuditor(audit_path, audit_opts);
  if (!opened.ok()) return Errorf("audit log: %w", opened.error());
  std::unique_ptr<server::Auditor> auditor = std::move(*opened);
  closeAudit audit_closer{auditor.get()};

  // Who may call.
  const std::vector<std::string> entries = opts.callers.empty() ? conf.List("broker_callers") : opts.callers;
  base::errors::Result<server::parsedCallers> parsed = server::parseCallers(entries);
  if (!parsed.ok()) return parsed.error();
  for (const std::string& warning : parsed->skipped) logger.Printf("WARNING: %s", warning);
  const std::vector<server::Caller>& callers = parsed->callers;
  for (const server::Caller& c : callers) {
    if (!c.Exec.empty()) {
      logger.Printf("caller uid %d may act as module %q, running %s", c.UID, c.Module, c.Exec);
    } else {
      logger.Printf("caller uid %d may act as module %q (any binary -- this uid is not narrowed)", c.UID, c.Module);
    }
  }

  // The socket's group.
  int64_t socket_group = -1;
  if (const std::string group = conf.Str("broker_socket_group", ""); !group.empty()) {
    ZEVRA_ASSIGN_OR_RETURN(socket_group, server::lookupGID(group));
  }

  // Whether the master is there to say who calls.
  server::WhoIsFunc who = server::whoIs(logger);

  // The verb registry with the three verbs that touch nothing, the settled
  // feed and the network roles; the first wiring point adds the rest.
  server::Registry registry;
  broker::coreverbs::CoreConfig core;
  core.Version = opts.version;
  core.Started = started;
  core.Sandboxed = broker::startup::SandboxActive;
  core.Audit = auditor.get();
  ZEVRA_RETURN_IF_ERROR(broker::coreverbs::RegisterAliveVerbs(registry, core));
  server::settledFeed settled(started);
  server::NetRoles roles(conf.Str("lan_iface", ""), conf.Str("lan_addr", ""), conf.Str("wan_iface", ""),
                         opts.conf_path);

  // First wiring point. The families' objects live in b, which outlives
  // the server below.
  Broker b{conf, logger, started, registry, *auditor, roles, settled, callers, who != nullptr};
  b.version = opts.version;
  ZEVRA_RETURN_IF_ERROR(wiring.families(b));

  logger.Printf("verb table: %d verbs registered", registry.List().size());

  // The verb server.
  server::Config cfg;
  cfg.SocketPath = socket_path;
  cfg.SocketMode = 0660;
  cfg.SocketGroup = socket_group;
  cfg.Callers = callers;
  cfg.Registry = &registry;
  cfg.Auditor = auditor.get();
  cfg.CallTimeout = conf.Dur("broker_call_timeout", 30 * base::time::kSecond);
  cfg.Enter = b.enter;
  cfg.WhoIs = who;
  cfg.Logger = logger;
  base::errors::Result<std::unique_ptr<server::Server>> made = server::New(std::move(cfg));
  if (!made.ok()) return made.error();
  std::unique_ptr<server::Server> srv = std::move(*made);

  // The socket: handed down by the master, or bound here.
  if (const char* fds = std::getenv("ZEVRA_LISTEN_FDS"); fds != nullptr && *fds != '\0') {
    ZEVRA_ASSIGN_OR_RETURN(base::net::Listener ln, inherit::Listener("broker"));
    ZEVRA_RETURN_IF_ERROR(srv->Adopt(std::move(ln)));
    logger.Printf("adopted the listener on %s from the master", socket_path);
  } else {
    if (Error err = srv->Listen(); !err.ok()) return Errorf("listen on %s: %w", socket_path, err);
    logger.Printf("listening on %s", socket_path);
  }

  // Second wiring point, then the threads: the flush task and the
  // families' background tasks.
  ZEVRA_RETURN_IF_ERROR(wiring.confinement(b));
  base::time::ReleaseTimerThread();
  auditor->StartFlush();
  b.tasks.Release();

  // The first SIGINT or SIGTERM closes the server, which ends serving.
  // The watcher goes first on the way out, then the server, then what
  // the families built, then the audit log.
  base::sync::ShutdownWatcher watcher([&srv, &logger](int sig) {
    logger.Printf("caught %s, shutting down", base::sync::SignalName(sig));
    (void)srv->Close();
  });
  return srv->Serve();
}

}  // namespace zevra::brokerd
