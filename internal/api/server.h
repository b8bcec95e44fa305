// zevra-api's server object: the settings, the state that the areas of
// handlers and the background tasks of the program share, and the one HTTP
// handler that is served on every listener.
//
// Where a new page goes: into the file of its area (accounts/session_handlers.cpp,
// status_handlers.cpp, system/module_handlers.cpp, ...), whose handlers are plain
// functions of (Server&, ResponseWriter&, Request&) and which registers its
// own routes, one line a route with its guard, in its <area>Routes function
// (routes.h). What only one area uses stays in that area's file; a member is
// added here only for state that several areas or background tasks share.
// The household controls and the machine-to-machine side run on the same
// object: their hooks that other areas call are declared below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/audit_bound.h"
#include "internal/api/health.h"
#include "internal/api/home.h"
#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/http/client.h"
#include "internal/base/http/message.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/near.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/base/tls/tls.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/cards/cards.h"
#include "internal/events/events.h"
#include "internal/httpx/httpx.h"
#include "internal/modreg/registry.h"
#include "internal/owners/owners.h"
#include "internal/relay/relay.h"
#include "internal/store/store.h"

namespace zevra::mdns {
class PacketConn;
}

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

// A list a fresh machine offers, switched off.
struct DefaultBlocklist {
  std::string ID;  // a list id: ^[a-z0-9][a-z0-9-]{0,31}$
  std::string Name;
  std::string URL;
};

// The built-in defaults of the blocklist_default_* settings, in order: an
// ads-and-tracking hosts file, then a list of domains each blocked with
// every name below it.
const std::vector<DefaultBlocklist>& builtInBlocklists();
// Whether id is a list id: ^[a-z0-9][a-z0-9-]{0,31}$ (household/blocklists.cpp,
// beside the built-in lists).
bool validListID(std::string_view id);

// The waits of what zevra-api follows of the network and the broker; zero or
// negative: the value after each.
struct watchTimes {
  Duration Quiet;            // a module stream without a line ends: 45 s
  Duration BackoffUnit;      // a follower's first wait after a failure: 1 s
  Duration BackoffReset;     // a stream this long sets the wait back: 60 s
  Duration Reconcile;        // which modules are followed: every 5 s
  Duration PresenceSoon;     // a sample after the network changed: 1 s
  Duration FirstLook;        // the first minutes on a new network: 10 min
  Duration SettledDeadline;  // one long-poll of the settled feed: 28 s
  Duration SettledRetry;     // after a failed long-poll: 5 s
};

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
  // Networks a list's address may lead into besides where any list may
  // (a test's own server on loopback); none on an installed machine.
  std::vector<base::net::Prefix> BlocklistReachAlso;
  // The most names the lists that are on may hold together; zero or less:
  // what this machine's memory holds well.
  int64_t BlocklistNameBudget = 0;
  // The lists a fresh machine offers; none: nothing is offered.
  std::vector<DefaultBlocklist> DefaultBlocklists;
  std::string OwnersDir;
  std::string OwnersURL;
  // The published first-sign-in password; empty: kFirstSignInPassword.
  std::string FirstPassword;
  // How long the broker's answer to the unauthenticated health probe is
  // reused, so that probes cannot fill the broker's audit log; zero or
  // negative: 5 s.
  Duration HealthCacheFor;
  // Whether a request came through the relay from the internet; none: its
  // connection came in on the relay's "relay:outside".
  std::function<bool(const http::Request&)> FromOutside;
  // The heartbeat's period; zero or negative: 5 s.
  Duration HeartbeatInterval;
  // The health tick's name look-up; none: lookUpWith.
  std::function<Error(const Context&, const std::string& server, const std::string& name)> LookUp;
  // The housekeeping loop's periods of the health tick, the schedules' tick
  // and the usage tick, and its delay before the first look at the release
  // site; zero or negative: 30 s, 15 s, 60 s and 5 minutes.
  Duration HealthEvery;
  Duration ScheduleEvery;
  Duration UsageEvery;
  Duration SiteFirst;
  // The name the health tick looks up; empty: kProbeName.
  std::string ProbeName;
  // Told the keys of every Home nudge the activity feed makes; none: only
  // the publisher hears of them.
  std::function<void(const std::vector<std::string>& keys)> OnNudge;
  // The fleet's mDNS socket; none: UDP port 5353 on every allowed
  // interface.
  std::function<Result<std::unique_ptr<mdns::PacketConn>>()> MDNSListen;
  // The machine's host name; none: the system's.
  std::function<std::string()> HostName;
  // The machine's own addresses, which no address another machine tells
  // may name; none: those of its interfaces.
  std::function<std::vector<base::net::IP>()> OwnAddresses;
  // The clock of the background tickers (the Home publisher's, the
  // housekeeping loop's) and of the Home's wait for its cards; none: the
  // system clock.
  base::time::Clock* Clock = nullptr;
  // The relay's name once the relay runs; none or empty: not running.
  std::function<std::string()> RelayName;
  // The steady time of the share-logins loop; none: the system clock.
  base::time::Clock* LoopClock = nullptr;
  // The clock the schedules, pauses and allowances go by; none: the
  // system clock.
  std::function<Time()> RulesNow;
  // The release-signing key of the download site's list; empty: the key
  // built into the program.
  base::crypto::PublicKey ReleaseKey;
  // The download site's client; none: a plain client without an overall
  // time limit.
  std::shared_ptr<http::Client> SiteClient;
  // The period of the household tick and the presence sampling beside it;
  // zero or negative: 30 s.
  Duration HouseholdEvery;
  // Packets a device sends in a usage period for the period to count as a
  // minute used; zero or negative: 120.
  int64_t ActivePackets = 0;
  watchTimes Watch;
  // The root /proc/net/dev is read under; empty: "/".
  std::string ProcRoot;
  // Which clients are at home, shared with the connection caps; none: one
  // of the server's own over the machine's ports.
  std::shared_ptr<base::net::HomeNetworks> Home;
};

