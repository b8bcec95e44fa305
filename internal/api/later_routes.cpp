// The routes whose pages are still to be written, in one table: each one
// answers 501 with the error envelope, behind the guard it keeps once it
// is built. The change that builds a page moves its lines from here to its
// area's routes function (routes.h), headed below by the area they go to.
#include "internal/api/routes.h"

namespace zevra::api {

namespace {

void notBuilt(http::ResponseWriter& w, http::Request&) {
  httpx::Fail(w, http::kStatusNotImplemented, "not_implemented", "This part of the zevra is not available yet.");
}

}  // namespace

void laterRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";


  // release upgrades
  mux.Handle("GET /api/upgrade", s.authed(admin, notBuilt));
  mux.Handle("POST /api/upgrade/upload", s.authed(admin, notBuilt));
  mux.Handle("POST /api/upgrade/apply", s.authed(admin, s.thenPending(notBuilt)));
  mux.Handle("POST /api/upgrade/discard", s.authed(admin, notBuilt));

  // backups
  mux.Handle("POST /api/backup", s.authed(admin, notBuilt));
  mux.Handle("POST /api/backup/preview", s.authed(admin, notBuilt));
  mux.Handle("POST /api/backup/restore", s.authed(admin, notBuilt));
  mux.Handle("POST /api/backup/restore/undo", s.authed(admin, notBuilt));

  // operating-system updates, machine install, host name and logs
  mux.Handle("POST /api/os/settings", s.authed(admin, notBuilt));
  mux.Handle("POST /api/os/install", s.authed(admin, notBuilt));
  mux.Handle("POST /api/os/restart", s.authed(admin, notBuilt));
  mux.Handle("GET /api/machine", s.authed("core.machine.install", notBuilt));
  mux.Handle("POST /api/machine/install", s.authed("core.machine.install", notBuilt));
  mux.Handle("POST /api/machine/restart", s.authed("core.machine.install", notBuilt));
  mux.Handle("POST /api/hostname", s.authed(admin, notBuilt));
  mux.Handle("GET /api/logs", s.authed("core.log.read", notBuilt));
  mux.Handle("GET /api/logs/{id}", s.authed("core.log.read", notBuilt));

  // this machine's addresses
  mux.Handle("GET /api/hostname", s.authedAny({"nas.access", admin}, notBuilt));


  // household controls (household.cpp)
  mux.Handle("GET /api/net-history", s.authed("net.access", notBuilt));
  mux.Handle("GET /api/net-devices", s.authed("net.access", notBuilt));
  mux.Handle("GET /api/connections", s.authed("net.access", notBuilt));
  mux.Handle("POST /api/connections/name", s.authed("net.write", notBuilt));
  mux.Handle("POST /api/connections/block", s.authed("net.write", notBuilt));
  mux.Handle("GET /api/connections/blocks", s.authed("net.access", notBuilt));

  // machine-to-machine side and relay (fleet.cpp)
}

}  // namespace zevra::api
