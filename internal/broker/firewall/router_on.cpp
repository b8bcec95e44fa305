// The Router switch: choosing and applying the LAN, the router rules with
// the question about access from the uplink side, the module hooks and
// the settlement that makes the LAN port, the configuration's LAN keys,
// the DHCP model, forwarding and dnsmasq follow the "fw" commit's outcome.
//
// The state of a switch lies in five places: the gate's record, the
// pending "fw" commit with its scope, router-on.json, wan-question.json
// and the mode line of the ruleset in force. Every way out of a switch
// (kept, undone, expired, a restart on either side of the deadline) ends
// with the five agreeing; router-on.json is written before the LAN is
// touched, so a broker killed anywhere in between can put it back.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/broker/firewall/router_module.h"
#include "internal/broker/server/tables.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/firstboot/firstboot.h"

namespace zevra::broker::firewall {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using server::VerbResult;

// An empty address is left out of the answer, so a reader must take a missing "addr" as a port
// without one.
void LANPort::JsonFields(json::Fields& f) {
  f("iface", Iface);
  f("kind", Kind);
  f("addr", Addr, json::kOmitEmpty);
}

// One field list serves both writing the record and reading it back, so a renamed key would lose
// that field from a record already on disk. Fields left out when empty come back as the defaults
// of a fresh lanPlan: no "changed_iface" reads as false, and undoLAN then leaves the interface
// alone.
void lanPlan::JsonFields(json::Fields& f) {
  f("lan", Lan);
  f("addr", Addr);
  f("kind", Kind);
  f("prev_lan", PrevLan);
  f("prev_addr", PrevAddr);
  f("ifaces_body", IfacesBody, json::kOmitEmpty);
  f("changed_iface", ChangedIface, json::kOmitEmpty);
  f("dhcp_settings", DHCPSettings, json::kOmitEmpty);
  f("dhcp_had", DHCPHad, json::kOmitEmpty);
  f("wan", Wan, json::kOmitEmpty);
  f("open_wan", OpenWAN, json::kOmitEmpty);
  f("wan_access", WanAccess, json::kOmitEmpty);
}

namespace {

constexpr std::string_view kStillSettling = "the last Router switch is still being settled; try again in a moment";
// How long a commit made here waits for confirmation. Closing the uplink side from the uplink side
// is the exception and has no window.
constexpr base::time::Duration kWindow = 60 * base::time::kSecond;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Matches by rule ID alone, whatever the rule's port or interface. The IDs wanAccessRules gives
// out must be in this set, or closing the uplink side would leave those rules in place.
bool isWanAccess(const nftconf::Rule& r) { return server::wanAccessIDs.count(r.ID) != 0; }

std::vector<nftconf::Rule> withoutWANAccess(const std::vector<nftconf::Rule>& rules) {
  std::vector<nftconf::Rule> out;
  for (const nftconf::Rule& r : rules) {
    if (!isWanAccess(r)) out.push_back(r);
  }
  return out;
}

bool hasWANAccess(const std::vector<nftconf::Rule>& rules) {
  for (const nftconf::Rule& r : rules) {
    if (isWanAccess(r)) return true;
  }
  return false;
}

// Follows symbolic links, and counts any failure of stat as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The four octets of an IPv4 address text.
std::optional<in_addr> v4(const std::string& text) {
  in_addr a{};
  // inet_pton takes the full dotted form only, so "" and "192.168.1" give nullopt. The result is
  // in network byte order; callers apply ntohl before shifting.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// An empty list still becomes a JSON array, so readers need no case for a missing one.
json::Value textList(const std::vector<std::string>& texts) {
  json::Array a;
  for (const std::string& t : texts) a.emplace_back(t.c_str());
  return a;
}

// Commits need an actor even when the context carries no user; "zevra" then stands for the program
// itself.
std::string switchedBy(const Context& ctx) {
  std::string u = modgate::UserOf(ctx);
  return u.empty() ? "zevra" : u;
}

// Gives defaults when the context holds no options, which spares the callers a null check.
modgate::SetOptions optionsOf(const Context& ctx) {
  const modgate::SetOptions* o = modgate::OptionsOf(ctx);
  return o != nullptr ? *o : modgate::SetOptions();
}

}  // namespace

// --- the LAN choice and plan ---

errors::Result<std::vector<PortFact>> probePorts(const Context& ctx, const std::string& root) {
  // Failing to list the ports fails the whole probe. A failing tool further down only leaves that
  // port's AP flag false or its address empty.
  ZEVRA_ASSIGN_OR_RETURN(std::vector<firstboot::Port> ports, firstboot::Ports(root));
  std::vector<PortFact> out;
  for (const firstboot::Port& p : ports) {
    PortFact f;
    f.Name = p.Name;
    f.Carrier = p.Carrier;
    const std::string dir = fs::Join(root, "class", "net", p.Name);
    // Either sysfs entry marks the port as wireless.
    f.Wireless = exists(fs::Join(dir, "wireless")) || exists(fs::Join(dir, "phy80211"));
    if (f.Wireless) {
      // iw is run for wireless ports alone. If it fails, AP stays false and lanChoices lists the
      // port as not running as an access point, unless it is the zevra's own.
      server::ToolRun r = server::runTool(ctx, "iw", {"dev", p.Name, "info"});
      f.AP = r.err.ok() && r.text.find("type AP") != std::string::npos;
    }
    f.Addr = ipv4Of(ctx, p.Name);
    out.push_back(std::move(f));
  }
  return out;
}

std::string ipv4Of(const Context& ctx, const std::string& iface) {
  server::ToolRun r = server::runTool(ctx, "ip", {"-j", "-4", "addr", "show", "dev", iface});
  if (!r.err.ok()) return "";
  errors::Result<json::Value> doc = json::Parse(r.text);
  if (!doc.ok() || !doc->is_array()) return "";
  for (const json::Value& rec : doc->as_array()) {
    const json::Object* o = rec.if_object();
    const json::Value* infos = o != nullptr ? o->if_contains("addr_info") : nullptr;
    // A record without an address list is passed over, and the search goes on with the next.
    if (infos == nullptr || !infos->is_array()) continue;
    for (const json::Value& info : infos->as_array()) {
      const json::Object* io = info.if_object();
      const json::Value* local = io != nullptr ? io->if_contains("local") : nullptr;
      if (local != nullptr && local->is_string() && !local->as_string().empty()) {
        return std::string(local->as_string());
      }
    }
  }
  return "";
}

// Counts the candidates instead of stopping at the first, because a suggestion is made only when
// there is no doubt.
std::string suggestLAN(const std::vector<LANPort>& ports, const std::vector<PortFact>& facts) {
  std::string found;
  int n = 0;
  for (const LANPort& p : ports) {
    if (p.Kind != "wired") continue;
    // A 169.254 address is link-local, the kind a port gives itself when nobody hands it one, so
    // it counts as having none.
    if (!p.Addr.empty() && !startsWith(p.Addr, "169.254.")) continue;
    bool carrier = false;
    // Carrier is known only to the facts, which are matched to the ports by name. A port without a
    // fact counts as unplugged.
    for (const PortFact& f : facts) carrier = carrier || (f.Name == p.Iface && f.Carrier);
    if (!carrier) continue;
    found = p.Iface;
    ++n;
  }
  // With two plugged-in ports n is 2 and nothing is suggested; the user has to pick.
  return n == 1 ? found : "";
}

bool sameSlash24(const std::string& a, const std::string& b) {
  std::optional<in_addr> x = v4(a), y = v4(b);
  if (!x || !y) return false;
  return (ntohl(x->s_addr) >> 8) == (ntohl(y->s_addr) >> 8);
}

// Sorts each port except the uplink into either ports, which may be chosen, or notes, which say
// why not. planLAN accepts only what is in ports, so the offer and the check cannot drift apart.
errors::Result<lanChoice> routerModule::lanChoices(const Context& ctx) const {
  // A ProbePorts function in the configuration replaces the real probe. Otherwise sysfs is looked
  // for under SysRoot, and an empty SysRoot means "/sys".
  errors::Result<std::vector<PortFact>> facts =
      cfg_.ProbePorts ? cfg_.ProbePorts(ctx) : probePorts(ctx, fs::Join(cfg_.SysRoot.empty() ? "/" : cfg_.SysRoot, "sys"));
  if (!facts.ok()) return facts.error();
  lanChoice c;
  c.wan = cfg_.Uplink(ctx);
  c.facts = std::move(*facts);
  for (const PortFact& f : c.facts) {
    if (f.Name == c.wan) continue;
    // Tested first, so the zevra's own access point is offered whatever iw said about it and even
    // before it has an address.
    if (f.Wireless && cfg_.ZevraAP && cfg_.ZevraAP(f.Name)) {
      c.ports.push_back({f.Name, "wifi", f.Addr});
    } else if (f.Wireless && f.AP && !f.Addr.empty()) {
      c.ports.push_back({f.Name, "access point", f.Addr});
    } else if (f.Wireless && f.AP) {
      // Notes must start with the port's name and a space: planLAN finds a port's reason by that
      // and cuts it off.
      c.notes.push_back(f.Name + " is an access point with no address yet; give it one first");
    } else if (f.Wireless) {
      c.notes.push_back(f.Name + " is Wi-Fi but not running as an access point; a Wi-Fi access " +
                        "of the zevra's own comes in a later version");
    } else {
      c.ports.push_back({f.Name, "wired", f.Addr});
    }
  }
  return c;
}

// Has three outcomes: an empty optional when the LAN stays as it is, a plan when it must change,
// or an error worded for the user. It changes nothing itself; applyLAN carries the plan out.
errors::Result<std::optional<lanPlan>> routerModule::planLAN(const Context& ctx, const std::string& remote,
                                                             const modgate::SetOptions& opts) const {
  const std::string current = cfg_.Lan();
  const std::string current_addr = cfg_.Roles != nullptr ? cfg_.Roles->LanAddr() : "";
  if (opts.LanIface.empty()) {
    if (!current.empty()) return std::optional<lanPlan>();
    return errors::New("choose which port becomes the LAN");
  }
  // Naming the current LAN port with its current address, or with none, is no change. The same
  // port with another address goes on and gets a plan.
  if (opts.LanIface == current && (opts.LanAddr.empty() || opts.LanAddr == current_addr)) {
    return std::optional<lanPlan>();
  }
  if (cfg_.Roles == nullptr) return errors::New("the LAN port cannot be changed from here");
  errors::Result<lanChoice> choices = lanChoices(ctx);
  if (!choices.ok()) return Errorf("could not read this machine's ports: %v", choices.error());
  // Points into choices->ports, so choices must stay unchanged while port is in use.
  const LANPort* port = nullptr;
  for (const LANPort& p : choices->ports) {
    if (p.Iface == opts.LanIface) port = &p;
  }
  if (port == nullptr) {
    std::string why = opts.LanIface == choices->wan ? "it is the port with the internet"
                                                     : "it is not a port this machine can use for the LAN";
    // The space keeps "eth1" from picking up the note about "eth10".
    const std::string lead = opts.LanIface + " ";
    for (const std::string& note : choices->notes) {
      if (startsWith(note, lead)) why = note.substr(lead.size());
    }
    return Errorf("%s cannot be the LAN port: %s", opts.LanIface, why);
  }
  lanPlan plan;
  plan.Lan = port->Iface;
  plan.Kind = port->Kind;
  plan.PrevLan = current;
  plan.PrevAddr = current_addr;
  plan.Wan = choices->wan;
  // ChangedIface stays false on this path, so neither applyLAN nor undoLAN touches the interface
  // settings of an access point.
  if (port->Kind == "access point") {
    if (!opts.LanAddr.empty() && opts.LanAddr != port->Addr) {
      return Errorf("an access point keeps the address it has (%s)", port->Addr);
    }
    plan.Addr = port->Addr;
  } else {
    plan.Addr = opts.LanAddr.empty() ? std::string(kDefaultLANAddr) : opts.LanAddr;
    std::optional<in_addr> a = v4(plan.Addr);
    const uint32_t h = a ? ntohl(a->s_addr) : 0;
    const uint32_t last = h & 0xff;
    if (!a || last == 0 || last == 255 || (h >> 24) == 127 || h == 0) {
      return Errorf("%s is not an address the LAN port can have", plan.Addr);
    }
    for (const PortFact& f : choices->facts) {
      // The chosen port's own old address does not count, as the new one replaces it. Any other
      // port on the same /24 would make routing between the two ambiguous.
      if (f.Name == plan.Lan || f.Addr.empty() || !sameSlash24(f.Addr, plan.Addr)) continue;
      if (f.Name == choices->wan) {
        return Errorf("%s is on the same network as the internet side (%s has %s); choose another, such as %s",
                      plan.Addr, f.Name, f.Addr, kDefaultLANAddr);
      }
      return Errorf("%s is on the same network as %s (%s); choose another", plan.Addr, f.Name, f.Addr);
    }
    // A port that already has the wanted address needs no interface change, so the check below for
    // cutting off the caller is not needed either.
    plan.ChangedIface = plan.Addr != port->Addr;
    // Restore skips both looks at the caller's connection: remote is not used and OpenWAN stays
    // false.
    if (plan.ChangedIface && !opts.Restore) {
      auto [via, known] = arrivesThrough(ctx, remote);
      if (!known) {
        return errors::New(
            "could not tell which way your connection reaches this machine, so the LAN port was not set up; try "
            "again");
      }
      // Readdressing the port the caller comes through would drop the connection that has to
      // confirm the switch.
      if (via == plan.Lan) {
        return Errorf(
            "you are connected through %s, and giving it the LAN address would cut you off; connect another way, "
            "such as through %s",
            plan.Lan, plan.Wan);
      }
    }
  }
  if (!opts.Restore) {
    auto [via, known] = arrivesThrough(ctx, remote);
    // An arrival that cannot be told is treated as coming from the uplink, so that the router
    // rules do not shut the caller out. Without a known uplink there is no interface to open, and
    // OpenWAN stays false.
    if (!known || via == plan.Wan) plan.OpenWAN = !plan.Wan.empty();
  }
  return std::optional<lanPlan>(std::move(plan));
}

errors::Error routerModule::writePlan(const lanPlan& plan) const {
  // Called twice during a switch: by applyLAN before anything is changed, and by enableFirst once
  // routerRules has filled in WanAccess. The directory may not exist yet; directory and file are
  // open to their owner only.
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(plan));
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(cfg_.StateDir, 0700));
  return durable::WriteFile(recordPath(), text, 0600);
}