// Which clients are at home over the machine's ports, with Router read
// from modules (none: off).
std::shared_ptr<base::net::HomeNetworks> NewHomeNetworks(modreg::Registry* modules);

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

struct fleetState;
struct eventsState;
struct trafficRing;
struct presenceMaps;
struct relayState;
class spooled;
struct fetchedState;
struct fleetConn;
struct Facts;
struct FactStatus;
struct FactModule;
struct readWave;

// How the relay side starts (fleet/relay.cpp); start-up fills it in.
struct RelayOptions {
  std::string Dir;  // where "relay.json" is
  // This machine's name at the relay; may give "".
  std::function<std::string()> Name;
  // Takes every connection the relay hands over.
  std::function<void(const relay::Conn&)> Put;
  // What must vouch for the relay's certificate; empty: the system's roots.
  std::vector<base::crypto::Certificate> Roots;
  relay::DialFunc Dial;  // none: the client's own
  // How long a join waits for the control connection, and how long the
  // outside switch waits for the relay's verdict; zero: 12 s and 240 s.
  Duration JoinWait;
  Duration OutsideWait;
  // The relay client's clock; none: the system clock.
  base::time::Clock* Clock = nullptr;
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
// The same, asking every one of servers at once within one deadline (the
// context's, at most 3 s).
Error lookUpAt(const Context& ctx, const std::vector<std::string>& servers, const std::string& name);

// The jobs of the housekeeping loop that other areas own, in the places
// where the loop calls them (system/housekeeping.cpp has the order). An area
// attaches its job by setting its slot before the loop starts, which
// start-up starts after the household's and the fleet's starts; an empty
// slot does nothing. The loop's own jobs (the health tick, the module
// states and daemons, the store's clean-ups, the sign-in limiter's sweep)
// are not slots.
struct housekeepingJobs {
  using Job = std::function<void(const Context&)>;
  // household controls
  Job ensureDefaultBlocklists;
  Job refreshDueBlocklists;
  Job refreshOwners;  // run as a task of its own
  Job householdTick;
  Job sampleDevicePresence;
  Job learnBlocks;  // every block, none named
  Job sampleNetTraffic;
  Job usageTick;
  Job rulesTick;
  // machine-to-machine side: a look at the release site when one is due;
  // run as a task of its own
  Job siteTick;
  // Linux logins of the accounts: whether a reconcile is owed, and the
  // reconcile
  std::function<bool()> sshDirty;
  Job sshReconcile;
  // Periodic jobs beyond those above, each on a ticker of its own period
  // (first run one period after the start), in the loop like the rest.
  struct periodic {
    Duration every;
    Job job;
  };
  std::vector<periodic> more;
};

// The rows from outside that a minute writes one by one, across all callers.
inline constexpr int kOutsideRowsAMinute = 20;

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

// The broker's last answer to the health probe, read by every probe: one
// word, so that probes on many cores read it without taking turns. It
// holds when the answer came (a steady time in nanoseconds) above two
// flags: kept, and whether it was good; 0 while nothing is kept.
struct healthCache {
  static constexpr int64_t kKept = 2;
  static constexpr int64_t kGood = 1;
  std::atomic<int64_t> word{0};
};

class Server {
 public:
  explicit Server(Config cfg);
  // Waits for the tasks that requests and the Home started.
  ~Server();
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
  base::time::Clock& clock() const;
  Time started() const { return started_; }
  // Whole seconds since started, never below 0.
  int64_t uptimeSeconds() const;
  rateLimiter& logins() { return logins_; }
  healthCache& health() { return health_; }
  // Tasks started by requests; waited for when the server goes.
  base::sync::TaskGroup& tasks() { return tasks_; }

