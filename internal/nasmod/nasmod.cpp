/*
 * Answers the module's HTTP routes by asking the broker. The state and sessions routes work on raw
 * JSON and add or pick out a single member, while the cards route decodes the same broker results
 * into the small structs below and hands them to homecards. The changes have no handlers of their
 * own: a table in Routes pairs each path with a broker verb, and a forwarder is built from each
 * pair. Reads are guarded by "nas.access" and changes by "nas.manage". The handlers keep nothing
 * between requests.
 */
#include "internal/nasmod/nasmod.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/homecards/homecards.h"
#include "internal/homecards/nas.h"

namespace zevra::nasmod {

namespace {

namespace mf = moduleframe;
namespace http = base::http;
namespace json = base::json;
using base::errors::Error;

struct scrubState {
  int64_t uncorrectable = 0;
  void JsonFields(json::Fields& f) { f("uncorrectable", uncorrectable); }
};
struct mountEntry {
  std::string name;
  bool mounted = false, mirror = false;
  int64_t missing = 0;
  std::string op;
  int64_t copied = 0, errors = 0, bytes = 0, free = 0;
  // Optional because a mount may come without a scrub; cardsRoute then passes zero uncorrectable
  // errors.
  std::optional<scrubState> scrub;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("mounted", mounted);
    f("mirror", mirror);
    f("missing", missing);
    f("op", op);
    f("copied", copied);
    f("errors", errors);
    f("bytes", bytes);
    f("free", free);
    f("scrub", scrub);
  }
};
struct nasState {
  std::vector<mountEntry> mounts;
  std::vector<json::Raw> shares;  // only counted
  void JsonFields(json::Fields& f) {
    f("mounts", mounts);
    f("shares", shares);
  }
};
struct nasSessions {
  std::vector<homecards::ShareSession> sessions;
  void JsonFields(json::Fields& f) { f("sessions", sessions); }
};

void stateRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "the privileged helper is not running");
  json::Raw result;
  // A failed call is answered as unavailable with the broker's own text, unlike sessionsRoute,
  // which falls back to an empty list.
  if (Error err = env.broker->CallRaw(r.ctx(), "nas.state", json::Raw("{}"), &result, mf::actorOf(r)); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  // The grant belongs to this caller, so the member is worked out per request. The value is raw
  // JSON, so it arrives as a boolean and not as a string.
  mf::writeJSON(w, 200,
                mf::withMember(result, "can_manage", json::Raw(mf::allowed(r, "nas.manage") ? "true" : "false")));
}

void sessionsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  // Starts as an empty array, so without a broker or after a failed call the answer is still 200
  // with no sessions.
  json::Raw list("[]");
  json::Raw result;
  if (env.broker != nullptr &&
      env.broker->CallRaw(r.ctx(), "nas.sessions", json::Raw("{}"), &result, mf::actorOf(r)).ok()) {
    list = mf::memberRaw(result, "sessions");
  }
  mf::writeJSON(w, 200, mf::withMember(json::Raw(), "sessions", list));
}

void cardsRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  cards::Reply reply;
  bool disks = homecards::Wants(r, "disks"), shares = homecards::Wants(r, "shares");
  // With neither card wanted, the empty reply goes out without a broker call.
  if (!disks && !shares) return mf::writeJSON(w, 200, reply);
  auto actor = mf::actorOf(r);
  nasState st;
  // Both cards are built from the state, so without it each requested one says it is not
  // reporting. Testing for null first also means the broker is set for the sessions call further
  // down.
  if (env.broker == nullptr || !env.broker->Call(r.ctx(), "nas.state", json::Raw("{}"), &st, actor).ok()) {
    if (disks) reply.Cards["disks"] = homecards::DisksNotReporting();
    if (shares) reply.Cards["shares"] = homecards::SharesNotReporting();
    return mf::writeJSON(w, 200, reply);
  }
  if (disks) {
    std::vector<homecards::NASDisk> list;
    for (const mountEntry& m : st.mounts) {
      // The values are matched by position, so their order must follow that of NASDisk.
      list.push_back({m.name, m.mounted, m.mirror, m.missing, m.op, m.copied, m.errors,
                      m.scrub ? m.scrub->uncorrectable : 0, m.bytes, m.free});
    }
    reply.Cards["disks"] = homecards::Disks(list);
  }
  if (shares) {
    nasSessions s;
    // Losing the sessions does not lose the card: the number of shares comes from the state, so
    // two shares with a failed call show as two shares and no people.
    if (!env.broker->Call(r.ctx(), "nas.sessions", json::Raw("{}"), &s, actor).ok()) s.sessions.clear();
    reply.Cards["shares"] = homecards::Shares(static_cast<int64_t>(st.shares.size()), s.sessions);
  }
  mf::writeJSON(w, 200, reply);
}

}  // namespace

void Routes(httpx::Router& r, const mf::Env& env) {
  auto with = [&env](mf::EnvHandler fn) { return mf::withEnv(env, fn); };
  r.Handle("GET /state", mf::guarded("nas.access", with(stateRoute)));
  r.Handle("GET /sessions", mf::guarded("nas.access", with(sessionsRoute)));
  r.Handle("GET /cards", mf::guarded("nas.access", with(cardsRoute)));
  // One set of options serves every change below, so altering it here alters them all.
  mf::Forwarding how;
  how.body = mf::BodyRule::kAlways;
  how.limit = 16384;
  how.ok_problem = true;
  // Only the first pair spells out its type; the type of the whole list is deduced from it, and
  // the bare braces after it convert.
  for (auto [route, verb] : {std::pair<const char*, const char*>{"POST /format", "nas.format"},
                             {"POST /mount", "nas.mount"},
                             {"POST /eject", "nas.eject"},
                             {"POST /share", "nas.share.set"},
                             {"POST /share/remove", "nas.share.remove"},
                             {"POST /mirror", "nas.mirror"},
                             {"POST /replace", "nas.replace"},
                             {"POST /unmirror", "nas.unmirror"},
                             {"POST /unhold", "nas.unhold"},
                             {"POST /tryagain", "nas.tryagain"}}) {
    r.Handle(route, mf::guarded("nas.manage", mf::forwarder(env, verb, how)));
  }
}

}  // namespace zevra::nasmod
