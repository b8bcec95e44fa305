#include <arpa/inet.h>

#include <re2/re2.h>

#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/broker/modgate/gate.h"

namespace zevra::broker::modgate {

namespace {

namespace json = base::json;
using server::VerbResult;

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
};

Error badArgs(const char* msg) { return proto::Errorf(proto::kEBADARGS, "%s", msg); }

bool isIPv4(const std::string& s) {
  if (s.find(':') != std::string::npos) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

base::errors::Result<moduleSetArgs> parseModuleSet(const json::Raw& raw) {
  static const re2::RE2 moduleIDRE("^[a-z][a-z0-9_]{1,15}$");
  static const re2::RE2 ifaceNameRE("^[a-zA-Z][a-zA-Z0-9_.-]{0,14}$");
  moduleSetArgs a;
  if (raw.empty() || raw.IsNull() || json::Unmarshal(raw.view(), a)) return badArgs("args must be an object");
  // A JSON text that is not an object decodes into nothing and fails above;
  // only objects reach here.
  if (!re2::RE2::FullMatch(a.id, moduleIDRE)) return badArgs("id is not a module id");
  if (!a.enabled) return badArgs("enabled is required");
  if (!a.lan.empty() && a.lan != "dhcp" && a.lan != "keep") return badArgs("lan is keep or dhcp");
  if (!a.lan_iface.empty() && !re2::RE2::FullMatch(a.lan_iface, ifaceNameRE)) {
    return badArgs("lan_iface is not an interface name");
  }
  if (!a.lan_addr.empty() && !isIPv4(a.lan_addr)) return badArgs("lan_addr is not an IPv4 address");
  if ((!a.lan_iface.empty() || !a.lan_addr.empty()) && !*a.enabled) {
    return badArgs("lan_iface and lan_addr are for switching Router on");
  }
  return a;
}

}  // namespace

Error RegisterModuleVerbs(server::Registry& reg, ModuleGate& g) {
  const std::string dpkg_status = g.DpkgStatus();
  const std::string state_path = g.StatePath();
  server::Verb state;
  state.Name = "core.modules.state";
  state.Module = "core";
  state.HighVolume = true;
  state.Summary = "Which modules are enabled, why, and whether their packages are installed.";
  state.Needs = {{dpkg_status, "r"}};
  state.Run = [&g](const Context& ctx, const proto::Request&) -> base::errors::Result<VerbResult> {
    json::Array mods;
    for (const ModuleState& s : g.states(ctx)) mods.emplace_back(StateObject(s));
    VerbResult::Map m;
    m["modules"] = std::move(mods);
    return VerbResult::FromMap(std::move(m));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));

  server::Verb set;
  set.Name = "core.modules.set";
  set.Module = "core";
  set.CoreOnly = true;
  set.Mutates = true;
  set.Summary = "Enable or disable a module: start or stop it, and what it runs.";
  set.Needs = {{base::fs::Dir(state_path), "rwc"}, {dpkg_status, "r"}};
  set.Validate = [](const json::Raw& args) -> Error {
    base::errors::Result<moduleSetArgs> a = parseModuleSet(args);
    return a.ok() ? Error() : a.error();
  };
  set.Detail = [](const json::Raw& args) -> std::string {
    base::errors::Result<moduleSetArgs> a = parseModuleSet(args);
    if (!a.ok()) return "";
    return (*a->enabled ? "enabled module " : "disabled module ") + a->id;
  };
  set.Run = [&g](const Context& ctx, const proto::Request& req) -> base::errors::Result<VerbResult> {
    ZEVRA_ASSIGN_OR_RETURN(moduleSetArgs a, parseModuleSet(req.Args));
    if (std::string s = g.busyWith(a.id); !s.empty()) return VerbResult::Declined(s + "; wait for it to finish");
    if (!a.lan_iface.empty() || !a.lan_addr.empty()) {
      if (a.id != "router") return VerbResult::Declined("a LAN port is chosen when Router is switched on");
      if (g.Enabled("router")) {
        return VerbResult::Declined("Router is on already; switch it off first to choose another LAN port");
      }
    }
    SetOptions opts{a.lan, a.lan_iface, a.lan_addr, false};
    return VerbResult::FromMap(g.setWith(ctx, a.id, *a.enabled, req.Actor, opts));
  };
  return reg.Add(std::move(set));
}

}  // namespace zevra::broker::modgate