  // ---- the guard, refusals and the audit writer (auth.cpp) ----
  http::Handler authed(std::string perm, http::Handler h);
  http::Handler authedAny(std::vector<std::string> perms, http::Handler h);
  // The session's context, or false once an answer has been written.
  bool resolveSession(http::ResponseWriter& w, http::Request& r, Context* out);
  // Moves the session's expiry on when it is due, and gives the new one.
  std::optional<Time> slideSession(http::ResponseWriter& w, const http::Request& r, const store::Session& s,
                                   std::string_view token);
  void setSessionCookie(http::ResponseWriter& w, const store::Session& s);
  void clearSessionCookie(http::ResponseWriter& w);
  bool checkCSRF(http::ResponseWriter& w, const http::Request& r, const Context& ctx);
  void denied(const Context& ctx, const http::Request& r, const std::string& perm);
  void audit(const Context& ctx, store::AuditEntry e);
  // Writes e, a row that a caller nobody signed in as can cause at will (a
  // refused sign-in) or a peer can (its reports), within the bound on such
  // rows: the first few of each minute across all callers as they come,
  // the rest counted by source (auditSource of the entry's address unless
  // one is given) into the minute's summary. Whether e was written itself.
  bool auditOutside(const Context& ctx, store::AuditEntry e, std::string_view source = "");
  // Writes the summary of a minute that has ended; with all, of the one
  // still going too (at the end).
  void flushOutsideAudit(bool all);
  // An entry of action and result for a request: its client address and
  // request id, and its user as the actor when it is signed in.
  store::AuditEntry entryOf(const http::Request& r, std::string action, std::string result) const;
  // The same for user, before a session exists.
  store::AuditEntry entryOf(const http::Request& r, std::string action, std::string result,
                            const store::User& user) const;
  std::string clientIP(const http::Request& r) const;
  bool fromOutside(const http::Request& r) const;
  // Whether a sign-in's failures (and a session's wrong codes) count
  // toward the lock kept for outside: through the relay from the internet,
  // or from a client that is not at home (atHome()). What a refusal says
  // still goes by fromOutside.
  bool lockFromOutside(const http::Request& r);
  // Which clients are at home: loopback and the networks of the ports
  // that are no uplink; the connection caps keep their reserve for them.
  base::net::HomeNetworks& atHome() { return *cfg_.Home; }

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