void routerModule::writeQuestion(const std::string& wan) const {
  struct question {
    std::string wan;
    void JsonFields(json::Fields& f) { f("wan", wan); }
  } q{wan};
  // Failure is only logged, since the switch is already kept by the time this runs. Without the
  // file, notice() has nothing to ask and the access rules stay.
  errors::Result<std::string> text = json::Marshal(q);
  errors::Error err = text.ok() ? durable::WriteFile(questionPath(), *text, 0600) : text.error();
  if (!err.ok()) cfg_.log().Warnf("the question about the zevra on the internet side could not be recorded: %v", err);
}

std::optional<lanPlan> routerModule::loadPlan() const {
  // A missing, unreadable or malformed record all give nullopt. notice() tests for the file
  // instead, so a malformed one is still reported there.
  errors::Result<std::string> text = fs::ReadFileNoFollow(recordPath());
  if (!text.ok()) return std::nullopt;
  lanPlan p;
  if (!json::Unmarshal(*text, p).ok()) return std::nullopt;
  return p;
}

// Works in a fixed order: take snapshots into plan, write the record, then change the interface,
// the LAN setting and DHCP. undoLAN needs the snapshots, so none may be taken after the first
// change.
errors::Error routerModule::applyLAN(lanPlan& plan, const std::string& user) {
  // The whole body is kept only when the interface will change, as undoLAN reads it in that case
  // alone.
  if (cfg_.Interfaces && plan.ChangedIface) {
    errors::Result<std::string> body = cfg_.Interfaces->Body();
    if (!body.ok()) return Errorf("could not read the interfaces file, so the switch could not be undone: %w", body.error());
    plan.IfacesBody = std::move(*body);
  }
  if (cfg_.DHCP) {
    // The flag is stored beside the text, so that undoing can tell settings that were absent from
    // settings that were empty.
    auto [text, had] = cfg_.DHCP->Settings();
    plan.DHCPSettings = had ? text : "";
    plan.DHCPHad = had;
  }
  if (errors::Error err = writePlan(plan); !err.ok()) return Errorf("could not record how to undo the switch: %w", err);
  if (plan.ChangedIface) {
    // Comes before the LAN setting is changed: if this fails, nothing else has been touched, and
    // dropping the record is all the cleanup needed.
    errors::Error err = cfg_.Interfaces
                            ? cfg_.Interfaces->SetStatic(plan.Lan, plan.Addr, user, "the LAN port, as Router is switched on")
                            : errors::New("the interfaces cannot be changed from here");
    if (!err.ok()) {
      ::unlink(recordPath().c_str());
      return Errorf("%s could not be given its address: %w", plan.Lan, err);
    }
  }
  if (cfg_.Roles != nullptr) {
    if (errors::Error err = cfg_.Roles->SetLAN(plan.Lan, plan.Addr); !err.ok()) {
      // From here the interface may have its new address, so a failure goes through undoLAN. If
      // that fails too, the record stays and both errors are reported.
      errors::Error undo = undoLAN(plan);
      if (undo.ok()) return err;
      return Errorf("%v; and putting the LAN port back failed too: %v", err, undo);
    }
  }
  if (cfg_.DHCP && cfg_.DHCP->Present()) {
    // DHCP and DNS that stayed on the old port would serve nobody.
    if (errors::Error err = cfg_.DHCP->FollowLAN(); !err.ok()) {
      errors::Error undo = undoLAN(plan);
      const errors::Error why = Errorf("the DHCP settings could not follow the new LAN: %w", err);
      if (undo.ok()) return why;
      return Errorf("%v; and putting the LAN port back failed too: %v", why, undo);
    }
  }
  cfg_.log().Printf("Router: %s is the LAN (%s), %s the WAN", plan.Lan, plan.Addr, plan.Wan);
  return errors::Error();
}

