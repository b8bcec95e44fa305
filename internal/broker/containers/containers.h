// The broker's side of the "containers" module: every container Podman
// runs on the machine with its memory use, and start, stop or restart of a
// container this system made, always through that container's systemd
// unit. The module also tells the gate how to switch Podman on and whether
// Podman may be removed.
//
// Failed commands are reported as what was run, a colon and the first
// line of the command's output (firstLine); the apps family reports its
// own the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::containers {

using base::context::Context;
using base::errors::Error;
using Argv = std::vector<std::string>;

struct ContainersConfig {
  // Podman's socket; empty: "/run/podman/podman.sock".
  std::string Socket{};
  // Run in order when the module is switched on; empty: systemctl enable
  // --now podman.socket.
  std::vector<Argv> OnCmds{};
  // The systemctl command; empty: "systemctl".
  Argv Systemctl{};
  // Where the Enable and CanRemove hooks go; none: no hooks.
  modgate::ModuleGate* Gate = nullptr;
  std::optional<base::log::Logger> Logger{};
};

base::errors::Error RegisterContainersVerbs(server::Registry& reg, const ContainersConfig& cfg);

// The sentence for a failure of a Podman request.
std::string problemOf(const Error& err);

// text trimmed of white space; fallback when that is empty; else what comes
// before its first newline.
std::string firstLine(std::string_view text, std::string_view fallback);

// What one command said, its standard output and error together.
struct Output {
  std::string text;
  Error err;
};
// Runs argv (no shell) for at most limit, or until ctx ends.
Output runOutput(const Context& ctx, const Argv& argv, base::time::Duration limit);

}  // namespace zevra::broker::containers
