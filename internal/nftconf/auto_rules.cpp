// The rules the system writes itself: the router model of a fresh machine,
// the model of a machine that is not a router, the module services opened
// from the LAN and the tunnel, pauses, quiet accounts, far-end blocks and the
// mDNS rule.
//
// Whatever the records handed in hold, the rules made here must pass
// Validate: a refused model leaves the machine without the firewall it was
// meant to get. Records that cannot make a valid rule are left out, ids are
// made of identifier characters only, and labels are cut to the longest
// label allowed.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "internal/base/format/utf8.h"
#include "internal/conftext/conftext.h"
#include "internal/nftconf/addr.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/patterns.h"
#include "internal/nftconf/rule_seq.h"

namespace zevra::nftconf {

namespace {

constexpr const char* kEveryInterface = "on every interface: no house-side port is set";
// The limit, in bytes, for ids built from a service's port and side. The other generated ids are
// not cut.
constexpr size_t kMaxID = 32;

// Starts of interface names that Subnets passes over as container or virtual machine networks.
// They are matched at the front of the name, so "br-" takes br-5f2a but leaves a bridge named br0
// alone.
const char* const kBridgePrefixes[] = {"podman", "cni", "docker", "virbr", "veth", "br-", "lxc", "lxd"};

Rule makeRule(std::string id, std::string chain, std::string action, std::string label) {
  Rule r;
  r.ID = std::move(id);
  r.Chain = std::move(chain);
  r.Action = std::move(action);
  r.Label = std::move(label);
  return r;
}

Rule withProto(Rule r, std::string proto, std::string port = "") {
  r.Proto = std::move(proto);
  r.Port = std::move(port);
  return r;
}

// Sets both flags, so a rule that already had Established loses it unless the second argument is
// given again.
Rule quick(Rule r, bool established = false) {
  r.Quick = true;
  r.Established = established;
  return r;
}

// An empty interface name leaves the rule open on every interface, which is how HostWith uses it;
// MDNSPlace passes the LAN instead.
Rule mdnsRule(std::string in) {
  Rule r = withProto(makeRule("auto_mdns", "input", "accept", "mDNS, so the other zevras on this network can find this one"),
                     "udp", "5353");
  r.To = "224.0.0.251";
  r.In = std::move(in);
  return r;
}

// Every character that is not an ASCII letter or digit becomes "_".
std::string idPart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = base::format::DecodeRune(s.substr(i)).size;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The width test keeps the bytes of a longer character from being judged one by one, so such a
    // character gives a single "_". A port range such as 8000-8100 becomes 8000_8100.
    out += (w == 1 && std::isalnum(c)) ? static_cast<char>(c) : '_';
    i += w;
  }
  return out;
}

std::string cutBytes(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A label made from records: line breaks become spaces and the text is cut
// to the longest label, at a character boundary.
std::string generatedLabel(std::string_view text) {
  // The limit counts characters while the text advances by bytes, so a label with multi-byte
  // characters may hold more than kMaxLabel bytes. A CR LF pair counts as two characters and
  // becomes two spaces.
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kMaxLabel; chars++) {
    size_t w = base::format::DecodeRune(text.substr(i)).size;
    if (text[i] == '\r' || text[i] == '\n') {
      out += ' ';
    } else {
      out.append(text.substr(i, w));
    }
    i += w;
  }
  return out;
}

// The identity of a service for finding duplicates, such as tcp/8096. The name and module play no
// part, so two modules offering the same port share one rule.
std::string serviceKey(const HostService& s) { return s.Proto + "/" + s.Port; }

// Only tcp and udp services with a port text nft reads can be opened.
bool openable(const HostService& s) {
  return (s.Proto == "tcp" || s.Proto == "udp") && patterns().portRE.Match(s.Port);
}

// Callers check openable first, so the protocol is tcp or udp here and needs no idPart; the port
// may be a range and does.
std::string serviceID(const HostService& s) { return cutBytes("auto_" + s.Proto + "_" + idPart(s.Port), kMaxID); }