// Tries all three parts even if one fails, and collects what went wrong. The record is removed
// only when all succeeded; until then the same plan can be undone again, by enableFirst before the
// next switch or by settleLeftoverLAN.
errors::Error routerModule::undoLAN(const lanPlan& plan) {
  std::vector<std::string> failed;
  if (cfg_.Roles != nullptr) {
    if (errors::Error err = cfg_.Roles->SetLAN(plan.PrevLan, plan.PrevAddr); !err.ok()) {
      failed.push_back("zevra.conf: " + err.message());
    }
  }
  // Uses the same condition under which applyLAN filled IfacesBody; without it an empty body would
  // be put back.
  if (plan.ChangedIface && cfg_.Interfaces) {
    if (errors::Error err = cfg_.Interfaces->PutBack(plan.Lan, plan.IfacesBody, "zevra",
                                                     "switching Router on was not confirmed");
        !err.ok()) {
      failed.push_back(plan.Lan + ": " + err.message());
    }
  }
  if (cfg_.DHCP) {
    if (errors::Error err = cfg_.DHCP->PutSettings(plan.DHCPSettings, plan.DHCPHad); !err.ok()) {
      failed.push_back("the DHCP settings: " + err.message());
    }
  }
  if (!failed.empty()) {
    const std::string joined = conftext::Join(failed, "; ");
    cfg_.log().Warnf(
        "the LAN set up by switching Router on could not all be put back (tried again when Router is next switched "
        "on, or the zevra restarts): %v",
        joined);
    return errors::New(joined);
  }
  ::unlink(recordPath().c_str());
  return errors::Error();
}

