// The household controls' side of the server. Only the shaping routes,
// which the broker answers, are built; the other pages' routes stand in the
// table of later_routes.cpp, and no task is started.
#include "internal/api/household.h"
#include "internal/api/routes.h"

namespace zevra::api {

namespace {

void handleShapingState(Server& s, http::ResponseWriter& w, http::Request& r) {
  s.forwardVerb(w, r, "core.shaping.state", base::json::Raw("{}"));
}

}  // namespace

void householdRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/shaping", s.authed("net.access", on(s, handleShapingState)));
  mux.Handle("POST /api/shaping", s.authed("core.device.priority", s.forwardBody("core.shaping.set")));
  mux.Handle("POST /api/shaping/measure", s.authed("core.device.priority", s.forwardBody("core.shaping.measure")));
  mux.Handle("POST /api/device-priority", s.authed("core.device.priority", s.forwardBody("core.shaping.priority")));
  mux.Handle("GET /api/activity", s.authed("core.activity.read", on(s, handleActivity)));
}

void Server::startHouseholdTasks(const Context&) {}

void Server::auditNoted(const Context&, const store::AuditEntry&) {}

}  // namespace zevra::api
