// zevra-api's server object: the settings, the state that the areas of
// handlers and the background tasks of the program share, and the one HTTP
// handler that is served on every listener.
//
// Where a new page goes: into the file of its area (session_handlers.cpp,
// status_handlers.cpp, module_handlers.cpp, ...), whose handlers are plain
// functions of (Server&, ResponseWriter&, Request&) and which registers its
// own routes, one line a route with its guard, in its <area>Routes function
// (routes.h); the table in later_routes.cpp loses the lines the page takes
// over. What only one area uses stays in that area's file; a member is
// added here only for state that several areas or background tasks share.
// The household controls and the machine-to-machine side run on the same
// object: their hooks that other areas call are declared below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/health.h"
#include "internal/base/context/context.h"
#include "internal/base/http/client.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/cards/cards.h"
#include "internal/events/events.h"
#include "internal/modreg/registry.h"
#include "internal/httpx/httpx.h"
#include "internal/store/store.h"

namespace zevra::api {

namespace http = base::http;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using base::time::Duration;
using base::time::Time;

// The program's version.
inline constexpr const char* kVersion = "1.179.0";

// The password a fresh installation hands out for the first sign-in, the
// default of the first_signin_password setting. An account still holding it
// must choose another before it may do anything but read who it is, sign out
// and change its password.
inline constexpr const char* kFirstSignInPassword = "zevra";

struct Config {
  std::function<Time()> Now;  // none: the system clock
  std::string Version;
  store::Store* Store = nullptr;
  events::Hub* Hub = nullptr;
  broker::Client* Broker = nullptr;
  modreg::Registry* Modules = nullptr;  // none: no modules installed
  std::string UpgradeDir;
  std::string UpdateURL;
  std::string WebDir;  // empty: no static route
  Duration SessionTTL;  // zero or negative: 12 h
  std::string CookieName;  // empty: "zevra_session"
  bool CookieSecure = false;
  httpx::TrustedProxies Proxies;  // empty: nobody is believed
  bool DevMode = false;
  base::log::Logger Logger{"zevra-api: "};
  // Where the access log's lines go; absent: Logger.
  std::optional<base::log::Logger> AccessLogger;
  std::string CertFingerprint;
  std::string BlocklistDir;
  std::string OwnersDir;
  std::string OwnersURL;
  // The published first-sign-in password; empty: kFirstSignInPassword.
  std::string FirstPassword;
  // How long the broker's answer to the unauthenticated health probe is
  // reused, so that probes cannot fill the broker's audit log; zero or
  // negative: 5 s.
  Duration HealthCacheFor;
  // Whether a request came through the relay from the internet. Until the
  // relay exists, nothing does.
  std::function<bool(const http::Request&)> FromOutside;
  // The heartbeat's period; zero or negative: 5 s.
  Duration HeartbeatInterval;
  // The health tick's name look-up; none: lookUpWith.
  std::function<Error(const Context&, const std::string& server, const std::string& name)> LookUp;
  // The health tick's period for the housekeeping loop; zero: 30 s.
  Duration HealthEvery;
  // The name the health tick looks up; empty: kProbeName.
  std::string ProbeName;
  // The relay's name once the relay runs; none or empty: not running.
  std::function<std::string()> RelayName;
  // The steady time of the share-logins loop; none: the system clock.
  base::time::Clock* LoopClock = nullptr;
};

// One extra mDNS service the machine announces.
struct mdnsService {
  std::string type;      // "_smb._tcp.local."
  std::string instance;  // the machine's name
  int port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  bool operator==(const mdnsService&) const = default;
};

// What the share-logins loop takes from the fleet: its mDNS responder's
// SetServices (none: no responder) and the name the fleet announces.
struct shareFleet {
  std::function<void(const std::vector<mdnsService>&)> setServices;
  std::string name;
};

// The problems the health tick has announced and not yet seen the end of,
// kept in the household settings so that a restart neither repeats a
// beginning nor loses an end.
struct healthTrack {
  std::map<std::string, std::string> open;  // id -> what to say when it ends
  std::map<std::string, int64_t> fine;      // id -> OK readings since it was last not OK
  void JsonFields(base::json::Fields& f) {
    f("open", open);
    f("fine", fine);
  }
};

// The moments a pass of checks makes, and the track after it.
struct healthMomentsResult {
  std::vector<store::Moment> said;
  healthTrack next;
};
healthMomentsResult healthMoments(const healthTrack& prev, const std::vector<healthCheck>& checks);

// The health card of a list of checks.
cards::Card healthCard(const std::vector<healthCheck>& checks);

// Audit action -> the words the changes card shows for it.
const std::map<std::string, std::string>& readableActions();

// The built-in look-up: the addresses of name, asked of server over UDP
// (an IP address, or address and port), or of the system's own resolver
// configuration for any other server text.
Error lookUpWith(const Context& ctx, const std::string& server, const std::string& name);

// The sign-in limiter: a fixed window of attempts per client address.
class rateLimiter {
 public:
  rateLimiter(int limit, Duration window) : limit_(limit), window_(window) {}
  // Counts this attempt and answers whether it may go ahead.
  bool allow(const std::string& addr, Time now);
  // Forgets the windows that have ended.
  void sweep(Time now);
  size_t size();

