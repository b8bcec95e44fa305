// Far-end blocks: one device kept from one site or address. The broker
// keeps the blocks and their firewall rules; this side shows them, makes
// and lifts them, and keeps teaching the broker the addresses a blocked
// name is seen to use, since a rule can only stop addresses.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/api/household/pauses.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"

namespace zevra::api {

namespace json = base::json;
using json::kOmitEmpty;

namespace {

// The broker takes at most this many addresses in one learning call.
constexpr size_t kLearnAddrs = 64;

// One row of the list. An empty person or given name is left out of the JSON, while addrs goes out
// as a count and not as the addresses themselves.
struct blockView {
  std::string mac;
  std::string device;
  std::string person;
  std::string key;
  std::string what;
  std::string given;
  int64_t addrs = 0;
  std::string at;
  std::string by;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("device", device);
    f("person", person, kOmitEmpty);
    f("key", key);
    f("what", what);
    f("given", given, kOmitEmpty);
    f("addrs", addrs);
    f("at", at);
    f("by", by);
  }
};

// The defaults are already the answer for a broker that cannot be asked: available false and an
// empty list.
struct blocksAnswer {
  bool available = false;
  std::vector<blockView> blocked;
  void JsonFields(json::Fields& f) {
    f("available", available);
    f("blocked", blocked);
  }
};

// Fields missing from the body keep their defaults, so a request without undo is a block and one
// without addr passes an empty address on to the broker.
struct blockReq {
  std::string mac;
  std::string key;
  std::string addr;
  bool undo = false;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("key", key);
    f("addr", addr);
    f("undo", undo);
  }
};

struct setArgs {
  std::string mac;
  std::string key;
  std::string addr;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("key", key);
    f("addr", addr);
  }
};

struct clearArgs {
  std::string mac;
  std::string key;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("key", key);
  }
};

struct learnArgs {
  std::string key;
  std::vector<std::string> addrs;
  void JsonFields(json::Fields& f) {
    f("key", key);
    f("addrs", addrs);
  }
};

struct namesAnswer {
  std::map<std::string, std::vector<std::string>> names;
  void JsonFields(json::Fields& f) { f("names", names); }
};

// Serves keys as well as MACs, so a change to normMAC also changes which keys match. It trims too:
// " Name:Media.Example.TEST " becomes "name:media.example.test".
std::string lower(std::string_view text) { return normMAC(text); }

}  // namespace

void blockEntry::JsonFields(json::Fields& f) {
  f("mac", mac);
  f("key", key);
  f("addrs", addrs);
  f("at", at);
  f("by", by);
}

void blockState::JsonFields(json::Fields& f) {
  f("available", available);
  f("blocked", blocked);
}

// Cuts at the first colon and keeps later ones, so "addr:fe80::1" gives "fe80::1". A key without a
// colon gives an empty text.
std::string keyWhat(const std::string& key) {
  size_t colon = key.find(':');
  return colon == std::string::npos ? "" : key.substr(colon + 1);
}

// No value means the broker is not configured or the call failed. That differs from a state whose
// available is false, which is the broker's own answer. Callers have to handle both.
std::optional<blockState> blocks(Server& s, const Context& ctx) {
  if (s.cfg().Broker == nullptr) return std::nullopt;
  blockState st;
  Error err = s.cfg().Broker->Call(ctx, "core.block.state", json::Raw("{}"), &st, ownActor("-"));
  if (!err.ok()) return std::nullopt;
  return st;
}

