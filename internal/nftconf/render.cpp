// The nftables text of a model. The filter table and the table "nat" are
// each declared empty, deleted and declared afresh in the one load, so the
// first load on a machine and every later one behave alike. The same model
// and time always give the same bytes.
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/rule_seq.h"

namespace zevra::nftconf {

namespace {

using SetTypes = std::map<std::string, std::string, std::less<>>;

// s with a backslash before each quote and backslash, as inside quotes.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

// The words of one line, appended in place to the text being written.
class Words {
 public:
  explicit Words(std::string& out) : out_(out) {}
  // One word, made of the parts.
  Words& operator()(std::initializer_list<std::string_view> parts) {
    if (!first_) out_ += ' ';
    first_ = false;
    for (std::string_view part : parts) out_ += part;
    return *this;
  }
  std::string& text() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void addrMatch(Words& w, std::string_view direction, std::string_view value, const SetTypes& types) {
  std::string_view op = " ";
  if (!value.empty() && value[0] == '!') {
    value.remove_prefix(1);
    op = " != ";
  }
  if (value == "self") {
    w({"fib ", direction, op == " " ? " type local" : " type != local"});
    return;
  }
  std::string_view family = "ip";
  if (!value.empty() && value[0] == '@') {
    auto it = types.find(value.substr(1));
    if (it != types.end() && it->second == "ipv6_addr") family = "ip6";
  } else if (value.find(':') != std::string_view::npos) {
    family = "ip6";
  }
  w({family, " ", direction, op, value});
}

void renderMatch(Words& w, const Rule& r, const SetTypes& types) {
  if (!r.In.empty()) w({"iifname \"", r.In, "\""});
  if (!r.Out.empty()) w({"oifname \"", r.Out, "\""});
  if (!r.MAC.empty()) w({"ether saddr ", r.MAC});
  if (!r.UID.empty()) w({"meta skuid ", r.UID});
  if (r.Established) w({"ct state established,related"});
  // As views, the words are told from the names by their lengths first.
  const std::string_view from = r.From, to = r.To, proto = r.Proto;
  if (!from.empty() && from != "any") addrMatch(w, "saddr", from, types);
  if (!to.empty() && to != "any") addrMatch(w, "daddr", to, types);
  if (proto == "tcp" || proto == "udp") {
    w({proto});
    if (!r.Port.empty()) w({"dport ", r.Port});
  } else if (proto == "icmp") {
    w({"icmp type echo-request"});
  } else if (proto == "icmpv6") {
    w({"icmpv6 type { echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert }"});
  }
  if (r.Log) w({"log prefix \"zevra/", r.ID, ": \""});
  w({"counter name \"zevra_rule_"});
  appendEscaped(w.text(), r.ID);
  w.text() += '"';
  w({r.Action});
}

// The ports a router's forwards are told apart by: its uplink and its
// LAN, each empty when not known.
struct Sides {
  std::string uplink;
  std::string lan;
};

// Where a forward listens. A forward is for what is sent to this machine
// from outside: one without a port of its own (kept from before that was
// asked) listens on the uplink, or on every port but the LAN while no
// uplink is known, and both only for this machine's own addresses, so the
// house's traffic to the same port elsewhere passes untouched. One on the
// LAN port stays as it was made: it may be meant to take the house's own
// traffic (its DNS to a resolver of the household's, say).
void forwardIn(Words& w, const NATRule& n, const Sides& sides) {
  if (!n.In.empty()) {
    w({"iifname \"", n.In, "\""});
  } else if (!sides.uplink.empty()) {
    w({"iifname \"", sides.uplink, "\""});
  } else if (!sides.lan.empty()) {
    w({"iifname != \"", sides.lan, "\""});
  }
}

bool onLAN(const NATRule& n, const Sides& sides) { return !n.In.empty() && n.In == sides.lan; }

std::string renderNAT(const NATRule& n, const Sides& sides) {
  std::string out;
  Words w(out);
  if (n.Kind == "forward") {
    forwardIn(w, n, sides);
  } else if (!n.In.empty()) {
    w({"iifname \"", n.In, "\""});
  }
  if (!n.Out.empty()) w({"oifname \"", n.Out, "\""});
  if (n.Kind != "share" && n.Kind != "forward") return out;
  // The nat table declares no sets, so a reference is read as family ip.
  if (!n.From.empty() && n.From != "any") addrMatch(w, "saddr", n.From, {});
  if (n.Kind == "share") {
    w({"masquerade"});
    return out;
  }
  if (!onLAN(n, sides)) w({"fib daddr type local"});
  w({n.Proto, " dport ", n.Port});
  const bool v6 = n.To.find(':') != std::string::npos;
  // nft reads "fd00::5:80" as one address, so an IPv6 target with a port
  // goes in brackets.
  std::string target = n.To;
  if (!n.ToPort.empty()) target = (v6 ? "[" + n.To + "]" : n.To) + ":" + n.ToPort;
  w({"dnat ", v6 ? "ip6" : "ip", " to ", target});
  return out;
}

// The forward chain's accept of what a port forward has rewritten: the
// translated address and port, on connections the forward itself made, so
// neither a connection sent to the LAN host's own address nor another
// forward's is let through by it. Each follows the model's own forward
// rules, whose drops (pauses and blocks among them) come first.
void renderForwardAccept(std::string& b, const NATRule& n, const SetTypes& types, const Sides& sides) {
  b += "\n\t\t# what the port forward " + n.ID + " rewrites is let through to " + n.To + "\n";
  b += "\t\t";
  Words w(b);
  forwardIn(w, n, sides);
  if (!n.From.empty() && n.From != "any") addrMatch(w, "saddr", n.From, types);
  addrMatch(w, "daddr", n.To, types);
  w({n.Proto, " dport ", n.ToPort.empty() ? n.Port : n.ToPort});
  w({"ct status dnat accept"});
  b += '\n';
}

void renderChain(std::string& b, const RuleSeq& rules, const SetTypes& types, const std::string& name,
                 const std::string& policy, const std::vector<NATRule>& nat = {}, const Sides& sides = {}) {
  b += "\tchain " + name + " {\n";
  b += "\t\ttype filter hook " + name + " priority 0; " + policy + "\n";
  bool any = false;
  for (const Rule& r : rules) {
    if (r.Chain != name) continue;
    any = true;
    b += "\n";
    if (!r.Label.empty()) {
      b += "\t\t# ";
      b += r.Label;
      b += '\n';
    }
    b += "\t\t";
    Words w(b);
    renderMatch(w, r, types);
    b += '\n';
  }
  for (const NATRule& n : nat) {
    if (n.Kind != "forward") continue;
    any = true;
    renderForwardAccept(b, n, types, sides);
  }
  if (!any) b += "\n";
  b += "\t}\n\n";
}

void renderNATChain(std::string& b, const Ruleset& rs, bool forwards, const Sides& sides) {
  for (const NATRule& n : rs.NAT) {
    if ((n.Kind == "forward") != forwards) continue;
    if (!n.Label.empty()) b += "\t\t# " + n.Label + "\n";
    b += "\t\t" + renderNAT(n, sides) + "\n";
  }
}

std::string renderBody(const Ruleset& rs, const RuleSeq& rules, Time now, const Sides& sides) {
  const std::string& t = rs.TableName;
  std::string b;
  b.reserve(1024 + rules.size() * 256);
  b += "#!/usr/sbin/nft -f\n";
  b += base::format::Format("# generated by the zevra, version %d, %s\n", rs.Version, conftext::UTCSeconds(now));
  b += std::string("# zevra-mode: ") + (rs.Mode == "host" ? "host" : "router") + "\n";
  b += "\n";
  b += "# Declared-then-deleted so a first load has something to delete:\n";
  b += "# nft has no delete-if-exists, and a delete of a missing table is an\n";
  b += "# error that would abort the whole file.\n";
  b += "table inet " + t + " { }\n";
  b += "delete table inet " + t + "\n";
  b += "table inet nat { }\n";
  b += "delete table inet nat\n";
  b += "\n";
  b += "table inet " + t + " {\n";
  for (const Rule& r : rules) {
    b += "\tcounter zevra_rule_";
    b += r.ID;
    b += " {}\n";
  }
  if (!rules.empty()) b += "\n";
  SetTypes types;
  for (const Set& s : rs.Sets) {
    types.emplace(s.Name, s.Type);
    b += "\tset " + s.Name + " {\n";
    b += "\t\ttype " + s.Type + "\n";
    b += "\t\tflags interval\n";
    if (!s.Entries.empty()) {
      b += "\t\telements = { ";
      for (size_t i = 0; i < s.Entries.size(); i++) {
        if (i > 0) b += ", ";
        b += s.Entries[i];
      }
      b += " }\n";
    }
    b += "\t}\n\n";
  }
  renderChain(b, rules, types, "input", "policy drop;");
  renderChain(b, rules, types, "forward", "policy " + rs.ForwardPolicy + ";", rs.NAT, sides);
  renderChain(b, rules, types, "output", "policy accept;");
  b += "}\n";
  if (!rs.NAT.empty()) {
    b += "\n";
    b += "table inet nat {\n";
    b += "\tchain prerouting {\n";
    b += "\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    renderNATChain(b, rs, true, sides);
    b += "\t}\n\n";
    b += "\tchain postrouting {\n";
    b += "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    renderNATChain(b, rs, false, sides);
    b += "\t}\n";
    b += "}\n";
  }
  if (!rs.Custom.empty()) {
    b += "\n";
    b += "# --- your rules " + std::string(60, '-') + "\n";
    b += "# nft -c checks this file whole, including everything below this line, before\n";
    b += "# any of it reaches the machine, and it is covered by the same rollback timer\n";
    b += "# as everything the zevra generated above.\n";
    b += rs.Custom + "\n";
  }
  return b;
}

// The text of the model with these rules in place of its own list, or
// the refusal of the problems found.
base::errors::Result<std::string> renderChecked(Ruleset& rs, const RuleSeq& rules, Time now,
                                                const Sides& sides = {}) {
  std::vector<ValidationError> problems = ValidateWith(rs, rules);
  if (!problems.empty()) {
    std::string text;
    for (size_t i = 0; i < problems.size(); i++) {
      if (i > 0) text += "; ";
      text += problems[i].Error();
    }
    return base::format::Errorf("%w: %s", ErrInvalid, text);
  }
  return renderBody(rs, rules, now, sides);
}

}  // namespace

base::errors::Result<std::string> Ruleset::Render(Time now) { return renderChecked(*this, RuleSeq({Rules}), now); }

base::errors::Result<std::string> Ruleset::RenderFor(Time now, const std::vector<std::string>& exits) & {
  if (TableName.empty()) TableName = "filter";
  return Ruleset(*this).RenderFor(now, exits);
}

base::errors::Result<std::string> Ruleset::RenderFor(Time now, const std::vector<std::string>& exits) && {
  return std::move(*this).RenderFor(now, exits, {});
}

base::errors::Result<std::string> Ruleset::RenderFor(Time now, const std::vector<std::string>& exits,
                                                     const std::vector<std::span<const Rule>>& before) && {
  if (TableName.empty()) TableName = "filter";
  Ruleset& rs = *this;
  std::vector<std::span<const Rule>> parts = before;
  parts.emplace_back(rs.Rules);
  RuleSeq rules(std::move(parts));
  // The sequence reads the mDNS rule where it is kept here.
  std::optional<std::pair<size_t, Rule>> mdns = MDNSPlace(rules);
  if (mdns) rules.Insert(mdns->first, mdns->second);
  const std::string uplink = exits.empty() ? "" : exits[0];
  const Sides sides{uplink, ModelLAN(rules)};
  if (!rs.SharesConnection() || uplink.empty()) return renderChecked(rs, rules, now, sides);
  NATRule up;
  up.ID = "share_uplink";
  up.Kind = "share";
  up.Out = uplink;
  up.Label = "Private addresses go out as the uplink address.";
  rs.NAT.push_back(up);
  for (size_t i = 1; i < exits.size(); i++) {
    const std::string& exit = exits[i];
    if (exit.empty() || exit == uplink) continue;
    NATRule n;
    n.ID = base::format::Format("share_tunnel_%d", i - 1);
    n.Kind = "share";
    n.Out = exit;
    n.Label = "Private addresses go out as this machine's " + exit + " address.";
    rs.NAT.push_back(std::move(n));
  }
  return renderChecked(rs, rules, now, sides);
}

}  // namespace zevra::nftconf
