// Small operations the broker's verb code shares: running one of the
// system's tools with a time limit and a readable failure, rewriting a
// command so that it runs outside the broker's confinement.
//
// Encoding a verb's result for the answer is VerbResult::Encode
// (registry.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::broker::server {

using Argv = std::vector<std::string>;

// The longest a tool may run, unless the caller's context ends sooner.
inline constexpr base::time::Duration kToolTimeLimit = 10 * base::time::kSecond;

// What one tool run gave.
struct ToolRun {
  // Success: the tool's standard output. Failure: its standard error
  // trimmed of white space, or empty when it wrote none or did not start.
  std::string text;
  // "program: " and the trimmed standard error, or "program: " and how it
  // ended ("exit status 1", "signal: killed") or why it did not start.
  base::errors::Error err;
};

// Runs program with args directly (no shell), standard input empty, for at
// most kToolTimeLimit or until ctx ends.
ToolRun runTool(const base::context::Context& ctx, const std::string& program, const Argv& args);

// The command to run instead of argv so that it runs outside the broker's
// confinement: unchanged while the broker is not confined under systemd
// (or for an empty list); otherwise a transient one-shot systemd service
// that passes the standard streams through and is removed afterwards; and
// on a machine without the system bus, a command that fails saying so.
Argv outside(const Argv& argv);
// The same rule with the facts given, for tests.
Argv outsideFor(const Argv& argv, bool confined, const std::string& bus_socket);

// Set once by confinement when the broker runs confined under systemd
// (`outsideSandbox`); read by outside.
void SetOutsideSandbox(bool confined);
bool OutsideSandbox();

// The system bus socket, which systemd-run needs.
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

}  // namespace zevra::broker::server
