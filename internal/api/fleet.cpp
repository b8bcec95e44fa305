// The machine-to-machine side and the relay. Still to be written: their
// routes answer 501, the fleet layer only keeps "/fleet/" paths from the
// router, and start-up reports that this machine cannot pair yet.
#include "internal/api/server.h"
#include "internal/base/format/format.h"

namespace zevra::api {

void Server::handleUpgradeFromZevra(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUpgradeCheck(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUpgradeSite(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRelay(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRelayJoin(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRelayOutside(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRelayLeave(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRelayUnblock(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleet(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleetLook(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleetCode(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleetCodeEnd(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleetPairWith(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFleetUnpairWith(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSharePreview(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleShare(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleShareEnd(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePeer(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }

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

Error Server::startFleet(const Context&, const std::string&, int) {
  return base::format::Errorf("this build has no fleet side");
}

}  // namespace zevra::api
