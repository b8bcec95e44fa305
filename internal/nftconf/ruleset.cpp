#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/conftext/conftext.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/patterns.h"
#include "internal/nftconf/rule_seq.h"

namespace zevra::nftconf {

using base::format::Format;

Pattern::Pattern(const char* expr) : re_(std::make_unique<RE2>(expr, RE2::Quiet)) {
  if (!re_->ok()) {
    std::fprintf(stderr, "nftconf: pattern %s does not compile: %s\n", expr, re_->error().c_str());
    std::abort();
  }
}

bool RunPattern::Match(std::string_view text) const {
  size_t i = 0;
  auto run = [&](const Run& r) {
    size_t n = 0;
    while (i < text.size() && n < r.max && r.cls(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++n;
    }
    return n >= r.min;
  };
  if (!run(head_)) return false;
  if (body_.cls != nullptr && !run(body_)) return false;
  if (i == text.size()) return true;
  if (sep_ == 0 || text[i] != sep_) return false;
  ++i;
  return run(tail_) && i == text.size();
}

bool LabelPattern::Match(std::string_view text) const {
  // A character is never shorter than a byte, and no line break is part of
  // a longer character: a short label needs only to hold none.
  if (text.size() <= kMaxLabel) {
    return std::memchr(text.data(), '\n', text.size()) == nullptr &&
           std::memchr(text.data(), '\r', text.size()) == nullptr;
  }
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') return false;
    if (++chars > kMaxLabel) return false;
    // A plain ASCII byte is one character by itself.
    i += c < 0x80 ? 1 : base::format::DecodeRune(text.substr(i)).size;
  }
  return true;
}

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

namespace {

// Compiled when the program starts, so a broken pattern stops it there.
[[maybe_unused]] const Patterns& kCompiledAtStart = patterns();


// Collects problems under the field paths "list[i].key".
class Problems {
 public:
  void Add(std::string field, std::string msg) { list_.push_back({std::move(field), std::move(msg)}); }
  std::vector<ValidationError> Take() { return std::move(list_); }

 private:
  std::vector<ValidationError> list_;
};

std::string path(const char* list, size_t i, const char* key) { return Format("%s[%d].%s", list, i, key); }

void checkSets(const Ruleset& rs, const Patterns& re, Problems& p, std::vector<std::string>& declared) {
  std::set<std::string> seen;
  for (size_t i = 0; i < rs.Sets.size(); i++) {
    const Set& s = rs.Sets[i];
    if (!re.nameRE.Match(s.Name)) {
      p.Add(path("sets", i, "name"), "must be a bare identifier");
      continue;
    }
    if (!seen.insert(s.Name).second) {
      p.Add(path("sets", i, "name"), "duplicate set name " + s.Name);
    } else {
      declared.push_back(s.Name);
    }
    if (s.Type != "ipv4_addr" && s.Type != "ipv6_addr") {
      p.Add(path("sets", i, "type"), "must be \"ipv4_addr\" or \"ipv6_addr\"");
    }
    for (const std::string& e : s.Entries) {
      if (!re.addrRE.Match(e)) p.Add(path("sets", i, "entries"), "not an address or CIDR: " + e);
    }
  }
}

// The ids met so far, in a table of open addressing sized for all of
// them at once: a model of thousands of rules costs no allocation per
// rule. The ids' texts must outlive it.
class SeenIDs {
 public:
  explicit SeenIDs(size_t n) : slots_(std::bit_ceil(2 * n + 2)) {}
  // Notes id; whether it was noted before.
  bool Add(const std::string& id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>()(id) & mask;; i = (i + 1) & mask) {
      // A slot never filled holds no text at all; an id, also an empty
      // one, is a string's text.
      if (slots_[i].data() == nullptr) {
        slots_[i] = id;
        return false;
      }
      if (slots_[i] == id) return true;
    }
  }

