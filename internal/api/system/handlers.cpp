// The system operations whose routes only pass a request on to the broker
// as it came: the operating system's update state, the certificate, the
// steps of a release upgrade after it is applied, and the end of a restore.
#include "internal/api/routes.h"

namespace zevra::api {

void systemRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  mux.Handle("GET /api/os", s.authed(admin, s.forwardEmpty("core.os.state")));
  mux.Handle("GET /api/certificate", s.authed(admin, s.forwardEmpty("core.cert.state")));
  mux.Handle("POST /api/certificate", s.authed(admin, s.forwardBody("core.cert.set")));
  mux.Handle("POST /api/certificate/renew", s.authed(admin, s.forwardBody("core.cert.renew")));
  mux.Handle("POST /api/certificate/remove", s.authed(admin, s.forwardBody("core.cert.remove")));
  mux.Handle("POST /api/upgrade/restart", s.authed(admin, s.thenPending(s.forwardEmpty("core.upgrade.restart"))));
  mux.Handle("POST /api/upgrade/confirm", s.authed(admin, s.thenPending(s.forwardLongEmpty("core.upgrade.confirm"))));
  mux.Handle("POST /api/upgrade/revert", s.authed(admin, s.thenPending(s.forwardLongEmpty("core.upgrade.revert"))));
  mux.Handle("POST /api/upgrade/rollback",
             s.authed(admin, s.thenPending(s.forwardLongEmpty("core.upgrade.rollback"))));
  mux.Handle("POST /api/backup/restore/confirm", s.authed(admin, s.forwardEmpty("core.backup.restore.confirm")));
  mux.Handle("GET /api/backup/restore", s.authed(admin, s.forwardEmpty("core.backup.restore.state")));
}

}  // namespace zevra::api
