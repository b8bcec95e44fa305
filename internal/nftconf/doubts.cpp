// The checks of what the firewall page sends, beyond what every render
// checks: numbers that nft would read otherwise than they are written, and
// port forwards that take the house's own traffic or can never work. A
// model already kept renders whatever they find; they refuse only what is
// new, and name the rest.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/conftext/conftext.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::nftconf {

using base::format::Format;

namespace {

struct Doubt {
  ValidationError problem;
  // The entry it is about, as it stands but for its label, and the
  // problem without the entry's place in its list: the same in the model
  // kept, wherever the entry has moved to, when the entry is kept.
  std::string key;
};

// The entry without its label: an entry kept whose label alone changed is
// still the entry kept.
template <class T>
std::string entryKey(const char* list, T entry) {
  entry.Label.clear();
  return std::string(list) + ":" + base::json::Marshal(entry).value_or("");
}

// Whether a number of text, its parts split at sep, has a leading zero
// ("0443", "050"), which nft reads as octal.
bool partLeadingZero(std::string_view text, char sep) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(sep, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.size() > 1 && part[0] == '0') return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool portLeadingZero(std::string_view port) { return partLeadingZero(port, '-'); }

// A dotted number of an address with a leading zero ("010.0.0.1"), or a
// network length with one.
bool addrLeadingZero(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  if (slash != std::string_view::npos && partLeadingZero(text.substr(slash + 1), '/')) return true;
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) addr.remove_prefix(colon + 1);
  return addr.find('.') != std::string_view::npos && partLeadingZero(addr, '.');
}

// The problem of an address or network as written, or none: what nft
// loads must be what the page shows.
std::optional<std::string> addrProblem(std::string_view text) {
  if (text.starts_with("!")) text.remove_prefix(1);
  if (text.empty() || text.starts_with("@") || text == "self" || text == "any") return std::nullopt;
  const bool network = text.find('/') != std::string_view::npos;
  if (network ? base::net::Prefix::Parse(text).has_value() : base::net::IP::Parse(text).has_value()) {
    return std::nullopt;
  }
  if (addrLeadingZero(text)) {
    return Format("%s has a number with a leading zero, which nftables reads as octal (010 is 8); write it "
                  "without the zeros",
                  text);
  }
  return Format("%s is not an address written out in full", text);
}

std::optional<std::string> portProblem(std::string_view text) {
  if (!portLeadingZero(text)) return std::nullopt;
  return Format("%s has a number with a leading zero, which nftables reads as octal (0443 is 291); write it "
                "without the zeros",
                text);
}

struct Range {
  int64_t lo = 0, hi = 0;
};

