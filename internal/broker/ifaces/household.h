// The two household actions that need root: restarting the connection to
// the internet, and restarting the machine.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::ifaces {

// Start-up sets Ifdown, Ifup, Roles and Uplink; an empty program takes its
// default, which tests replace with recording stand-ins.
struct HouseholdConfig {
  std::string Shell;       // "/bin/sh"
  std::string Ifdown;      // ifdown_path: "ifdown"
  std::string Ifup;        // ifup_path: "ifup"
  std::string SystemdRun;  // "systemd-run"
  std::string Systemctl;   // "systemctl"
  // Its WAN interface is the uplink when set.
  server::NetRoles* Roles = nullptr;
  // The uplink when no WAN role is set: the interface of the default route.
  std::function<std::string(const base::context::Context&)> Uplink;
};

// How long the uplink's restart may take, and its verb call (a little
// longer, so the script's own limit is what ends it).
inline constexpr base::time::Duration kUplinkScriptLimit = 90 * base::time::kSecond;
inline constexpr base::time::Duration kUplinkCallLimit = 100 * base::time::kSecond;

// The uplink script: the interface taken down (whatever that says), two
// seconds, and up again; its arguments are the interface, the down and the
// up program.
inline constexpr const char* kUplinkScript =
    "ifdown=\"$2\"; ifup=\"$3\"\n"
    "\"$ifdown\" \"$1\" >/dev/null 2>&1 || true\n"
    "sleep 2\n"
    "\"$ifup\" \"$1\"";

// Registers "core.uplink.restart" and "core.system.reboot".
base::errors::Error RegisterHouseholdVerbs(server::Registry& reg, const HouseholdConfig& cfg);

}  // namespace zevra::broker::ifaces