// The side goes last to tell apart the rules one service gets: an interface name in LocalRules, or
// "n" and a subnet's index in hostLocalRules. Interface br0.5 gives auto_tcp_8096_br0_5.
std::string localID(std::string_view side, const HostService& s) {
  return cutBytes("auto_" + s.Proto + "_" + idPart(s.Port) + "_" + idPart(side), kMaxID);
}

// The services of scope "local" that can be opened, the first of each
// protocol and port.
std::vector<HostService> localServices(const std::vector<HostService>& services) {
  std::vector<HostService> out;
  std::set<std::string> seen;
  for (const HostService& s : services) {
    // The insert stands last in the condition, so a record of another scope or with an unusable
    // port does not take the key from a later good one.
    if (s.Scope == "local" && openable(s) && seen.insert(serviceKey(s)).second) out.push_back(s);
  }
  return out;
}

// Makes one input rule for every pairing of local service and subnet. The rules are limited by
// source address and name no interface. The id holds the subnet's position in the list, so
// reordering the subnets changes which id belongs to which network.
std::vector<Rule> hostLocalRules(const std::vector<HostService>& services, const std::vector<std::string>& subnets) {
  std::vector<Rule> out;
  for (const HostService& s : localServices(services)) {
    for (size_t i = 0; i < subnets.size(); i++) {
      Rule r = withProto(makeRule(localID("n" + std::to_string(i), s), "input", "accept",
                                  generatedLabel(s.Name + ", from " + subnets[i] +
                                                 " (this machine's own network), while the " + s.Module +
                                                 " module is on")),
                         s.Proto, s.Port);
      r.From = subnets[i];
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string withoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

// Puts the new rules ahead of the model's own while keeping the order within both groups. The old
// rules are moved to the end of the new vector, which then replaces the emptied one. With nothing
// to add the model passes through untouched.
Ruleset prepend(Ruleset&& rs, std::vector<Rule> first) {
  if (first.empty()) return std::move(rs);
  first.insert(first.end(), std::make_move_iterator(rs.Rules.begin()), std::make_move_iterator(rs.Rules.end()));
  rs.Rules = std::move(first);
  return std::move(rs);
}

// The LAN as the model names it: the interface of its first "zevra" or
// "dhcp" rule that has one.
template <class Rules>
std::string modelLAN(const Rules& rules) {
  for (const Rule& r : rules) {
    if ((r.ID == "zevra" || r.ID == "dhcp") && !r.In.empty()) return r.In;
  }
  return "";
}

// What the router model and the host model share around their rules.
Ruleset automaticModel(int64_t zevra_port, int64_t ssh_port, std::vector<Rule> rules) {
  // The blocklist set starts empty but has to be declared, because the blocklist rule of both
  // models names it as @zevra_blocklist.
  Ruleset rs;
  rs.Version = 1;
  rs.TableName = "filter";
  rs.ForwardPolicy = "drop";
  rs.LogBlocked = true;
  rs.Sets = {Set{"zevra_blocklist", "ipv4_addr", {}}};
  rs.Rules = std::move(rules);
  rs.ZevraPort = zevra_port;
  rs.SSHPort = ssh_port;
  return rs;
}


}  // namespace

// Builds the router model. A port of 0 stands for the default, 443 or 22. Without a LAN the
// forward, DHCP and DNS rules are left out and the access rules apply on every interface; with one
// they are tied to it. Other functions here look for these ids by name, among them "zevra",
// "dhcp", "established", "loopback" and "blocklist", so renaming one changes where the LAN is
// found or the mDNS rule lands.
Ruleset DayZero(int64_t zevra_port, int64_t ssh_port, const std::string& lan) {
  const int64_t p = zevra_port == 0 ? 443 : zevra_port;
  const int64_t s = ssh_port == 0 ? 22 : ssh_port;
  const bool has_lan = !lan.empty();
  // Without a LAN the label passed in is dropped altogether and the warning text stands in its
  // place.
  auto house = [&](std::string label) { return has_lan ? label + " (house side only)" : std::string(kEveryInterface); };
  // With an empty LAN this leaves the interface empty, so the same lines below serve both cases.
  auto on_lan = [&](Rule r) {
    r.In = lan;
    return r;
  };

  std::vector<Rule> rules;
  if (has_lan) {
    rules.push_back(quick(
        makeRule("fwd_established", "forward", "accept", "replies to connections the network behind this appliance opened"),
        true));
    rules.push_back(on_lan(makeRule("fwd_lan_out", "forward", "accept", "the network behind this appliance reaching the internet")));
  }
  // Established and loopback traffic is settled before the blocklist is reached. The blocklist in
  // turn has to stand above the accepts for ssh and the zevra, or a blocked address could get in
  // through them.
  rules.push_back(quick(
      makeRule("established", "input", "accept", "traffic belonging to a connection this machine already opened or accepted"),
      true));
  // The loopback interface carries all of the machine's talk with itself:
  // 127.0.0.0/8, ::1 and its own addresses.
  Rule loopback = quick(makeRule("loopback", "input", "accept", "the machine talking to itself"));
  loopback.In = "lo";
  rules.push_back(loopback);
  Rule blocklist = quick(makeRule("blocklist", "input", "drop", "quick, so nothing below can accidentally re-admit a blocked address"));
  blocklist.Log = true;
  blocklist.From = "@zevra_blocklist";
  rules.push_back(blocklist);
  rules.push_back(on_lan(withProto(makeRule("ssh", "input", "accept", house("secure shell")), "tcp", std::to_string(s))));
  rules.push_back(on_lan(withProto(
      makeRule("zevra", "input", "accept", house("the zevra itself -- removing this locks you out of this interface")),
      "tcp", std::to_string(p))));
  rules.push_back(
      on_lan(withProto(makeRule("zevra_redirect", "input", "accept", house("the http redirect to the zevra")), "tcp", "80")));
  rules.push_back(withProto(makeRule("icmp", "input", "accept", "ping, so the machine can be diagnosed when something else breaks"), "icmp"));
  rules.push_back(withProto(makeRule("icmp6", "input", "accept", "IPv6 ping and neighbour discovery"), "icmpv6"));
  // These ids exist only in a model with a LAN, which is what makes LanDependentRules report them.
  if (has_lan) {
    rules.push_back(on_lan(withProto(makeRule("dhcp", "input", "accept", "DHCP requests from the network this appliance serves"), "udp", "67")));
    rules.push_back(on_lan(withProto(makeRule("dns_udp", "input", "accept", "DNS queries from the network this appliance serves"), "udp", "53")));
    rules.push_back(on_lan(withProto(makeRule("dns_tcp", "input", "accept", "DNS queries that did not fit in a datagram"), "tcp", "53")));
  }

  // Passes the resolved ports, so the model records 443 and 22 even when the caller gave 0.
  return automaticModel(p, s, std::move(rules));
}

// Finds the rules a LAN adds by building the router model twice and keeping the ids missing from
// the one without a LAN. Rules present in both, such as "ssh", are not returned although their
// interface and label differ. A LAN rule added to DayZero under a new id turns up here by itself.
std::vector<Rule> LanDependentRules(int64_t zevra_port, int64_t ssh_port, const std::string& lan) {
  if (lan.empty()) return {};
  std::set<std::string> without;
  // Naming the member directly keeps the whole temporary model alive for the loop; a function
  // returning a reference to the rules would not do so in older language standards.
  for (const Rule& r : DayZero(zevra_port, ssh_port, "").Rules) without.insert(r.ID);
  std::vector<Rule> out;
  for (const Rule& r : DayZero(zevra_port, ssh_port, lan).Rules) {
    if (!without.count(r.ID)) out.push_back(r);
  }
  return out;
}

// Builds the model of a machine that is not a router, and beside it the texts of services that
// stay closed. The order is fixed rules, services open to anywhere, local services by subnet, then
// the user's own rules. The user's rules are copied in as they are, without any check here.
std::pair<Ruleset, std::vector<std::string>> HostWith(int64_t zevra_port, int64_t ssh_port,
                                                      const std::vector<HostService>& services,
                                                      const std::vector<Rule>& user_rules,
                                                      const std::vector<std::string>& subnets) {
  const int64_t p = zevra_port == 0 ? 443 : zevra_port;
  const int64_t s = ssh_port == 0 ? 22 : ssh_port;

  std::vector<Rule> rules;
  rules.push_back(quick(makeRule("auto_established", "input", "accept", "replies to connections this machine opened or accepted"), true));
  // On the loopback interface, so ::1 and the machine's own addresses count too.
  Rule loopback = quick(makeRule("auto_loopback", "input", "accept", "the machine talking to itself"));
  loopback.In = "lo";
  rules.push_back(loopback);
  Rule blocklist = quick(makeRule("auto_blocklist", "input", "drop", "blocked addresses, before anything below can let them in"));
  blocklist.Log = true;
  blocklist.From = "@zevra_blocklist";
  rules.push_back(blocklist);
  rules.push_back(withProto(makeRule("auto_ssh", "input", "accept", "secure shell, on every interface"), "tcp", std::to_string(s)));
  rules.push_back(withProto(makeRule("auto_zevra", "input", "accept", "the zevra itself, on every interface"), "tcp", std::to_string(p)));
  rules.push_back(withProto(makeRule("auto_zevra_redirect", "input", "accept", "the http redirect to the zevra"), "tcp", "80"));
  rules.push_back(withProto(makeRule("auto_icmp", "input", "accept", "ping, so the machine can be diagnosed"), "icmp"));
  rules.push_back(mdnsRule(""));
  rules.push_back(withProto(makeRule("auto_icmp6", "input", "accept", "IPv6 ping and neighbour discovery"), "icmpv6"));
  rules.push_back(quick(
      makeRule("auto_established_out", "output", "accept",
               "replies to connections this machine accepted, and the rest of connections it opened"),
      true));
  rules.push_back(withProto(makeRule("auto_icmp6_out", "output", "accept", "IPv6 neighbour discovery, which the network needs"), "icmpv6"));

  std::vector<std::string> closed;
  // The two sets have different keys. Open services are told apart by protocol and port, so the
  // first name wins; closed ones by the whole text, so two differently named services on one
  // closed port are both listed.
  std::set<std::string> seen_open, seen_closed;
  for (const HostService& svc : services) {
    const bool ok = openable(svc);
    if (svc.Scope == "anywhere" && ok) {
      if (seen_open.insert(serviceKey(svc)).second) {
        rules.push_back(withProto(makeRule(serviceID(svc), "input", "accept",
                                           generatedLabel(svc.Name + ", which the " + svc.Module + " module provides")),
                                  svc.Proto, svc.Port));
      }
      // Reached for a duplicate as well: its port is already open, so it must not be listed as
      // closed.
      continue;
    }
    // With a subnet known, hostLocalRules below opens this service. With none it gets no rule and
    // falls through to the closed list, as does an unknown scope or a port that cannot be opened.
    if (ok && svc.Scope == "local" && !subnets.empty()) continue;
    std::string text = svc.Name + " (" + serviceKey(svc) + ")";
    if (seen_closed.insert(text).second) closed.push_back(std::move(text));
  }
  for (Rule& r : hostLocalRules(services, subnets)) rules.push_back(std::move(r));
  rules.insert(rules.end(), user_rules.begin(), user_rules.end());

  Ruleset rs = automaticModel(p, s, std::move(rules));
  rs.ShareConnection = false;
  rs.Mode = "host";
  return {std::move(rs), std::move(closed)};
}

// Makes the rules that open local services to the LAN and the tunnel, without changing the model.
// An empty LAN is looked up in the model's own rules; if that finds none, nothing is opened, not
// even to the tunnel.
std::vector<Rule> Ruleset::LocalRules(const std::vector<HostService>& services, const std::string& lan,
                                      const std::string& tunnel) const {
  const std::string lan_side = lan.empty() ? modelLAN(Rules) : lan;
  if (lan_side.empty()) return {};
  std::vector<std::string> sides = {lan_side};
  // A tunnel equal to the LAN would otherwise give two rules with the same id.
  if (!tunnel.empty() && tunnel != lan_side) sides.push_back(tunnel);

  std::set<std::string> existing;
  for (const Rule& r : Rules) existing.insert(r.ID);
  std::vector<Rule> out;
  for (const HostService& s : localServices(services)) {
    for (const std::string& side : sides) {
      std::string id = localID(side, s);
      // Skipping ids the model already has makes a second call add nothing. It also means a rule
      // present under that id is kept as it stands, even if its label or port was changed.
      if (existing.count(id)) continue;
      const char* from = side == tunnel ? "the VPN" : "the LAN";
      Rule r = withProto(
          makeRule(std::move(id), "input", "accept",
                   generatedLabel(s.Name + ", from " + from + ", while the " + s.Module + " module is on")),
          s.Proto, s.Port);
      r.In = side;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Ruleset Ruleset::WithLocal(const std::vector<HostService>& services, const std::string& lan,
                           const std::string& tunnel) const& {
  // The copy is a temporary, so this picks the overload below that works in place. The other pairs
  // of overloads follow the same pattern.
  return Ruleset(*this).WithLocal(services, lan, tunnel);
}

Ruleset Ruleset::WithLocal(const std::vector<HostService>& services, const std::string& lan,
                           const std::string& tunnel) && {
  // Made before the insert, since LocalRules reads the model's present ids and LAN.
  std::vector<Rule> extra = LocalRules(services, lan, tunnel);
  Rules.insert(Rules.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return std::move(*this);
}

// Makes forward drops from a mixed list of MAC addresses and the word "everyone", in either case
// of letters. The rule for everyone comes first wherever it stood in the list; the devices keep
// their order. Anything else is skipped without notice.
std::vector<Rule> PausedRules(const std::string& lan, const std::vector<std::string>& keys) {
  std::vector<Rule> out;
  bool everyone = false;
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    std::string k = conftext::AsciiLower(key);
    if (k == "everyone") {
      if (everyone) continue;
      everyone = true;
      Rule r = quick(makeRule("auto_pause_everyone", "forward", "drop", "the internet paused for everyone, from the household page"));
      r.In = lan;
      out.insert(out.begin(), std::move(r));
      continue;
    }
    // The key is lowercased beforehand, so two spellings of one address count as the same device
    // and the check for a lowercase MAC can pass.
    if (!conftext::IsLowerMAC(k) || !seen.insert(k).second) continue;
    // The id carries the address without its colons, which are not identifier characters:
    // auto_pause_aabbccddee01.
    Rule r = quick(makeRule("auto_pause_" + withoutColons(k), "forward", "drop",
                            "the internet paused for " + k + ", from the Network or household page"));
    r.In = lan;
    r.MAC = k;
    out.push_back(std::move(r));
  }
  return out;
}

Ruleset Ruleset::WithPaused(const std::string& lan, const std::vector<std::string>& keys) const& {
  return Ruleset(*this).WithPaused(lan, keys);
}

Ruleset Ruleset::WithPaused(const std::string& lan, const std::vector<std::string>& keys) && {
  // The pauses go ahead of the model's rules and are quick, so an accept further down cannot let
  // the paused traffic through.
  return prepend(std::move(*this), PausedRules(lan, keys));
}

// Makes three output drops for each distinct account, one for each kind of destination below. When
// two records share an account number, the first one's name and module appear in the labels.
std::vector<Rule> QuietRules(const std::vector<HostQuiet>& quiet) {
  struct Kind {
    const char* suffix;
    const char* to;
    const char* what;
  };
  static const Kind kinds[] = {
      {"m4", "224.0.0.0/4", "multicast"}, {"m6", "ff00::/8", "IPv6 multicast"}, {"b4", "255.255.255.255", "broadcast"}};
  std::vector<Rule> out;
  std::set<std::string> seen;
  for (const HostQuiet& q : quiet) {
    // An account number the rule could not carry is left out rather than
    // refusing the whole firewall.
    if (q.UID.empty() || !patterns().uidRE.Match(q.UID) || !seen.insert(q.UID).second) continue;
    for (const Kind& k : kinds) {
      Rule r = quick(makeRule("auto_quiet_" + q.UID + "_" + k.suffix, "output", "drop",
                              generatedLabel(q.Name + "'s " + k.what + ", kept off the network (" + q.Module +
                                             " module): it searches the network otherwise")));
      r.UID = q.UID;
      r.To = k.to;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Ruleset Ruleset::WithQuiet(const std::vector<HostQuiet>& quiet) const& { return Ruleset(*this).WithQuiet(quiet); }

Ruleset Ruleset::WithQuiet(const std::vector<HostQuiet>& quiet) && {
  return prepend(std::move(*this), QuietRules(quiet));
}

// Makes one forward drop for each distinct pair of device and address. Both the pairs seen and the
// running numbers span the whole call, so several entries for one device neither repeat an address
// nor reuse an id.
std::vector<Rule> BlockedRules(const std::string& lan, const std::vector<Blocked>& blocked) {
  std::vector<Rule> out;
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, int> count;
  for (const Blocked& b : blocked) {
    std::string mac = conftext::AsciiLower(b.MAC);
    if (!conftext::IsLowerMAC(mac)) continue;
    // Sorted so the numbers in the ids do not depend on the order the addresses arrived in. The
    // sort is on the texts as given, before they are brought to one form.
    std::vector<std::string> addrs = b.Addrs;
    std::sort(addrs.begin(), addrs.end());
    for (const std::string& text : addrs) {
      auto addr = base::net::IP::Parse(text);  // a zone does not parse
      if (!addr) continue;
      std::string canonical = addr->Unmap().String();
      if (!seen.insert({mac, canonical}).second) continue;
      // Counted after the duplicate check, so a device's rules are numbered 0, 1, 2 without gaps.
      int n = count[mac]++;
      std::string label = cutBytes("blocked for " + b.MAC + ": " + b.What, kMaxLabel);
      std::replace(label.begin(), label.end(), '\r', ' ');
      std::replace(label.begin(), label.end(), '\n', ' ');
      Rule r = quick(makeRule("auto_blk_" + withoutColons(mac) + "_" + std::to_string(n), "forward", "drop", std::move(label)));
      r.In = lan;
      r.MAC = mac;
      r.To = canonical;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Ruleset Ruleset::WithBlocked(const std::string& lan, const std::vector<Blocked>& blocked) const& {
  return Ruleset(*this).WithBlocked(lan, blocked);
}

Ruleset Ruleset::WithBlocked(const std::string& lan, const std::vector<Blocked>& blocked) && {
  return prepend(std::move(*this), BlockedRules(lan, blocked));
}

Ruleset Ruleset::withMDNS() const& { return Ruleset(*this).withMDNS(); }

Ruleset Ruleset::withMDNS() && {
  // The position and the rule are worked out before the insert changes the list they were read
  // from.
  std::optional<std::pair<size_t, Rule>> place = MDNSPlace(RuleSeq({Rules}));
  if (place) Rules.insert(Rules.begin() + static_cast<std::ptrdiff_t>(place->first), std::move(place->second));
  return std::move(*this);
}

std::string ModelLAN(const RuleSeq& rules) { return modelLAN(rules); }

// Finds where the mDNS rule belongs and makes it, leaving the insert to the caller. There is none
// when the rule is already present or the model names no LAN, so applying it twice changes
// nothing.
std::optional<std::pair<size_t, Rule>> MDNSPlace(const RuleSeq& rules) {
  size_t at = 0;
  size_t i = 0;
  for (const Rule& r : rules) {
    // As a view, an id is told from each name by its length first.
    const std::string_view id = r.ID;
    if (id == "auto_mdns") return std::nullopt;
    // Ends up just past the last of the three, whatever their order, or at 0 when none is present.
    // In the router model with a LAN, "blocklist" has index 4 and the rule goes to 5.
    if (id == "established" || id == "loopback" || id == "blocklist") at = i + 1;
    i++;
  }
  std::string lan = modelLAN(rules);
  if (lan.empty()) return std::nullopt;
  return std::make_pair(at, mdnsRule(std::move(lan)));
}

std::vector<std::string> Subnets(const std::vector<Interface>& interfaces, const AddrsOf& addrs_of,
                                 const SkipIface& skip) {
  std::set<std::string> found;
  for (const Interface& iface : interfaces) {
    if (iface.Loopback || !iface.Up) continue;
    bool bridge = false;
    for (const char* prefix : kBridgePrefixes) bridge = bridge || iface.Name.starts_with(prefix);
    // The skip function may be empty, and calling an empty one would throw.
    if (bridge || (skip && skip(iface.Name))) continue;
    auto addrs = addrs_of(iface);
    if (!addrs.ok()) continue;
    for (const InterfaceAddr& a : *addrs) {
      if (a.Mask.empty()) continue;
      auto net = NetFromBytes(a.IP, a.Mask);
      if (!net || net->addr().IsLinkLocalUnicast() || net->addr().IsLoopback()) continue;
      base::net::Prefix masked = net->Masked();
      if (masked.bits() == masked.addr().BitLen() || !isPrivate(masked)) continue;
      found.insert(masked.String());
    }
  }
  return {found.begin(), found.end()};
}

// Reads the system's interface list and hands it to Subnets. The system gives one entry for each
// address, so entries are gathered by name first. A failing call gives an empty list, the same as
// a machine with no private network.
std::vector<std::string> MachineSubnets(const SkipIface& skip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Interface> interfaces;
  std::map<std::string, std::vector<InterfaceAddr>> addrs;
  // Copies the address bytes in network order, 4 for IPv4 and otherwise 16. The caller must have
  // ruled out other families.
  auto bytes = [](const sockaddr* sa, int family) {
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      return std::vector<uint8_t>(b, b + 4);
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return std::vector<uint8_t>(b, b + 16);
  };
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    if (!addrs.count(name)) {
      // Creates the empty address list, which also marks the name as seen. An interface is thus
      // recorded once even if its first entry carries no IP address.
      addrs[name];
      interfaces.push_back({name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    const sockaddr* sa = it->ifa_addr;
    // An entry may have no address at all, and others carry link-layer ones.
    if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    InterfaceAddr a;
    a.IP = bytes(sa, sa->sa_family);
    // The mask is read by the address's family, not its own. Without one it stays empty and
    // Subnets skips the address.
    if (it->ifa_netmask) a.Mask = bytes(it->ifa_netmask, sa->sa_family);
    addrs[name].push_back(std::move(a));
  }
  // Names and bytes have been copied by now, so nothing below points into the freed list.
  freeifaddrs(list);
  return Subnets(
      interfaces, [&](const Interface& i) -> base::errors::Result<std::vector<InterfaceAddr>> { return addrs[i.Name]; },
      skip);
}

}  // namespace zevra::nftconf