 private:
  struct bucket {
    int count = 0;
    Time reset;
  };
  std::mutex mu_;
  const int limit_;
  const Duration window_;
  std::map<std::string, bucket> seen_;
};

// The health probe's reuse of the broker's last answer to it.
struct healthCache {
  std::mutex mu;
  bool answered = false;
  bool ok = false;
  // When the answer came, as a steady time.
  base::time::SteadyTime at;
};

class Server {
 public:
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The one handler of every listener. Built anew on every call.
  http::Handler Handler();
  // The shutdown hook of the main HTTP server: ends the long-lived answers.
  void OnShutdown();
  // Closed (done) once OnShutdown ran.
  const Context& shutdownSignal() const { return shutdown_; }

  const Config& cfg() const { return cfg_; }
  Time now() const;
  Time started() const { return started_; }
  rateLimiter& logins() { return logins_; }
  healthCache& health() { return health_; }
  // Tasks started by requests; waited for when the server goes.
  base::sync::TaskGroup& tasks() { return tasks_; }

  // ---- the guard, refusals and the audit writer (auth.cpp) ----
  http::Handler authed(std::string perm, http::Handler h);
  http::Handler authedAny(std::vector<std::string> perms, http::Handler h);
  // The session's context, or false once an answer has been written.
  bool resolveSession(http::ResponseWriter& w, http::Request& r, Context* out);
  void slideSession(http::ResponseWriter& w, const http::Request& r, store::Session& s, const std::string& token);
  void setSessionCookie(http::ResponseWriter& w, const store::Session& s);
  void clearSessionCookie(http::ResponseWriter& w);
  bool checkCSRF(http::ResponseWriter& w, const http::Request& r, const Context& ctx);
  void denied(const Context& ctx, const http::Request& r, const std::string& perm);
  void audit(const Context& ctx, store::AuditEntry e);
  // An entry of action and result for a request: its client address and
  // request id, and its user as the actor when it is signed in.
  store::AuditEntry entryOf(const http::Request& r, std::string action, std::string result) const;
  // The same for user, before a session exists.
  store::AuditEntry entryOf(const http::Request& r, std::string action, std::string result,
                            const store::User& user) const;
  std::string clientIP(const http::Request& r) const;
  bool fromOutside(const http::Request& r) const;

  // ---- the event stream and the heartbeat (events.cpp) ----
  // Publishes the heartbeat on "core.heartbeat" every period (zero or
  // negative: 5 s) until ctx ends.
  void PublishHeartbeat(const Context& ctx, Duration every);

  // ---- the machine's health (health_tick.cpp) ----
  // One pass of the checks; the housekeeping loop runs it.
  void healthTick(const Context& ctx);
  // A copy of the latest checks; empty before the first pass has ended.
  std::vector<healthCheck> healthNow();
  struct lookUp {
    std::string server;
    Error err;
    double ms = 0;
  };
  lookUp lookUpName(const Context& ctx);
  // Stores an activity moment, within the feed's limits.
  void addMoment(const Context& ctx, store::Moment m);
  // Marks Home cards due at once and wakes their publisher; never waits.
  void nudgeHome(const std::vector<std::string>& keys);
  // The recent-changes card: the newest three audit entries (home.cpp).
  cards::Card changesCard(const Context& ctx);

  // ---- broker calls (broker_calls.cpp) ----
  broker::proto::Actor actorOf(const http::Request& r) const;
  void forwardVerb(http::ResponseWriter& w, http::Request& r, std::string_view verb, const base::json::Raw& args);
  void forwardLong(http::ResponseWriter& w, http::Request& r, std::string_view verb, const base::json::Raw& args);
  http::Handler forwardBody(std::string verb);
  // forwardVerb of verb with the empty object.
  http::Handler forwardEmpty(std::string verb);
  http::Handler forwardLongEmpty(std::string verb);
  // Runs h, then announces that the pending changes may have moved.
  http::Handler thenPending(http::Handler h);
  void pendingChanged();