// --- the router rules and the question about the uplink side ---

std::vector<nftconf::Rule> wanAccessRules(const std::string& wan, int64_t zevra_port, int64_t ssh_port) {
  const std::string why = "from the internet side, because Router was switched on from there";
  // Builds a TCP accept rule on the uplink's input. The ID is what isWanAccess recognises later,
  // so it must stay as it is.
  auto rule = [&](const char* id, int64_t port, const std::string& label) {
    nftconf::Rule r;
    r.ID = id;
    r.Action = "accept";
    r.Chain = "input";
    r.In = wan;
    r.Proto = "tcp";
    r.Port = std::to_string(port);
    r.Label = label + why;
    return r;
  };
  // A port of 0 means the usual one: zevra_port 0 with ssh_port 2222 opens 443, 2222 and 80.
  return {rule("wan_ssh", ssh_port != 0 ? ssh_port : 22, "secure shell "),
          rule("wan_zevra", zevra_port != 0 ? zevra_port : 443, "the zevra "),
          rule("wan_zevra_redirect", 80, "the http redirect ")};
}

// Returns the model to render and whether it has to be stored with the commit. With a plan it must
// run after applyLAN, since the LAN it reads from the configuration should be the new one. It also
// writes to the plan, see WanAccess below.
errors::Result<std::pair<Ruleset, bool>> routerModule::routerRules(lanPlan* plan) const {
  std::shared_ptr<commit::CommitManager> m = manager();
  std::optional<Ruleset> stored;
  if (m != nullptr) {
    // A model that cannot be read is an error here, not a reason to start from fresh rules, which
    // would discard the user's own.
    ZEVRA_ASSIGN_OR_RETURN(stored, loadModel(*m));
  }
  Ruleset rs;
  bool changed = false;
  if (!stored) {
    rs = nftconf::DayZero(cfg_.ZevraPort, cfg_.SSHPort, cfg_.Lan());
    changed = true;
  } else {
    rs = std::move(*stored);
    // The LAN moved to another port, so rules naming the old one follow it: after a move from eth1
    // to eth2, In "eth1" becomes "eth2". A change of address alone leaves the rules as they are,
    // because they name interfaces.
    if (plan != nullptr && !plan->PrevLan.empty() && plan->PrevLan != plan->Lan) {
      for (nftconf::Rule& r : rs.Rules) {
        if (r.In == plan->PrevLan) {
          r.In = plan->Lan;
          changed = true;
        }
        if (r.Out == plan->PrevLan) {
          r.Out = plan->Lan;
          changed = true;
        }
      }
    } else if (plan != nullptr && plan->PrevLan.empty()) {
      // There was no LAN before, so there is no old name to replace. The stored rules are fitted
      // to the new LAN instead, and count as changed if repairLanRules reports anything.
      changed = !repairLanRules(rs, cfg_.Lan(), cfg_.ZevraPort, cfg_.SSHPort).empty();
    }
  }
  if (plan != nullptr && plan->OpenWAN) {
    // Earlier access rules go first, so a second switch does not double them or leave some for a
    // former uplink.
    rs.Rules = withoutWANAccess(rs.Rules);
    for (nftconf::Rule& r : wanAccessRules(plan->Wan, cfg_.ZevraPort, cfg_.SSHPort)) rs.Rules.push_back(std::move(r));
    // Tells the settlement to ask the question once the switch is kept. enableFirst has to write
    // the plan again after this, or a restart would lose it.
    plan->WanAccess = true;
    changed = true;
  }
  return std::make_pair(std::move(rs), changed);
}

