// What this machine accepts from the network, side by side, read from the
// filter rules in force (never from the kernel): the household page shows
// it next to the module list, so it names what it can and leaves out what
// only concerns the machine talking to itself.
#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/broker/firewall/firewall.h"

namespace zevra::broker::firewall {

using server::VerbResult;

// An empty ports or from is left out of the output, and an absent from means that the item is open
// to any source.
void OpenItem::JsonFields(json::Fields& f) {
  f("name", Name);
  f("ports", Ports, json::kOmitEmpty);
  f("from", From, json::kOmitEmpty);
}

// The interface is left out when it is empty, so a reader has to tell such a side by its role.
void OpenSide::JsonFields(json::Fields& f) {
  f("iface", Iface, json::kOmitEmpty);
  f("role", Role);
  f("items", Items);
}

namespace {

// Within one interface a group is unique by name and source. Its ports fill only for names found
// in the port table, since other names already carry their port.
struct group {
  std::string name;
  std::string from;
  std::vector<std::string> ports;
};

// The groups of one interface, in the order first met.
using groups = std::vector<group>;

// An empty field in the drop matches anything, but a set one must be equal. A drop of tcp port 22
// with no interface shadows an accept of tcp 22 on eth0, while a drop on eth0 does not shadow an
// accept for all interfaces. A drop limited to a source shadows nothing, as other sources still
// get through.
bool shadows(const nftconf::Rule& drop, const nftconf::Rule& r) {
  if (!drop.From.empty() && drop.From != "any") return false;
  auto same = [](const std::string& d, const std::string& a) { return d.empty() || d == a; };
  return same(drop.In, r.In) && same(drop.Proto, r.Proto) && same(drop.Port, r.Port);
}

// The drops must be those that stand before r in the chain, because the first matching rule
// decides. Accepts for established traffic, loopback or loopback sources open nothing to the
// network.
bool shown(const nftconf::Rule& r, const std::vector<nftconf::Rule>& drops) {
  if (r.Action != "accept" || r.Established || r.In == "lo") return false;
  if (r.From.rfind("127.", 0) == 0 || r.From == "::1" || r.From == "::1/128") return false;
  return std::none_of(drops.begin(), drops.end(), [&](const nftconf::Rule& d) { return shadows(d, r); });
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<OpenItem> itemsOf(const groups& gs) {
  std::vector<OpenItem> out;
  for (const group& g : gs) {
    std::string ports;
    for (const std::string& p : g.ports) ports += (ports.empty() ? "" : ", ") + p;
    out.push_back(OpenItem{g.name, ports, g.from});
  }
  return out;
}

// A list that accepts everything from anywhere is that one item.
std::vector<OpenItem> collapse(std::vector<OpenItem> items) {
  for (const OpenItem& it : items) {
    if (it.Name == "everything" && it.From.empty()) return {it};
  }
  return items;
}

// The interface's own items come first and keep their order; one from the general list is added
// only if no item with the same name and source is there yet.
std::vector<OpenItem> merged(const std::vector<OpenItem>& own, const std::vector<OpenItem>& every) {
  std::vector<OpenItem> out = own;
  for (const OpenItem& it : every) {
    bool listed = std::any_of(out.begin(), out.end(),
                              [&](const OpenItem& o) { return o.Name == it.Name && o.From == it.From; });
    if (!listed) out.push_back(it);
  }
  return out;
}

}  // namespace

std::vector<OpenSide> openToNetwork(const openInput& in) {
  std::map<std::string, std::string> names;
  for (const OpenService& s : in.services) names[s.Proto + "/" + std::to_string(s.Port)] = s.Name;
  // Set after the services, so these names replace a service's name on the same port. A port of 0
  // falls back to the default: 443 here, 22 for SSH.
  names["tcp/" + std::to_string(in.zevra != 0 ? in.zevra : 443)] = "zevra";
  names["tcp/80"] = "zevra";
  names["tcp/" + std::to_string(in.ssh != 0 ? in.ssh : 22)] = "SSH";

  std::vector<std::string> order;  // interfaces in the order first met
  std::map<std::string, groups> by_iface;
  std::vector<nftconf::Rule> drops;
  for (const nftconf::Rule& r : in.rs.Rules) {
    if (r.Chain != "input") continue;
    if (r.Action == "drop") {
      // Collected while walking, so a drop hides only the accepts that come after it.
      drops.push_back(r);
      continue;
    }
    if (!shown(r, drops)) continue;
    std::string name;
    std::string port;
    if (r.Proto == "icmp" || r.Proto == "icmpv6") {
      name = "ping";
    } else if (!r.Port.empty()) {
      auto it = names.find(r.Proto + "/" + r.Port);
      if (it != names.end()) {
        name = it->second;
        port = r.Port;
      } else {
        // The port is part of the name here and port stays empty, so it is not listed a second
        // time.
        name = "port " + r.Port + "/" + r.Proto;
      }
    } else if (!r.Proto.empty()) {
      name = "all " + upper(r.Proto);
    } else {
      name = "everything";
    }
    // "any" and an empty source mean the same, and must be equal for the grouping below.
    const std::string from = r.From == "any" ? "" : r.From;
    // Must be looked up before the operator[] below, which creates the entry and would make each
    // interface seem already met.
    if (by_iface.find(r.In) == by_iface.end()) order.push_back(r.In);
    groups& gs = by_iface[r.In];
    auto g = std::find_if(gs.begin(), gs.end(), [&](const group& x) { return x.name == name && x.from == from; });
    if (g == gs.end()) {
      gs.push_back(group{name, from, {}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh.
      g = gs.end() - 1;
    }
    // Accepts of tcp 443 and tcp 80 with the default port thus give one item, "zevra", with the
    // ports "443, 80".
    if (!port.empty() && std::find(g->ports.begin(), g->ports.end(), port) == g->ports.end()) {
      g->ports.push_back(port);
    }
  }

  auto items = [&](const std::string& iface) {
    auto it = by_iface.find(iface);
    return it == by_iface.end() ? std::vector<OpenItem>{} : itemsOf(it->second);
  };
  // Rules without an interface apply to each of them, so they are merged into the named sides
  // below.
  const std::vector<OpenItem> every = items("");
  auto role = [&](const std::string& iface) -> std::string {
    if (iface == in.lan) return "lan";
    if (iface == in.uplink) return "uplink";
    if (iface == in.tunnel) return "tunnel";
    return "other";
  };

  std::vector<OpenSide> sides;
  if (!in.lan.empty()) {
    sides.push_back(OpenSide{in.lan, "lan", collapse(merged(items(in.lan), every))});
    // With no known uplink the side is still listed, with only what is open on all interfaces. If
    // the uplink is the LAN interface itself, one side covers both.
    if (in.uplink.empty()) {
      sides.push_back(OpenSide{"", "uplink", collapse(every)});
    } else if (in.uplink != in.lan) {
      sides.push_back(OpenSide{in.uplink, "uplink", collapse(merged(items(in.uplink), every))});
    }
    for (const std::string& iface : order) {
      if (iface.empty() || iface == in.lan || iface == in.uplink) continue;
      sides.push_back(OpenSide{iface, role(iface), collapse(merged(items(iface), every))});
    }
    return sides;
  }
  // Without a LAN the general items have a side of their own, so the interface sides that follow
  // hold only what their own rules add.
  sides.push_back(OpenSide{"", "every", collapse(every)});
  for (const std::string& iface : order) {
    if (iface.empty()) continue;
    sides.push_back(OpenSide{iface, role(iface), collapse(items(iface))});
  }
  return sides;
}

namespace {

// Goes through JSON text to turn the typed sides into a generic value; a failure of either step
// gives an empty list.
json::Value sidesValue(const std::vector<OpenSide>& sides) {
  errors::Result<std::string> text = json::Marshal(sides);
  if (!text.ok()) return json::Array();
  errors::Result<json::Value> v = json::Parse(*text);
  return v.ok() ? std::move(*v) : json::Value(json::Array());
}

VerbResult unavailable(const std::string& why) { return VerbResult::FromMap({{"unavailable", json::Value(why)}}); }

VerbResult openVerb(const Context& ctx, const FirewallConfig& cfg, const commit::CommitManager& mgr) {
  openInput in;
  in.tunnel = cfg.TunnelIface;
  in.services = cfg.Services;
  in.zevra = cfg.ZevraPort;
  in.ssh = cfg.SSHPort;
  if (cfg.routerOff()) {
    auto [own, err] = loadHostCustom(mgr);
    // The loader returns an empty rule set along with its error; showing that would pass for the
    // real state, so the error is reported instead.
    if (!err.ok()) return unavailable(err.message());
    // The quiet variant, because hostRuleset logs a line for each service left closed, and would
    // do so on every read. LAN and uplink stay empty here, which selects the layout with the
    // "every" side.
    in.rs = cfg.hostRulesetQuiet(own).first;
    return VerbResult::FromMap({{"router", false}, {"sides", sidesValue(openToNetwork(in))}});
  }
  errors::Result<std::optional<Ruleset>> model = loadModel(mgr);
  if (!model.ok()) return unavailable(model.error().message());
  // A missing model file is no error to loadModel, so it needs its own answer. This check also
  // guarantees that withLocal below returns a value to dereference.
  if (!*model) {
    return unavailable(base::format::Format("the zevra has no record of the firewall's rules (%s)",
                                            mgr.ModelPathFor(kModelFile)));
  }
  in.lan = cfg.Lan();
  in.uplink = cfg.Uplink(ctx);
  // The rules in force are the stored model with the automatic ones the
  // render adds, so the modules' LAN and tunnel ports show as well.
  in.rs = *cfg.withLocal(std::move(*model));
  return VerbResult::FromMap({{"router", !in.lan.empty()}, {"sides", sidesValue(openToNetwork(in))}});
}

}  // namespace

errors::Error registerOpenVerb(server::Registry& reg, const FirewallConfig& cfg,
                               std::shared_ptr<commit::CommitManager> mgr) {
  server::Verb v{.Name = "core.firewall.open",
                 .Module = "core",
                 .AlsoFor = {"net"},
                 .CoreOnly = true,
                 .Summary = "What this machine accepts from the network, side by side, read from the rules in force.",
                 .HighVolume = true};
  // Captured by value, so the settings and the commit manager live as long as the registered verb.
  // mgr must not be null, as it is dereferenced on each call.
  v.Run = [cfg, mgr](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    return openVerb(ctx, cfg, *mgr);
  };
  return reg.Add(std::move(v));
}

}  // namespace zevra::broker::firewall