 private:
  std::vector<std::string_view> slots_;
};

// Ids are recorded as used whether or not they are identifiers, so a
// second invalid one repeats the identifier error, not the duplicate one.
// field makes the problem's path, only when there is a problem: a model of
// thousands of rules has thousands of fields.
template <class Field>
void checkID(Problems& p, const Patterns& re, SeenIDs& used, const std::string& id, const Field& field,
             const char* duplicate) {
  const bool seen = used.Add(id);
  if (!re.nameRE.Match(id)) {
    p.Add(field("id"), "must be a bare identifier");
  } else if (seen) {
    p.Add(field("id"), duplicate + id);
  }
}

template <class Field>
void checkIface(Problems& p, const Patterns& re, const std::string& name, const Field& field, const char* key) {
  if (!name.empty() && !re.ifaceRE.Match(name)) p.Add(field(key), "not an interface name: " + name);
}

void checkRules(const RuleSeq& rules, const Patterns& re, Problems& p, const std::vector<std::string>& sets) {
  SeenIDs used(rules.size());
  size_t i = 0;
  for (const Rule& r : rules) {
    auto field = [&](const char* key) { return path("rules", i, key); };
    checkID(p, re, used, r.ID, field, "duplicate rule id ");
    // As views, the words are told from the names by their lengths first.
    const std::string_view action = r.Action, chain = r.Chain, proto = r.Proto;
    if (action != "accept" && action != "drop") p.Add(field("action"), "must be \"accept\" or \"drop\"");
    if (chain != "input" && chain != "output" && chain != "forward") {
      p.Add(field("chain"), "must be \"input\", \"output\" or \"forward\"");
    }
    if (!proto.empty() && proto != "tcp" && proto != "udp" && proto != "icmp" && proto != "icmpv6") {
      p.Add(field("proto"), "unsupported protocol " + r.Proto);
    }
    checkIface(p, re, r.In, field, "in");
    checkIface(p, re, r.Out, field, "out");
    const char* addr_msg = "not an address, CIDR, set reference or \"self\": ";
    if (!r.From.empty() && !validAddrOrSetRef(r.From, sets)) p.Add(field("from"), addr_msg + r.From);
    if (!r.To.empty() && !validAddrOrSetRef(r.To, sets)) p.Add(field("to"), addr_msg + r.To);
    if (!r.Port.empty()) {
      if (!re.portRE.Match(r.Port)) p.Add(field("port"), "not a port or port range: " + r.Port);
      if (proto != "tcp" && proto != "udp") p.Add(field("port"), "a port requires proto tcp or udp");
    }
    if (!r.Label.empty() && !re.labelRE.Match(r.Label)) p.Add(field("label"), "contains a newline or is too long");
    bool automatic = r.ID.starts_with("auto_");
    if (!r.MAC.empty()) {
      if (!conftext::IsLowerMAC(r.MAC)) p.Add(field("mac"), "not a hardware address: " + r.MAC);
      if (chain != "forward") {
        p.Add(field("mac"), "a device is matched only on what it sends through this machine (forward)");
      }
      if (!automatic) p.Add(field("mac"), "only the zevra's own rules match a device's hardware address");
    }
    if (!r.UID.empty()) {
      if (!re.uidRE.Match(r.UID)) p.Add(field("uid"), "not an account number: " + r.UID);
      if (chain != "output") p.Add(field("uid"), "an account is matched only on what this machine sends (output)");
      if (!automatic) p.Add(field("uid"), "only the zevra's own rules match an account");
    }
    i++;
  }
}

// A drop that matches everything above the rule admitting the web port
// would end the administrator's session with no way back in.
void checkLockOut(const Ruleset& rs, const RuleSeq& rules, Problems& p) {
  if (rs.ZevraPort <= 0) return;
  const std::string port = std::to_string(rs.ZevraPort);
  size_t admit = 0;
  bool admitted = false;
  for (const Rule& r : rules) {
    if (r.Chain == "input" && r.Action == "accept" && r.Proto == "tcp" && r.Port == port) {
      admitted = true;
      break;
    }
    admit++;
  }
  if (!admitted) return;  // nothing admits the web port, so nothing can hide it
  RuleSeq::iterator it = rules.begin();
  for (size_t i = 0; i < admit; i++, ++it) {
    const Rule& r = *it;
    if (r.Chain != "input" || r.Action != "drop" || !r.From.empty() || !r.To.empty() || !r.In.empty() ||
        r.Established) {
      continue;
    }
    if (r.Proto.empty() || (r.Proto == "tcp" && portRangeCovers(r.Port, rs.ZevraPort))) {
      p.Add(Format("rules[%d]", i),
            Format("this drop matches everything and sits above the rule admitting the zevra on port %d, so "
                   "loading it would end your session with no way back in",
                   rs.ZevraPort));
    }
  }
}

void checkNAT(const Ruleset& rs, const Patterns& re, Problems& p, const std::vector<std::string>& sets) {
  SeenIDs used(rs.NAT.size());
  for (size_t i = 0; i < rs.NAT.size(); i++) {
    const NATRule& n = rs.NAT[i];
    auto field = [&](const char* key) { return path("nat", i, key); };
    checkID(p, re, used, n.ID, field, "duplicate nat rule id ");
    checkIface(p, re, n.In, field, "in");
    checkIface(p, re, n.Out, field, "out");
    if (!n.Label.empty() && !re.labelRE.Match(n.Label)) p.Add(field("label"), "contains a newline or is too long");
    // A forward writes its source into the text just as a share does, so
    // both take only the forms a rule's source may have.
    bool bad_from = !n.From.empty() && !validAddrOrSetRef(n.From, sets);
    if (n.Kind == "share") {
      if (n.Out.empty()) p.Add(field("out"), "a share needs the interface to leave by");
      if (bad_from) p.Add(field("from"), "not an address or CIDR: " + n.From);
      if (!n.To.empty() || !n.Port.empty()) p.Add(field("kind"), "a share does not take a destination or port");
    } else if (n.Kind == "forward") {
      if (bad_from) p.Add(field("from"), "not an address or CIDR: " + n.From);
      if (!n.To.empty() && !re.addrRE.Match(n.To)) p.Add(field("to"), "not an address: " + n.To);
      if (n.To.empty()) p.Add(field("to"), "a forward needs somewhere to send it");
      if (n.Proto != "tcp" && n.Proto != "udp") p.Add(field("proto"), "a forward needs proto tcp or udp");
      if (!n.Port.empty() && !re.portRE.Match(n.Port)) p.Add(field("port"), "not a port or port range: " + n.Port);
      if (n.Port.empty()) p.Add(field("port"), "a forward needs a port to listen on");
      if (!n.ToPort.empty() && !re.portRE.Match(n.ToPort)) {
        p.Add(field("to_port"), "not a port or port range: " + n.ToPort);
      }
      if (rs.ZevraPort > 0 && n.Proto == "tcp" && n.Port == std::to_string(rs.ZevraPort)) {
        p.Add(field("port"), Format("tcp/%d is how this zevra is reached; forwarding it would redirect the zevra "
                                    "itself and lock you out",
                                    rs.ZevraPort));
      }
      if (rs.SSHPort > 0 && n.Proto == "tcp" && n.Port == std::to_string(rs.SSHPort)) {
        p.Add(field("port"), Format("tcp/%d is this machine's ssh port; forwarding it would redirect your own way "
                                    "back in",
                                    rs.SSHPort));
      }
    } else {
      p.Add(field("kind"), "must be \"share\" or \"forward\"");
    }
  }
}

}  // namespace