std::optional<commit::PendingInfo> routerModule::pending() const {
  std::shared_ptr<commit::CommitManager> m = manager();
  if (m == nullptr) return std::nullopt;
  return m->Pending();
}

// Picks one thing to tell the user, in this order: the open question about the uplink side, a LAN
// that was not put back, a LAN still to be chosen. An empty object means there is nothing.
base::json::Object routerModule::notice() {
  const bool on = cfg_.Gate != nullptr && cfg_.Gate->Enabled("router");
  std::optional<commit::PendingInfo> p = pending();
  std::shared_ptr<commit::CommitManager> m = manager();
  errors::Result<std::string> q = fs::ReadFileNoFollow(questionPath());
  if (q.ok() && on && !busy()) {
    errors::Result<std::optional<Ruleset>> model =
        m != nullptr ? loadModel(*m) : errors::Result<std::optional<Ruleset>>(std::optional<Ruleset>());
    // The question makes sense only while the access rules are in the stored model; the user may
    // have removed them by hand.
    if (model.ok() && *model && hasWANAccess((*model)->Rules)) {
      struct question {
        std::string wan;
        void JsonFields(json::Fields& f) { f("wan", wan); }
      } qs;
      // An unreadable file still asks the question, merely without naming the interface.
      if (!json::Unmarshal(*q, qs).ok()) qs.wan.clear();
      return json::Object{{"kind", "wan-access"},
                          {"wan", json::Value(qs.wan)},
                          {"lan_addr", json::Value(cfg_.Roles != nullptr ? cfg_.Roles->LanAddr() : "")},
                          {"closing", p && p->scope == "fw:wan-access"}};
    }
    // A question without its rules is stale and is removed, but not while a commit is pending,
    // whose undoing could bring the rules back.
    if (model.ok() && !p) ::unlink(questionPath().c_str());
  }
  // The record also exists during a healthy switch. switching_ covers the time before the commit
  // is made, the pending scope the wait for confirmation, and busy() the settling; outside these,
  // a record with Router off means the LAN was not restored.
  if (!on && !switching_.load() && !busy() && !(p && p->scope == "router:on") && exists(recordPath())) {
    return json::Object{{"kind", "lan-not-restored"}};
  }
  if (on) return json::Object();
  if (cfg_.Lan().empty()) return json::Object{{"kind", "choose-lan"}};
  return json::Object();
}

void routerModule::wanAccessSettled(bool kept) {
  // When the closing is undone the access rules are back, so the question has to stay open.
  if (kept) ::unlink(questionPath().c_str());
}

// Keeping access only removes the question, since the rules are already in force. Closing it
// commits a model without those rules, either with a window or at once, depending on where the
// caller comes from.
errors::Result<VerbResult> routerModule::answerWANAccess(const Context& ctx, bool keep, const std::string& user,
                                                         const std::string& remote) {
  const bool on = cfg_.Gate != nullptr && cfg_.Gate->Enabled("router");
  if (!exists(questionPath()) || !on) return VerbResult::Declined("there is nothing to answer");
  if (busy()) return VerbResult::Declined(std::string(kStillSettling));
  if (keep) {
    ::unlink(questionPath().c_str());
    cfg_.log().Printf("Router: the zevra stays reachable from the internet side (%s's choice)", user);
    return VerbResult::FromMap({{"ok", true}});
  }
  std::shared_ptr<commit::CommitManager> m = manager();
  if (m == nullptr || m->Pending()) return VerbResult::Declined(std::string(kFirewallPending));
  errors::Result<std::optional<Ruleset>> model = loadModel(*m);
  if (!model.ok() || !*model) return VerbResult::Declined("the router's rules could not be read");
  Ruleset rs = std::move(**model);
  rs.Rules = withoutWANAccess(rs.Rules);
  ZEVRA_ASSIGN_OR_RETURN(std::string text, cfg_.renderRouter(ctx, rs));
  ZEVRA_ASSIGN_OR_RETURN(json::Raw raw, json::ToRaw(rs));
  auto [via, known] = arrivesThrough(ctx, remote);
  // A caller arriving through the uplink loses the connection by this very change and could not
  // confirm it. The commit is then made final at once; an unknown arrival is treated alike.
  const bool cut = !known || via == cfg_.Uplink(ctx);
  commit::CommitOpts o;
  o.Actor = user;
  o.Note = "the zevra closed to the internet side";
  o.Model = std::move(raw);
  o.Scope = "fw:wan-access";
  modgate::ModuleGate* gate = cfg_.Gate;
  // Router could be switched off between the check at the top and the commit, and router rules
  // must not be installed then. The lambda holds the gate pointer, not this object.
  o.Precondition = [gate]() -> errors::Error {
    if (gate == nullptr || !gate->Enabled("router")) return errors::New("Router is off");
    return errors::Error();
  };
  if (cut) {
    o.NoConfirm = true;
  } else {
    o.Window = kWindow;
  }
  errors::Result<commit::PendingInfo> info = m->CommitWith(text, o);
  if (!info.ok()) return VerbResult::Declined(info.error().message());
  if (cut) {
    ::unlink(questionPath().c_str());
    // There is no window here and so no confirmation to wait for; whoever registered the callback
    // is told directly.
    if (keptAtOnce_) keptAtOnce_();
  }
  return VerbResult::FromMap({{"ok", true}, {"pending", toValue(*info)}, {"cut", cut}});
}

namespace {

// The optional tells a missing "keep" from false, which matters because false closes access.
struct wanAccessArgs {
  std::optional<bool> keep;
  void JsonFields(json::Fields& f) { f("keep", keep); }
  errors::Error Problem() const {
    return keep ? errors::Error() : proto::Errorf(proto::kEBADARGS, "keep (true or false) is required");
  }
};

}  // namespace

