/*
 * Sets up the server object and the request path that every listener shares. The constructor fills
 * in unset settings, notes the start time and opens the shutdown context, which OnShutdown later
 * ends. Handler mounts every area's routes on a fresh router, puts the fleet layer in front of it
 * and wraps both in the common middleware. The handlers point back at the server, so it must
 * outlive them.
 */
#include "internal/api/server.h"

#include <memory>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace {

constexpr Duration kDefaultSessionTTL = 12 * base::time::kHour;
constexpr Duration kDefaultHealthCache = 5 * base::time::kSecond;

}  // namespace

const std::vector<events::Channel>& CoreChannels() {
  static const std::vector<events::Channel> kChannels = {
      {"core.heartbeat", "core.event.subscribe", "Server clock and stream health, published every few seconds.",
       events::kLossy, 16},
      {"core.modules", "core.module.read", "A module was enabled or disabled.", events::kLossy, 1},
      {"core.audit", "core.audit.read", "Audit records as they are written.", events::kLossless, 200},
      {"core.fleet", "core.fleet.read", "The Zevras page: a zevra found, paired, revoked, or with new facts.",
       events::kLossy, 0},
      {"core.pending", "core.event.subscribe",
       "A change waiting to be confirmed began, ended, or ran out; ask /api/pending again.", events::kLossy, 0},
  };
  return kChannels;
}

// ---- the sign-in limiter ----

bool rateLimiter::allow(const std::string& addr, Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seen_.find(addr);
  // An address's window starts at its first attempt and is not extended by later ones, refused or
  // not. With the server's limit of 10 in 60 seconds, attempts 1 to 10 pass and the 11th is
  // refused; the first attempt later than the reset time opens a new window with count 1.
  if (it == seen_.end() || now.After(it->second.reset)) {
    seen_[addr] = bucket{1, now.Add(window_)};
    return true;
  }
  it->second.count++;
  return it->second.count <= limit_;
}

void rateLimiter::sweep(Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now.After(it->second.reset)) {
      // erase hands back the next element, so the loop must not advance again here.
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t rateLimiter::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

// ---- the server ----

Server::Server(Config cfg)
    : cfg_(std::move(cfg)), logins_(10, 60 * base::time::kSecond) {
  if (cfg_.CookieName.empty()) cfg_.CookieName = "zevra_session";
  if (cfg_.SessionTTL <= Duration()) cfg_.SessionTTL = kDefaultSessionTTL;
  if (cfg_.HealthCacheFor <= Duration()) cfg_.HealthCacheFor = kDefaultHealthCache;
  if (cfg_.FirstPassword.empty()) cfg_.FirstPassword = kFirstSignInPassword;
  if (cfg_.Version.empty()) cfg_.Version = kVersion;
  // atHome() dereferences this pointer without a check, so it has to be set here.
  if (!cfg_.Home) cfg_.Home = NewHomeNetworks(cfg_.Modules);
  started_ = now();
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  shutdown_ = ctx;
  closeShutdown_ = cancel;
}

Server::~Server() {
  // Running tasks may still use the server's members, so they must end before anything is torn
  // down.
  tasks_.Wait();
  std::lock_guard<std::mutex> lock(pending_->mu);
  pending_->t.Stop();
}

base::time::Clock& Server::clock() const { return cfg_.Clock != nullptr ? *cfg_.Clock : base::time::SystemClock(); }

Time Server::now() const {
  // A configured Now wins over Clock.
  if (cfg_.Now) return cfg_.Now();
  return clock().Now();
}

int64_t Server::uptimeSeconds() const {
  const int64_t up = static_cast<int64_t>(now().Sub(started_).Seconds());
  // A clock set back after the start would make the difference negative.
  return up < 0 ? 0 : up;
}

void Server::OnShutdown() {
  std::call_once(closeOnce_, [this] { closeShutdown_(); });
}

http::Handler Server::thenPending(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    // The announcement follows whatever h answered, a refusal included.
    h(w, r);
    pendingChanged();
  };
}

void Server::pendingChanged() {
  if (cfg_.Hub == nullptr) return;
  (void)cfg_.Hub->Publish("core.pending", "changed", base::json::Raw("{}"));
}

http::Handler on(Server& s, AreaHandler h) {
  return [&s, h](http::ResponseWriter& w, http::Request& r) { h(s, w, r); };
}

void mountRoutes(httpx::Router& mux, Server& s) {
  statusRoutes(mux, s);
  sessionRoutes(mux, s);
  systemRoutes(mux, s);
  householdRoutes(mux, s);
  moduleRoutes(mux, s);
  eventsRoutes(mux, s);
  fleetRoutes(mux, s);
  relayRoutes(mux, s);
  homeRoutes(mux, s);
  switchRoutes(mux, s);
  jobRoutes(mux, s);
  pendingRoutes(mux, s);
  accountRoutes(mux, s);
  upgradeRoutes(mux, s);
  backupRoutes(mux, s);
  osRoutes(mux, s);
  logRoutes(mux, s);
  hereRoutes(mux, s);
  staticRoutes(mux, s);
}

http::Handler Server::Handler() {
  auto mux = std::make_shared<httpx::Router>();
  mountRoutes(*mux, *this);
  // The lambda shares ownership of the router, which thus lives as long as the returned handler.
  http::Handler routes = [mux](http::ResponseWriter& w, http::Request& r) { mux->Serve(w, r); };
  // The fleet layer sits inside the chain, so the fleet's own requests pass through the same
  // middleware.
  return httpx::Chain(FleetHandler(std::move(routes)),
                      {httpx::TagRequests(), httpx::Recover(cfg_.Logger), httpx::StripActorHeaders(),
                       httpx::SecurityHeaders(cfg_.DevMode), httpx::AccessLog(cfg_.AccessLogger.value_or(cfg_.Logger), cfg_.Proxies)});
}

}  // namespace zevra::api