std::vector<ValidationError> Ruleset::Validate() { return ValidateWith(*this, RuleSeq({Rules})); }

std::vector<ValidationError> ValidateWith(Ruleset& rs, const RuleSeq& rules) {
  const Patterns& re = patterns();
  Problems p;
  if (rs.TableName.empty()) rs.TableName = "filter";
  if (!re.nameRE.Match(rs.TableName)) {
    p.Add("table_name", "must be a bare identifier");
  } else if (rs.TableName == "nat") {
    // Every file also declares and replaces "inet nat" for the address
    // translation; a filter table of that name would be merged into it and
    // then deleted with it.
    p.Add("table_name", "must not be \"nat\", the name of the address-translation table");
  }
  if (rs.ForwardPolicy != "drop" && rs.ForwardPolicy != "accept") {
    p.Add("forward_policy", "must be \"drop\" or \"accept\"");
  }
  std::vector<std::string> sets;
  checkSets(rs, re, p, sets);
  checkRules(rules, re, p, sets);
  checkLockOut(rs, rules, p);
  checkNAT(rs, re, p, sets);
  if (!rs.Custom.empty()) {
    if (rs.Custom.find('\r') != std::string::npos) p.Add("custom", "must not contain a carriage return");
    if (re.includeRE.Match(rs.Custom)) p.Add("custom", "must not include another file");
  }
  return p.Take();
}

std::vector<base::errors::Error> CheckCustom(const Ruleset& rs) {
  std::vector<base::errors::Error> out;
  for (const Rule& r : rs.Rules) {
    if (r.ID.starts_with("auto_")) {
      out.push_back(base::errors::New(Format("rule %s: ids starting %q are the automatic rules'", r.ID, "auto_")));
    }
    if (r.Chain != "input" && r.Chain != "output") {
      out.push_back(base::errors::New(Format(
          "rule %s: a device that is not a router forwards nothing, so its rules are about its own traffic "
          "(input or output)",
          r.ID)));
    }
  }
  if (!rs.NAT.empty()) {
    out.push_back(base::errors::New("port forwards and sharing are a router's; switch Router on for them"));
  }
  if (!conftext::TrimSpace(rs.Custom).empty()) {
    out.push_back(base::errors::New("raw nftables text is not accepted here"));
  }
  return out;
}

bool validAddrOrSetRef(std::string_view text, const std::vector<std::string>& set_names) {
  if (text.starts_with("!")) text.remove_prefix(1);
  if (text.starts_with("@")) {
    text.remove_prefix(1);
    for (const std::string& name : set_names) {
      if (name == text) return true;
    }
    return false;
  }
  if (text == "any" || text == "self") return true;
  return patterns().addrRE.Match(text);
}

bool portRangeCovers(std::string_view port_text, int64_t port) {
  if (port_text.empty()) return true;
  size_t dash = port_text.find('-');
  if (dash != std::string_view::npos) {
    auto lo = conftext::ParseInt(port_text.substr(0, dash));
    auto hi = conftext::ParseInt(port_text.substr(dash + 1));
    if (!lo || !hi) return true;
    return *lo <= port && port <= *hi;
  }
  auto only = conftext::ParseInt(port_text);
  if (!only) return true;
  return *only == port;
}

}  // namespace zevra::nftconf
