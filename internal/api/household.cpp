// The household controls' side of the server. Their pages are still to be
// written: each route answers 501 until it is, and no task is started.
#include "internal/api/server.h"

namespace zevra::api {

void Server::handleChecks(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleHousehold(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleHouseholdAction(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleDevicePauses(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleDevicePause(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePeople(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleAddPerson(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePersonAction(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleDeviceOwner(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleActivity(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleNetHistory(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleNetDevices(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleConnections(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleFarName(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBlock(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBlocks(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBlocklists(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleAddBlocklist(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRefreshBlocklists(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBlocklistAction(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }

void Server::handleShapingState(http::ResponseWriter& w, http::Request& r) {
  forwardVerb(w, r, "core.shaping.state", base::json::Raw("{}"));
}

void Server::startHouseholdTasks(const Context&) {}

void Server::auditNoted(const Context&, const store::AuditEntry&) {}

}  // namespace zevra::api
