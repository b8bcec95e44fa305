/*
 * Keeps a picture of links, addresses, default routes and neighbours from routing netlink
 * messages, and tells what changed in it. SplitMessages cuts a received block into messages, and
 * State::Apply works each into the state's maps and returns the changes it made. Diff compares two
 * whole states instead, and rereadRoutes replaces the default routes by a fresh dump. They build
 * their changes with the same helpers, so an event has the same form whichever way it was noticed.
 */
#include "internal/netwatch/netwatch.h"

#include <algorithm>
#include <cstring>

#include "internal/base/json/json.h"
#include "internal/netwatch/attrs.h"

namespace zevra::netwatch {

using detail::ipText;
using detail::kDelAddr;
using detail::kDelLink;
using detail::kDelNeigh;
using detail::kDelRoute;
using detail::kNewAddr;
using detail::kNewLink;
using detail::kNewNeigh;
using detail::kNewRoute;
using detail::macText;
using detail::u16;
using detail::u32;
using detail::walk;

namespace {

// Several addresses may share one MAC, for instance a machine's IPv4 and IPv6 address; the set
// keeps it once, so a comparison speaks of MACs and not of addresses.
std::set<std::string> macsOf(const std::unordered_map<std::string, std::string>& neigh) {
  std::set<std::string> out;
  for (const auto& [key, mac] : neigh) out.insert(mac);
  return out;
}

Change addressChange(const std::string& iface, const addrKey& a, bool added) {
  Change c;
  c.Kind = "address";
  c.Iface = iface;
  c.Family = a.family;
  c.Addr = a.addr;
  c.Prefix = a.prefix;
  c.Added = added;
  return c;
}

// The change's Addr is the gateway, empty for a route without one. Remaining is the number of
// default routes of the same family after the change.
Change routeChange(const std::string& iface, const routeKey& r, bool added, int remaining) {
  Change c;
  c.Kind = "route";
  c.Iface = iface;
  c.Family = r.family;
  c.Addr = r.gw;
  c.Added = added;
  c.Remaining = remaining;
  return c;
}

Change linkChange(const std::string& iface, bool up, bool is_new, bool gone) {
  Change c;
  c.Kind = "link";
  c.Iface = iface;
  c.Up = up;
  c.New = is_new;
  c.Gone = gone;
  return c;
}

int countFamily(const std::unordered_map<std::string, routeKey>& routes, int family) {
  int n = 0;
  for (const auto& [key, r] : routes) n += r.family == family ? 1 : 0;
  return n;
}

// Steps 5 and 6 of Diff: route changes between two default-route maps.
void diffRoutes(const std::unordered_map<std::string, routeKey>& old_routes, const State& old_names,
                const std::unordered_map<std::string, routeKey>& now_routes, const State& now_names,
                std::vector<Change>* out) {
  // An added route takes its interface name from the new state and a lost one from the old, since
  // the other state may not know that link. Both count what remains in the new map, so all changes
  // of one comparison show the final number.
  for (const auto& [key, r] : now_routes) {
    if (old_routes.count(key) == 0) out->push_back(routeChange(now_names.name(r.oif), r, true, countFamily(now_routes, r.family)));
  }
  for (const auto& [key, r] : old_routes) {
    if (now_routes.count(key) == 0) out->push_back(routeChange(old_names.name(r.oif), r, false, countFamily(now_routes, r.family)));
  }
}

}  // namespace

void Change::JsonFields(base::json::Fields& f) {
  namespace json = base::json;
  f("kind", Kind);
  f("iface", Iface, json::kOmitEmpty);
  f("family", Family, json::kOmitEmpty);
  f("up", Up, json::kOmitEmpty);
  f("new", New, json::kOmitEmpty);
  f("gone", Gone, json::kOmitEmpty);
  f("addr", Addr, json::kOmitEmpty);
  f("prefix", Prefix, json::kOmitEmpty);
  f("added", Added, json::kOmitEmpty);
  f("remaining", Remaining, json::kOmitEmpty);
  f("mac", MAC, json::kOmitEmpty);
}

// Each message begins with a 16-byte header whose length includes the header itself. A length
// under 16 or past the end, or a tail of 1 to 15 bytes, gives false, and the messages cut before
// it stay in out. Empty input gives true and no messages.
bool SplitMessages(std::string_view d, std::vector<Message>* out) {
  out->clear();
  while (d.size() >= 16) {
    uint32_t len = u32(d, 0);
    if (len < 16 || len > d.size()) return false;
    Message m;
    m.type = u16(d, 4);
    m.flags = u16(d, 6);
    m.seq = u32(d, 8);
    m.pid = u32(d, 12);
    m.data = d.substr(16, len - 16);
    out->push_back(m);
    // Messages start on 4-byte boundaries, so a length of 29 moves on by 32. The last one may lack
    // its padding, which is why reaching or passing the end is a success.
    size_t aligned = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (aligned >= d.size()) return true;
    d.remove_prefix(aligned);
  }
  return d.empty();
}

std::string State::name(int32_t idx) const {
  auto it = links.find(idx);
  if (it != links.end()) return it->second.name;
  // An index without a known link still gets a usable name, such as "if7" for 7.
  return "if" + std::to_string(idx);
}

int State::defaultsOf(int family) const { return countFamily(defaults, family); }

// Applies one message and returns what it changed. Repeating a message returns nothing the second
// time, as known entries and deletions of absent ones are silent. A body shorter than its type's
// fixed header is ignored.
std::vector<Change> State::Apply(const Message& m, bool report) {
  std::vector<Change> out;
  const std::string_view d = m.data;
  switch (m.type) {
    case kNewLink:
    case kDelLink: {
      // Family 7 is a bridge port's notification, not the link's own.
      if (d.size() < 16 || d[0] == 7) break;
      auto idx = static_cast<int32_t>(u32(d, 4));
      uint32_t flags = u32(d, 8);
      std::string name;
      walk(d, 16, [&](uint16_t type, std::string_view v) {
        if (type == 3) name = detail::textOf(v);
      });
      // Up takes both flags, IFF_UP (0x1) and IFF_LOWER_UP (0x10000): a port that is switched on
      // but has no carrier counts as down.
      bool up = (flags & 0x1) != 0 && (flags & 0x10000) != 0;
      auto it = links.find(idx);
      // A message without a name attribute must not wipe out the name already known.
      if (name.empty() && it != links.end()) name = it->second.name;
      if (m.type == kNewLink) {
        if (it != links.end()) {
          bool was_up = it->second.up;
          // Stored even if up is unchanged, so a renamed link takes its new name, though the
          // renaming alone is not reported.
          it->second = link{name, up};
          if (was_up != up) out.push_back(linkChange(name, up, false, false));
        } else {
          links[idx] = link{name, up};
          out.push_back(linkChange(name, up, true, false));
        }
      } else if (it != links.end()) {
        links.erase(it);
        out.push_back(linkChange(name, false, false, true));
      }
      break;
    }
    case kNewAddr:
    case kDelAddr: {
      if (d.size() < 8) break;
      addrKey a;
      a.family = static_cast<unsigned char>(d[0]);
      a.prefix = static_cast<unsigned char>(d[1]);
      a.idx = static_cast<int32_t>(u32(d, 4));
      std::string address, local;
      walk(d, 8, [&](uint16_t type, std::string_view v) {
        if (v.size() != 4 && v.size() != 16) return;
        if (type == 1) address = ipText(v);
        if (type == 2) local = ipText(v);
      });
      // On a point-to-point link attribute 1 is the peer's address and attribute 2 the interface's
      // own, so the local one wins. Without it, attribute 1 is the interface's address.
      a.addr = !local.empty() ? local : address;
      if (a.addr.empty()) break;
      const std::string key = std::to_string(a.idx) + "|" + a.addr + "/" + std::to_string(a.prefix);
      if (m.type == kNewAddr) {
        if (addrs.count(key) != 0) break;
        addrs[key] = a;
        out.push_back(addressChange(name(a.idx), a, true));
      } else if (addrs.erase(key) != 0) {
        out.push_back(addressChange(name(a.idx), a, false));
      }
      break;
    }
    case kNewRoute:
    case kDelRoute: {
      if (d.size() < 12) break;
      routeKey r;
      r.family = static_cast<unsigned char>(d[0]);
      int dst_len = static_cast<unsigned char>(d[1]);
      // The header has only one byte for the table; attribute 15 carries the full 32-bit number
      // and replaces this value when present.
      uint32_t table = static_cast<unsigned char>(d[4]);
      int type = static_cast<unsigned char>(d[7]);
      bool has_dst = false;
      uint32_t metric = 0;
      walk(d, 12, [&](uint16_t t, std::string_view v) {
        switch (t) {
          case 1: has_dst = true; break;
          case 4: if (v.size() >= 4) r.oif = static_cast<int32_t>(u32(v, 0)); break;
          case 5: if (v.size() == 4 || v.size() == 16) r.gw = ipText(v); break;
          case 6: if (v.size() >= 4) metric = u32(v, 0); break;
          case 15: if (v.size() >= 4) table = u32(v, 0); break;
          default: break;
        }
      });
      if (dst_len != 0 || has_dst || table != 254 || type != 1) break;
      // The metric is part of the key, so two routes through the same gateway with different
      // metrics count as two, and removing one leaves the other.
      const std::string key = std::to_string(r.family) + "|" + r.gw + "|" + std::to_string(r.oif) + "|" +
                              std::to_string(metric);
      if (m.type == kNewRoute) {
        if (defaults.count(key) != 0) break;
        // The map changes before the count is taken, so Remaining includes the new route: a second
        // IPv4 default reports 2. In the deletion below, erase has likewise already run.
        defaults[key] = r;
        out.push_back(routeChange(name(r.oif), r, true, defaultsOf(r.family)));
      } else if (defaults.erase(key) != 0) {
        out.push_back(routeChange(name(r.oif), r, false, defaultsOf(r.family)));
      }
      break;
    }
    case kNewNeigh:
    case kDelNeigh: {
      if (d.size() < 12) break;
      auto idx = static_cast<int32_t>(u32(d, 4));
      // Of these bits, 0x01 (incomplete), 0x20 (failed) and 0x40 (no ARP) rule a neighbour out
      // below. A stale one, 0x04, still counts as present.
      uint16_t state = u16(d, 8);
      std::string dst, mac;
      walk(d, 12, [&](uint16_t t, std::string_view v) {
        if (t == 1 && (v.size() == 4 || v.size() == 16)) dst = ipText(v);
        if (t == 2 && v.size() == 6) mac = macText(v);
      });
      if (dst.empty()) break;
      const std::string key = std::to_string(idx) + "|" + dst;
      // Present: a unicast, non-zero hardware address in a state that
      // says the neighbour answered.
      bool present = m.type == kNewNeigh && !mac.empty() && (std::stoi(mac.substr(0, 2), nullptr, 16) & 1) == 0 &&
                     mac != "00:00:00:00:00:00" && state != 0 && (state & (0x01 | 0x20 | 0x40)) == 0;
      // A change only when a MAC joins or leaves the set of all present
      // neighbours; the per-MAC counts of keys say so without building
      // the whole set for every message.
      std::set<std::string> before, after;
      auto it = neigh.find(key);
      // An entry that is gone or has a new MAC first gives up its old one. If an IPv4 and an IPv6
      // key share a MAC, its count is 2, and losing one key reports nothing. The count must equal
      // the number of keys in neigh with that MAC, so change both together.
      if (it != neigh.end() && (!present || it->second != mac)) {
        if (--macCount[it->second] == 0) {
          before.insert(it->second);
          macCount.erase(it->second);
        }
        neigh.erase(it);
        it = neigh.end();
      }
      // The key is new or was removed just above. Only the first key of a MAC, taking its count
      // from 0 to 1, reports it as joined, so a replaced MAC can yield two changes, one leaving
      // and one joining.
      if (present && it == neigh.end()) {
        neigh[key] = mac;
        if (++macCount[mac] == 1) {
          if (before.erase(mac) == 0) after.insert(mac);
        }
      }
      out = diffMACs(before, after);
      // diffMACs knows no interface, so the message's own is filled in here; the neighbour changes
      // of Diff go without one.
      for (Change& c : out) c.Iface = name(idx);
      break;
    }
    default:
      break;
  }
  // The state is updated either way; without report only the list of changes is dropped.
  if (!report) out.clear();
  return out;
}

std::vector<Change> diffMACs(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<Change> out;
  for (const std::string& mac : after) {
    if (before.count(mac) == 0) {
      Change c;
      c.Kind = "neighbour";
      c.MAC = mac;
      c.Added = true;
      out.push_back(c);
    }
  }
  for (const std::string& mac : before) {
    if (after.count(mac) == 0) {
      Change c;
      c.Kind = "neighbour";
      c.MAC = mac;
      out.push_back(c);
    }
  }
  // Mixes joins and leaves into one order by MAC. No MAC occurs twice, since it cannot be missing
  // from both sets.
  std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.MAC < b.MAC; });
  return out;
}