  // ---- the Home cards (home.cpp) ----
  // The publisher's state, made on first use.
  homeState& home();
  // The catalogue as it stands now, in the Home's order.
  std::vector<homeEntry> homeCatalog();
  // The same, shared: worked out again only once the registry changed.
  std::shared_ptr<const homeCatalogue> homeCatalogNow();
  std::vector<homeEntry> catalogFromRecords();
  // The card channel of perm, registered in the hub the first time.
  std::string ensureChannel(homeState& st, const std::string& perm);
  // The same for the channel already named; whether it is in the hub.
  bool ensureChannelNamed(homeState& st, const std::string& perm, const std::string& name);
  // The publisher loop: a pass every 250 ms and on every nudge until ctx
  // ends.
  void PublishHome(const Context& ctx);
  // Starts one fetch task per group of the due entries and returns at once;
  // the context it gives ends once all the tasks it started have finished.
  // With running, the end of each group left out because its fetch was
  // running already is added there.
  Context dispatch(const Context& ctx, homeState& st, const std::vector<homeEntry>& due,
                   std::vector<Context>* running = nullptr);
  void fetchGroup(const Context& ctx, homeState& st, const std::vector<homeEntry>& group);
  // Card id -> card for entries of one module; nothing when the module gave
  // no usable answer.
  std::optional<std::map<std::string, cards::Card>> askCards(const Context& ctx,
                                                             const std::vector<homeEntry>& entries);
  // Marks Home cards due at once and wakes their publisher; never waits.
  void nudgeHome(const std::vector<std::string>& keys);
  base::sync::Kick& homeWakeCh();
  // Card key -> cached JSON for the entries, fetching those not cached yet
  // for up to a second.
  std::map<std::string, std::string> homeSnapshot(const Context& ctx, const std::vector<homeEntry>& entries);
  // The same, sharing the cached bytes: entries[i]'s card at i, none
  // where it has none. When the cards are the cache as it stood after some
  // count of its changes (every card was cached already, or is after the
  // wait, with the ones read before it unchanged), *whole gets that count.
  std::vector<std::shared_ptr<const std::string>> homeSnapshot(const Context& ctx,
                                                               const std::vector<const homeEntry*>& entries,
                                                               std::optional<uint64_t>* whole = nullptr);
  // The core cards the entries ask for, by card id.
  std::map<std::string, cards::Card> coreCards(const Context& ctx, const std::vector<homeEntry>& entries);
  // The recent-changes card: the newest three audit entries.
  cards::Card changesCard(const Context& ctx);

  // ---- module switching, install jobs, pending changes ----
  // Checks the module's daemon at once and every 200 ms until it answers
  // up (or stops answering, for up false), 5 s have passed or ctx ends;
  // whether it followed.
  bool followDaemon(const Context& ctx, const std::string& id, bool up);
  // The one-slot kick of the share-logins task.
  base::sync::Kick& sharesKickC() { return sharesKick_; }
  // True exactly once per finished job id.
  bool noteJobFinished(const std::string& id);
  // One timer for the soonest deadline of a waiting change plus 2 s, which
  // tells open pages to ask again.
  void armPendingTimer(Time deadline);
  // Serialises bundle uploads, which share one spool file.
  std::mutex& bundleMu() { return bundleMu_; }
  // Held by whoever writes "incoming.tar.gz" and the kept release: an
  // upload waits for it, the fleet's and the site's fetchers only try.
  std::mutex& releaseMu() { return releaseMu_; }
  // What holds releaseMu, for an upload that finds it taken: the text that
  // says so, and for an automatic fetch from a peer, the cancel function
  // by which it gives way. Guarded by its own mutex, never held while
  // waiting for releaseMu.
  struct releaseHolder {
    std::mutex mu;
    std::string what;
    base::context::CancelFunc giveWay;
    bool gaveWay = false;
  };
  releaseHolder& releaseHeld() { return releaseHeld_; }

