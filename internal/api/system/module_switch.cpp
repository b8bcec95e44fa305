// Which modules are on: zevra-api's copy of the broker's word, the switch
// that asks the broker to change it, the first sign-in's profile question
// and the Router's two questions about the LAN port and the internet side.
#include <string>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// Bounds one read of the states in refreshModuleStates, so a silent broker cannot hold up the
// request that asked for it.
constexpr Duration kStatesLimit = 3 * base::time::kSecond;
// followDaemon looks at once and then every 200 ms for 5 s, so at most about 26 looks, and fewer
// when the rechecks themselves take time.
constexpr Duration kFollowFor = 5 * base::time::kSecond;
constexpr Duration kFollowEvery = 200 * base::time::kMillisecond;

struct modulesState {
  std::vector<modreg::State> modules;
  void JsonFields(json::Fields& f) { f("modules", modules); }
};

// Optional members tell "not given" from false or empty text: both {} and {"enabled":null} leave
// enabled unset, which handleModuleSet refuses.
struct moduleSetRequest {
  std::optional<bool> enabled;
  std::optional<std::string> lan;
  std::optional<std::string> lan_iface;
  std::optional<std::string> lan_addr;
  void JsonFields(json::Fields& f) {
    f("enabled", enabled);
    f("lan", lan);
    f("lan_iface", lan_iface);
    f("lan_addr", lan_addr);
  }
};

// What the broker receives, in the order JsonFields lists it. Unset options are left out, so a
// plain switch-on of net is {"id":"net","enabled":true}.
struct moduleSetArgs {
  std::string id;
  bool enabled = false;
  std::optional<std::string> lan_iface;
  std::optional<std::string> lan_addr;
  std::optional<std::string> lan;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("enabled", enabled);
    f("lan_iface", lan_iface, json::kOmitEmpty);
    f("lan_addr", lan_addr, json::kOmitEmpty);
    f("lan", lan, json::kOmitEmpty);
  }
};

struct keepRequest {
  std::optional<bool> keep;
  void JsonFields(json::Fields& f) { f("keep", keep); }
};

struct keepArgs {
  bool keep = false;
  void JsonFields(json::Fields& f) { f("keep", keep); }
};

struct choiceRequest {
  std::string choice;
  void JsonFields(json::Fields& f) { f("choice", choice); }
};

struct moduleChanged {
  std::string id;
  bool enabled = false;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("enabled", enabled);
  }
};

void badRequest(http::ResponseWriter& w, const std::string& message) {
  httpx::Fail(w, http::kStatusBadRequest, "bad_request", message);
}

}  // namespace

// What a verb's result says: "ok" true, "changed" true, "cut" true and
// its "problem" text; members of other kinds count as absent.
verbOutcome outcomeOf(const json::Raw& result) {
  verbOutcome o;
  // An empty result is read as null, which is not an object, so it gives the same all-false
  // outcome as text that does not parse.
  Result<json::Value> v = json::Parse(result.empty() ? std::string_view("null") : result.view());
  if (!v.ok() || !v->is_object()) return o;
  const json::Object& obj = v->as_object();
  // Only a real JSON true counts: "ok":1 and "ok":"true" both read as false.
  auto flag = [&obj](const char* k) {
    auto it = obj.find(k);
    return it != obj.end() && it->value().is_bool() && it->value().as_bool();
  };
  o.ok = flag("ok");
  o.changed = flag("changed");
  o.cut = flag("cut");
  if (auto it = obj.find("problem"); it != obj.end() && it->value().is_string()) {
    o.problem = std::string(it->value().as_string());
  }
  return o;
}

// Amends an entry that was prepared as a success. A failed call makes it "error" with the error's
// text, a decline takes the caller's word for it and the broker's problem, and a success leaves it
// alone. The outcome returned for a failed call is all false, so callers can test out.ok without
// looking at err again.
verbOutcome noteOutcome(store::AuditEntry& e, const Error& err, const json::Raw& result, const char* declined) {
  if (!err.ok()) {
    e.Result = "error";
    e.Detail = err.message();
    return verbOutcome{};
  }
  verbOutcome out = outcomeOf(result);
  if (!out.ok) {
    e.Result = declined;
    e.Detail = out.problem;
  }
  return out;
}

