#include "internal/api/server.h"

#include <memory>
#include <utility>

#include "internal/api/router.h"
#include "internal/base/http/file_server.h"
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
  started_ = now();
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  shutdown_ = ctx;
  closeShutdown_ = cancel;
}

Time Server::now() const {
  if (cfg_.Now) return cfg_.Now();
  return base::time::SystemClock().Now();
}

void Server::OnShutdown() {
  std::call_once(closeOnce_, [this] { closeShutdown_(); });
}

bool Server::fromOutside(const http::Request& r) const { return cfg_.FromOutside && cfg_.FromOutside(r); }

http::Handler Server::bind(void (Server::*m)(http::ResponseWriter&, http::Request&)) {
  return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
}

void Server::notBuilt(http::ResponseWriter& w, http::Request&) {
  httpx::Fail(w, http::kStatusNotImplemented, "not_implemented", "This part of the zevra is not available yet.");
}

http::Handler Server::thenPending(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    h(w, r);
    pendingChanged();
  };
}

void Server::pendingChanged() {
  if (cfg_.Hub == nullptr) return;
  (void)cfg_.Hub->Publish("core.pending", "changed", base::json::Raw("{}"));
}

http::Handler Server::Handler() {
  auto mux = std::make_shared<router>();
  auto H = [&](std::string_view pattern, http::Handler h) { mux->Handle(pattern, std::move(h)); };
  auto A = [&](std::string perm, void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return authed(std::move(perm), bind(m));
  };
  const std::string admin = "zevra.admin";

  H("GET /api/health", bind(&Server::handleHealth));
  H("POST /api/session", bind(&Server::handleLogin));
  H("GET /api/session", A("", &Server::handleWhoami));
  H("DELETE /api/session", A("", &Server::handleLogout));
  H("POST /api/session/password", A("", &Server::handleChangeOwnPassword));
  H("POST /api/session/totp", A("", &Server::handleTOTPBegin));
  H("POST /api/session/totp/confirm", A("", &Server::handleTOTPConfirm));
  H("POST /api/session/totp/remove", A("", &Server::handleTOTPRemoveOwn));
  H("POST /api/session/device", bind(&Server::handlePhoneSession));
  H("GET /api/phones", A("", &Server::handlePhones));
  H("GET /api/pending", A("", &Server::handlePending));
  H("DELETE /api/phones/{id}", A("", &Server::handlePhoneRevoke));
  H("GET /api/upgrade", A(admin, &Server::handleUpgradeState));
  H("POST /api/upgrade/upload", A(admin, &Server::handleUpgradeUpload));
  H("POST /api/upgrade/from-zevra", A(admin, &Server::handleUpgradeFromZevra));
  H("POST /api/upgrade/check", A(admin, &Server::handleUpgradeCheck));
  H("POST /api/upgrade/site", A(admin, &Server::handleUpgradeSite));
  H("GET /api/os", authed(admin, forwardEmpty("core.os.state")));
  H("POST /api/os/settings", A(admin, &Server::handleOSSettings));
  H("POST /api/os/install", A(admin, &Server::handleOSInstall));
  H("POST /api/os/restart", A(admin, &Server::handleOSRestart));
  H("GET /api/machine", A("core.machine.install", &Server::handleMachine));
  H("POST /api/machine/install", A("core.machine.install", &Server::handleMachineInstall));
  H("POST /api/machine/restart", A("core.machine.install", &Server::handleMachineRestart));
  H("POST /api/hostname", A(admin, &Server::handleHostname));
  H("GET /api/hostname", authedAny({"nas.access", admin}, bind(&Server::handleHere)));
  H("GET /api/checks", A("sys.access", &Server::handleChecks));
  H("GET /api/household", A("core.household.read", &Server::handleHousehold));
  H("POST /api/household/{action}", A("core.household.act", &Server::handleHouseholdAction));
  H("GET /api/device-pause", A("core.device.pause", &Server::handleDevicePauses));
  H("POST /api/device-pause", A("core.device.pause", &Server::handleDevicePause));
  H("GET /api/shaping", A("net.access", &Server::handleShapingState));
  H("POST /api/shaping", authed("core.device.priority", forwardBody("core.shaping.set")));
  H("POST /api/shaping/measure", authed("core.device.priority", forwardBody("core.shaping.measure")));
  H("POST /api/device-priority", authed("core.device.priority", forwardBody("core.shaping.priority")));
  H("GET /api/certificate", authed(admin, forwardEmpty("core.cert.state")));
  H("POST /api/certificate", authed(admin, forwardBody("core.cert.set")));
  H("POST /api/certificate/renew", authed(admin, forwardBody("core.cert.renew")));
  H("POST /api/certificate/remove", authed(admin, forwardBody("core.cert.remove")));
  H("GET /api/relay", A(admin, &Server::handleRelay));
  H("POST /api/relay/join", A(admin, &Server::handleRelayJoin));
  H("POST /api/relay/outside", A(admin, &Server::handleRelayOutside));
  H("POST /api/relay/leave", A(admin, &Server::handleRelayLeave));
  H("POST /api/relay/unblock", A(admin, &Server::handleRelayUnblock));
  H("GET /api/people", authedAny({"core.user.read", "core.household.read"}, bind(&Server::handlePeople)));
  H("POST /api/people", A("core.user.write", &Server::handleAddPerson));
  H("POST /api/people/{id}", A("core.user.write", &Server::handlePersonAction));
  H("POST /api/device-owner", A("core.user.write", &Server::handleDeviceOwner));
  H("POST /api/upgrade/apply", authed(admin, thenPending(bind(&Server::handleUpgradeApply))));
  H("POST /api/upgrade/restart", authed(admin, thenPending(forwardEmpty("core.upgrade.restart"))));
  H("POST /api/upgrade/discard", A(admin, &Server::handleUpgradeDiscard));
  H("POST /api/upgrade/confirm", authed(admin, thenPending(forwardLongEmpty("core.upgrade.confirm"))));
  H("POST /api/upgrade/revert", authed(admin, thenPending(forwardLongEmpty("core.upgrade.revert"))));
  H("POST /api/upgrade/rollback", authed(admin, thenPending(forwardLongEmpty("core.upgrade.rollback"))));
  H("POST /api/backup", A(admin, &Server::handleBackupCreate));
  H("POST /api/backup/preview", A(admin, &Server::handleBackupPreview));
  H("POST /api/backup/restore", A(admin, &Server::handleBackupRestore));
  H("POST /api/backup/restore/undo", A(admin, &Server::handleBackupRestoreUndo));
  H("POST /api/backup/restore/confirm", authed(admin, forwardEmpty("core.backup.restore.confirm")));
  H("GET /api/backup/restore", authed(admin, forwardEmpty("core.backup.restore.state")));
  H("GET /api/home", A("", &Server::handleHome));
  H("GET /api/fleet", A("core.fleet.read", &Server::handleFleet));
  H("POST /api/fleet/look", A("core.fleet.read", &Server::handleFleetLook));
  H("POST /api/fleet/code", A("core.fleet.pair", &Server::handleFleetCode));
  H("DELETE /api/fleet/code", A("core.fleet.pair", &Server::handleFleetCodeEnd));
  H("POST /api/fleet/pair", A("core.fleet.pair", &Server::handleFleetPairWith));
  H("DELETE /api/fleet/peers/{fp}", A("core.fleet.pair", &Server::handleFleetUnpairWith));
  H("POST /api/fleet/peers/{fp}/share/preview", A("core.fleet.pair", &Server::handleSharePreview));
  H("POST /api/fleet/peers/{fp}/share", A("core.fleet.pair", &Server::handleShare));
  H("DELETE /api/fleet/peers/{fp}/share", A("core.fleet.pair", &Server::handleShareEnd));
  H("GET /api/prefs/{scope}", A("", &Server::handleGetPrefs));
  H("PUT /api/prefs/{scope}", A("", &Server::handleSetPrefs));
  H("DELETE /api/prefs/{scope}", A("", &Server::handleDeletePrefs));
  H("GET /api/modules", A("core.module.read", &Server::handleModules));
  H("POST /api/modules/{id}", A(admin, &Server::handleModuleSet));
  H("POST /api/modules/{id}/install", A(admin, &Server::handleModuleInstall));
  H("POST /api/modules/{id}/bundle", A(admin, &Server::handleModuleBundle));
  H("POST /api/modules/{id}/remove", A(admin, &Server::handleModuleRemove));
  H("GET /api/modules/job", A("core.module.read", &Server::handleModuleJob));
  H("GET /api/profiles", A(admin, &Server::handleProfiles));
  H("POST /api/profiles", A(admin, &Server::handleProfileAnswer));
  H("GET /api/modules/router/lan-ports", A(admin, &Server::handleRouterLANPorts));
  H("POST /api/modules/router/wan-access", A(admin, &Server::handleRouterWANAccess));
  H("GET /api/channels", A("core.event.subscribe", &Server::handleChannels));
  H("GET /api/events", A("core.event.subscribe", &Server::handleEvents));
  H("POST /api/broker/ping", A("core.broker.ping", &Server::handleBrokerPing));
  H("GET /api/broker/verbs", A("core.broker.ping", &Server::handleBrokerVerbs));
  H("GET /api/users", A("core.user.read", &Server::handleListUsers));
  H("POST /api/users", A("core.user.write", &Server::handleCreateUser));
  H("GET /api/users/{id}", A("core.user.read", &Server::handleGetUser));
  H("POST /api/users/{id}/password", A("core.user.write", &Server::handleSetPassword));
  H("POST /api/users/{id}/name", A("core.user.write", &Server::handleSetDisplayName));
  H("POST /api/users/{id}/roles", A("core.user.write", &Server::handleSetRoles));
  H("POST /api/users/{id}/disabled", A("core.user.write", &Server::handleSetDisabled));
  H("POST /api/users/{id}/totp/remove", A("core.user.write", &Server::handleTOTPRemove));
  H("DELETE /api/users/{id}", A("core.user.write", &Server::handleDeleteUser));
  H("GET /api/users/{id}/ssh", A("core.user.read", &Server::handleUserSSH));
  H("POST /api/users/{id}/ssh/keys", A("core.user.write", &Server::handleUserSSHKeys));
  H("POST /api/users/{id}/ssh/adopt", A("core.user.write", &Server::handleUserSSHAdopt));
  H("GET /api/roles", A("core.user.read", &Server::handleListRoles));
  H("GET /api/audit", A("core.audit.read", &Server::handleAudit));
  H("GET /api/activity", A("core.activity.read", &Server::handleActivity));
  H("GET /api/net-history", A("net.access", &Server::handleNetHistory));
  H("GET /api/net-devices", A("net.access", &Server::handleNetDevices));
  H("GET /api/connections", A("net.access", &Server::handleConnections));
  H("POST /api/connections/name", A("net.write", &Server::handleFarName));
  H("POST /api/connections/block", A("net.write", &Server::handleBlock));
  H("GET /api/connections/blocks", A("net.access", &Server::handleBlocks));
  H("GET /api/blocklists", A("dns.access", &Server::handleBlocklists));
  H("POST /api/blocklists", A("dns.conf.write", &Server::handleAddBlocklist));
  H("POST /api/blocklists/refresh", A("dns.conf.write", &Server::handleRefreshBlocklists));
  H("POST /api/blocklists/{id}", A("dns.conf.write", &Server::handleBlocklistAction));
  H("GET /api/share-accounts", A("nas.access", &Server::handleShareAccounts));
  H("POST /api/share-accounts", A("nas.manage", &Server::handleAddShareAccount));
  H("POST /api/share-accounts/{name}", A("nas.manage", &Server::handleShareAccountAction));
  H("GET /api/logs", A("core.log.read", &Server::handleListLogs));
  H("GET /api/logs/{id}", A("core.log.read", &Server::handleReadLog));
  H("/peer/{fp}/", A("core.fleet.read", &Server::handlePeer));
  H("/api/m/{id}/", bind(&Server::authedModule));
  H("GET /modules/{id}/{path...}", A("core.module.read", &Server::handleModuleAsset));
  if (!cfg_.WebDir.empty()) {
    files_ = http::FileServer(cfg_.WebDir);
    H("/", bind(&Server::staticHandler));
  }

  http::Handler routes = [mux](http::ResponseWriter& w, http::Request& r) { mux->Serve(w, r); };
  return httpx::Chain(FleetHandler(std::move(routes)),
                      {httpx::TagRequests(), httpx::Recover(cfg_.Logger), httpx::StripActorHeaders(),
                       httpx::SecurityHeaders(cfg_.DevMode), httpx::AccessLog(cfg_.AccessLogger.value_or(cfg_.Logger), cfg_.Proxies)});
}

}  // namespace zevra::api
