// The firewall model and its nftables text.
//
// A Ruleset holds address sets, filter rules, NAT rules and optional raw
// nftables text. The broker stores it as JSON, receives it from the firewall
// module, adds the automatic rules it owns (the "auto_" ids) and renders it
// into one nftables file that replaces the filter and "nat" tables whole in
// one load. Everything here is pure: no file is read (apart from the machine's
// interface list in MachineSubnets), no program run, no state kept beyond the
// compiled patterns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"

namespace zevra::base::json {
class Fields;
}  // namespace zevra::base::json

namespace zevra::nftconf {

// The model's JSON form ("model.json", "host.json", verb arguments) comes
// from the JsonFields members with base/json's Marshal and Unmarshal; keys
// are written in field order and the optional ones left out when empty.

// One filter rule. Fields are in the order of their JSON keys.
struct Rule {
  std::string ID;      // bare identifier; names the counter "zevra_rule_" + ID
  std::string Action;  // "accept" or "drop"
  std::string Chain;   // "input", "output" or "forward"
  bool Quick = false;  // nothing below may undo it; the text does not depend on it
  bool Log = false;
  bool Established = false;  // only packets of established or related connections
  std::string In;
  std::string Out;
  std::string Proto;  // "tcp", "udp", "icmp", "icmpv6" or empty
  std::string From;   // address, CIDR, "@set", "self" or "any", optionally "!"-negated
  std::string To;
  std::string Port;  // one number or "low-high"; needs tcp or udp
  std::string Label;
  std::string UID;  // output chain, automatic rules only
  std::string MAC;  // forward chain, automatic rules only

  bool operator==(const Rule&) const = default;
  void JsonFields(base::json::Fields& f);
};

// An address set declared in the filter table, always with interval flags.
struct Set {
  std::string Name;
  std::string Type;  // "ipv4_addr" or "ipv6_addr"
  std::vector<std::string> Entries;

  bool operator==(const Set&) const = default;
  void JsonFields(base::json::Fields& f);
};

// A port forward ("forward"), which carries its own accept of what it
// rewrites into the forward chain, or a masquerading share ("share").
struct NATRule {
  std::string ID;
  std::string Kind;
  std::string In;
  std::string Out;
  std::string From;
  std::string Proto;
  std::string Port;    // the port listened on
  std::string To;      // the address forwarded to
  std::string ToPort;  // the port forwarded to, when it differs
  std::string Label;

  bool operator==(const NATRule&) const = default;
  void JsonFields(base::json::Fields& f);
};

// One problem found by Validate: the path of the field and the reason.
struct ValidationError {
  std::string Field;
  std::string Msg;

  std::string Error() const { return Field + ": " + Msg; }
  std::string String() const { return Error(); }
  bool operator==(const ValidationError&) const = default;
};

// The error a refused model renders to; Render wraps it.
inline const base::errors::Error ErrInvalid = base::errors::New("nftconf: ruleset is not valid");

// A port a module serves.
struct HostService {
  std::string Name;
  std::string Proto;  // "tcp" or "udp"
  std::string Port;
  std::string Scope;  // "anywhere" or "local"
  std::string Module;

  bool operator==(const HostService&) const = default;
};

// An account kept off multicast and broadcast.
struct HostQuiet {
  std::string Module;
  std::string Name;
  std::string UID;  // decimal account number

  bool operator==(const HostQuiet&) const = default;
};

// A device kept from a far end.
struct Blocked {
  std::string MAC;
  std::string What;  // the name or address shown to people
  std::vector<std::string> Addrs;

  bool operator==(const Blocked&) const = default;
};

using Time = std::chrono::system_clock::time_point;

// The firewall model.
struct Ruleset {
  int64_t Version = 0;
  std::string TableName;
  std::string ForwardPolicy;
  bool LogBlocked = false;
  std::vector<Set> Sets;
  std::vector<Rule> Rules;
  std::vector<NATRule> NAT;
  std::optional<bool> ShareConnection;  // absent or true: shared out through the exits
  int64_t ZevraPort = 0;
  int64_t SSHPort = 0;
  std::string Custom;  // raw nftables text after the generated tables (router mode)
  std::string Mode;    // "host" for a machine that is not a router; never stored

  bool operator==(const Ruleset&) const = default;
  // Mode is never stored.
  void JsonFields(base::json::Fields& f);

  // True unless ShareConnection is present and false.
  bool SharesConnection() const { return ShareConnection.value_or(true); }

  // Every problem of the model, in a fixed order; empty means it may be
  // rendered. Fills an empty TableName with "filter".
  std::vector<ValidationError> Validate();

  // The text of the model as it stands. Refused models give an error that
  // wraps ErrInvalid and lists every problem.
  base::errors::Result<std::string> Render(Time now);

