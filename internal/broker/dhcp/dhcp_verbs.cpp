// The family's registration: the probes, the "dhcp" manager, the verbs,
// the control handle and the configuration in force at start.
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/proto/proto.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::dhcp {

namespace fs = base::fs;
using dnsmasqconf::Config;
using server::Verb;
using server::VerbResult;

namespace {

// Sets up the DHCP and DNS verbs around one shared settings copy, one commit manager and one
// control handle. Registration asks the dnsmasq binary what it supports, builds the manager, then
// adds verbs whose closures keep those shared objects alive. Previews and changes of the model are
// both rendered by renderDNSModel against the model stored at that moment. The control handle is
// captured early and filled later, once the manager and the commit verbs exist. Establishing the
// configuration comes last, and a failure there is logged instead of failing the registration.
errors::Error noArgs(const json::Raw& args) {
  const std::string_view a = conftext::TrimAsciiSpace(args.view());
  if (a.empty() || a == "null" || a == "{}") return errors::Error();
  return proto::Errorf(proto::kEBADARGS, "takes no arguments");
}

// An empty model means that no model.json exists yet. A file that exists but does not parse is
// answered with "unavailable" by modelVerb, not with this type.
struct modelAnswer {
  std::optional<Config> model;
  bool no_lan = false;
  // The stored entries the rendering passes over, and why.
  std::vector<std::string> problems;
  void JsonFields(json::Fields& f) {
    f("model", model);
    f("no_lan", no_lan, json::kOmitEmpty);
    f("problems", problems, json::kOmitEmpty);
  }
};

// Carries the model next to the text because renderDNSModel overwrites some of the fields that
// were sent: the caller sees the values the body was really made from.
struct renderAnswer {
  bool ok = true;
  std::string body;
  Config model;
  std::vector<std::string> passed_over;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("body", body);
    f("model", model);
    f("passed_over", passed_over, json::kOmitEmpty);
  }
};

// A refusal with several reasons is an ordinary answer with ok false. The error result stays free
// for a request that could not be carried out at all, such as arguments that are no model.
VerbResult declinedWith(const std::vector<std::string>& problems) {
  json::Array a;
  for (const std::string& p : problems) a.emplace_back(p.c_str());
  return VerbResult::FromMap({{"ok", false}, {"problems", std::move(a)}});
}

// What a command said, standard output and error together, trimmed.
std::pair<std::string, errors::Error> runCombined(const Context& ctx, const Argv& argv) {
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
  // If the command could not be run there is no text, only the error. If it ran, its text is
  // returned beside whatever Err() reports, so a caller can show the command's own words.
  if (!out.ok()) return {"", out.error()};
  return {std::string(conftext::TrimSpace(out->stdout_data)), out->Err()};
}

// Tests the installed file before restarting, so that a file dnsmasq refuses does not cost the
// household a resolver that is still running. Each failure here is a declined answer with a
// reason, not an error.
errors::Result<VerbResult> restartVerb(const Context& ctx, const DHCPConfig& cfg, const std::string& bin,
                                       const proto::Request& req) {
  auto [test, terr] = runCombined(ctx, {bin, "--test", "-C", cfg.ConfPath});
  if (!terr.ok()) return VerbResult::Declined("the configuration will not load: " + test);
  if (cfg.ServiceCmd.empty()) {
    return VerbResult::Declined(
        "this zevra was not told how to restart the resolver, and could not work it out from the system; set "
        "dnsmasq_restart in zevra.conf");
  }
  auto [out, err] = runCombined(ctx, cfg.ServiceCmd);
  // The command's own output explains more than its status, so the error message is used only when
  // the command printed nothing.
  if (!err.ok()) return VerbResult::Declined(out.empty() ? err.message() : out);
  cfg.log().Printf("resolver restarted by %s", req.Actor.User);
  return VerbResult::FromMap({{"ok", true}});
}

// Keeps three cases apart: a missing file is an empty answer, any other read failure is an error,
// and text that does not parse is an "unavailable" answer with the reason.
errors::Result<VerbResult> modelVerb(const DHCPConfig& cfg, const commit::CommitManager& mgr) {
  errors::Result<std::string> text = fs::ReadFile(mgr.ModelPathFor("model.json"));
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return VerbResult::Of(modelAnswer{});
    return text.error();
  }
  Config m;
  if (errors::Error err = json::Unmarshal(*text, m); !err.ok()) {
    return VerbResult::FromMap(
        {{"unavailable", json::Value("the stored configuration could not be read: " + err.message())}});
  }
  // Worked out before m is moved into the answer. passedOverProblems takes a copy, so the model
  // returned here is the one on disk, without the fields the broker fills in.
  std::vector<std::string> problems = passedOverProblems(m, cfg);
  return VerbResult::Of(modelAnswer{std::move(m), cfg.lan().empty(), std::move(problems)});
}

