// The changes that wait for confirmation: gathered from the modules and the
// broker whenever a page asks, and the one timer that tells open pages to
// ask again once the soonest of them has run out.
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/base/json/value.h"
#include "internal/base/json/time_codec.h"
#include "internal/rbac/rbac.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// Given to each module request separately. The requests run side by side, so five slow modules
// hold the page for about 3 seconds, not 15. The broker call in releasePending does not use this
// limit.
constexpr Duration kModuleLimit = 3 * base::time::kSecond;
// Added to a deadline before the timer is set, so pages are told to ask again only after the
// change has run out: a deadline at 12:00:30 fires at 12:00:32.
constexpr Duration kAfterDeadline = 2 * base::time::kSecond;

// ID does three jobs: the key in the module registry, the prefix of the permission (fw.access) and
// the path segment (/api/m/fw/confirm). All three must agree for a row to work.
struct pendingSubject {
  const char* ID;
  const char* Name;
  bool Extend;
};

// The modules whose changes wait for confirmation, in the list's order.
// The DHCP module shares the DNS module's window and has no row.
constexpr pendingSubject pendingSubjects[] = {
    {"fw", "the firewall ruleset", true},
    {"dns", "the DHCP and DNS configuration", true},
    {"vpn", "the VPN tunnel", true},
    {"net", "the network interfaces", false},
    {"wifi", "the Wi-Fi", true},
};

// One row of the reply. The order of the calls in JsonFields is the order of the keys in the
// output. Fields without kOmitEmpty are written even when zero or false, so a page can tell
// may_keep false and remaining_sec 0 from a missing value.
struct pendingItem {
  std::string subject;
  std::string name;
  std::string token;
  int64_t remaining_sec = 0;
  std::optional<Time> deadline;
  std::string actor;
  bool removing = false;
  bool may_keep = false;
  bool release = false;
  std::string version;
  std::string confirm;
  std::string rollback;
  std::string extend;
  void JsonFields(json::Fields& f) {
    f("subject", subject);
    f("name", name);
    f("token", token, json::kOmitEmpty);
    f("remaining_sec", remaining_sec);
    f("deadline", deadline, json::kOmitEmpty);
    f("actor", actor, json::kOmitEmpty);
    f("removing", removing, json::kOmitEmpty);
    f("may_keep", may_keep);
    f("release", release, json::kOmitEmpty);
    f("version", version, json::kOmitEmpty);
    f("confirm", confirm);
    f("rollback", rollback);
    f("extend", extend, json::kOmitEmpty);
  }
};

struct pendingReply {
  std::vector<pendingItem> pending;
  void JsonFields(json::Fields& f) { f("pending", pending); }
};

// The deadline stays text here, so that a malformed one is dealt with in modulePending, which can
// fall back on remaining_sec and still list the change.
struct modulePendingState {
  std::string token;
  std::string deadline;
  int64_t remaining_sec = 0;
  std::string actor;
  bool removing = false;
  void JsonFields(json::Fields& f) {
    f("token", token);
    f("deadline", deadline);
    f("remaining_sec", remaining_sec);
    f("actor", actor);
    f("removing", removing);
  }
};

struct modulePendingAnswer {
  std::optional<modulePendingState> pending;
  void JsonFields(json::Fields& f) { f("pending", pending); }
};

struct upgradePending {
  std::string version;
  bool confirmed = false;
  std::string deadline;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("confirmed", confirmed);
    f("deadline", deadline);
  }
};

struct upgradeState {
  std::string version;
  std::optional<upgradePending> pending;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("pending", pending);
  }
};