// Teaches the broker the addresses of blocked names: reads the blocks, asks the network module
// about their names, then sends one learning call per name that has addresses. An empty only
// covers all blocked names, otherwise just that key. Nothing is returned, and a failure to read
// the blocks or the names ends the pass quietly.
void learnBlocks(Server& s, const Context& ctx, const std::string& only) {
  std::optional<blockState> st = blocks(s, ctx);
  if (!st) return;
  std::set<std::string> taken;
  http::Values q;
  for (const blockEntry& e : st->blocked) {
    // Several devices may block the same name, and addresses are learned per key and not per
    // device, so a repeated key is asked about once. Address keys need no learning.
    if (e.key.rfind("name:", 0) != 0 || taken.count(e.key) > 0) continue;
    if (!only.empty() && e.key != only) continue;
    taken.insert(e.key);
    // Five is the length of "name:", which the test above has made sure is there.
    q.Add("name", e.key.substr(5));
  }
  // Without this the module would be asked with an empty query when there are no names to look up.
  if (taken.empty()) return;
  json::Value v;
  if (!s.moduleGetAs(ctx, "net", "/names?" + q.Encode(), "net.access", &v).ok()) return;
  namesAnswer a;
  if (!fromValue(v, a).ok()) return;
  // The answer's map is already in sorted order of names.
  for (const auto& [name, addrs] : a.names) {
    const std::string key = "name:" + name;
    // The taken set doubles as the list of what was asked, so a name the module adds on its own is
    // not taught to the broker.
    if (addrs.empty() || taken.count(key) == 0) continue;
    learnArgs args;
    args.key = key;
    // A longer list keeps its tail: with 80 addresses from is 16, so positions 16 to 79 are sent,
    // 64 in all. A list of 64 or fewer starts at 0 and goes whole.
    const size_t from = addrs.size() > kLearnAddrs ? addrs.size() - kLearnAddrs : 0;
    args.addrs.assign(addrs.begin() + static_cast<std::ptrdiff_t>(from), addrs.end());
    Error err = s.cfg().Broker->Call(ctx, "core.block.learn", args, nullptr, ownActor("-"));
    // One name's failure is logged and the loop goes on, so the remaining names are still taught.
    if (!err.ok()) s.cfg().Logger.Printf("blocks: the addresses of %s: %v", name, err);
  }
}

// Joins device owners to people's names, keyed by normalised MAC, so look-ups must normalise too.
// If either store read fails the map is empty and the views merely lose the person. An owner id
// with no matching person gives an empty name.
std::map<std::string, std::string> deviceWhose(Server& s, const Context& ctx) {
  std::map<std::string, std::string> out;
  Result<std::vector<store::Person>> people = s.cfg().Store->People(ctx);
  if (!people.ok()) return out;
  std::map<int64_t, std::string> names;
  for (const store::Person& p : *people) names[p.ID] = p.Name;
  Result<std::map<std::string, int64_t>> owners = s.cfg().Store->DeviceOwners(ctx);
  if (!owners.ok()) return out;
  for (const auto& [mac, id] : *owners) {
    auto it = names.find(id);
    out[lower(mac)] = it != names.end() ? it->second : "";
  }
  return out;
}

void handleBlocks(Server& s, http::ResponseWriter& w, http::Request& r) {
  blocksAnswer a;
  std::optional<blockState> st = blocks(s, r.ctx());
  if (!st) {
    // Still a 200: the page learns from available that blocks cannot be shown.
    httpx::JSON(w, http::kStatusOK, a);
    return;
  }
  const std::map<std::string, std::string> labels = deviceLabels(s, r.ctx());
  const std::map<std::string, std::string> whose = deviceWhose(s, r.ctx());
  // A failed read of the given names counts as having none, so the list is still answered.
  const std::map<std::string, store::FarName> given =
      s.cfg().Store->FarNames(r.ctx()).value_or(std::map<std::string, store::FarName>{});
  a.available = st->available;
  for (const blockEntry& e : st->blocked) {
    blockView v;
    v.mac = e.mac;
    auto label = labels.find(e.mac);
    // A missing label and an empty one are treated alike: the row then shows the MAC.
    v.device = label != labels.end() && !label->second.empty() ? label->second : e.mac;
    if (auto p = whose.find(lower(e.mac)); p != whose.end()) v.person = p->second;
    v.key = e.key;
    v.what = keyWhat(e.key);
    if (auto g = given.find(e.key); g != given.end()) v.given = g->second.Name;
    v.addrs = static_cast<int64_t>(e.addrs.size());
    v.at = e.at;
    v.by = e.by;
    a.blocked.push_back(std::move(v));
  }
  httpx::JSON(w, http::kStatusOK, a);
}