// Any mode other than "today" and "on" is described as logging switched off.
std::string queryLogDetail(const std::string& mode) {
  if (mode == "today") return "lookups logged for today only";
  if (mode == "on") return "lookups logged from now on";
  return "lookups no longer logged";
}

}  // namespace

// Works on its own copy of the settings, shared by the closures, so the probe results and the
// released handle do not show in the caller's object. The first step that fails ends the
// registration with its error.
errors::Error RegisterDHCPVerbs(server::Registry& reg, const DHCPConfig& given) {
  auto cfg = std::make_shared<DHCPConfig>(given);
  if (!cfg->Logger) cfg->Logger = base::log::Logger();
  const std::string bin = cfg->bin();
  // The binary is asked only if the settings do not already hold the answer. The result goes into
  // the shared copy, from which ownBrokerFields puts it into each model; the FastRetry probe below
  // works the same way.
  if (!cfg->CacheRRKnown) {
    cfg->CacheRR = dnsmasqCachesRR(bin);
    if (!cfg->CacheRR) {
      cfg->log().Printf(
          "dnsmasq here is older than 2.90 (or did not say its version): HTTPS and SVCB lookups are not "
          "cached");
    }
  }
  if (!cfg->FastRetryKnown) {
    cfg->FastRetry = dnsmasqTakes(bin, "--fast-dns-retry=500");
    if (!cfg->FastRetry) {
      cfg->log().Printf(
          "dnsmasq here does not take fast-dns-retry: an upstream answer that is lost waits for the "
          "device to ask again");
    }
  }

  commit::CommitConfig cc;
  cc.Name = "dhcp";
  cc.Subject = "the DHCP and DNS configuration";
  cc.ConfPath = cfg->ConfPath;
  cc.StateDir = cfg->StateDir;
  cc.Logger = cfg->Logger;
  cc.CheckCmd = {bin, "--test", "-C"};
  // Applying and recovering use the same command, because dnsmasq reads its configuration file
  // when it starts and not on a reload signal.
  cc.ApplyCmd = cfg->ServiceCmd;
  cc.VerifyCmd = serviceTestCmd(bin, cfg->ConfPath);
  cc.RecoverCmd = cfg->ServiceCmd;
  cc = commitverbs::withBrokerCore(std::move(cc), cfg->Settled, cfg->Auditor);
  // Set after withBrokerCore, so a runner given in the settings has the last word.
  if (cfg->RunTool) cc.RunTool = cfg->RunTool;
  errors::Result<std::shared_ptr<commit::CommitManager>> made = commit::NewCommitManager(std::move(cc));
  if (!made.ok()) return made.error();
  std::shared_ptr<commit::CommitManager> mgr = *made;

  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.service.restart",
      .Module = "dns",
      .AlsoFor = {"dhcp"},
      .Summary = "Start or restart the resolver.",
      .Mutates = true,
      .Validate = noArgs,
      .Run = [cfg, bin](const Context& ctx, const proto::Request& req) { return restartVerb(ctx, *cfg, bin, req); },
  }));

  // A handle supplied in the settings is used, so its holder shares the one filled below;
  // otherwise a fresh one is made. Either way the closures can capture ctl before it is filled.
  std::shared_ptr<netctl::DHCPControl> ctl = cfg->Control ? cfg->Control : std::make_shared<netctl::DHCPControl>();
  // The handle keeps this settings copy alive through its operations; the
  // copy must not keep the handle too, or neither is ever freed.
  cfg->Control.reset();

  commitverbs::CommitVerbsConfig verbs;
  verbs.AlsoFor = {"dhcp"};
  verbs.Module = "dns";
  verbs.Prefix = "dns.conf";
  verbs.Subject = "the DHCP and DNS configuration";
  verbs.Manager = mgr;
  verbs.Hold = [ctl] { return ctl->Hold(); };
  // What the page's change is measured against.
  auto stored = [mgr]() { return readStoredModel(*mgr); };
  verbs.RenderModel = [cfg, stored](const Context&, const json::Raw& model) -> errors::Result<rendered> {
    // Read again at each rendering instead of being kept, since every committed change moves the
    // baseline. A missing file gives an empty baseline; an unreadable one ends the rendering with
    // an error.
    ZEVRA_ASSIGN_OR_RETURN(std::optional<Config> kept, stored());
    ZEVRA_ASSIGN_OR_RETURN(renderedModel r, renderDNSModel(model, *cfg, kept));
    return r.r;
  };
  // A "#" inside a dnsmasq line belongs to its value (a server's port).
  verbs.Comments = commitverbs::CommentStyle::kWholeLine;
  ZEVRA_RETURN_IF_ERROR(commitverbs::RegisterCommitVerbs(reg, verbs));

  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.conf.render",
      .Module = "dns",
      .AlsoFor = {"dhcp"},
      .Summary = "Turn a DHCP model into a dnsmasq configuration, without installing it.",
      .Run = [cfg, stored](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(std::optional<Config> kept, stored());
        ZEVRA_ASSIGN_OR_RETURN(renderedModel r, renderDNSModel(req.Args, *cfg, kept));
        // Must come before r.model is dereferenced: renderDNSModel leaves the model empty when it
        // refuses early, and sets it on every path that ends without problems.
        if (!r.r.Problems.empty()) return declinedWith(r.r.Problems);
        std::vector<std::string> passed = passedOverProblems(*r.model, *cfg);
        return VerbResult::Of(renderAnswer{true, r.r.Body, *r.model, std::move(passed)});
      },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.conf.model",
      .Module = "dns",
      .AlsoFor = {"dhcp"},
      .Summary = "The DHCP and DNS settings as the zevra stores them.",
      .HighVolume = true,
      .Run = [cfg, mgr](const Context&, const proto::Request&) { return modelVerb(*cfg, *mgr); },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.conf.default",
      .Module = "dns",
      .AlsoFor = {"dhcp"},
      .Summary = "The DHCP and DNS settings a fresh appliance starts from.",
      .Run = [cfg](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        struct answer {
          Config model;
          void JsonFields(json::Fields& f) { f("model", model); }
        };
        return VerbResult::Of(answer{dnsmasqconf::Default(cfg->lan(), cfg->lanAddr())});
      },
  }));

  // A plain pointer that the closures capture, so the gate must outlive the verbs and the handle.
  // Without a gate DHCPOn stays an empty function, while the code below takes a missing gate to
  // mean that DHCP is on.
  modgate::ModuleGate* gate = cfg->Gate;
  ctl->Fill({.Manager = mgr,
             .Bin = bin,
             .Lan = [cfg] { return cfg->lan(); },
             .LanAddr = [cfg] { return cfg->lanAddr(); },
             .DHCPOn = gate != nullptr ? std::function<bool()>([gate] { return gate->Enabled("dhcp"); })
                                       : std::function<bool()>(),
             .EnsureLocked = [cfg, mgr, bin] { return ensureDnsmasqConfLocked(*mgr, bin, *cfg); },
             .CheckLocked = [cfg, mgr, bin] { return checkDnsmasqConfLocked(*mgr, bin, *cfg); }});

  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "dns.querylog.set",
      .Module = "dns",
      .Summary = "Log every lookup for today only, from now on, or not.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return queryLogMode(args).error(); },
      .Run = [ctl](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
        // Validate passes on only the parser's error, so the mode itself is parsed from the
        // arguments again here.
        ZEVRA_ASSIGN_OR_RETURN(std::string mode, queryLogMode(req.Args));
        if (errors::Error err = ctl->SetQueryLog(mode); !err.ok()) return VerbResult::Declined(err.message());
        return VerbResult::FromMap({{"ok", true}});
      },
      .Detail =
          [](const json::Raw& args) {
            errors::Result<std::string> mode = queryLogMode(args);
            return mode.ok() ? queryLogDetail(*mode) : std::string();
          },
  }));

  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.named.set",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "The household's named devices and the DHCP names they hold, which other devices may not take.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return namedDevicesArgs(args).error(); },
      .Run = [cfg, mgr, bin, gate](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(namedDevices named, namedDevicesArgs(req.Args));
        // Held from the write to the end of the reconcile, so no other change slips in between the
        // names and the configuration made from them. The mutex is not recursive: from here on the
        // Locked variant has to be called, as ensureDnsmasqConf would wait for itself.
        std::unique_lock<std::mutex> changes = mgr->LockChanges();
        // Comes before the reconcile because ownBrokerFields reads the names back from disk. The
        // names stay stored even if dnsmasq then refuses the configuration, and with DHCP off they
        // wait for the next reconcile.
        ZEVRA_RETURN_IF_ERROR(writeNamedDevices(*cfg, named));
        if (gate == nullptr || gate->Enabled("dhcp")) {
          if (errors::Error err = ensureDnsmasqConfLocked(*mgr, bin, *cfg); !err.ok()) {
            return VerbResult::Declined(err.message());
          }
        }
        return VerbResult::FromMap({{"ok", true}});
      },
  }));

  if (gate == nullptr || gate->Enabled("dhcp")) {
    // Only logged, so that the verbs stay registered and the settings can still be corrected
    // through them. dnsmasq is then started all the same if it is not running, on whatever file is
    // in place.
    if (errors::Error err = ensureDnsmasqConf(*mgr, bin, *cfg); !err.ok()) {
      cfg->log().Printf("WARNING: could not establish the dnsmasq configuration: %v", err);
    }
    ensureDnsmasqRunning(*cfg);
  } else {
    cfg->log().Printf("Router is off; dnsmasq is left stopped");
  }
  return errors::Error();
}

}  // namespace zevra::broker::dhcp
