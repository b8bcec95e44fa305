/*
 * Turns a request to change one network interface into the text of a new interfaces file and, for
 * a commit, into a shell script that restarts that port. A commit's arguments pass through
 * commitScope, which yields the port, and renderCommit, which yields the file; Prepare then writes
 * the port's script into a shared slot and ApplyCmdNow reads it back, so preparation has to come
 * before the load. The list and render verbs answer from the file and install nothing.
 * Registration fills the defaults in a copy of the settings that the verbs keep, and wires the
 * control last.
 */
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"
#include "internal/ifupdown/ifupdown.h"

namespace zevra::broker::ifaces {

namespace {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::format::Format;
using netctl::shQuote;
using netctl::validIfaceForShell;
using server::Registry;
using server::Verb;
using server::VerbResult;

// How long bringing a changed interface up may take: ifup waits for the
// DHCP client, which asks for up to a minute before it gives up.
constexpr base::time::Duration kApplyLimit = 90 * base::time::kSecond;

std::string orDefault(const std::string& v, const char* d) { return v.empty() ? std::string(d) : v; }

// Looks at the first non-blank character alone, so "[1]", "null" and empty arguments are refused
// before decoding; a "{" followed by broken JSON passes here and fails in Unmarshal.
bool isObject(const json::Raw& args) {
  std::string_view v = conftext::TrimSpace(args.view());
  return !v.empty() && v.front() == '{';
}

// The arguments of the net.iface commit verbs beside the shared ones.
struct commitArgs {
  std::string iface;
  // Optional so that a missing interface is told apart from an empty one; renderCommit reports the
  // missing one as a problem.
  std::optional<ifupdown::Interface> interface;
  void JsonFields(json::Fields& f) {
    f("iface", iface);
    f("interface", interface);
  }
};

// Unknown keys are let through, because the shared arguments such as window_sec arrive in the same
// object.
errors::Result<commitArgs> readCommitArgs(const json::Raw& args) {
  commitArgs a;
  if (!isObject(args) || !json::Unmarshal(args.view(), a).ok()) {
    return proto::Errorf(proto::kEBADARGS, "args must be an object");
  }
  return a;
}

// The scope of a commit: the port to bring back up.
errors::Result<std::string> commitScope(const json::Raw& args) {
  ZEVRA_ASSIGN_OR_RETURN(commitArgs a, readCommitArgs(args));
  // The name goes into a shell command and a scope, so an empty name or one like "eth0:1" stops
  // here.
  if (!validIfaceForShell(a.iface)) {
    return proto::Errorf(proto::kEBADARGS, "the commit must name the interface to bring back up");
  }
  return a.iface;
}

// Arguments that cannot be decoded are an error; a change that cannot be rendered is a normal
// result with Problems filled and Body left empty.
errors::Result<commitverbs::rendered> renderCommit(const std::string& conf, const proto::Request& req) {
  ZEVRA_ASSIGN_OR_RETURN(commitArgs a, readCommitArgs(req.Args));
  commitverbs::rendered r;
  if (!a.interface) {
    r.Problems.push_back("no interface was sent; the zevra renders the file from it");
    return r;
  }
  // The script restarts iface while the file changes interface. If they could differ, eth0 might
  // be restarted for a stanza written to eth1, and the undo would restart eth0 as well.
  if (a.iface != a.interface->Name) {
    r.Problems.push_back("the interface to restart is not the one being changed");
    return r;
  }
  errors::Result<std::string> body = netctl::renderInterfaces(conf, *a.interface);
  if (!body.ok()) {
    r.Problems.push_back(body.error().message());
    return r;
  }
  r.Body = std::move(*body);
  return r;
}

struct listAnswer {
  json::Raw interfaces;
  bool configured = false;
  void JsonFields(json::Fields& f) {
    f("interfaces", interfaces);
    f("configured", configured);
  }
};

// A missing file is an answer, with an empty list and configured false. Another read failure
// answers "unavailable" with the reason, so the two cases stay distinct.
errors::Result<VerbResult> listVerb(const std::string& conf) {
  errors::Result<std::string> text = base::fs::ReadFile(conf);
  if (!text.ok() && base::fs::IsNotExist(text.error())) return VerbResult::Of(listAnswer{json::Raw("[]"), false});
  if (!text.ok()) return VerbResult::FromMap({{"unavailable", json::Value(text.error().message())}});
  std::vector<ifupdown::Interface> found = ifupdown::Parse(*text).Interfaces();
  // A file without interfaces, such as one holding just a comment, answers null with configured
  // true; "[]" is kept for the missing file.
  json::Raw list("null");
  if (!found.empty()) {
    ZEVRA_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(found));
    list = json::Raw(encoded);
  }
  return VerbResult::Of(listAnswer{std::move(list), true});
}

struct renderAnswer {
  bool ok = true;
  std::string body;
  std::string iface;
  ifupdown::Interface interface;
  bool strands = false;
  bool certain = false;
  std::string why;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("body", body);
    f("iface", iface);
    f("interface", interface);
    f("strands", strands);
    f("certain", certain);
    f("why", why);
  }
};

