// The routes whose pages are still to be written, in one table: each one
// answers 501 with the error envelope, behind the guard it keeps once it
// is built. The change that builds a page moves its lines from here to its
// area's routes function (routes.h), headed below by the area they go to.
#include "internal/api/routes.h"
#include "internal/base/json/value.h"

namespace zevra::api {

namespace json = base::json;

namespace {

void notBuilt(http::ResponseWriter& w, http::Request&) {
  httpx::Fail(w, http::kStatusNotImplemented, "not_implemented", "This part of the zevra is not available yet.");
}

}  // namespace

// The machine-to-machine side's views on the upgrade page, until it offers
// releases itself: no paired machine offers one, and no download site is
// looked at.
json::Value Server::fromZevras(const Context&, const std::string&) { return nullptr; }

json::Value Server::siteView(const std::string&) {
  json::Object site;
  site["on"] = false;
  site["address"] = !cfg().UpdateURL.empty();
  if (cfg().UpdateURL.empty()) site["unavailable"] = "this zevra has no download site to look at";
  return site;
}

void laterRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";


  // household controls (household.cpp)
  mux.Handle("GET /api/net-history", s.authed("net.access", notBuilt));
  mux.Handle("GET /api/net-devices", s.authed("net.access", notBuilt));
  mux.Handle("GET /api/connections", s.authed("net.access", notBuilt));
  mux.Handle("POST /api/connections/name", s.authed("net.write", notBuilt));
  mux.Handle("POST /api/connections/block", s.authed("net.write", notBuilt));
  mux.Handle("GET /api/connections/blocks", s.authed("net.access", notBuilt));

  // machine-to-machine side and relay (fleet.cpp)
  mux.Handle("POST /api/upgrade/from-zevra", s.authed(admin, notBuilt));
  mux.Handle("POST /api/upgrade/check", s.authed(admin, notBuilt));
  mux.Handle("POST /api/upgrade/site", s.authed(admin, notBuilt));
  mux.Handle("POST /api/fleet/peers/{fp}/share/preview", s.authed("core.fleet.pair", notBuilt));
  mux.Handle("POST /api/fleet/peers/{fp}/share", s.authed("core.fleet.pair", notBuilt));
  mux.Handle("DELETE /api/fleet/peers/{fp}/share", s.authed("core.fleet.pair", notBuilt));
  mux.Handle("/peer/{fp}/", s.authed("core.fleet.read", notBuilt));
}

}  // namespace zevra::api
