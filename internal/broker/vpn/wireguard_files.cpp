// The tunnel's files: its settings record, the stored model, the render of
// a model sent as JSON, the rewrite of a missing wg-quick file, and the
// tunnel's removal with everything that belongs to it.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/durable/durable.h"

namespace zevra::broker::vpn {

namespace fs = base::fs;
using base::format::Format;

// With both fields empty this gives /etc/wireguard/wg0.conf; Dir "/tmp/x" with Interface "home"
// gives /tmp/x/home.conf.
std::string WireguardConfig::confPath() const {
  return fs::Join(Dir.empty() ? "/etc/wireguard" : Dir, (Interface.empty() ? "wg0" : Interface) + ".conf");
}
// The three tool accessors fall back to a bare program name, which leaves finding the program to
// the search path when the command runs.
std::string WireguardConfig::wgQuick() const { return WgQuickPath.empty() ? "wg-quick" : WgQuickPath; }
std::string WireguardConfig::wg() const { return WgPath.empty() ? "wg" : WgPath; }
std::string WireguardConfig::ip() const { return IPPath.empty() ? "ip" : IPPath; }
base::log::Logger WireguardConfig::log() const { return Logger ? *Logger : base::log::Logger("brokerd: "); }
base::time::Clock& WireguardConfig::clock() const { return Clock != nullptr ? *Clock : base::time::SystemClock(); }

WireguardConfig withDefaults(WireguardConfig c) {
  if (!c.Logger) c.Logger = base::log::Logger("brokerd: ");
  if (c.Dir.empty()) c.Dir = "/etc/wireguard";
  if (c.Interface.empty()) c.Interface = "wg0";
  if (c.StateDir.empty()) c.StateDir = "/var/db/zevra/wg";
  return c;
}

// Runs a command under a time limit with stderr merged into stdout, so the output reads as the
// user would have seen it. A command that could not be run gives empty output and the run's error;
// one that ran and failed gives its trimmed output together with its exit error.
combined runCombined(const Context& ctx, const Argv& argv, Duration limit, std::optional<std::string> input) {
  auto [c, cancel] = base::context::WithTimeout(ctx, limit);
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.stdin_data = std::move(input);
  cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(c, cmd);
  cancel();
  if (!out.ok()) return {"", out.error()};
  return {std::string(base::format::TrimSpace(out->stdout_data)), out->Err()};
}

// Prefers what the command printed, since that usually names the cause where an exit status does
// not.
std::string failureText(const combined& c) { return c.output.empty() ? c.err.message() : c.output; }

// Having no manager is reported as a missing file, so callers handle "nowhere to look" and
// "nothing stored" in the same way.
errors::Result<wgconf::Config> loadWGModel(const commit::CommitManager* mgr) {
  if (mgr == nullptr) return fs::PathError("open", kWGModelFile, ENOENT);
  ZEVRA_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(mgr->ModelPathFor(kWGModelFile)));
  wgconf::Config m;
  if (errors::Error err = json::Unmarshal(text, m); !err.ok()) {
    return base::format::Errorf("the stored tunnel could not be read: %w", err);
  }
  return m;
}

std::vector<std::string> problemTexts(const std::vector<wgconf::Problem>& problems) {
  std::vector<std::string> out;
  for (const wgconf::Problem& p : problems) out.push_back(p.Field + ": " + p.Reason);
  return out;
}

// An empty list becomes JSON null, not [].
json::Value textList(const std::vector<std::string>& items) {
  if (items.empty()) return json::Value(nullptr);
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s.c_str());
  return a;
}

// The separator goes in only once there is text: "a" and "b" with ", " give "a, b", and one item
// comes back unchanged.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Has three kinds of outcome. Text that does not decode is an error result; a missing, invalid or
// unrenderable model is a successful result with Problems filled and no Body; otherwise both Body
// and Model are set. Callers must look at Problems before using Body.
errors::Result<renderedModel> renderWGModel(std::string_view raw) {
  renderedModel r;
  std::string_view text = base::format::TrimSpace(raw);
  if (text.empty() || text == "null") {
    r.out.Problems.push_back("no model was sent; the zevra renders the tunnel from it");
    return r;
  }
  if (!json::Unmarshal(text, r.model).ok()) return proto::Errorf(proto::kEBADARGS, "args must be a tunnel");
  std::vector<wgconf::Problem> problems = r.model.Validate();
  if (!problems.empty()) {
    r.out.Problems = problemTexts(problems);
    return r;
  }
  errors::Result<std::string> body = r.model.Render(base::time::SystemClock().Now());
  if (!body.ok()) {
    r.out.Problems.push_back(body.error().message());
    return r;
  }
  r.out.Body = std::move(*body);
  // Encoded from the decoded struct, so Model holds what was understood and rendered, not the
  // caller's own text.
  ZEVRA_ASSIGN_OR_RETURN(r.out.Model, json::ToRaw(r.model));
  return r;
}