// Here the arguments are the interface itself, not an object with an "interface" key as in a
// commit. Validate and Run both decode through this.
errors::Result<ifupdown::Interface> renderArgs(const json::Raw& args) {
  ifupdown::Interface want;
  if (!isObject(args) || !json::Unmarshal(args.view(), want).ok()) {
    return proto::Errorf(proto::kEBADARGS, "args must be an interface");
  }
  return want;
}

errors::Result<VerbResult> renderVerb(const std::string& conf, const proto::Request& req) {
  ZEVRA_ASSIGN_OR_RETURN(ifupdown::Interface want, renderArgs(req.Args));
  errors::Result<std::string> body = netctl::renderInterfaces(conf, want);
  if (!body.ok()) {
    return VerbResult::FromMap({{"ok", false}, {"problems", json::Array{json::Value(body.error().message())}}});
  }
  // The verdict is drawn from the whole rendered file and the caller's address, so other ports
  // count too. It has to be taken before the body is moved into the answer below.
  ifupdown::Decision d = ifupdown::Parse(*body).Evaluate(req.Actor.RemoteAddr);
  renderAnswer a;
  a.body = std::move(*body);
  a.iface = want.Name;
  a.interface = want;
  a.strands = d.Strands;
  a.certain = d.Certain;
  a.why = d.Why;
  return VerbResult::Of(a);
}

// A control's command, for at most 30 s: its error and its output and
// error together.
netctl::IfaceRun runFor30s(const std::vector<std::string>& argv, bool outside) {
  // Built on the background context, so the 30 s limit is the one deadline the command has.
  base::context::Scoped limited(base::context::WithTimeout(base::context::Background(), 30 * base::time::kSecond));
  base::exec::Command cmd;
  cmd.argv = outside ? server::outside(argv) : argv;
  cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(limited, cmd);
  // Without a result from Run there is no output to hand on; otherwise the command's own error
  // travels with what it printed.
  if (!out.ok()) return {out.error(), ""};
  return {out->Err(), out->stdout_data};
}

}  // namespace

errors::Result<std::string> applyScript(const InterfacesConfig& cfg, const std::string& scope) {
  const bool down = scope.rfind("down:", 0) == 0;
  // "down:eth1" gives "eth1", the prefix being five characters long. A bare "down:" leaves an
  // empty name, which the check below refuses.
  const std::string target = down ? scope.substr(5) : scope;
  if (!validIfaceForShell(target)) {
    return errors::New(Format("the change does not name an interface to bring back up (%q)", target));
  }
  if (down) return Format("%s -4 addr flush dev %s >/dev/null 2>&1 || true", shQuote(cfg.IPPath), shQuote(target));
  // A failing ifdown is ignored, as the port may be down already. The script's exit status is
  // therefore that of ifup, and a failing ifup fails the load.
  return Format("%s %s >/dev/null 2>&1 || true; %s %s", shQuote(cfg.IfdownPath), shQuote(target),
                shQuote(cfg.IfupPath), shQuote(target));
}

