// The machine-to-machine side and the relay. Still to be written: their
// routes stand in the table of later_routes.cpp, the fleet layer only keeps
// "/fleet/" paths from the router, and start-up reports that this machine
// cannot pair yet.
#include "internal/api/server.h"
#include "internal/base/format/format.h"

namespace zevra::api {

http::Handler Server::FleetHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path.rfind("/fleet/", 0) == 0) {
      http::NotFound(w, r);
      return;
    }
    next(w, r);
  };
}

void Server::relayFailed(const std::string&) {}

void Server::peerTick(const Context&) {}

std::pair<std::vector<homeEntry>, std::map<std::string, std::string>> Server::peerCatalog(const Context&) {
  return {};
}

Error Server::startFleet(const Context&, const std::string&, int) {
  return base::format::Errorf("this build has no fleet side");
}

}  // namespace zevra::api