// Success does not mean that the file now exists: with no readable stored model there is nothing
// to write, and that counts as success too. An existing file is never overwritten.
errors::Error ensureWireguardConf(const std::string& conf_path, const commit::CommitManager* mgr,
                                  const base::log::Logger& log) {
  struct stat st {};
  if (::stat(conf_path.c_str(), &st) == 0) return errors::Error();
  // Only a definite "not there" may lead to writing; after any other stat failure a file might
  // exist and would be replaced.
  if (errno != ENOENT) return fs::PathError("stat", conf_path, errno);
  errors::Result<wgconf::Config> model = loadWGModel(mgr);
  if (!model.ok()) return errors::Error();
  ZEVRA_ASSIGN_OR_RETURN(std::string text, model->Render(base::time::SystemClock().Now()));
  // The folder and file are open to their owner alone, because a wg-quick file holds the tunnel's
  // private key.
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(conf_path), 0700));
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(conf_path, text, 0600));
  log.Printf("the tunnel configuration was missing; wrote it from the stored model (%s was not brought up)",
             conf_path);
  return errors::Error();
}

// A configured path is returned as it is, without a check that it exists. An empty result means
// the program was not found, and deleteTunnel then skips that step.
std::string toolPath(const std::string& configured, const std::string& program) {
  if (!configured.empty()) return configured;
  errors::Result<std::string> found = base::exec::LookPath(program);
  return found.ok() ? *found : std::string();
}

namespace {

// Any error from the tool reads as "not up".
bool tunnelUp(const Context& ctx, const std::string& wg_bin, const std::string& iface) {
  return server::runTool(ctx, wg_bin, {"show", iface}).err.ok();
}

// Removes one file; absence is no problem.
bool removeFile(const std::string& path, removal& r) {
  if (::unlink(path.c_str()) == 0) return true;
  // The result is true only when a file really went, which is how deleteTunnel knows whether it
  // has anything to report.
  if (errno != ENOENT) r.problems.push_back(fs::PathError("remove", path, errno).message());
  return false;
}

}  // namespace

// Carries on past each failure, collecting what went and what went wrong, so one stuck step does
// not keep the rest in place. The tunnel comes down before its files are removed, because wg-quick
// reads the configuration to undo what it set up.
removal deleteTunnel(const Context& ctx, const commit::CommitManager* mgr, const std::string& conf_path,
                     const std::string& wg_quick, const std::string& wg_bin, const WireguardConfig& cfg) {
  removal r;
  const std::string iface = cfg.Interface.empty() ? "wg0" : cfg.Interface;
  if (cfg.ClearSplit) {
    errors::Result<bool> cleared = cfg.ClearSplit(ctx);
    if (!cleared.ok()) {
      r.problems.push_back("split tunnelling: " + cleared.error().message());
    } else if (*cleared) {
      r.removed.push_back("split tunnelling");
    }
  }
  if (tunnelUp(ctx, wg_bin, iface)) {
    combined downed = runCombined(ctx, server::outside({wg_quick, "down", iface}), kWgQuickLimit);
    // Falls back to deleting the interface directly when wg-quick failed and left it there.
    if (!downed.err.ok() && tunnelUp(ctx, wg_bin, iface)) {
      (void)server::runTool(ctx, cfg.ip(), {"link", "delete", "dev", iface});
    }
    // The interface's actual state decides the report, not wg-quick's exit status.
    if (!tunnelUp(ctx, wg_bin, iface)) {
      r.removed.push_back("the running tunnel");
    } else {
      r.problems.push_back("the interface is still up: " + failureText(downed));
    }
  }
  if (std::string resolvconf = toolPath(cfg.ResolvconfPath, "resolvconf"); !resolvconf.empty()) {
    // DNS settings may be registered under the plain name or with a "tun." prefix, so for wg0 both
    // wg0 and tun.wg0 are dropped. A name that was never registered is no problem, hence the
    // ignored result.
    for (const std::string& name : {iface, "tun." + iface}) {
      (void)runCombined(ctx, server::outside({resolvconf, "-d", name, "-f"}), server::kToolTimeLimit);
    }
  }
  if (std::string systemctl = toolPath(cfg.SystemctlPath, "systemctl"); !systemctl.empty()) {
    const std::string unit = "wg-quick@" + iface + ".service";
    // Asking first keeps "starting at boot" out of the report when the unit was not enabled.
    if (server::runTool(ctx, systemctl, {"is-enabled", "--quiet", unit}).err.ok()) {
      combined off = runCombined(ctx, server::outside({systemctl, "disable", unit}), server::kToolTimeLimit);
      if (!off.err.ok()) {
        r.problems.push_back("could not stop it starting at boot: " + failureText(off));
      } else {
        r.removed.push_back("starting at boot (" + unit + ")");
      }
    }
  }
  bool any = removeFile(conf_path, r);
  // removeFile stands to the left of || on purpose: with any first, a removal that already
  // succeeded would short-circuit the call and leave this file behind. The loop below depends on
  // the same order.
  if (mgr != nullptr) any = removeFile(mgr->ModelPathFor(kWGModelFile), r) || any;
  glob_t g{};
  const std::string pattern = fs::Join(cfg.StateDir, "rollback-*.conf");
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // No match gives a nonzero code and simply skips the loop.
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) any = removeFile(g.gl_pathv[i], r) || any;
  }
  ::globfree(&g);
  // However many files went, they make one entry in the report.
  if (any) r.removed.push_back("its configuration and keys");
  return r;
}

}  // namespace zevra::broker::vpn
