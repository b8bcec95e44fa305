/*
 * Turns the tunnel's decoded model and state into a card, a table of peers with handshake ages,
 * the set of active peers and the messages between two such sets. Peers come from the model and
 * handshakes from the state, joined by public key, so a peer that only the state knows is left
 * out. VPNPeers makes the table VPNOn reads, and VPNOn's result has the form it takes back as prev
 * and VPNChanges compares. Nothing is kept between calls.
 */
#include "internal/homecards/vpn.h"

#include <set>

namespace zevra::homecards {

namespace json = base::json;
using base::time::Duration;
using base::time::Time;

namespace {

const json::Object* object(const json::Value& v) { return v.is_object() ? &v.as_object() : nullptr; }

// A null object and an absent key both give null, so lookups can be chained without a check at
// each level.
const json::Value* get(const json::Object* o, const char* key) {
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

std::string text(const json::Object* o, const char* key) {
  const json::Value* v = get(o, key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

bool flag(const json::Object* o, const char* key) {
  const json::Value* v = get(o, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The object elements of a list member.
std::vector<const json::Object*> objects(const json::Object* o, const char* key) {
  std::vector<const json::Object*> out;
  const json::Value* v = get(o, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->as_array()) {
    // The list borrows from the document, which has to outlive it.
    if (e.is_object()) out.push_back(&e.as_object());
  }
  return out;
}

// The state's peers: public key to last-handshake text, later ones winning.
std::map<std::string, std::string> handshakes(const json::Value& state) {
  std::map<std::string, std::string> out;
  const json::Value* iface = get(object(state), "interface");
  for (const json::Object* p : objects(iface != nullptr ? object(*iface) : nullptr, "peers")) {
    out[text(p, "public_key")] = text(p, "last_handshake");
  }
  return out;
}

// A peer without a handshake text is in the table with an empty one, which does not parse, so it
// gives nullopt just like a peer that is absent.
std::optional<Time> parsed(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  base::errors::Result<Time> t = base::time::ParseRFC3339(it->second);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

cards::Card VPN(const json::Value& model, const json::Value& state, const std::string& problem, Time now) {
  cards::Card c;
  c.Type = "number";
  c.Level = "good";
  cards::Number n;
  const json::Object* m = object(model);
  // Both cases leave the value unset and the level "good"; a problem text wins over a missing
  // model.
  if (!problem.empty() || m == nullptr) {
    n.Caption = problem.empty() ? "no tunnel set up" : "not reporting";
    n.Figures = {{"Direction", "-"}, {"Tunnel", "-"}};
    c.Number = std::move(n);
    return c;
  }
  bool up = flag(object(state), "up");
  std::map<std::string, std::string> table = handshakes(state);
  std::vector<const json::Object*> peers = objects(m, "peers");
  int64_t active = 0;
  for (const json::Object* p : peers) {
    // Signed on purpose: a handshake stamped later than now counts.
    std::optional<Time> t = parsed(table, text(p, "public_key"));
    // The zero time marks a peer that never shook hands. The limit is strict: 179 s counts, 180 s
    // does not.
    if (t && !t->IsZero() && now.Sub(*t) < 180 * base::time::kSecond) ++active;
  }
  n.Value = static_cast<double>(active);
  n.Unit = " of " + cards::Count(static_cast<int64_t>(peers.size()));
  n.Caption = peers.size() == 1 ? "device active now" : "devices active now";
  const json::Value* port = get(m, "listen_port");
  // A missing, non-numeric or zero port makes the tunnel outbound.
  bool inbound = port != nullptr && port->is_number() && port->to_number<double>() > 0;
  n.Figures = {{"Direction", inbound ? "inbound" : "outbound"}, {"Tunnel", up ? "up" : "down"}};
  c.Pill = cards::Pill{up ? "Up" : "Down", up};
  if (!up) {
    c.Level = "bad";
    c.Msg = "the VPN tunnel is not running";
  }
  c.Number = std::move(n);
  return c;
}

std::pair<bool, std::map<std::string, VPNPeer>> VPNPeers(const json::Value& model, const json::Value& state,
                                                         Time now) {
  std::map<std::string, VPNPeer> out;
  std::map<std::string, std::string> table = handshakes(state);
  for (const json::Object* p : objects(object(model), "peers")) {
    std::string key = text(p, "public_key");
    // Without a key there is nothing to join or index by; the card's total still includes such a
    // peer.
    if (key.empty()) continue;
    std::string name = text(p, "name");
    if (name.empty()) {
      // Cut by bytes: a public key is Base64, so its first 8 characters are
      // 8 bytes.
      name = key.size() >= 8 ? "the device with key " + key.substr(0, 8) + "…" : "a device";
    }
    std::optional<Time> t = parsed(table, key);
    // A repeated key overwrites the earlier peer. The -1 ns mark is negative, so VPNOn never takes
    // it for a fresh handshake.
    out[key] = VPNPeer{name, t ? now.Sub(*t) : -base::time::kNanosecond};
  }
  return {flag(object(state), "up"), std::move(out)};
}

// Two limits keep a peer from flickering: at 200 s one already in prev stays, while one not in it
// does not enter. Ages below zero, the missing mark as well as handshakes in the future, fail both
// tests.
VPNActive VPNOn(bool up, const std::map<std::string, VPNPeer>& peers, const std::optional<VPNActive>& prev) {
  VPNActive out;
  if (!up) return out;
  for (const auto& [key, p] : peers) {
    bool fresh = p.Age >= Duration() && p.Age < 180 * base::time::kSecond;
    bool kept = prev && prev->count(key) != 0 && p.Age >= Duration() && p.Age < 300 * base::time::kSecond;
    if (fresh || kept) out[key] = p.Name;
  }
  return out;
}

std::vector<VPNMoment> VPNChanges(bool prev_up, const VPNActive& prev, bool up, const VPNActive& now) {
  std::vector<VPNMoment> out;
  if (prev_up != up) {
    out.push_back(up ? VPNMoment{"good", "The VPN tunnel is up"} : VPNMoment{"bad", "The VPN tunnel went down"});
  }
  // The set merges the keys of both maps in sorted order, so arrivals and departures come out
  // mixed by key and each key is handled once.
  std::set<std::string> keys;
  for (const auto& [k, v] : prev) keys.insert(k);
  for (const auto& [k, v] : now) keys.insert(k);
  for (const std::string& k : keys) {
    // Each key is in at least one map, so whichever iterator is read below is valid. A key in both
    // gives no moment, even when its name changed.
    auto was = prev.find(k), is = now.find(k);
    if (was == prev.end()) out.push_back({"good", is->second + " connected over the VPN"});
    if (is == now.end()) out.push_back({"good", was->second + " is no longer on the VPN"});
  }
  return out;
}

}  // namespace zevra::homecards