// Replaces the registry's states with the broker's. On failure the registry keeps the states it
// had and the error is returned.
Error Server::refreshModuleStates(const Context& ctx) {
  if (cfg_.Broker == nullptr || cfg_.Modules == nullptr) return Error();
  broker::proto::Actor actor;
  actor.User = "zevra";
  actor.RemoteAddr = "local";
  auto [limited, cancel] = base::context::WithTimeout(ctx, kStatesLimit);
  json::Raw result;
  Error err = cfg_.Broker->CallRaw(limited, "core.modules.state", json::Raw(), &result, actor);
  cancel();
  modulesState st;
  // A reply that cannot be decoded is treated like a failed call: it is logged the same way and
  // the old states stay.
  if (err.ok()) err = json::Unmarshal(result.empty() ? std::string_view("null") : result.view(), st);
  if (!err.ok()) {
    bool was = false;
    // Only the call that turns the flag from false to true logs, so an outage gives one line
    // however many refreshes fail, even at the same time. The exchange further down does the same
    // for the recovery.
    if (statesFailed_.compare_exchange_strong(was, true)) {
      cfg_.Logger.Printf(
          "modules: which are on could not be read from the broker: %v; the pages show what was last known", err);
    }
    return err;
  }
  bool was = true;
  if (statesFailed_.compare_exchange_strong(was, false)) {
    cfg_.Logger.Print("modules: the broker answers again with which are on");
  }
  // The states are stored before the signal, so whoever it wakes finds the new ones.
  cfg_.Modules->SetStates(st.modules);
  sharesKick_.Signal();
  return Error();
}

// Rechecks one daemon until its state equals up. Returns false when time runs out, when ctx ends
// or when there is no registry.
bool Server::followDaemon(const Context& ctx, const std::string& id, bool up) {
  if (cfg_.Modules == nullptr) return false;
  // Measured on the steady clock, so setting the machine's time does not stretch or cut the wait.
  const base::time::SteadyTime until = base::time::SystemClock().Steady() + kFollowFor;
  for (;;) {
    // Looking before sleeping means a daemon already in the wanted state costs no wait.
    if (cfg_.Modules->RecheckOne(id) == up) return true;
    Duration left(until - base::time::SystemClock().Steady());
    if (left <= Duration()) return false;
    // The last sleep is cut to what is left: with 120 ms to go it sleeps 120 ms, looks once more
    // and then gives up.
    if (!base::context::Sleep(ctx, std::min(left, kFollowEvery))) return false;
  }
}

