// The household controls' side of the server: the shaping routes, which the
// broker answers, the activity feed and the DNS blocklists.
#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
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
  mux.Handle("GET /api/blocklists", s.authed("dns.access", on(s, handleBlocklists)));
  mux.Handle("POST /api/blocklists", s.authed("dns.conf.write", on(s, handleAddBlocklist)));
  mux.Handle("POST /api/blocklists/refresh", s.authed("dns.conf.write", on(s, handleRefreshBlocklists)));
  mux.Handle("POST /api/blocklists/{id}", s.authed("dns.conf.write", on(s, handleBlocklistAction)));
  householdPageRoutes(mux, s);
  netwatchRoutes(mux, s);
}

void Server::startHouseholdTasks(const Context& ctx) {
  if (!cfg_.OwnersDir.empty()) {
    owners_ = std::make_unique<owners::Keeper>();
    owners_->Dir = cfg_.OwnersDir;
    owners_->URL = cfg_.OwnersURL;
    owners_->Client = &web_;
    if (Error err = owners_->Open(); !err.ok()) cfg_.Logger.Printf("owners: %v", err);
  }
  // The followers of the modules and the broker, and the one-second
  // traffic ring, run for the program's life.
  tasks_.Go([this, ctx] { FollowEvents(ctx); });
  tasks_.Go([this, ctx] { SampleTraffic(ctx); });
  // The housekeeping loop runs these at its start and the refresh hourly;
  // the refresh goes on in a task of its own, so downloads never hold the
  // loop's other ticks.
  housekeeping().ensureDefaultBlocklists = [this](const Context& c) { ensureDefaultBlocklists(c); };
  housekeeping().refreshDueBlocklists = [this](const Context& c) { householdHousekeeping(c); };
  housekeeping().householdTick = [this](const Context& c) { householdTick(c); };
  housekeeping().rulesTick = [this](const Context& c) { rulesTick(c); };
  housekeeping().usageTick = [this](const Context& c) { usageTick(c); };
  housekeeping().learnBlocks = [this](const Context& c) { learnBlocks(*this, c, ""); };
  // A named device's DHCP name is known from its sightings: the broker is
  // told after each, and at the loop's start.
  housekeeping().sampleDevicePresence = [this](const Context& c) {
    sampleDevicePresence(c);
    syncNamedDevices(c);
  };
  housekeeping().refreshOwners = [this](const Context& c) { refreshOwners(c); };
  housekeeping().sampleNetTraffic = [this](const Context& c) { sampleNetTraffic(c); };
}

}  // namespace zevra::api