// Gives no row for a module that is unknown, unavailable or disabled, and equally for a failed
// request, a status other than 200 or an unreadable body. One module that is down thus shortens
// the list and does not fail the page.
std::optional<pendingItem> modulePending(Server& s, const Context& ctx, const pendingSubject& subject,
                                         int64_t user_id, const std::string& username) {
  std::optional<modreg::Module> m;
  if (s.cfg().Modules != nullptr) m = s.cfg().Modules->Get(subject.ID);
  if (!m.has_value() || !m->Available || !m->Enabled) return std::nullopt;
  base::context::Scoped limited(base::context::WithTimeout(ctx, kModuleLimit));
  Result<http::Request> req = http::NewRequest(limited, "GET", "http://module/pending");
  if (!req.ok()) return std::nullopt;
  req->header.Set("X-Zevra-User", username);
  req->header.Set("X-Zevra-User-Id", itoa(user_id));
  // The module is told of this one grant only, whatever else the user holds; whether the user may
  // keep the change is worked out on this side, by mayKeep.
  req->header.Set("X-Zevra-Grants", std::string(subject.ID) + ".access");
  Result<http::Response> resp = s.moduleClient(m->Socket)->Do(*req);
  if (!resp.ok()) return std::nullopt;
  // Read and closed before the status is looked at, so that the early return below leaves no body
  // open. The limit passed is 1 << 20, or 1048576 bytes.
  Result<std::string> body = resp->body.ReadAll(1 << 20);
  (void)resp->body.Close();
  if (resp->status_code != http::kStatusOK || !body.ok()) return std::nullopt;
  modulePendingAnswer answer;
  json::DecodeOptions opts;
  opts.first_value_only = true;
  if (!json::Unmarshal(*body, answer, opts).ok() || !answer.pending.has_value()) return std::nullopt;
  const modulePendingState& p = *answer.pending;
  pendingItem item;
  item.subject = subject.ID;
  item.name = subject.Name;
  item.token = p.token;
  item.remaining_sec = p.remaining_sec;
  item.actor = p.actor;
  item.removing = p.removing;
  const std::string prefix = std::string("/api/m/") + subject.ID;
  item.confirm = prefix + "/confirm";
  item.rollback = prefix + "/rollback";
  if (subject.Extend) item.extend = prefix + "/extend";
  // A readable deadline wins over remaining_sec. With the deadline "soon" and 40 seconds left it
  // becomes now plus 40 seconds; with an empty deadline and 0 seconds the row is still listed, but
  // has no deadline and so never sets the timer.
  if (Result<Time> t = base::time::ParseRFC3339(p.deadline); t.ok()) {
    item.deadline = *t;
  } else if (p.remaining_sec > 0) {
    item.deadline = s.now().Add(p.remaining_sec * base::time::kSecond);
  }
  return item;
}

std::optional<pendingItem> releasePending(Server& s, http::Request& r) {
  if (s.cfg().Broker == nullptr) return std::nullopt;
  json::Raw result;
  if (!s.cfg().Broker->CallRaw(r.ctx(), "core.upgrade.state", json::Raw("{}"), &result, s.actorOf(r)).ok()) {
    return std::nullopt;
  }
  upgradeState st;
  if (result.empty() || !json::Unmarshal(result.view(), st).ok()) return std::nullopt;
  // Only an unconfirmed change to the version now running counts: with 1.2.0 running and 1.3.0
  // recorded as pending there is no row.
  if (!st.pending.has_value() || st.pending->confirmed || st.pending->version != st.version) return std::nullopt;
  pendingItem item;
  item.subject = "upgrade";
  item.name = "version " + st.version;
  item.version = st.version;
  item.may_keep = true;
  item.release = true;
  item.confirm = "/api/upgrade/confirm";
  item.rollback = "/api/upgrade/revert";
  Result<Time> t = base::time::ParseRFC3339(st.pending->deadline);
  // An unreadable deadline keeps the row, with remaining_sec left at 0 and no part in the timer.
  if (!t.ok()) return item;
  item.deadline = *t;
  const double left = static_cast<double>(t->Sub(s.now()).Nanoseconds()) / 1e9;
  // Rounds halves up: 10.4 seconds gives 10 and 10.5 gives 11. A deadline one second past gives
  // floor(-0.5) = -1, which the next line turns into 0.
  const double rounded = std::floor(left + 0.5);
  item.remaining_sec = rounded > 0 ? static_cast<int64_t>(rounded) : 0;
  return item;
}

// Whether the grants allow keeping or putting back the module's change:
// some permission it declares beyond seeing it.
bool mayKeep(Server& s, const rbac::Set& grants, const std::string& id) {
  if (s.cfg().Modules == nullptr) return false;
  for (const modreg::Module& m : s.cfg().Modules->List()) {
    if (m.ID != id) continue;
    for (const modreg::Permission& p : m.permissions()) {
      if (p.Name != id + ".access" && grants.Can(p.Name)) return true;
    }
  }
  return false;
}