errors::Error RegisterInterfaceVerbs(Registry& reg, const InterfacesConfig& given) {
  // The verbs' functions outlive this call, so they share a heap copy instead of referring to the
  // caller's struct.
  auto cfg = std::make_shared<InterfacesConfig>(given);
  cfg->ConfPath = orDefault(cfg->ConfPath, "/etc/network/interfaces");
  cfg->IfupPath = orDefault(cfg->IfupPath, "ifup");
  cfg->IfdownPath = orDefault(cfg->IfdownPath, "ifdown");
  cfg->IPPath = orDefault(cfg->IPPath, "ip");
  if (!cfg->Logger) cfg->Logger = base::log::Logger();

  // One script, rewritten for each change and each undo; the manager runs
  // preparation and load one change at a time, the lock is for the reader.
  struct script {
    std::mutex mu;
    std::string text;
  };
  auto s = std::make_shared<script>();

  commit::CommitConfig cc;
  cc.Name = "interfaces";
  cc.Subject = "the network configuration";
  cc.ConfPath = cfg->ConfPath;
  cc.StateDir = cfg->StateDir;
  cc.Logger = cfg->Logger;
  cc.NoValidator = true;
  // The command is built at each call, so it carries the text prepared last and not the empty one
  // present at registration.
  cc.ApplyCmdNow = [s] {
    std::lock_guard<std::mutex> lock(s->mu);
    return commit::Argv{"sh", "-c", s->text};
  };
  cc.RecoverWithApply = true;
  // A scope that applyScript refuses returns before the lock is taken and leaves the earlier
  // script in place.
  cc.Prepare = [cfg, s](const std::string& scope) -> errors::Error {
    ZEVRA_ASSIGN_OR_RETURN(std::string text, applyScript(*cfg, scope));
    std::lock_guard<std::mutex> lock(s->mu);
    s->text = std::move(text);
    return errors::Error();
  };
  cc.Outside = true;
  // A tool run's 10 s would undo a change that was working.
  cc.ApplyLimit = kApplyLimit;
  // Comes before the RunTool override, so that a command runner given by the caller has the last
  // word over the broker's own.
  cc = commitverbs::withBrokerCore(std::move(cc), cfg->Settled, cfg->Auditor);
  if (cfg->RunTool) cc.RunTool = cfg->RunTool;
  cc.Clock = cfg->Clock;
  errors::Result<std::shared_ptr<commit::CommitManager>> made = commit::NewCommitManager(std::move(cc));
  if (!made.ok()) return made.error();
  std::shared_ptr<commit::CommitManager> mgr = *made;

  std::shared_ptr<netctl::InterfacesControl> ctl = cfg->Control;
  // The handle keeps this settings copy alive through its operations; the
  // copy must not keep the handle too, or neither is ever freed.
  cfg->Control.reset();

  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "net.iface.list",
      .Module = "net",
      .Summary = "The interfaces as they are configured, not as the kernel has them.",
      .HighVolume = true,
      .Run = [cfg](const Context&, const proto::Request&) { return listVerb(cfg->ConfPath); },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "net.iface.render",
      .Module = "net",
      .Summary = "Apply one interface change to the configuration, without installing it.",
      .Validate = [](const json::Raw& args) { return renderArgs(args).error(); },
      .Run = [cfg](const Context&, const proto::Request& req) { return renderVerb(cfg->ConfPath, req); },
  }));

  commitverbs::CommitVerbsConfig verbs;
  verbs.Module = "net";
  verbs.Prefix = "net.iface";
  verbs.Subject = "the network interfaces";
  verbs.Manager = mgr;
  // The port name returned here is the scope that Prepare later receives.
  verbs.BeforeCommit = commitScope;
  // Without a control the text is empty and nothing holds a commit back.
  verbs.Hold = [ctl] { return ctl ? ctl->Hold() : std::string(); };
  verbs.Render = [cfg](const Context&, const proto::Request& req) { return renderCommit(cfg->ConfPath, req); };
  ZEVRA_RETURN_IF_ERROR(commitverbs::RegisterCommitVerbs(reg, verbs));

  // Filled after the verbs are in the registry, so a failed registration leaves the control
  // unwired. Callbacks waiting in WhenReady run during this step.
  if (ctl) {
    ctl->Fill({.Manager = mgr,
               .ConfPath = cfg->ConfPath,
               .Ifdown = cfg->IfdownPath,
               .IP = cfg->IPPath,
               .Logger = cfg->Logger,
               .Run = runFor30s});
  }
  return errors::Error();
}

}  // namespace zevra::broker::ifaces