  // ---- the housekeeping loop (system/housekeeping.cpp) ----
  // The slots of other areas' jobs; set before Housekeeping starts.
  housekeepingJobs& housekeeping() { return jobs_; }
  // zevra-api's periodic work, one job at a time, until ctx ends.
  void Housekeeping(const Context& ctx);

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

  // ---- the modules (status_handlers.cpp, system/module_handlers.cpp) ----
  // Reads the modules' on/off states from the broker into the registry.
  Error refreshModuleStates(const Context& ctx);
  // Reads a module route as the user "home" with one grant, decoding the
  // JSON answer into dest. errModuleUnavailable for a module that is off,
  // marked down or answering other than 200.
  Error moduleGetAs(const Context& ctx, const std::string& id, const std::string& path, const std::string& grant,
                    base::json::Value* dest);
  // The same, giving the answer's text as it came, for a reader that
  // decodes it into its own types.
  Error moduleGetText(const Context& ctx, const std::string& id, const std::string& path, const std::string& grant,
                      std::string* dest);
  // The cached client of one module socket.
  std::shared_ptr<http::Client> moduleClient(const std::string& socket);

  // ---- what the areas still being written provide to the others ----
  // household controls (household/household.cpp)
  // The household's background tasks, started with the life context.
  void startHouseholdTasks(const Context& ctx);
  // Called by the audit writer for every entry: the activity feed turns
  // some of them into moments.
  void auditNoted(const Context& ctx, const store::AuditEntry& e);
  // The DNS blocklists (household/blocklists.cpp): the defaults offered to an empty
  // table, the download of the lists that are due or of all that are on,
  // the download step of one list, and the resolver's reload, which
  // answers why the resolver did not reload (empty when it did).
  void ensureDefaultBlocklists(const Context& ctx);
  void refreshDueBlocklists(const Context& ctx);
  void refreshBlocklists(const Context& ctx);
  // Downloads one list that is on and records how it went; the failure, if
  // it failed.
  Error fetchOne(const Context& ctx, const std::string& id);
  // The most names the lists that are on may hold together.
  int64_t blocklistBudget() const;
  std::string reloadResolver(const Context& ctx);
  // The household's hourly work, for the housekeeping loop to call; it
  // starts what takes long in a task of its own and returns.
  void householdHousekeeping(const Context& ctx);
  // Taken around moving list files to and from their paused names.
  std::mutex& adPauseMu() { return adPauseMu_; }
  // Held by whoever writes or removes one list's files.
  std::shared_ptr<std::mutex> listLock(const std::string& id);
  // The network-owner table's keeper; none when owners_dir is empty or
  // before the household's tasks have started.
  owners::Keeper* owners() { return owners_.get(); }
  // The Home card "core/activity": the five newest moments (household/activity.cpp).
  cards::Card activityCard(const Context& ctx);
  // Records one household action: its audit entry, and, with a moment
  // text, the household moment of it (household/activity.cpp).
  void hhAudit(const http::Request& r, const std::string& action, const std::string& target,
               const std::string& detail, bool ok, const std::string& moment);
  // Whether a Home listens to the connections card, so that the network
  // module's connection events are worth following.
  void setWantConntrack(bool want);

  // what zevra-api follows of the network and the broker (household/netwatch.h)
  // The modules' event streams and the broker's settled feed, until ctx
  // ends.
  void FollowEvents(const Context& ctx);
  // The one-second traffic ring's sampler, until ctx ends.
  void SampleTraffic(const Context& ctx);
  eventsState& events();
  trafficRing& traffic();
  // The current wish for connection events and the signal of its change.
  std::pair<bool, Context> wantConntrack();
  // A presence sample a second from now, merged with one already asked.
  void presenceSoon(const Context& ctx);
  void sampleDevicePresence(const Context& ctx);
  void noteNewDevices(const Context& ctx, const std::vector<std::string>& added, bool was_empty,
                      const presenceMaps& maps);
  void followSettled(const Context& ctx);
  void refreshOwners(const Context& ctx);
  void sampleNetTraffic(const Context& ctx);

