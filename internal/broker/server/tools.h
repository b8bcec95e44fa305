// Small operations the broker's verb code shares: running one of the
// system's tools with a time limit and a readable failure, rewriting a
// command so that it runs outside the broker's confinement, a start-up
// command's folded output, and the scan for a running dnsmasq.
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
// The same for at most limit, for the few steps whose tool takes longer by
// its nature.
ToolRun runToolWithin(const base::context::Context& ctx, base::time::Duration limit, const std::string& program,
                      const Argv& args);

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

// A state directory the broker refused at start (another account's): the
// family it belongs to keeps nothing there and answers why. Set at start,
// before any family is made; read by the families. The changing verbs
// whose names begin with one of verbs are declined with why.
void RefuseStateDir(const std::string& dir, const std::string& why, const std::vector<std::string>& verbs = {});
// Why dir may not be used; empty when it may.
std::string StateDirRefused(const std::string& dir);
// Why the changing verb may not run for now; empty when it may.
std::string VerbRefused(std::string_view verb);

// The system bus socket, which systemd-run needs.
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

// Whether a dnsmasq process runs (a family takes the scan as a seam of
// its Config, with "/proc" in the product): true at the first process under proc_dir
// whose "comm", trimmed of white space, is exactly "dnsmasq".
bool dnsmasqRunningIn(std::string_view proc_dir);

// What a start-up command said: its standard output and error together,
// every run of white space made one blank and the ends trimmed; when that
// is empty and the program failed, the failure's text. err says whether
// it failed.
struct StartupOutput {
  std::string text;
  base::errors::Error err;
};

// Runs argv (at least the program) under a 60 s limit.
StartupOutput runStartupCmdWith(const std::vector<std::string>& argv);

}  // namespace zevra::broker::server