// Makes or lifts one block through the broker. Each decoded request is audited, whether it
// succeeds or not, and a moment is added only when something was blocked or a block was really
// lifted. The outcome goes back through answerProblem, with an empty problem meaning success.
void handleBlock(Server& s, http::ResponseWriter& w, http::Request& r) {
  blockReq req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string mac = lower(req.mac);
  // Normalised before use, so the broker, the audit entry and the later learning pass share one
  // spelling of the key.
  const std::string key = lower(req.key);
  const std::string what = keyWhat(key);
  const std::map<std::string, std::string> labels = deviceLabels(s, r.ctx());
  auto found = labels.find(mac);
  const std::string label = found != labels.end() && !found->second.empty() ? found->second : mac;

  store::AuditEntry e =
      s.entryOf(r, req.undo ? "core.connections.unblock" : "core.connections.block", "ok");
  e.Target = mac;
  e.Detail = key;
  // Stays empty on success. It is filled by a missing broker, by a failed call, or by a call that
  // went through but whose result carries a refusal.
  std::string problem;
  json::Raw result;
  if (s.cfg().Broker == nullptr) {
    problem = "the broker is not answering";
  } else {
    Error err = req.undo ? s.cfg().Broker->Call(r.ctx(), "core.block.clear", clearArgs{mac, key}, &result, s.actorOf(r))
                         : s.cfg().Broker->Call(r.ctx(), "core.block.set", setArgs{mac, key, req.addr}, &result,
                                                s.actorOf(r));
    if (!err.ok()) {
      problem = brokerProblem(err);
    } else {
      problem = outcomeOf(result).problem;
    }
  }
  if (!problem.empty()) {
    e.Result = "error";
    e.Detail = key + ": " + problem;
    s.audit(r.ctx(), std::move(e));
    answerProblem(w, problem);
    return;
  }
  // Audited before the was_blocked check below, so lifting a block that did not exist leaves an
  // audit entry but no moment.
  s.audit(r.ctx(), std::move(e));
  if (req.undo) {
    Result<json::Value> v = json::Parse(result.empty() ? std::string_view("null") : result.view());
    // The checks run left to right, so the value is read only once it is known to be there and
    // boolean. A result that cannot be parsed or lacks the field counts as not blocked.
    const bool was = v.ok() && v->is_object() && v->as_object().contains("was_blocked") &&
                     v->as_object().at("was_blocked").is_bool() && v->as_object().at("was_blocked").as_bool();
    if (!was) {
      answerProblem(w, "");
      return;
    }
  }
  store::Moment m;
  m.Source = "core";
  m.Kind = "change";
  m.Level = "good";
  m.Link = "m/net";
  m.Text = req.undo ? "Let " + label + " through to " + what + " again" : "Blocked " + what + " for " + label;
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  m.Detail = "by " + whoName(u.get());
  s.addMoment(r.ctx(), std::move(m));
  // Has to follow the accepted call, because learnBlocks finds the key in the state it reads back
  // from the broker. It runs before the answer, so the request waits for it.
  if (!req.undo && key.rfind("name:", 0) == 0) learnBlocks(s, r.ctx(), key);
  answerProblem(w, "");
}

// The GET routes here ask for net.access, and the two POST routes, which change something, ask for
// net.write.
void netwatchRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/connections/blocks", s.authed("net.access", on(s, handleBlocks)));
  mux.Handle("POST /api/connections/block", s.authed("net.write", on(s, handleBlock)));
  mux.Handle("GET /api/net-devices", s.authed("net.access", on(s, handleNetDevices)));
  mux.Handle("GET /api/connections", s.authed("net.access", on(s, handleConnections)));
  mux.Handle("GET /api/net-history", s.authed("net.access", on(s, handleNetHistory)));
  mux.Handle("POST /api/connections/name", s.authed("net.write", on(s, handleFarName)));
}

}  // namespace zevra::api