// Reports links first, then addresses, routes and neighbours. Things that are gone are named from
// the old state, as the new one may no longer know their link. A link that only changed its name
// is not reported.
std::vector<Change> Diff(const State& old_state, const State& now) {
  std::vector<Change> out;
  for (const auto& [idx, l] : now.links) {
    auto it = old_state.links.find(idx);
    if (it == old_state.links.end()) {
      out.push_back(linkChange(l.name, l.up, true, false));
    } else if (it->second.up != l.up) {
      out.push_back(linkChange(l.name, l.up, false, false));
    }
  }
  for (const auto& [idx, l] : old_state.links) {
    if (now.links.count(idx) == 0) out.push_back(linkChange(l.name, false, false, true));
  }
  for (const auto& [key, a] : now.addrs) {
    if (old_state.addrs.count(key) == 0) out.push_back(addressChange(now.name(a.idx), a, true));
  }
  for (const auto& [key, a] : old_state.addrs) {
    if (now.addrs.count(key) == 0) out.push_back(addressChange(old_state.name(a.idx), a, false));
  }
  diffRoutes(old_state.defaults, old_state, now.defaults, now, &out);
  std::vector<Change> macs = diffMACs(macsOf(old_state.neigh), macsOf(now.neigh));
  out.insert(out.end(), macs.begin(), macs.end());
  return out;
}

std::vector<Change> State::rereadRoutes() {
  // The dump goes into a scratch state, so a failed one leaves the known routes untouched and
  // reports nothing. The links are copied in so that routes found there get their interface names.
  State scratch;
  scratch.links = links;
  if (!dump(scratch, 26).ok()) return {};
  std::vector<Change> out;
  diffRoutes(defaults, *this, scratch.defaults, scratch, &out);
  // Replaced only after the comparison, which still needs the old routes.
  defaults = std::move(scratch.defaults);
  return out;
}

}  // namespace zevra::netwatch
