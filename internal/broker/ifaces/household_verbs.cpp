/*
 * Registers the two verbs that restart the uplink and the machine. Both build a command line from
 * one shared copy of the configuration and pass it to a common runner, which reduces the outcome
 * to a string that is empty on success. The uplink verb waits for its script to finish and reports
 * the result, while the reboot verb only arranges a timer and answers before the machine goes
 * down.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/exec/exec.h"
#include "internal/broker/ifaces/household.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::ifaces {

namespace {

namespace errors = base::errors;
using base::context::Context;
using server::Verb;
using server::VerbResult;

std::string orDefault(const std::string& v, const char* d) { return v.empty() ? std::string(d) : v; }

// Runs argv for at most limit (never past the call's own end); on failure
// the trimmed output, or the error's text when it printed nothing.
std::string runFolded(const Context& ctx, base::time::Duration limit, const std::vector<std::string>& argv) {
  base::context::Scoped limited(base::context::WithTimeout(ctx, limit));
  base::exec::Command cmd;
  cmd.argv = argv;
  // Tools such as ifup explain a failure on stderr; merging it into stdout lets that explanation
  // reach the answer.
  cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(limited, cmd);
  // Here there is no output to quote, so the error's own message is all there is. A program that
  // ran and failed is handled below.
  if (!out.ok()) return out.error().message();
  errors::Error err = out->Err();
  // Success is the empty string whatever the program printed, and callers test for just that.
  if (err.ok()) return "";
  std::string said(conftext::TrimSpace(out->stdout_data));
  return said.empty() ? err.message() : said;
}

}  // namespace

errors::Error RegisterHouseholdVerbs(server::Registry& reg, const HouseholdConfig& given) {
  // The verbs run long after this function returns, so they share ownership of a copy, and the
  // defaults are filled in without touching the caller's config. Roles is still a plain pointer in
  // that copy and must outlive the registry.
  auto cfg = std::make_shared<HouseholdConfig>(given);
  cfg->Shell = orDefault(cfg->Shell, "/bin/sh");
  cfg->Ifdown = orDefault(cfg->Ifdown, "ifdown");
  cfg->Ifup = orDefault(cfg->Ifup, "ifup");
  cfg->SystemdRun = orDefault(cfg->SystemdRun, "systemd-run");
  cfg->Systemctl = orDefault(cfg->Systemctl, "systemctl");

  // If this verb cannot be added, the error is returned at once and the reboot verb is not
  // registered.
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.uplink.restart",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Restart the connection to the internet: the uplink taken down and up again, its address asked for "
                 "afresh.",
      .Mutates = true,
      .Timeout = kUplinkCallLimit,
      .Validate = server::osNoArgs,
      .Run = [cfg](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
        // Looked up on each call, so the verb follows the role as it stands then. The default
        // route is asked only when no WAN interface is set.
        std::string iface = cfg->Roles != nullptr ? cfg->Roles->Wan() : std::string();
        if (iface.empty() && cfg->Uplink) iface = cfg->Uplink(ctx);
        // Also turns away the empty name left when neither source knows an uplink. The name then
        // travels as the script's "$1" and is not pasted into its text, so the shell does not
        // parse it as code.
        if (!netctl::validIfaceForShell(iface)) {
          return VerbResult::Declined("there is no uplink to restart: no interface faces the internet");
        }
        // ifdown and ifup, the DHCP client waiting for its lease between
        // them, take longer than a tool run: the call's own limit is above
        // this one.
        const std::string failed =
            runFolded(ctx, kUplinkScriptLimit,
                      server::outside({cfg->Shell, "-c", kUplinkScript, "zevra-uplink", iface, cfg->Ifdown, cfg->Ifup}));
        // The script ignores ifdown's status and ends with ifup's, so a failing exit status is
        // ifup's. If ifup on eth0 prints "no carrier" and exits with 1, the problem reads "eth0
        // did not come back up: no carrier".
        if (!failed.empty()) {
          return VerbResult::FromMap({{"ok", false},
                                      {"iface", base::json::Value(iface)},
                                      {"problem", base::json::Value(iface + " did not come back up: " + failed)}});
        }
        return VerbResult::FromMap({{"ok", true}, {"iface", base::json::Value(iface)}});
      },
      .Detail = [](const base::json::Raw&) { return std::string("restarting the internet connection"); },
  }));
  return reg.Add(Verb{
      .Name = "core.system.reboot",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Restart the machine, five seconds from now.",
      .Mutates = true,
      .Validate = server::osNoArgs,
      // Run directly: systemd-run hands the reboot to systemd, outside the
      // broker, and returns once the timer is taken.
      .Run = [cfg](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
        // No shell is involved: each element is one argument, so the description may contain
        // spaces. The 20 seconds limit the setting of the timer, not the reboot.
        const std::string failed =
            runFolded(ctx, 20 * base::time::kSecond,
                      {cfg->SystemdRun, "--on-active=5", "--collect", "--quiet",
                       "--description=zevra: restart the machine", cfg->Systemctl, "reboot"});
        if (!failed.empty()) return VerbResult::Declined("the restart could not be started: " + failed);
        // An ok here means that the timer was accepted, not that the reboot has happened. The
        // number must stay equal to the one in --on-active and in the summary.
        return VerbResult::FromMap({{"ok", true}, {"in_seconds", 5}});
      },
      .Detail = [](const base::json::Raw&) { return std::string("restarting the machine"); },
  });
}

}  // namespace zevra::broker::ifaces