std::optional<Range> rangeOf(std::string_view port) {
  size_t dash = port.find('-');
  auto lo = conftext::ParseInt(port.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : conftext::ParseInt(port.substr(dash + 1));
  if (!lo || !hi) return std::nullopt;
  return Range{*lo, *hi};
}

// Why a forward's target can be no device it reaches, or none.
std::optional<std::string> targetProblem(std::string_view to, const MachineFacts& m) {
  if (to.empty()) return std::nullopt;
  if (to.find('/') != std::string_view::npos) {
    return Format("%s is a network; a forward goes to one device's address", to);
  }
  std::optional<base::net::IP> ip = base::net::IP::Parse(to);
  if (!ip) return addrProblem(to);
  const base::net::IP a = ip->Unmap();
  if (a.IsLoopback()) return Format("%s is this machine talking to itself; a forward goes to a device of the network", to);
  if (a.IsUnspecified()) return Format("%s is no device's address", to);
  if (a.Is4() && a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) {
    return Format("%s is the broadcast address, no one device's", to);
  }
  for (const OwnAddr& own : m.Own) {
    if (own.Addr.addr().Unmap() == a) {
      return Format("%s is this machine's own address; a forward goes to another device", to);
    }
    const base::net::Prefix net = own.Addr.Unmap();
    if (own.Iface == m.Lan && net.addr().Is4() && net.bits() < 31 && net.Contains(a)) {
      std::array<uint8_t, 4> b = a.As4();
      uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      const uint32_t host = net.bits() == 0 ? ~0u : (1u << (32 - net.bits())) - 1;
      if ((v & host) == host) return Format("%s is the LAN's broadcast address, no one device's", to);
    }
  }
  return std::nullopt;
}

std::vector<Doubt> doubtsOf(const Ruleset& rs, const MachineFacts& m) {
  std::vector<Doubt> out;
  // field is the list's name and place, then "." and the key.
  auto add = [&](const std::string& entry, const std::string& place, const char* key, std::string msg) {
    out.push_back({{place + "." + key, msg}, entry + "\n" + key + "\n" + msg});
  };
  for (size_t i = 0; i < rs.Sets.size(); i++) {
    for (const std::string& e : rs.Sets[i].Entries) {
      if (auto p = addrProblem(e)) add("set:" + rs.Sets[i].Name + ":" + e, Format("sets[%d]", i), "entries", *p);
    }
  }
  for (size_t i = 0; i < rs.Rules.size(); i++) {
    const Rule& r = rs.Rules[i];
    const std::string self = entryKey("rule", r), place = Format("rules[%d]", i);
    if (auto p = addrProblem(r.From)) add(self, place, "from", *p);
    if (auto p = addrProblem(r.To)) add(self, place, "to", *p);
    if (auto p = portProblem(r.Port)) add(self, place, "port", *p);
  }
  for (size_t i = 0; i < rs.NAT.size(); i++) {
    const NATRule& n = rs.NAT[i];
    const std::string self = entryKey("nat", n), place = Format("nat[%d]", i);
    if (auto p = addrProblem(n.From)) add(self, place, "from", *p);
    if (n.Kind != "forward") continue;
    if (n.In.empty()) {
      add(self, place, "in",
          "a forward needs the port it comes in on, the uplink: without one it takes this port's traffic from the "
          "house too (a kept one works on the uplink, for what is sent to this machine's own address)");
    } else if (!m.Lan.empty() && n.In == m.Lan) {
      add(self, place, "in",
          Format("a forward is for what comes in from outside; on the LAN port (%s) it takes the house's own "
                 "traffic to this port",
                 m.Lan));
    }
    if (auto p = portProblem(n.Port)) add(self, place, "port", *p);
    if (auto p = portProblem(n.ToPort)) add(self, place, "to_port", *p);
    if (auto p = targetProblem(n.To, m)) add(self, place, "to", *p);
    if (n.Proto == "tcp" && !n.Port.empty() && !portLeadingZero(n.Port)) {
      const std::pair<int64_t, const char*> guarded[] = {
          {rs.ZevraPort, "how this zevra is reached; forwarding it would redirect the zevra itself and lock you out"},
          {rs.SSHPort, "this machine's ssh port; forwarding it would redirect your own way back in"},
      };
      for (const auto& [port, what] : guarded) {
        if (port > 0 && portRangeCovers(n.Port, port)) {
          add(self, place, "port", Format("tcp/%s holds tcp/%d, %s", n.Port, port, what));
        }
      }
    }
    // Only the first of two forwards that listen on one port ever matches.
    std::optional<Range> mine = rangeOf(n.Port);
    if (!mine) continue;
    const std::string& in = n.In.empty() ? m.Uplink : n.In;
    for (size_t j = 0; j < i; j++) {
      const NATRule& o = rs.NAT[j];
      if (o.Kind != "forward" || o.Proto != n.Proto || (o.In.empty() ? m.Uplink : o.In) != in) continue;
      std::optional<Range> theirs = rangeOf(o.Port);
      if (!theirs || theirs->hi < mine->lo || mine->hi < theirs->lo) continue;
      add(self, place, "port",
          Format("%s/%s is forwarded already by %s (%s/%s), and only the first forward of a port ever matches",
                 n.Proto, n.Port, o.ID, o.Proto, o.Port));
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<ValidationError> Doubts(const Ruleset& rs, const MachineFacts& m) {
  std::vector<ValidationError> out;
  for (Doubt& d : doubtsOf(rs, m)) out.push_back(std::move(d.problem));
  return out;
}

std::vector<ValidationError> NewRefusals(const Ruleset& sent, const Ruleset& stored, const MachineFacts& m) {
  std::set<std::string> kept;
  for (Doubt& d : doubtsOf(stored, m)) kept.insert(std::move(d.key));
  std::vector<ValidationError> out;
  for (Doubt& d : doubtsOf(sent, m)) {
    if (!kept.count(d.key)) out.push_back(std::move(d.problem));
  }
  return out;
}

}  // namespace zevra::nftconf