  // pauses, schedules, allowances and the household page (household/pauses.cpp,
  // household/schedules.cpp, household/allowances.cpp, household/page.cpp)
  // The rules clock.
  Time rulesNow() const;
  // The rules lock, released at the first call or at the end, whichever
  // comes first; never held across a broker call.
  class rulesUnlock {
   public:
    explicit rulesUnlock(std::mutex& mu) : lock_(mu) {}
    void operator()() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    std::unique_lock<std::mutex> lock_;
  };
  rulesUnlock lockRules() { return rulesUnlock(rulesMu_); }
  // Brings the broker's rule pauses in line with the schedules and the
  // used-up allowances; takes the rules lock itself.
  void rulesTick(const Context& ctx);
  // Counts the minutes of internet time used since the last tick.
  void usageTick(const Context& ctx);
  // Ends an ad pause whose time has passed.
  void householdTick(const Context& ctx);
  // Serialises the household actions' throttles and the ad pause's key
  // with its files.
  std::mutex& throttleMu() { return throttleMu_; }
  // Held while a device's owner is read and changed.
  std::mutex& ownerMu() { return ownerMu_; }
  // Gives the broker the devices the household has named (an owner given)
  // and the DHCP names they hold, when they differ from what it was last
  // given, so that no other device takes their names.
  void syncNamedDevices(const Context& ctx);

  // machine-to-machine side and relay (fleet*.cpp)
  // The layer in front of the router that takes the fleet's own requests:
  // "/fleet/" paths under any other name answer 404.
  http::Handler FleetHandler(http::Handler next);
  // The HTTPS server's configuration with the fleet name's own chosen per
  // handshake.
  base::tls::ServerConfigPtr FleetTLS(base::tls::ServerConfigPtr base);
  // Counts a failed sign-in from outside towards the relay's block.
  void relayFailed(const std::string& addr);
  // The relay (fleet/relay.cpp): started with TLS on, right after the fleet.
  void StartRelay(const Context& ctx, RelayOptions opt);
  std::shared_ptr<relayState> relayReady();
  // A client of the relay name with the fleet identity; none without one.
  std::shared_ptr<relay::Client> relayClient(relayState& st, const std::string& name);
  // Starts the client of the setting, ending the one before.
  void relayConnect(const std::shared_ptr<relayState>& st);
  // The machines joined to the relay, as last heard; never waits.
  std::vector<relay::Peer> relayZevras();
  Result<http::Conn> dialRelay(const Context& ctx, const std::string& name);
  base::json::Value relayView();
  // Started with TLS on; an error means the fleet cannot pair.
  Error startFleet(const Context& ctx, const std::string& dir, int port);
  // The fleet state once startFleet has made it.
  std::shared_ptr<fleetState> fleetReady();
  // The LAN ports the fleet side knows while Router is on; none before it
  // knows them, with Router off or without a fleet.
  std::optional<std::set<std::string>> fleetLAN();
  // Publishes "changed" on "core.fleet".
  void fleetChanged();
  std::map<std::string, std::string> fleetTXT(fleetState& f);
  void refreshWAN(const Context& ctx, fleetState& f);
  // The network module's view or the router mode may have changed.
  void fleetNetChanged(const Context& ctx);
  // Whether a request came from the internet side.
  bool onWAN(fleetState& f, const http::Request& r);
  void fleetLoop(const Context& ctx, fleetState& f);
  // The one-line health made of this machine's Home cards, and its uptime.
  std::pair<FactStatus, int64_t> statusLine(const Context& ctx);
  Facts myFacts(const Context& ctx, fleetState& f);
  std::vector<FactModule> myModules();
  // The fleet client (fleet/client.cpp).
  Result<fleetConn> dialFleet(const Context& ctx, fleetState& f, const std::string& address, const std::string& pin);
  // One request on a connection from dialFleet; the JSON answer of a 200
  // goes to answer when given.
  Error fleetDo(const Context& ctx, fleetConn& c, const std::string& method, const std::string& path,
                const std::optional<std::string>& body, std::string* answer);
  // Starts a facts read of every machine seen that is due; the wave
  // tells when those reads have ended.
  std::shared_ptr<readWave> startPeerReads(const Context& ctx, fleetState& f, bool force);
  // startPeerReads of the machines that are due, when the fleet runs;
  // false without a fleet.
  bool startDuePeerReads(const Context& ctx);
  void readPeers(const Context& ctx, fleetState& f, bool force);
  void readPeer(const Context& ctx, fleetState& f, const store::Peer& p);
  Time failedAt(const std::string& fp);
  // The fleet's step in every Home pass; returns at once.
  void peerTick(const Context& ctx);
  // The paired machines' Home entries and their cards' JSON by key.
  std::pair<std::vector<homeEntry>, std::map<std::string, std::string>> peerCatalog(const Context& ctx);