  // ---- the modules (status_handlers.cpp, module_handlers.cpp) ----
  // Reads the modules' on/off states from the broker into the registry.
  Error refreshModuleStates(const Context& ctx);
  // Reads a module route as the user "home" with one grant, decoding the
  // JSON answer into dest. errModuleUnavailable for a module that is off,
  // marked down or answering other than 200.
  Error moduleGetAs(const Context& ctx, const std::string& id, const std::string& path, const std::string& grant,
                    base::json::Value* dest);
  // The cached client of one module socket.
  std::shared_ptr<http::Client> moduleClient(const std::string& socket);

  // ---- what the areas still being written provide to the others ----
  // household controls (household.cpp)
  // The household's background tasks, started with the life context.
  void startHouseholdTasks(const Context& ctx);
  // Called by the audit writer for every entry: the activity feed turns
  // some of them into moments.
  void auditNoted(const Context& ctx, const store::AuditEntry& e);

  // machine-to-machine side and relay (fleet.cpp)
  // The layer in front of the router that takes the fleet's own requests;
  // until the fleet exists it refuses every path under "/fleet/".
  http::Handler FleetHandler(http::Handler next);
  // Counts a failed sign-in from outside towards the relay's block.
  void relayFailed(const std::string& addr);
  // Started with TLS on; an error means the fleet cannot pair.
  Error startFleet(const Context& ctx, const std::string& dir, int port);

  // Linux logins of the accounts (ssh.cpp)
  // Copies a password just typed to the account's Linux login.
  void sshPassword(const Context& ctx, const store::User& user, const std::string& password, bool only_if_unsynced);
  // The same in a task of its own, for a sign-in that must not wait.
  void sshPasswordSoon(const store::User& user, const std::string& password);
  // Tells the broker every account and which are enabled administrators;
  // false when it did not go through (the next housekeeping tick retries).
  bool sshReconcile(const Context& ctx);
  // Records the machine's keys of administrators whose keys are unknown.
  void noteSSHKeys(const Context& ctx);
  // The broker offers no SSH accounts; once true, true until restart.
  bool sshAccountsOff();
  bool sshDirty();
  // The housekeeping loop's part: a reconcile when it starts, then on each
  // tick while the last one did not go through.
  void sshHousekeeping(const Context& ctx, bool starting);
  struct sshState {
    std::mutex reconciling;  // held for a whole reconcile and its key noting
    std::mutex mu;           // guards the fields below
    bool dirty = false;
    std::map<std::string, base::json::Raw> outcomes;  // username -> the broker's record
    std::string problem;
    bool off = false;
  };
  sshState& ssh() { return ssh_; }

  // Second factors begun and not yet confirmed (totp.cpp): in memory only,
  // one per user, each for 10 minutes.
  struct totpPending {
    std::string secret;
    Time until;
  };
  class totpSetupsMap {
   public:
    void put(int64_t user_id, std::string secret, Time until);
    std::optional<totpPending> get(int64_t user_id);
    void drop(int64_t user_id);

   private:
    std::mutex mu;
    std::map<int64_t, totpPending> m;
  };
  totpSetupsMap& totpSetups() { return totpSetups_; }

  // The share logins (shares.cpp). A kick brings the next push forward to
  // a second later and never waits.
  base::sync::Kick& sharesKickC() { return sharesC_; }
  // Pushes every share login now and every 30 s until ctx ends; started
  // once, by the fleet's start.
  void sharesLoop(const Context& ctx, const shareFleet& fleet);
  void pushShareLogins(const Context& ctx, const shareFleet& fleet);

 private:
  Config cfg_;
  Time started_;
  rateLimiter logins_;
  Context shutdown_;
  base::context::CancelFunc closeShutdown_;
  std::once_flag closeOnce_;

  healthCache health_;

  std::atomic<bool> statesFailed_{false};

  std::mutex moduleClientsMu_;
  std::map<std::string, std::shared_ptr<http::Client>> moduleClients_;

  base::sync::TaskGroup tasks_;

  // Taken for a whole health pass, before healthMu_.
  std::mutex healthRun_;
  std::mutex healthMu_;  // guards healthLast_ and healthDNSFails_
  std::vector<healthCheck> healthLast_;
  int healthDNSFails_ = 0;

  bool sshReconcileLocked(const Context& ctx);
  sshState ssh_;
  totpSetupsMap totpSetups_;
  base::sync::Kick sharesC_;
};

extern const Error errModuleUnavailable;

// The channels of the events hub that zevra-api registers at start, in
// this order.
const std::vector<events::Channel>& CoreChannels();

// Handler builders that do not need the server.
bool readOnlyMethod(std::string_view method);
std::string moduleAction(std::string_view id, std::string_view path);
std::string itoa(int64_t v);

}  // namespace zevra::api