namespace {

void handleModuleSet(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<modreg::Module> m;
  // Kept for its Name, which the audit text needs after the broker has answered.
  if (s.cfg().Modules != nullptr) m = s.cfg().Modules->Get(id);
  if (!m.has_value()) {
    httpx::Fail(w, http::kStatusNotFound, "no_module", "No module named " + id + " is installed.");
    return;
  }
  moduleSetRequest req;
  // DecodeJSON has already written the refusal when it fails, so the handler just returns.
  if (!httpx::DecodeJSON(w, r, req)) return;
  if (!req.enabled.has_value()) return badRequest(w, "Say whether to enable or disable it.");
  if (req.lan.has_value() && *req.lan != "keep" && *req.lan != "dhcp") {
    return badRequest(w, "The LAN port keeps its address or becomes a DHCP client.");
  }
  const bool on = *req.enabled;
  // Checked before the audit entry is made and the broker is called, so a refused body leaves no
  // trace in either.
  if (!on && (req.lan_iface.has_value() || req.lan_addr.has_value())) {
    return badRequest(w, "A LAN port is chosen when Router is switched on.");
  }
  store::AuditEntry e = s.entryOf(r, on ? "core.module.enable" : "core.module.disable", "ok");
  e.Target = id;
  if (req.lan_iface.has_value()) {
    e.Detail = "the LAN is " + *req.lan_iface;
    if (req.lan_addr.has_value()) e.Detail += " (" + *req.lan_addr + ")";
  }
  // The lan choice is described only for a switch-off, but it is sent to the broker in both
  // directions.
  if (req.lan.has_value() && !on) {
    e.Detail = *req.lan == "keep" ? "the LAN port keeps its address" : "the LAN port becomes a DHCP client";
  }
  moduleSetArgs args;
  args.id = id;
  args.enabled = on;
  args.lan_iface = req.lan_iface;
  if (req.lan_iface.has_value()) args.lan_addr = req.lan_addr;
  args.lan = req.lan;
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.modules.set", args, &result, s.actorOf(r));
  verbOutcome out = noteOutcome(e, err, result, "denied");
  // A change may succeed and still carry a remark, which then replaces the LAN text while the
  // result stays ok. Declines and errors already have their detail from noteOutcome and match
  // neither branch.
  if (out.ok && out.changed && !out.problem.empty()) {
    e.Detail = out.problem;
  } else if (out.ok && !out.changed) {
    e.Detail = m->Name + " was already " + (on ? "enabled" : "disabled");
  }
  // Written before the follow-up below, which can take seconds.
  s.audit(r.ctx(), std::move(e));
  if (out.ok) {
    (void)s.refreshModuleStates(r.ctx());
    // The answer is held until the daemon is up or gone, so the page does not meet it halfway.
    // Running out of time changes nothing in the answer, and an unchanged switch skips the wait.
    if (out.changed) (void)s.followDaemon(r.ctx(), id, on);
    // Published after the refresh, so a page that reacts to it reads the new states. It also goes
    // out when nothing changed.
    if (s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.modules", "changed", moduleChanged{id, on});
  }
  answerCall(w, err, result);
}

void handleRouterWANAccess(Server& s, http::ResponseWriter& w, http::Request& r) {
  keepRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  if (!req.keep.has_value()) return badRequest(w, "Say whether to keep it open or close it.");
  const bool keep = *req.keep;
  store::AuditEntry e = s.entryOf(r, "core.router.wan-access", "ok");
  e.Target = "router";
  e.Detail = keep ? "the zevra and SSH stay reachable from the internet side"
                  : "the zevra and SSH closed to the internet side";
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.router.wan-access", keepArgs{keep}, &result, s.actorOf(r));
  verbOutcome out = noteOutcome(e, err, result, "denied");
  // Closing may come in two steps: {"ok":true} without cut means it still awaits confirmation,
  // while {"ok":true,"cut":true} keeps the text prepared above.
  if (out.ok && !keep && !out.cut) e.Detail = "closing the zevra and SSH to the internet side, awaiting confirmation";
  s.audit(r.ctx(), std::move(e));
  // Any answered call refreshes the states, a decline included; only a failed call skips it.
  if (err.ok()) (void)s.refreshModuleStates(r.ctx());
  answerCall(w, err, result);
}

void handleProfileAnswer(Server& s, http::ResponseWriter& w, http::Request& r) {
  choiceRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  if (req.choice != "later") return badRequest(w, "Router is chosen by switching it on.");
  store::AuditEntry e = s.entryOf(r, "core.profile.answer", "ok");
  e.Target = "later";
  e.Detail = "decide later: the machine stays as it is";
  json::Raw result;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.profile.answer", choiceRequest{"later"}, &result, s.actorOf(r));
  // A decline here is a failure of the answer, not a refusal of the user.
  (void)noteOutcome(e, err, result, "error");
  s.audit(r.ctx(), std::move(e));
  answerCall(w, err, result);
}

}  // namespace

void switchRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  mux.Handle("POST /api/modules/{id}", s.authed(admin, on(s, handleModuleSet)));
  mux.Handle("GET /api/profiles", s.authed(admin, s.forwardEmpty("core.profile.state")));
  mux.Handle("POST /api/profiles", s.authed(admin, on(s, handleProfileAnswer)));
  mux.Handle("GET /api/modules/router/lan-ports", s.authed(admin, s.forwardEmpty("core.router.lan")));
  mux.Handle("POST /api/modules/router/wan-access", s.authed(admin, on(s, handleRouterWANAccess)));
}

}  // namespace zevra::api