  // Linux logins of the accounts (accounts/ssh.cpp)
  // What became of a password copied to an account's Linux login.
  enum class sshCopied {
    kSet,      // the broker took it (or had it, or keeps no Linux login of the account)
    kNoLogin,  // no Linux login to keep: SSH accounts are off, or not an administrator
    kSkipped,  // not sent: switched off, a password to change first, or the published one
    kNotSet,   // the broker did not take it
  };
  // Copies a password just typed to the account's Linux login. One the
  // broker did not take leaves a reconcile owed, which locks the old one
  // once the broker answers again.
  sshCopied sshPassword(const Context& ctx, const store::User& user, const std::string& password,
                        bool only_if_unsynced);
  // A password the account has just been given here (made, reset, its own
  // change): copied, and the account's mark of a Linux password out of step
  // cleared once it is in step. False when the Linux password was not
  // changed.
  bool sshNewPassword(const Context& ctx, const store::User& user, const std::string& password);
  // The sign-in's step, in a task of its own so that the sign-in does not
  // wait: the password typed is copied when the Linux one is not known to be
  // in step with it, and always while the account's mark says it is not.
  void sshPasswordSoon(const store::User& user, const std::string& password);
  // Locks the old Linux password of every account marked to lock; false
  // when one could not be (the next tick tries again).
  bool sshLockOld(const Context& ctx);
  // Tells the broker every account and which are enabled administrators,
  // then locks the old Linux passwords marked to lock; false when either
  // did not go through (the next housekeeping tick retries).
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
    // Held by a password's copy with the mark it reads or clears, and by the
    // locking of old passwords, so that neither undoes the other.
    std::mutex passwords;
    std::mutex mu;           // guards the fields below
    bool dirty = false;
    std::map<std::string, base::json::Raw> outcomes;  // username -> the broker's record
    std::string problem;
    bool off = false;
  };
  sshState& ssh() { return ssh_; }

  // Writes a backup's account records into the database and brings the
  // SSH accounts in line (system/backup.cpp).
  Error writeAccounts(const http::Request& r, const base::json::Raw& accounts);

  // The machine's own controls: the actor of a log read (system/logs.cpp), and
  // the audit entries of the updates and machine routes (system/os.cpp).
  broker::proto::Actor logActor(const http::Request& r) const;
  void osAudit(const http::Request& r, const std::string& action, const std::string& result,
               const std::string& detail);
  void machineAudit(const http::Request& r, const std::string& action, const std::string& target,
                    const std::string& result, const std::string& detail);

  // Second factors begun and not yet confirmed (accounts/totp.cpp): in memory only,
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