// The verbs are registered even when rm is absent, and then answer that the device has no Router
// module. A non-null rm is captured as a bare pointer and must outlive the registry's use of the
// verbs.
errors::Error registerRouterVerbs(server::Registry& reg, routerModule* rm) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::Verb{
      .Name = "core.router.lan",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "The ports that can become the LAN when Router is switched on, and the address offered.",
      .Run = [rm](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
        if (rm == nullptr) return VerbResult::FromMap({{"unavailable", "this device has no Router module"}});
        errors::Result<lanChoice> c = rm->lanChoices(ctx);
        if (!c.ok()) {
          return VerbResult::FromMap(
              {{"unavailable", json::Value("could not read this machine's ports: " + c.error().message())}});
        }
        // Ports, facts and uplink come from a single probe, so the suggestion fits the list shown
        // with it.
        return VerbResult::FromMap({{"wan", json::Value(c->wan)},
                                    {"ports", c->ports.empty() ? json::Value(json::Array()) : toValue(c->ports)},
                                    {"notes", textList(c->notes)},
                                    {"default_addr", json::Value(std::string(kDefaultLANAddr))},
                                    {"lan", json::Value(rm->config().Lan())},
                                    {"suggested", json::Value(suggestLAN(c->ports, c->facts))}});
      },
  }));
  return reg.Add(server::TypedVerb<wanAccessArgs>(
      {.Name = "core.router.wan-access",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Keep the zevra and SSH reachable from the internet side after switching Router on, or close them.",
       .Mutates = true},
      {.Run = [rm](const Context& ctx, const wanAccessArgs& a,
                   const proto::Request& req) -> errors::Result<VerbResult> {
         if (!a.keep) return proto::Errorf(proto::kEBADARGS, "keep (true or false) is required");
         if (rm == nullptr) return VerbResult::Declined("this device has no Router module");
         return rm->answerWANAccess(ctx, *a.keep, req.Actor.User, req.Actor.RemoteAddr);
       },
       .BadArgs = "keep (true or false) is required",
       .NullIsEmpty = true}));
}

// --- the hooks ---

bool onlyLoopbackDNS(const std::string& path) {
  errors::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) return false;
  bool seen = false;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that is left, so a file without a final
    // newline is read in full.
    std::vector<std::string> f = conftext::Fields(rest.substr(0, nl));
    if (f.size() >= 2 && f[0] == "nameserver") {
      const std::string& addr = f[1];
      in_addr a4{};
      in6_addr a6{};
      if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        if ((ntohl(a4.s_addr) >> 24) != 127) return false;
      } else if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&a6)) return false;
      } else {
        // An address that does not parse counts as another machine's. This includes a scoped one
        // such as "fe80::1%eth0", which inet_pton refuses.
        return false;
      }
      seen = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A file with no nameserver line does not count as loopback only.
  return seen;
}

std::string routerModule::effect(const Context&) {
  const std::string lan = cfg_.Lan();
  std::string text = "Devices on the LAN (" + (lan.empty() ? std::string("the LAN port") : lan) +
                     ") stop getting addresses and DNS from this machine, " +
                     "and lose the internet through it. The zevra stays reachable on every interface.";
  if (onlyLoopbackDNS(resolvConf())) {
    text += " This machine itself looks names up through dnsmasq (" + resolvConf() + " names only " +
            "itself), so it has no DNS of its own afterwards until its network gives it a server.";
  }
  return text;
}

// Returns the reason Router may not be switched off now, or "" when it may. It changes nothing;
// disable() does the work.
std::string routerModule::checkDisable(const Context& ctx, const proto::Actor& actor) {
  if (busy()) return std::string(kStillSettling);
  std::shared_ptr<commit::CommitManager> m = manager();
  if (m == nullptr || m->Pending()) return std::string(kFirewallPending);
  const modgate::SetOptions opts = optionsOf(ctx);
  // Keeping the address cannot cut anybody off, so the checks about the LAN port are skipped.
  if (opts.LAN == "keep") return "";
  if (opts.LAN != "dhcp") return "say what the LAN port becomes: keep its address, or become a DHCP client";
  const std::string lan = cfg_.Lan();
  if (lan.empty()) return "there is no LAN port set (lan_iface) to make a DHCP client";
  if (!cfg_.Interfaces) return "the LAN port cannot be changed from here";
  auto [via, known] = arrivesThrough(ctx, actor.RemoteAddr);
  // Unlike in planLAN's choice of OpenWAN, not knowing the way is a refusal here, because a wrong
  // guess could cut the caller off.
  if (!known) {
    return "could not tell which way your connection reaches this machine, so the LAN port was not changed; keep "
           "its address, or try again";
  }
  if (via == lan) {
    return Format(
        "you are connected through the LAN port (%s), and making it a DHCP client would cut you off; keep its "
        "address, or do this over another connection",
        lan);
  }
  return "";
}

// Commits the host's base firewall and stops routing only after that worked, so a failed commit
// leaves the router running as it was. If the commit is later undone, settleSwitch starts routing
// again.
errors::Error routerModule::disable(const Context& ctx) {
  std::shared_ptr<commit::CommitManager> m = manager();
  if (m == nullptr) return errors::New(std::string(kFirewallPending));
  auto [own, err] = loadHostCustom(*m);
  if (!err.ok()) return err;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, cfg_.renderHost(own));
  commit::CommitOpts o;
  o.Window = kWindow;
  o.Actor = switchedBy(ctx);
  o.Note = "Router switched off";
  // The scope carries the wish for DHCP to settleSwitch, which changes the port only when the
  // commit is kept. Both forms begin with "router:off", which settleSwitch tests for.
  o.Scope = optionsOf(ctx).LAN == "dhcp" ? "router:off:dhcp" : "router:off";
  errors::Result<commit::PendingInfo> info = m->CommitWith(text, o);
  if (!info.ok()) return Errorf("the base firewall could not be installed: %w", info.error());
  stopRouting();
  return errors::Error();
}

