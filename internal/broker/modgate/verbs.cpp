/*
 * Registers the verbs that list the modules and switch one on or off, then the profile verbs. A
 * set request is checked in two stages: Problem looks at the arguments alone, and the handler then
 * asks the gate what is busy or already on before setWith makes the change. The handlers keep a
 * reference to the gate, so it must outlive the registry.
 */
#include <optional>

#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/tables.h"

namespace zevra::broker::modgate {

namespace {

namespace json = base::json;
using server::VerbResult;

// An empty string means the member was not given. enabled is optional so that a missing value can
// be told from false.
struct moduleSetArgs {
  std::string id;
  std::optional<bool> enabled;
  std::string lan;
  std::string lan_iface;
  std::string lan_addr;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("enabled", enabled);
    f("lan", lan);
    f("lan_iface", lan_iface);
    f("lan_addr", lan_addr);
  }
  Error Problem() const;
};

Error badArgs(const char* msg) { return proto::Errorf(proto::kEBADARGS, "%s", msg); }

bool isIPv4(const std::string& s) {
  std::optional<base::net::IP> ip = base::net::IP::Parse(s);
  // An address that parses as IPv6, such as ::1, is refused here too.
  return ip && ip->Is4();
}

// A JSON text that is not an object decodes into nothing and fails before
// this; only objects reach it.
Error moduleSetArgs::Problem() const {
  if (!server::Match(server::moduleIDRE(), id)) return badArgs("id is not a module id");
  // This has to come before the LAN check below, which dereferences enabled, as do the handler and
  // its Detail text.
  if (!enabled) return badArgs("enabled is required");
  if (!lan.empty() && lan != "dhcp" && lan != "keep") return badArgs("lan is keep or dhcp");
  if (!lan_iface.empty() && !server::Match(server::ifaceNameRE(), lan_iface)) {
    return badArgs("lan_iface is not an interface name");
  }
  if (!lan_addr.empty() && !isIPv4(lan_addr)) return badArgs("lan_addr is not an IPv4 address");
  // With enabled false, a lan_iface of eth1 is refused, while lan set to keep or dhcp still
  // passes. Whether the module is the router is left to the handler.
  if ((!lan_iface.empty() || !lan_addr.empty()) && !*enabled) {
    return badArgs("lan_iface and lan_addr are for switching Router on");
  }
  return Error();
}

}  // namespace

Error RegisterModuleVerbs(server::Registry& reg, const ModuleVerbsConfig& cfg) {
  if (cfg.Gate == nullptr) return Error::New("broker: the module verbs need the module gate");
  ModuleGate& g = *cfg.Gate;
  // Both values are copied out once, since the Needs lists of the two verbs are built from them at
  // registration.
  const std::string dpkg_status = g.DpkgStatus();
  const std::string state_path = g.StatePath();
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.modules.state",
      .Module = "core",
      .Summary = "Which modules are enabled, why, and whether their packages are installed.",
      .HighVolume = true,
      .Needs = {{dpkg_status, "r"}},
      .Run = [&g](const Context& ctx, const proto::Request&) -> base::errors::Result<VerbResult> {
        json::Array mods;
        for (const ModuleState& s : g.states(ctx)) mods.emplace_back(StateObject(s));
        VerbResult::Map m;
        m["modules"] = std::move(mods);
        return VerbResult::FromMap(std::move(m));
      },
  }));

  auto set = [&g](const Context& ctx, const moduleSetArgs& a,
                  const proto::Request& req) -> base::errors::Result<VerbResult> {
    if (std::string s = g.busyWith(a.id); !s.empty()) return VerbResult::Declined(s + "; wait for it to finish");
    if (!a.lan_iface.empty() || !a.lan_addr.empty()) {
      if (a.id != "router") return VerbResult::Declined("a LAN port is chosen when Router is switched on");
      // This holds even when the request names the port already in use: with Router on, a request
      // carrying either LAN member is declined. One without them goes on to setWith.
      if (g.Enabled("router")) {
        return VerbResult::Declined("Router is on already; switch it off first to choose another LAN port");
      }
    }
    SetOptions opts{a.lan, a.lan_iface, a.lan_addr, false};
    return VerbResult::FromMap(g.setWith(ctx, a.id, *a.enabled, req.Actor, opts));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<moduleSetArgs>(
      {
          .Name = "core.modules.set",
          .Module = "core",
          .CoreOnly = true,
          .Summary = "Enable or disable a module: start or stop it, and what it runs.",
          .Mutates = true,
          .Needs = {{base::fs::Dir(state_path), "rwc"}, {dpkg_status, "r"}},
      },
      {
          .Run = set,
          .Detail = [](const moduleSetArgs& a) { return (*a.enabled ? "enabled module " : "disabled module ") + a.id; },
          .NullIsEmpty = true,
      })));
  return registerProfileVerbs(reg, g);
}

}  // namespace zevra::broker::modgate