  // The share logins (accounts/shares.cpp). A kick brings the next push forward to
  // a second later and never waits.
  // Pushes every share login now and every 30 s until ctx ends; started
  // once, by the fleet's start.
  void sharesLoop(const Context& ctx, const shareFleet& fleet);
  void pushShareLogins(const Context& ctx, const shareFleet& fleet);

 private:
  Config cfg_;
  Time started_;
  rateLimiter logins_;
  // The rows from outside of the current minute, which ends at ends.
  struct outsideRows {
    std::mutex mu;
    auditBound bound{kOutsideRowsAMinute};
    Time ends;
  } outside_;
  Context shutdown_;
  base::context::CancelFunc closeShutdown_;
  std::once_flag closeOnce_;

  healthCache health_;

  std::atomic<bool> statesFailed_{false};

  std::mutex moduleClientsMu_;
  std::map<std::string, std::shared_ptr<http::Client>> moduleClients_;

  base::sync::TaskGroup tasks_;

  // The household's downloads: the client they go through, one lock per
  // list so that one download at a time writes its files, and whether the
  // hourly refresh is still running.
  http::Client web_;
  std::mutex adPauseMu_;
  std::mutex listLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> listLocks_;
  std::atomic<bool> blocklistsBusy_{false};
  std::unique_ptr<owners::Keeper> owners_;
  std::atomic<bool> ownersBusy_{false};
  std::once_flag eventsOnce_;
  std::shared_ptr<eventsState> eventsS_;
  std::once_flag trafficOnce_;
  std::shared_ptr<trafficRing> trafficS_;
  std::mutex fleetMu_;  // guards fleetS_ and relayS_ only
  std::shared_ptr<fleetState> fleetS_;
  std::shared_ptr<relayState> relayS_;

  // Taken for a whole health pass, before healthMu_.
  std::mutex healthRun_;
  std::mutex healthMu_;  // guards healthLast_ and healthDNSFails_
  std::vector<healthCheck> healthLast_;
  int healthDNSFails_ = 0;

  base::sync::Kick sharesKick_;
  std::mutex jobMu_;  // guards lastJobSeen_
  std::string lastJobSeen_;
  std::mutex bundleMu_;
  std::mutex releaseMu_;
  releaseHolder releaseHeld_;
  // Shared with the armed timer's callback, which may run after the
  // server has gone.
  struct pendingTimer {
    std::mutex mu;
    Time at;  // zero: none armed
    base::time::Timer t;
    uint64_t armed = 0;  // which arming t is
  };
  std::shared_ptr<pendingTimer> pending_ = std::make_shared<pendingTimer>();
  housekeepingJobs jobs_;

  std::mutex rulesMu_;
  std::mutex throttleMu_;
  std::mutex ownerMu_;
  std::mutex namedMu_;
  std::string namedSent_;  // the list the broker took last
  // The usage tick's last reading of each counted address, and whether the
  // broker has been asked to count; the housekeeping task alone uses them.
  struct usageSeen {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    std::string since;
    Time at;
  };
  std::map<std::string, usageSeen> usageLast_;
  bool usageWatched_ = false;

  std::once_flag homeOnce_;
  std::unique_ptr<homeState> homeS_;
  base::sync::Kick homeWake_;
  // answered is set when the broker answered the reconcile.
  bool sshReconcileLocked(const Context& ctx, bool* answered);
  sshState ssh_;
  totpSetupsMap totpSetups_;
};

extern const Error errModuleUnavailable;

// The channels of the events hub that zevra-api registers at start, in
// this order.
const std::vector<events::Channel>& CoreChannels();

// Handler builders that do not need the server.
bool readOnlyMethod(std::string_view method);
std::string moduleAction(std::string_view id, std::string_view path);
std::string itoa(int64_t v);

// The answer of a call that only says it went through, and of one that
// did not, with the sentence the page shows.
struct okAnswer {
  bool ok = true;
  void JsonFields(base::json::Fields& f) { f("ok", ok); }
};
struct problemReply {
  bool ok = false;
  std::string problem;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("problem", problem);
  }
};

}  // namespace zevra::api
