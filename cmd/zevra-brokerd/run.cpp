#include "cmd/zevra-brokerd/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/zevra-brokerd/wiring.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/callers.h"
#include "internal/broker/server/core.h"
#include "internal/inherit/inherit.h"

namespace zevra::brokerd {

namespace {

namespace server = broker::server;
using base::errors::Error;
using base::format::Errorf;

// What start-up builds lives until the process exits and is never
// destroyed (detached threads use it to the end). It stays reachable from
// here, so a leak checker does not count it.
template <typename T>
T* forLife(T* p) {
  static auto* kept = new std::vector<const void*>;
  kept->push_back(p);
  return p;
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signal's name as the system prints it.
const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// Closes the audit log on every way out of run once it is open.
struct closeAudit {
  server::Auditor* auditor;
  ~closeAudit() { (void)auditor->Close(); }
};

}  // namespace

void blockShutdownSignals() {
  sigset_t set = shutdownSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error run(const std::string& conf_path, const std::vector<std::string>& caller_flags,
          const base::log::Logger& logger) {
  // The configuration, and the start time the core verbs report.
  auto [conf, conf_err] = conf::Load(conf_path);
  if (conf_err) return conf_err;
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

  // The audit log, closed on every way out from here on.
  // Its flush task starts once the process is confined (step 15).
  server::AuditorOptions audit_opts;
  audit_opts.defer_flush = true;
  base::errors::Result<std::unique_ptr<server::Auditor>> opened = server::NewAuditor(audit_path, audit_opts);
  if (!opened.ok()) return Errorf("audit log: %w", opened.error());
  // Never freed: tasks that outlive run may still write to it, and writes
  // after Close are dropped.
  server::Auditor& auditor = *forLife(opened->release());
  closeAudit audit_closer{&auditor};

  // Who may call.
  const std::vector<std::string> entries = caller_flags.empty() ? conf.List("broker_callers") : caller_flags;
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

  // The verb registry with the core verbs, the settled feed and the
  // network roles. Like everything start-up builds for the families, they
  // live until the process exits.
  auto* registry = forLife(new server::Registry);
  ZEVRA_RETURN_IF_ERROR(server::RegisterCoreVerbs(*registry, kVersion, started));
  auto* settled = forLife(new server::settledFeed(started));
  auto* roles = forLife(new server::NetRoles(conf.Str("lan_iface", ""), conf.Str("lan_addr", ""), conf.Str("wan_iface", ""),
                                             conf_path));

  // First wiring point.
  auto* broker =
      forLife(new Broker{conf, logger, started, *registry, auditor, *roles, *settled, callers, who != nullptr, {}, nullptr, {}});
  ZEVRA_RETURN_IF_ERROR(wireFamilies(*broker));

  logger.Printf("verb table: %d verbs registered", registry->List().size());

  // The verb server.
  server::Config cfg;
  cfg.SocketPath = socket_path;
  cfg.SocketMode = 0660;
  cfg.SocketGroup = socket_group;
  cfg.Callers = callers;
  cfg.Registry = registry;
  cfg.Auditor = &auditor;
  cfg.CallTimeout = conf.Dur("broker_call_timeout", 30 * base::time::kSecond);
  cfg.Enter = broker->enter;
  cfg.WhoIs = who;
  cfg.Logger = logger;
  base::errors::Result<std::unique_ptr<server::Server>> made = server::New(std::move(cfg));
  if (!made.ok()) return made.error();
  // Never freed: the shutdown watcher holds it until the process exits.
  server::Server& srv = *forLife(made->release());

  // The socket: handed down by the master, or bound here.
  if (const char* fds = std::getenv("ZEVRA_LISTEN_FDS"); fds != nullptr && *fds != '\0') {
    ZEVRA_ASSIGN_OR_RETURN(base::net::Listener ln, inherit::Listener("broker"));
    ZEVRA_RETURN_IF_ERROR(srv.Adopt(std::move(ln)));
    logger.Printf("adopted the listener on %s from the master", socket_path);
  } else {
    if (Error err = srv.Listen()) return Errorf("listen on %s: %w", socket_path, err);
    logger.Printf("listening on %s", socket_path);
  }

  // Second wiring point.
  ZEVRA_RETURN_IF_ERROR(wireConfinement(*broker));
  auditor.StartFlush();

  // The shutdown watcher: the first SIGINT or SIGTERM closes the
  // server, which ends serving. Later signals stay blocked and pending,
  // so they change nothing.
  std::thread([&srv, logger] {
    sigset_t set = shutdownSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    logger.Printf("caught %s, shutting down", signalName(sig));
    (void)srv.Close();
  }).detach();

  Error served = srv.Serve();
  return served;
}

}  // namespace zevra::brokerd