errors::Error routerModule::enableFirst(const Context& ctx, const proto::Actor& actor) {
  // switching_ is set and cleared around this call by the hook.
  if (busy()) return errors::New(std::string(kStillSettling));
  std::shared_ptr<commit::CommitManager> m = manager();
  if (m == nullptr || m->Pending()) return errors::New(std::string(kFirewallPending));
  // A record left from an earlier switch must be undone before planning. Otherwise the new plan
  // would note the half-switched LAN as the previous one and overwrite the way back.
  if (std::optional<lanPlan> left = loadPlan()) {
    if (errors::Error err = undoLAN(*left); !err.ok()) {
      return Errorf(
          "the LAN port from the last time Router was switched on could not be put back yet (%v); try again once "
          "that is sorted out",
          err);
    }
  }
  ZEVRA_ASSIGN_OR_RETURN(std::optional<lanPlan> plan, planLAN(ctx, actor.RemoteAddr, optionsOf(ctx)));
  // applyLAN takes a snapshot of the interfaces file; with an unconfirmed change in it, undoing
  // the switch would bring back a state the user may have rejected. The DHCP check below has the
  // same reason.
  if (plan && plan->ChangedIface && cfg_.Interfaces && cfg_.Interfaces->Pending()) {
    return errors::New("an interface change is waiting to be confirmed; keep it or put it back first");
  }
  if (plan && cfg_.DHCP && cfg_.DHCP->Pending()) {
    return errors::New("a DHCP or DNS change is waiting to be confirmed; keep it or put it back first");
  }
  // Without a plan the LAN port stays as it is, so its method has to be checked here; with one,
  // planLAN has settled the address.
  if (!plan && cfg_.Interfaces && cfg_.Interfaces->Method(cfg_.Lan()) == "dhcp") {
    return Errorf(
        "the LAN port (%s) gets its address by DHCP; give it a fixed address on the Network page first -- a router "
        "hands out addresses on it",
        cfg_.Lan());
  }
  // applyLAN cleans up after its own failures, so the error can be returned as it is.
  if (plan) ZEVRA_RETURN_IF_ERROR(applyLAN(*plan, actor.User));
  // From here on every failure puts the LAN back first.
  auto undo = [&](errors::Error err) {
    // The result can be dropped: undoLAN logs what failed and leaves the record for another
    // attempt.
    if (plan) (void)undoLAN(*plan);
    return err;
  };
  // DHCP and DNS must be served on the LAN as the settings say, or Router
  // stays off: the house would get no addresses, or the old port's.
  if (cfg_.DHCP) {
    // Runs after applyLAN, so the settings are checked against the new LAN, and before the
    // firewall is touched.
    if (errors::Error err = cfg_.DHCP->Check(); !err.ok()) {
      return undo(Errorf("DHCP and DNS could not be set up for the LAN, so Router stays off: %v", err));
    }
  }
  errors::Result<std::pair<Ruleset, bool>> rules = routerRules(plan ? &*plan : nullptr);
  if (!rules.ok()) return undo(rules.error());
  auto& [model, changed] = *rules;
  json::Raw carried;
  // An unchanged model is not sent along, so the commit then carries the text alone.
  if (changed) {
    errors::Result<json::Raw> raw = json::ToRaw(model);
    if (!raw.ok()) return undo(raw.error());
    carried = std::move(*raw);
  }
  if (plan) {
    // The second write of the record, now with WanAccess as routerRules set it. It must be on disk
    // before the commit, as a restart after that reads it to decide whether to ask the question.
    if (errors::Error err = writePlan(*plan); !err.ok()) {
      return undo(Errorf("could not record how to undo the switch: %w", err));
    }
  }
  errors::Result<std::string> text = cfg_.renderRouter(ctx, model);
  if (!text.ok()) return undo(text.error());
  commit::CommitOpts o;
  o.Window = kWindow;
  o.Actor = actor.User;
  o.Note = "Router switched on";
  o.Model = std::move(carried);
  o.Scope = "router:on";
  errors::Result<commit::PendingInfo> info = m->CommitWith(*text, o);
  if (!info.ok()) return undo(Errorf("the router's firewall could not be installed: %w", info.error()));
  // Routing starts only once the router's rules are installed, so nothing is forwarded under the
  // host's rules.
  if (errors::Error err = startRouting(model); !err.ok()) {
    // Undoing the commit puts the LAN back and stops routing.
    (void)m->Rollback("DHCP and DNS could not be set up for the LAN");
    return Errorf("DHCP and DNS could not be set up for the LAN, so switching Router on was undone: %v", err);
  }
  return errors::Error();
}

void routerModule::run(const std::string& what, const std::vector<Argv>& cmds) const {
  // A command that fails is logged and the rest still run; the caller is not told.
  for (const Argv& argv : cmds) {
    if (argv.empty()) continue;
    base::exec::Command cmd;
    cmd.argv = server::outside(argv);
    // The warning prints stdout, so stderr is sent there to have the tool's own message in the
    // log.
    cmd.stderr_to = base::exec::Stream::kToStdout;
    // dnsmasq may take its time to come up or go down: no limit.
    errors::Result<base::exec::Output> out = base::exec::Run(base::context::Background(), cmd);
    errors::Error err = out.ok() ? out->Err() : out.error();
    if (!err.ok()) {
      cfg_.log().Warnf("could not %s: %s: %v: %s", what, conftext::Join(argv, " "), err,
                       std::string(trimSpace(out.ok() ? out->stdout_data : "")));
    }
  }
}