  // The router's text: the model with the mDNS rule on the LAN and the
  // masquerading of the exits (the uplink first, then others such as the
  // tunnel; either may be empty). Called on a model about to go, it renders
  // that model itself in place of a copy.
  base::errors::Result<std::string> RenderFor(Time now, const std::vector<std::string>& exits) &;
  base::errors::Result<std::string> RenderFor(Time now, const std::vector<std::string>& exits) &&;
  // The text RenderFor gives for the model with the rules of before put
  // first in its list, part after part; they are read where they are, not
  // copied in (a router's blocks and pauses, kept between renders).
  base::errors::Result<std::string> RenderFor(Time now, const std::vector<std::string>& exits,
                                              const std::vector<std::span<const Rule>>& before) &&;

  // The model with automatic rules added: copies, or the model itself moved
  // when called on one about to go. WithLocal appends, the others put their
  // rules first. Each gives the model unchanged when it has no rule to add.
  Ruleset WithLocal(const std::vector<HostService>& services, const std::string& lan, const std::string& tunnel) const&;
  Ruleset WithLocal(const std::vector<HostService>& services, const std::string& lan, const std::string& tunnel) &&;
  Ruleset WithPaused(const std::string& lan, const std::vector<std::string>& keys) const&;
  Ruleset WithPaused(const std::string& lan, const std::vector<std::string>& keys) &&;
  Ruleset WithQuiet(const std::vector<HostQuiet>& quiet) const&;
  Ruleset WithQuiet(const std::vector<HostQuiet>& quiet) &&;
  Ruleset WithBlocked(const std::string& lan, const std::vector<Blocked>& blocked) const&;
  Ruleset WithBlocked(const std::string& lan, const std::vector<Blocked>& blocked) &&;

  // The rules WithLocal appends.
  std::vector<Rule> LocalRules(const std::vector<HostService>& services, const std::string& lan,
                               const std::string& tunnel) const;

  // The model, or a copy with the mDNS rule inserted after the first rules
  // when a LAN is known; RenderFor applies it.
  Ruleset withMDNS() const&;
  Ruleset withMDNS() &&;
};

// The limits on a user's own rules while the machine is not a router; the
// automatic rules are added after this check.
std::vector<base::errors::Error> CheckCustom(const Ruleset& rs);

// Whether text is an acceptable from/to value, given the declared set names.
bool validAddrOrSetRef(std::string_view text, const std::vector<std::string>& set_names);

// Whether a rule's port text matches port; unreadable numbers count as
// covering, so the lock-out guard errs towards refusing.
bool portRangeCovers(std::string_view port_text, int64_t port);

// One address of this machine: the port it is on and the address with its
// network's length.
struct OwnAddr {
  std::string Iface;
  base::net::Prefix Addr;
};

// What the checks of what the firewall page sends know of the machine.
struct MachineFacts {
  std::string Lan;     // the LAN port; empty when none is known
  std::string Uplink;  // the uplink; empty when none is known
  std::vector<OwnAddr> Own;
};

// The entries of a model that the page may no longer add, each with the
// reason: numbers that nftables reads otherwise than they are written
// (a leading zero is octal), and port forwards that take the house's own
// traffic, redirect the web or SSH port, or can never work (a second
// forward of a port, a target that is no one device). A model that has
// them still renders; these name them.
std::vector<ValidationError> Doubts(const Ruleset& rs, const MachineFacts& m);
// The Doubts of sent that stored does not have too, the entry as it
// stands there but for its label and wherever it has moved to: the
// refusals of a change, which never refuse what was kept.
std::vector<ValidationError> NewRefusals(const Ruleset& sent, const Ruleset& stored, const MachineFacts& m);

// The router model of a fresh machine. Ports of 0 mean 443 and 22.
Ruleset DayZero(int64_t zevra_port, int64_t ssh_port, const std::string& lan);

// The rules of DayZero that exist only with a LAN interface.
std::vector<Rule> LanDependentRules(int64_t zevra_port, int64_t ssh_port, const std::string& lan);

// The model of a machine that is not a router, and the services it leaves
// closed, each written as name + " (" + proto + "/" + port + ")".
std::pair<Ruleset, std::vector<std::string>> HostWith(int64_t zevra_port, int64_t ssh_port,
                                                      const std::vector<HostService>& services,
                                                      const std::vector<Rule>& user_rules,
                                                      const std::vector<std::string>& subnets);

std::vector<Rule> PausedRules(const std::string& lan, const std::vector<std::string>& keys);
std::vector<Rule> QuietRules(const std::vector<HostQuiet>& quiet);
std::vector<Rule> BlockedRules(const std::string& lan, const std::vector<Blocked>& blocked);

// One network interface as the subnet search sees it.
struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
};

// One address of an interface: the address bytes (4 or 16) and its network
// mask (empty when the address carries none).
struct InterfaceAddr {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};

using AddrsOf = std::function<base::errors::Result<std::vector<InterfaceAddr>>(const Interface&)>;
using SkipIface = std::function<bool(const std::string&)>;

// The private subnets of the given interfaces as sorted CIDR texts; skip,
// when given, drops interfaces by name.
std::vector<std::string> Subnets(const std::vector<Interface>& interfaces, const AddrsOf& addrs_of,
                                 const SkipIface& skip);

// Subnets over this machine's own interfaces; empty when they cannot be listed.
std::vector<std::string> MachineSubnets(const SkipIface& skip);

}  // namespace zevra::nftconf
