// The tracked connections a kept change leaves with nothing to let them
// in. Both chains accept what belongs to a tracked connection before any
// other rule, so a rule taken away would go on carrying every connection
// it let in until that connection ends of itself; once the change is kept
// those connections are ended, and their next packet is judged by the
// rules in force.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/net/ip.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/conntrack/conntrack.h"

namespace zevra::broker::firewall {

namespace {

using base::net::IP;
using base::net::Prefix;

// How long the ending waits after the change is kept: the confirm's
// answer goes back first, on what may be one of the very connections
// that end.
constexpr auto kAfterTheAnswer = std::chrono::seconds(2);

enum class Match { kNo, kYes, kMaybe };

Match both(Match a, Match b) {
  if (a == Match::kNo || b == Match::kNo) return Match::kNo;
  return a == Match::kMaybe || b == Match::kMaybe ? Match::kMaybe : Match::kYes;
}

std::optional<IP> ipOf(std::string_view text) {
  std::optional<IP> ip = IP::Parse(text);
  if (ip) return ip->Unmap();
  return std::nullopt;
}

// The port the address of this machine is on, or none when it is not one
// of its addresses.
std::optional<std::string> ownPort(const nftconf::MachineFacts& m, const IP& ip) {
  for (const nftconf::OwnAddr& a : m.Own) {
    if (a.Addr.addr().Unmap() == ip) return a.Iface;
  }
  return std::nullopt;
}

// Whether a rule's source or destination text takes the address: a set,
// a negation or a text that does not read is taken as perhaps.
Match addrTakes(std::string_view text, const IP& ip, const nftconf::MachineFacts& m) {
  if (text.empty() || text == "any") return Match::kYes;
  if (text == "self") return ownPort(m, ip) ? Match::kYes : Match::kNo;
  if (text.starts_with("!") || text.starts_with("@")) return Match::kMaybe;
  if (text.find('/') != std::string_view::npos) {
    std::optional<Prefix> p = Prefix::Parse(text);
    if (!p) return Match::kMaybe;
    return p->Unmap().Contains(ip) ? Match::kYes : Match::kNo;
  }
  std::optional<IP> a = ipOf(text);
  if (!a) return Match::kMaybe;
  return *a == ip ? Match::kYes : Match::kNo;
}

bool sameInput(const nftconf::Rule& a, const nftconf::Rule& b) {
  return a.Chain == b.Chain && a.Action == b.Action && a.Established == b.Established && a.In == b.In &&
         a.Proto == b.Proto && a.From == b.From && a.To == b.To && a.Port == b.Port;
}

bool sameForward(const nftconf::NATRule& a, const nftconf::NATRule& b) {
  return a.Kind == b.Kind && a.In == b.In && a.From == b.From && a.Proto == b.Proto && a.Port == b.Port &&
         a.To == b.To && a.ToPort == b.ToPort;
}

bool admits(const nftconf::Rule& r) {
  return r.Chain == "input" && r.Action == "accept" && !r.Established;
}

// Whether an input accept lets in a connection sent to this machine's own
// address on its port.
Match inputLetsIn(const nftconf::Rule& r, const conntrack::Flow& f, const IP& src, const IP& dst,
                  const std::string& port_of_dst, const nftconf::MachineFacts& m) {
  if (!admits(r)) return Match::kNo;
  if (!r.In.empty() && r.In != port_of_dst) return Match::kNo;
  if (!r.Proto.empty() && r.Proto != f.Proto) return Match::kNo;
  if (!r.Port.empty() && !nftconf::portRangeCovers(r.Port, f.DPort)) return Match::kNo;
  if (!r.UID.empty() || !r.MAC.empty()) return Match::kNo;
  return both(addrTakes(r.From, src, m), addrTakes(r.To, dst, m));
}

// Whether a port forward made a connection: sent to this machine's own
// address on the forward's port and rewritten to its target.
Match forwardMade(const nftconf::NATRule& n, const conntrack::Flow& f, const IP& src, const std::string& port_of_dst,
                  const nftconf::MachineFacts& m) {
  if (n.Kind != "forward" || n.Proto != f.Proto) return Match::kNo;
  const std::string in = !n.In.empty() ? n.In : m.Uplink;
  if (!in.empty() ? in != port_of_dst : port_of_dst == m.Lan) return Match::kNo;
  if (!nftconf::portRangeCovers(n.Port, f.DPort)) return Match::kNo;
  std::optional<IP> to = ipOf(n.To), rsrc = ipOf(f.RSrc);
  if (!to || !rsrc || *to != *rsrc) return Match::kNo;
  if (!n.ToPort.empty() && n.ToPort.find('-') == std::string::npos &&
      !nftconf::portRangeCovers(n.ToPort, f.RSPort)) {
    return Match::kNo;
  }
  return addrTakes(n.From, src, m);
}

}  // namespace

namespace {

// The input accepts and the port forwards of before that after no longer
// has, labels aside.
struct takenAway {
  std::vector<const nftconf::Rule*> rules;
  std::vector<const nftconf::NATRule*> forwards;
  bool empty() const { return rules.empty() && forwards.empty(); }
};

takenAway takenFrom(const Ruleset& before, const Ruleset& after) {
  takenAway out;
  for (const nftconf::Rule& r : before.Rules) {
    if (!admits(r)) continue;
    bool still = false;
    for (const nftconf::Rule& a : after.Rules) still = still || sameInput(r, a);
    if (!still) out.rules.push_back(&r);
  }
  for (const nftconf::NATRule& n : before.NAT) {
    if (n.Kind != "forward") continue;
    bool still = false;
    for (const nftconf::NATRule& a : after.NAT) still = still || sameForward(n, a);
    if (!still) out.forwards.push_back(&n);
  }
  return out;
}

}  // namespace

bool takesAway(const Ruleset& before, const Ruleset& after) { return !takenFrom(before, after).empty(); }

std::vector<conntrack::Flow> onlyRemovedLetIn(const Ruleset& before, const Ruleset& after,
                                              const std::vector<conntrack::Flow>& flows,
                                              const nftconf::MachineFacts& m) {
  const takenAway gone = takenFrom(before, after);
  const std::vector<const nftconf::Rule*>& gone_rules = gone.rules;
  const std::vector<const nftconf::NATRule*>& gone_forwards = gone.forwards;
  std::vector<conntrack::Flow> out;
  if (gone.empty()) return out;
  for (const conntrack::Flow& f : flows) {
    if (f.Proto != "tcp" && f.Proto != "udp") continue;
    std::optional<IP> src = ipOf(f.Src), dst = ipOf(f.Dst), rsrc = ipOf(f.RSrc);
    if (!src || !dst || !rsrc) continue;
    // Only what was sent to this machine's own address: never a LAN
    // client's own connection to that port elsewhere.
    std::optional<std::string> port_of_dst = ownPort(m, *dst);
    if (!port_of_dst) continue;
    // The machine talking to itself is let in by its loopback.
    if (ownPort(m, *src)) continue;
    const bool rewritten = *rsrc != *dst;
    bool removed = false, kept = false;
    if (rewritten) {
      for (const nftconf::NATRule* n : gone_forwards) {
        removed = removed || forwardMade(*n, f, *src, *port_of_dst, m) != Match::kNo;
      }
      for (const nftconf::NATRule& n : after.NAT) {
        kept = kept || forwardMade(n, f, *src, *port_of_dst, m) != Match::kNo;
      }
    } else {
      for (const nftconf::Rule* r : gone_rules) {
        removed = removed || inputLetsIn(*r, f, *src, *dst, *port_of_dst, m) != Match::kNo;
      }
      for (const nftconf::Rule& r : after.Rules) {
        kept = kept || inputLetsIn(r, f, *src, *dst, *port_of_dst, m) != Match::kNo;
      }
    }
    if (removed && !kept) out.push_back(f);
  }
  return out;
}

void endRemovedFlows(const FirewallConfig& cfg, const Ruleset& before, const Ruleset& after) {
  std::this_thread::sleep_for(kAfterTheAnswer);
  base::log::Logger log = cfg.log();
  errors::Result<std::vector<conntrack::Flow>> flows = conntrack::ReadFlows();
  if (!flows.ok()) {
    log.Warnf("the connections the removed rules let in could not be listed, so they go on until they end: %v",
              flows.error());
    return;
  }
  const nftconf::MachineFacts m = machineFacts(base::context::Background(), cfg);
  int ended = 0;
  for (const conntrack::Flow& f : onlyRemovedLetIn(before, after, *flows, m)) {
    if (errors::Error err = conntrack::Delete(f); !err.ok()) {
      log.Warnf("could not end the connection %s %s:%d -> %s:%d: %v", f.Proto, f.Src, f.SPort, f.Dst, f.DPort, err);
      continue;
    }
    ended++;
  }
  log.Printf("ended %d tracked connection(s) that only the removed rules let in", ended);
}

}  // namespace zevra::broker::firewall