errors::Error routerModule::startRouting(const std::optional<nftconf::Ruleset>& model) {
  // Without a model, forwarding is switched on, as for a router that shares its connection.
  const bool sharing = model ? model->SharesConnection() : true;
  // A forwarding failure is only a warning, while a DHCP failure is returned: enableFirst undoes
  // the whole switch on the latter.
  if (errors::Error err = cfg_.setForwarding(sharing); !err.ok()) {
    cfg_.log().Warnf("Router is on but the kernel would not forward: %v", err);
  }
  if (cfg_.DHCP && cfg_.DHCP->Present()) {
    errors::Error err = cfg_.DHCP->FollowLAN();
    // Ensure runs only if following the LAN worked, so the configuration is not brought in line
    // with settings for the old port.
    if (err.ok()) err = cfg_.DHCP->Ensure();
    if (!err.ok()) {
      cfg_.log().Warnf(
          "dnsmasq's configuration could not be brought in line with the DHCP and DNS settings, so dnsmasq is not "
          "started on it: %v",
          err);
      return err;
    }
  }
  run("start dnsmasq", cfg_.DnsmasqOn);
  return errors::Error();
}

void routerModule::stopRouting() {
  // Goes on to stop dnsmasq even if forwarding could not be switched off.
  if (errors::Error err = cfg_.setForwarding(false); !err.ok()) {
    cfg_.log().Warnf("Router is off but the kernel would not stop forwarding: %v", err);
  }
  run("stop dnsmasq", cfg_.DnsmasqOff);
  if (onlyLoopbackDNS(resolvConf())) {
    cfg_.log().Warnf(
        "Router is off, and %s names only this machine, whose dnsmasq is stopped: it cannot look names up until its "
        "network gives it a DNS server",
        resolvConf());
  }
}

// --- settlement ---

void routerModule::settleSwitch(const std::string& scope, bool kept) {
  // Works out where Router ends up: it is on after a kept "router:on" or an undone "router:off",
  // and off in the other two cases. For an undone "router:off:dhcp", off is true and kept false,
  // so on is true.
  const bool off = startsWith(scope, "router:off");
  const bool on = kept != off;
  std::shared_ptr<commit::CommitManager> m = manager();
  // The record is touched only when it disagrees, so settling the same outcome twice does not
  // rewrite it.
  if (cfg_.Gate != nullptr && cfg_.Gate->Enabled("router") != on) {
    cfg_.Gate->Restore("router", on, kept ? "switching Router was confirmed" : "switching Router was not confirmed");
  }
  if (!kept) {
    // Brings the services back to what they were before the switch: the stored model decides about
    // forwarding again, or everything is stopped.
    if (off) {
      (void)startRouting(m != nullptr ? routerModel(*m) : std::nullopt);
    } else {
      stopRouting();
    }
    // Before start-up is finished the record is left alone, for settleLeftoverLAN to deal with.
    if (scope == "router:on" && started()) {
      if (std::optional<lanPlan> plan = loadPlan()) (void)undoLAN(*plan);
    }
    cfg_.log().Printf("switching Router %s was not confirmed; Router is %s again", off ? "off" : "on",
                      on ? "on" : "off");
    return;
  }
  if (scope == "router:on") {
    if (cfg_.Gate != nullptr) {
      if (errors::Error err = cfg_.Gate->answerProfile("router", "switching Router on was kept"); !err.ok()) {
        cfg_.log().Warnf("could not record the profile question as answered: %v", err);
      }
    }
    if (started()) {
      if (std::optional<lanPlan> plan = loadPlan()) {
        // The question is written before the record is removed. A stop between the two leaves the
        // record, and settleLeftoverLAN then writes the question again.
        if (plan->WanAccess) writeQuestion(plan->Wan);
        ::unlink(recordPath().c_str());
      }
    }
  }
  // The port is changed only now that switching off is final. This starts an interface change with
  // a confirmation of its own; if it fails, Router stays off and the port keeps its address.
  if (scope == "router:off:dhcp") {
    const std::string lan = cfg_.Lan();
    errors::Result<commit::PendingInfo> r =
        cfg_.Interfaces ? cfg_.Interfaces->ToDHCP(lan, "zevra",
                                                  "the LAN port becomes a DHCP client, as asked when Router was "
                                                  "switched off")
                        : errors::Result<commit::PendingInfo>(errors::New("the interfaces cannot be changed from here"));
    if (!r.ok()) {
      cfg_.log().Warnf("Router is off, but the LAN port could not be made a DHCP client: %v", r.error());
    } else {
      cfg_.log().Printf("Router is off; the LAN port (%s) is becoming a DHCP client, awaiting confirmation", lan);
    }
  }
}

void routerModule::settleLeftoverLAN() {
  std::optional<lanPlan> plan = loadPlan();
  if (!plan) return;
  std::optional<commit::PendingInfo> p = pending();
  // The switch can still be confirmed, and its own settlement will deal with the record.
  if (p && p->scope == "router:on") return;
  // Router is on and no switch is pending, so it was kept and just the bookkeeping was
  // interrupted. It is finished here as settleSwitch would have done.
  if (cfg_.Gate != nullptr && cfg_.Gate->Enabled("router")) {
    if (plan->WanAccess) writeQuestion(plan->Wan);
    ::unlink(recordPath().c_str());
    return;
  }
  cfg_.log().Print(
      "switching Router on was not confirmed before the zevra restarted; putting the LAN port back as it was");
  (void)undoLAN(*plan);
}

// Confirms a pending Router switch, then waits for its settling, so a caller sees the final state
// on return. Pending commits of other scopes are left alone.
errors::Error routerModule::keepSwitch(const Context& ctx) {
  if (std::shared_ptr<commit::CommitManager> m = manager()) {
    std::optional<commit::PendingInfo> p = m->Pending();
    if (p && startsWith(p->scope, "router:")) ZEVRA_RETURN_IF_ERROR(m->Confirm(p->token));
  }
  while (busy()) {
    // Looks again every 50 ms, and gives up with the context's error when the context ends first;
    // the confirmation stands even then.
    if (ctx.WaitFor(50 * base::time::kMillisecond)) return ctx.Err();
  }
  return errors::Error();
}

}  // namespace zevra::broker::firewall