bool grantsMatch(const std::vector<std::string>& grants, const std::string& perm) {
  for (const std::string& g : grants) {
    if (rbac::Match(g, perm)) return true;
  }
  return false;
}

// Asks the permitted sources in parallel and then builds the reply on this thread. Slot 0 belongs
// to the release and slot i + 1 to row i of the table, so the order does not depend on who answers
// first. Each thread writes its own slot and the vector is never resized meanwhile, which is why
// no lock is needed.
void handlePending(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const store::User> user = httpx::User(r.ctx());
  const rbac::Set grants = httpx::Grants(r.ctx());
  const std::vector<std::string> patterns = grants.Grants();
  constexpr size_t kRows = std::size(pendingSubjects);
  std::vector<std::optional<pendingItem>> slots(kRows + 1);
  std::vector<std::thread> asking;
  for (size_t i = 0; i < kRows; ++i) {
    const pendingSubject& subject = pendingSubjects[i];
    if (!grantsMatch(patterns, std::string(subject.ID) + ".access")) continue;
    asking.emplace_back([&, i, &subject = subject] {
      std::optional<pendingItem> item = modulePending(s, r.ctx(), subject, user ? user->ID : 0,
                                                      user ? user->Username : "");
      if (item.has_value()) item->may_keep = mayKeep(s, grants, subject.ID);
      slots[i + 1] = std::move(item);
    });
  }
  if (grantsMatch(patterns, "zevra.admin")) {
    asking.emplace_back([&] { slots[0] = releasePending(s, r); });
  }
  // The threads hold references to slots, grants, user and the request, so they must all have
  // ended before the slots are read or this function returns.
  for (std::thread& t : asking) t.join();
  pendingReply reply;
  std::optional<Time> soonest;
  const Time now = s.now();
  for (std::optional<pendingItem>& slot : slots) {
    if (!slot.has_value()) continue;
    // A deadline already past cannot become the soonest, but its row stays in the list.
    if (slot->deadline.has_value() && slot->deadline->After(now) &&
        (!soonest.has_value() || slot->deadline->Before(*soonest))) {
      soonest = slot->deadline;
    }
    reply.pending.push_back(std::move(*slot));
  }
  if (soonest.has_value()) s.armPendingTimer(*soonest);
  httpx::JSON(w, http::kStatusOK, reply);
}

}  // namespace

// Accepts more than the list can show: dhcp counts although it never gets a row. The release's
// subject, upgrade, is not accepted.
bool isPendingSubject(const std::string& id) {
  if (id == "dhcp") return true;
  for (const pendingSubject& p : pendingSubjects) {
    if (id == p.ID) return true;
  }
  return false;
}

// Keeps a single timer for the whole server, moved only to an earlier moment. Requests that find
// deadlines 60, 30 and 90 seconds away set it to 62, move it to 32 and then leave it there. A
// deadline not in the future is ignored.
void Server::armPendingTimer(Time deadline) {
  const Time now = this->now();
  if (!deadline.After(now)) return;
  const Time at = deadline.Add(kAfterDeadline);
  pendingTimer& p = *pending_;
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.at.IsZero() && p.at.After(now) && !at.Before(p.at)) return;
  p.t.Stop();
  p.at = at;
  // Stop may come too late for a callback that has already begun. The number tells that callback
  // it was replaced, so it does not clear the time of the newer timer.
  const uint64_t mine = ++p.armed;
  std::optional<events::Hub> hub;
  if (cfg_.Hub != nullptr) hub = *cfg_.Hub;
  // The callback captures pending_ and a copy of the hub, not this. The lock is let go before
  // Publish, so subscribers are not served while it is held.
  p.t = clock().After(at.Sub(now), [state = pending_, mine, hub]() mutable {
    {
      std::lock_guard<std::mutex> fired(state->mu);
      if (state->armed == mine) state->at = Time();
    }
    if (hub.has_value()) (void)hub->Publish("core.pending", "changed", json::Raw("{}"));
  });
}

void pendingRoutes(httpx::Router& mux, Server& s) {
  // No permission is named here because handlePending filters row by row; a signed-in user with
  // none of the grants gets an empty list.
  mux.Handle("GET /api/pending", s.authed("", on(s, handlePending)));
}

}  // namespace zevra::api
