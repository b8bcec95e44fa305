// The nftables text of a model. The filter table and the table "nat" are
// each declared empty, deleted and declared afresh in the one load, so the
// first load on a machine and every later one behave alike. The same model
// and time always give the same bytes.
#include <initializer_list>
#include <map>
#include <string>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"
#include "internal/nftconf/nftconf.h"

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

void join(std::string& out, std::string_view part) {
  if (!out.empty()) out += ' ';
  out += part;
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

std::string addrMatch(std::string_view direction, std::string_view value, const SetTypes& types) {
  std::string out;
  Words w(out);
  addrMatch(w, direction, value, types);
  return out;
}

void renderMatch(Words& w, const Rule& r, const SetTypes& types) {
  if (!r.In.empty()) w({"iifname \"", r.In, "\""});
  if (!r.Out.empty()) w({"oifname \"", r.Out, "\""});
  if (!r.MAC.empty()) w({"ether saddr ", r.MAC});
  if (!r.UID.empty()) w({"meta skuid ", r.UID});
  if (r.Established) w({"ct state established,related"});
  if (!r.From.empty() && r.From != "any") addrMatch(w, "saddr", r.From, types);
  if (!r.To.empty() && r.To != "any") addrMatch(w, "daddr", r.To, types);
  if (r.Proto == "tcp" || r.Proto == "udp") {
    w({r.Proto});
    if (!r.Port.empty()) w({"dport ", r.Port});
  } else if (r.Proto == "icmp") {
    w({"icmp type echo-request"});
  } else if (r.Proto == "icmpv6") {
    w({"icmpv6 type { echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert }"});
  }
  if (r.Log) w({"log prefix \"zevra/", r.ID, ": \""});
  w({"counter name \"zevra_rule_"});
  appendEscaped(w.text(), r.ID);
  w.text() += '"';
  w({r.Action});
}

std::string renderNAT(const NATRule& n) {
  std::string out;
  if (!n.In.empty()) join(out, "iifname \"" + n.In + "\"");
  if (!n.Out.empty()) join(out, "oifname \"" + n.Out + "\"");
  if (n.Kind != "share" && n.Kind != "forward") return out;
  // The nat table declares no sets, so a reference is read as family ip.
  if (!n.From.empty() && n.From != "any") join(out, addrMatch("saddr", n.From, {}));
  if (n.Kind == "share") {
    join(out, "masquerade");
    return out;
  }
  join(out, n.Proto + " dport " + n.Port);
  const bool v6 = n.To.find(':') != std::string::npos;
  // nft reads "fd00::5:80" as one address, so an IPv6 target with a port
  // goes in brackets.
  std::string target = n.To;
  if (!n.ToPort.empty()) target = (v6 ? "[" + n.To + "]" : n.To) + ":" + n.ToPort;
  join(out, std::string("dnat ") + (v6 ? "ip6" : "ip") + " to " + target);
  return out;
}

void renderChain(std::string& b, const Ruleset& rs, const SetTypes& types, const std::string& name,
                 const std::string& policy) {
  b += "\tchain " + name + " {\n";
  b += "\t\ttype filter hook " + name + " priority 0; " + policy + "\n";
  bool any = false;
  for (const Rule& r : rs.Rules) {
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
  if (!any) b += "\n";
  b += "\t}\n\n";
}

void renderNATChain(std::string& b, const Ruleset& rs, bool forwards) {
  for (const NATRule& n : rs.NAT) {
    if ((n.Kind == "forward") != forwards) continue;
    if (!n.Label.empty()) b += "\t\t# " + n.Label + "\n";
    b += "\t\t" + renderNAT(n) + "\n";
  }
}

std::string renderBody(const Ruleset& rs, Time now) {
  const std::string& t = rs.TableName;
  std::string b;
  b.reserve(1024 + rs.Rules.size() * 256);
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
  for (const Rule& r : rs.Rules) {
    b += "\tcounter zevra_rule_";
    b += r.ID;
    b += " {}\n";
  }
  if (!rs.Rules.empty()) b += "\n";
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
  renderChain(b, rs, types, "input", "policy drop;");
  renderChain(b, rs, types, "forward", "policy " + rs.ForwardPolicy + ";");
  renderChain(b, rs, types, "output", "policy accept;");
  b += "}\n";
  if (!rs.NAT.empty()) {
    b += "\n";
    b += "table inet nat {\n";
    b += "\tchain prerouting {\n";
    b += "\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    renderNATChain(b, rs, true);
    b += "\t}\n\n";
    b += "\tchain postrouting {\n";
    b += "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    renderNATChain(b, rs, false);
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

}  // namespace

base::errors::Result<std::string> Ruleset::Render(Time now) {
  std::vector<ValidationError> problems = Validate();
  if (!problems.empty()) {
    std::string text;
    for (size_t i = 0; i < problems.size(); i++) {
      if (i > 0) text += "; ";
      text += problems[i].Error();
    }
    return base::format::Errorf("%w: %s", ErrInvalid, text);
  }
  return renderBody(*this, now);
}

base::errors::Result<std::string> Ruleset::RenderFor(Time now, const std::vector<std::string>& exits) & {
  if (TableName.empty()) TableName = "filter";
  return Ruleset(*this).RenderFor(now, exits);
}

base::errors::Result<std::string> Ruleset::RenderFor(Time now, const std::vector<std::string>& exits) && {
  if (TableName.empty()) TableName = "filter";
  const bool shares = SharesConnection();
  Ruleset rs = std::move(*this).withMDNS();
  const std::string uplink = exits.empty() ? "" : exits[0];
  if (!shares || uplink.empty()) return rs.Render(now);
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
  return rs.Render(now);
}

}  // namespace zevra::nftconf
