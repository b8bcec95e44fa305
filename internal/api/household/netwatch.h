// What zevra-api watches of the home network and of its own changes: the
// far-end blocks, the broker's settlements and the audit's moments, device
// presence, the modules' event streams, the connections view and the
// traffic history. The files beside it (blocks.cpp, settled.cpp,
// presence.cpp, followers.cpp, connections.cpp, traffic.cpp) share these.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/clock.h"
#include "internal/httpx/router.h"

namespace zevra::api {

// A module's decoded answer read again as a record.
template <class T>
Error fromValue(const base::json::Value& v, T& out) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(v));
  return base::json::Unmarshal(text, out);
}

// ---- far-end blocks (blocks.cpp) ----

struct blockEntry {
  std::string mac;
  std::string key;
  std::vector<std::string> addrs;
  std::string at;
  std::string by;
  void JsonFields(base::json::Fields& f);
};

struct blockState {
  bool available = false;
  std::vector<blockEntry> blocked;
  void JsonFields(base::json::Fields& f);
};

// The broker's block state; nothing when it cannot be read.
std::optional<blockState> blocks(Server& s, const Context& ctx);
// Teaches the broker the addresses the network module saw for blocked
// names; only, when not empty, limits it to that far-end key.
void learnBlocks(Server& s, const Context& ctx, const std::string& only);
// Lower-case MAC -> the name of the person who owns the device.
std::map<std::string, std::string> deviceWhose(Server& s, const Context& ctx);
// The part of a far-end key after its first ":".
std::string keyWhat(const std::string& key);

void handleBlocks(Server& s, http::ResponseWriter& w, http::Request& r);
void handleBlock(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- settlements and audit moments (settled.cpp) ----

struct settledLine {
  std::string level;
  std::string text;
  bool operator==(const settledLine&) const = default;
};
settledLine settlementLine(const std::string& subject, const std::string& scope, const std::string& outcome,
                           const std::string& reason, bool failed);
// The moment an audit entry deserves, if any; now stands in for an entry
// without a time.
std::optional<store::Moment> auditMoment(const store::AuditEntry& e, Time now);

// One settlement of the broker's settled feed.
struct settlement {
  int64_t seq = 0;
  std::string at;
  std::string subject;
  std::string scope;
  std::string outcome;
  std::string reason;
  std::string actor;
  std::string note;
  bool failed = false;
  void JsonFields(base::json::Fields& f);
};
// The moment of one settlement of the feed epoch.
store::Moment settlementMoment(const settlement& item, const std::string& epoch);

// ---- device presence (presence.cpp) ----

// A module's answer to a housekeeping request: its status, and its body or
// the failure to read it.
struct moduleReply {
  int status = 0;
  std::string body;
  Error err;
};
// A GET of path on a module's socket as the housekeeping user with the
// grant "net.access", within 5 s for the whole exchange.
Result<moduleReply> housekeepingGet(const Context& ctx, const std::string& socket, const std::string& path);

// The working maps of one sample, keyed by the lower-case MAC.
struct presenceMaps {
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> addrs;
  std::map<std::string, std::string> ifaces;
};
// The moments of new devices: one summary for count devices when summary
// is set, else one a MAC.
std::vector<store::Moment> newDeviceMoments(const std::vector<std::string>& macs, bool summary, int64_t count,
                                            const presenceMaps& m);
void handleNetDevices(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- the modules' event streams (followers.cpp) ----

// One line of a module's event stream.
struct moduleMoment {
  int64_t at = 0;  // milliseconds since 1970
  std::string kind;
  std::string level;
  std::string text;
  std::string detail;
  void JsonFields(base::json::Fields& f);
};
struct moduleEvent {
  std::string epoch;
  std::vector<std::string> cards;
  std::vector<std::string> topics;
  std::optional<moduleMoment> moment;
  int64_t seq = 0;
  bool resync = false;
  void JsonFields(base::json::Fields& f);
};

// Where a follower resumes, and whether its stream is fresh.
struct resumePoint {
  std::string epoch;
  int64_t seq = 0;
  bool fresh = true;
};

// A follower's waits after failed streams: 1, 2, 4, ... units, doubled
// while below 30 units, back to one unit after a stream that lasted long.
class followBackoff {
 public:
  followBackoff(Duration unit, Duration reset) : unit_(unit), reset_(reset), next_(unit) {}
  // The wait after a stream that lasted lasted.
  Duration after(Duration lasted);

 private:
  Duration unit_;
  Duration reset_;
  Duration next_;
};

// Handles one line of module m's stream; false when the stream must be
// opened again from the resume point.
bool handleModuleEvent(Server& s, const Context& ctx, const modreg::Module& m, resumePoint& at,
                       const moduleEvent& ev);

// Whether the router module's switch moved since the last look (never at
// the first), remembering it in seen.
bool routerFlipped(std::optional<bool>& seen, bool on);

// The grant a module's stream is asked with: its first home card's
// permission, else "<id>.access".
std::string eventsGrant(const modreg::Module& m);
// The query of one stream request, without its "?".
std::string eventsQuery(const std::string& id, const resumePoint& at, bool want_ct);

// The state of the followers, made on first use.
struct eventsState {
  std::mutex mu;
  std::map<std::string, base::context::CancelFunc> followers;
  bool wantCT = false;
  // Closed (cancelled) and replaced each time wantCT changes.
  std::pair<Context, base::context::CancelFunc> wantCh = base::context::WithCancel(base::context::Background());
  // Held for a whole presence sample; guards presenceLogged.
  std::mutex presenceMu;
  std::string presenceLogged;  // the failure logged since the last good sample
  bool presenceTimer = false;  // a sample is asked for and not yet begun
  // The first look at a new network, on the steady clock; none before.
  std::optional<base::time::SteadyTime> graceUntil;
  int64_t graceCount = 0;
  // The router module's switch at the last reconcile step.
  std::optional<bool> routerOn;
};

// ---- the connections view (connections.cpp) ----

void handleConnections(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFarName(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- traffic (traffic.cpp) ----

struct tracePoint {
  int64_t at = 0;
  int64_t in = 0;
  int64_t out = 0;
  bool operator==(const tracePoint&) const = default;
  void JsonFields(base::json::Fields& f);
};
std::vector<tracePoint> ratesFromHistory(const std::vector<store::TrafficSample>& rows);

struct trafficSample {
  Time at;
  double in = 0;
  double out = 0;
  void JsonFields(base::json::Fields& f);
};

using netCounters = std::map<std::string, std::pair<uint64_t, uint64_t>>;
// The received and sent bytes of every interface in root's
// /proc/net/dev; with an error, what was read before it.
std::pair<netCounters, Error> readProcNetDev(const std::string& root);

struct trafficRing {
 public:
  // One reading of the kernel's counters under the proc root.
  void sample(const std::string& root, Time t);
  void sampleWith(const netCounters& counters, Time t);
  std::vector<trafficSample> Recent(const std::string& iface);

 private:
  std::mutex mu;
  std::map<std::string, std::vector<trafficSample>> samples;
  netCounters last;
  Time lastAt;
};

void handleNetHistory(Server& s, http::ResponseWriter& w, http::Request& r);

// The routes of the files above, mounted by householdRoutes.
void netwatchRoutes(httpx::Router& mux, Server& s);

}  // namespace zevra::api
