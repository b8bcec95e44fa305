// The firewall family's registration, its start-up (the ruleset in force
// and the mode the Router module is recorded in), the render step of its
// commit verbs and its seven verbs.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/base/net/udp.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/firewall/router_module.h"
#include "internal/broker/proto/proto.h"
#include "internal/durable/durable.h"
#include "internal/secret/secret.h"

namespace zevra::broker::firewall {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using server::TypedVerb;
using server::Verb;
using server::VerbResult;

namespace {

// A hung nft must not hold the broker's start and every commit for ever,
// yet a large ruleset on a slow machine may take a while to load. At start
// the broker may run no thread yet, so no timer can end the load: it runs
// under timeout(1), which stops it after this long. A verb's own runs end
// sooner, with the verb's deadline.
constexpr base::time::Duration kStartupLoadLimit = 5 * base::time::kMinute;
constexpr std::string_view kStartupLoadSeconds = "300";

// What one nft run said, standard output and error together.
struct combined {
  std::string output;  // trimmed
  errors::Error err;
  int code = 0;  // the exit status
};

combined runCombined(const Context& ctx, const Argv& argv, base::time::Duration limit) {
  auto [c, cancel] = base::context::WithTimeout(ctx, limit);
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(c, cmd);
  cancel();
  if (!out.ok()) return {"", out.error()};
  return {std::string(trimSpace(out->stdout_data)), out->Err(), out->exit.code};
}

combined loadFile(const std::string& nft, const std::string& path) {
  combined c = runCombined(base::context::Background(),
                           {"timeout", "--kill-after=10", std::string(kStartupLoadSeconds), nft, "-f", path},
                           kStartupLoadLimit + base::time::kMinute);
  // timeout's own status for a program it had to stop.
  if (c.code == 124 || c.code == 137) {
    c.err = errors::New(Format("%s did not finish within %s", nft, kStartupLoadLimit));
  }
  return c;
}

// Whether a path exists; an error other than absence is returned.
errors::Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fs::PathError("stat", path, errno);
}

json::Value problemsValue(const std::vector<std::string>& problems) {
  json::Array a;
  for (const std::string& p : problems) a.emplace_back(p.c_str());
  return a;
}

VerbResult declined(const std::vector<std::string>& problems) {
  return VerbResult::FromMap({{"ok", false}, {"problems", problemsValue(problems)}});
}

errors::Error writeModel(const std::string& path, const Ruleset& rs) {
  errors::Result<std::string> text = json::Marshal(rs);
  if (!text.ok()) return text.error();
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(path), 0700));
  // Replaced whole and synced: the switch that stores it is answered as
  // kept only once it is on disk.
  return durable::WriteFile(path, *text, 0600);
}

// The forwarding step: the kernel shares the connection exactly when the
// model in force (or the one awaiting confirmation) says so.
void forwardingStep(commit::CommitManager& mgr, const FirewallConfig& cfg) {
  base::log::Logger log = cfg.log();
  if (cfg.routerOff()) {
    if (errors::Error err = cfg.setForwarding(false); !err.ok()) {
      log.Warnf("the kernel would not stop forwarding: %v", err);
    }
    return;
  }
  std::optional<Ruleset> model;
  // pendingModel takes only the state lock, never the change lock held
  // here.
  if (std::optional<json::Raw> pm = mgr.pendingModel()) {
    Ruleset rs;
    if (json::Unmarshal(pm->text(), rs).ok()) model = std::move(rs);
  }
  if (!model) {
    errors::Result<std::optional<Ruleset>> stored = loadModel(mgr);
    if (!stored.ok() || !*stored) return;
    model = std::move(**stored);
  }
  const bool want = model->SharesConnection();
  if (errors::Error err = cfg.setForwarding(want); !err.ok()) {
    log.Warnf("sharing is %v in the model but the kernel would not agree: %v", want, err);
    return;
  }
  if (!want) return;
  if (!cfg.Uplink(base::context::Background()).empty()) {
    log.Print("connection sharing is on; ip_forward set");
  } else {
    log.Warnf(
        "connection sharing is on, but no uplink is known -- wan_iface is not set and there is no default route yet "
        "-- so nothing is shared until the zevra restarts. Set wan_iface in zevra.conf to fix this for good.");
  }
}

errors::Error ensureHost(commit::CommitManager& mgr, const std::string& nft, const FirewallConfig& cfg,
                         bool file_exists) {
  base::log::Logger log = cfg.log();
  auto [own, err] = loadHostCustom(mgr);
  if (!err.ok()) log.Warnf("%v; the base firewall is installed without them", err);
  ZEVRA_ASSIGN_OR_RETURN(std::string text, cfg.renderHost(own));
  if (file_exists && installedMode(cfg.ConfPath) == "host") {
    errors::Result<std::string> live = fs::ReadFile(cfg.ConfPath);
    if (live.ok() && conftext::SameIgnoringComments(*live, text)) return errors::Error();
  }
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(cfg.ConfPath), 0755));
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(cfg.ConfPath, text, 0644));
  combined loaded = loadFile(nft, cfg.ConfPath);
  if (!loaded.err.ok()) return Errorf("loading the base firewall: %v: %s", loaded.err, loaded.output);
  log.Print("this machine is not a router; installed the base firewall");
  return errors::Error();
}

errors::Error ensureLocked(commit::CommitManager& mgr, const std::string& nft, const FirewallConfig& cfg) {
  base::log::Logger log = cfg.log();
  const std::string lan = cfg.Lan();
  const Context bg = base::context::Background();
  Ruleset day_zero = nftconf::DayZero(cfg.ZevraPort, cfg.SSHPort, lan);
  const std::string model_path = mgr.ModelPathFor(kModelFile);

  ZEVRA_ASSIGN_OR_RETURN(bool file_exists, exists(cfg.ConfPath));
  ZEVRA_ASSIGN_OR_RETURN(bool model_exists, exists(model_path));

  if (file_exists) {
    combined loaded = loadFile(nft, cfg.ConfPath);
    if (!loaded.err.ok()) {
      log.Warnf("could not load %s: %v: %s", cfg.ConfPath, loaded.err, loaded.output);
    } else {
      log.Printf("loaded the firewall from %s", cfg.ConfPath);
    }
    if (mgr.Pending()) {
      log.Printf("a firewall change is awaiting confirmation; %s is left as it is until that is settled",
                 cfg.ConfPath);
      return errors::Error();
    }
  }

  if (cfg.routerOff()) return ensureHost(mgr, nft, cfg, file_exists);

  // A model stored before the LAN interface was known lacks the rules that
  // serve and forward the LAN.
  if (model_exists) {
    errors::Result<std::optional<Ruleset>> stored = loadModel(mgr);
    if (stored.ok() && *stored) {
      Ruleset repaired = std::move(**stored);
      std::vector<std::string> added = repairLanRules(repaired, lan, cfg.ZevraPort, cfg.SSHPort);
      if (!added.empty()) {
        errors::Result<std::string> text = cfg.renderRouter(bg, repaired);
        if (text.ok() && durable::WriteFile(cfg.ConfPath, *text, 0644).ok()) {
          (void)writeModel(model_path, repaired);
          std::string ids;
          for (const std::string& id : added) ids += (ids.empty() ? "" : ", ") + id;
          combined loaded = loadFile(nft, cfg.ConfPath);
          if (!loaded.err.ok()) {
            log.Warnf("restored rules the LAN interface had left out (%s) but could not load them: %v: %s", ids,
                      loaded.err, loaded.output);
          } else {
            log.Printf(
                "the stored ruleset was missing rules that depend on lan_iface=%s, so this appliance was not "
                "forwarding or serving its own network; restored: %s",
                lan, ids);
          }
        }
      }
    }
  }

  if (lan.empty()) {
    log.Warnf(
        "lan_iface is not set in %s, so this appliance is not forwarding its network to the uplink and is not "
        "accepting DHCP or DNS from it. Set lan_iface to the LAN interface and restart to have the rules restored.",
        "zevra.conf");
  }

  if (file_exists && model_exists) {
    errors::Result<std::optional<Ruleset>> stored = loadModel(mgr);
    if (stored.ok() && *stored) {
      errors::Result<std::string> text = cfg.renderRouter(bg, **stored);
      errors::Result<std::string> live = fs::ReadFile(cfg.ConfPath);
      if (text.ok() && (!live.ok() || !conftext::SameIgnoringComments(*live, *text) ||
                        installedMode(cfg.ConfPath).empty())) {
        if (durable::WriteFile(cfg.ConfPath, *text, 0644).ok()) {
          combined loaded = loadFile(nft, cfg.ConfPath);
          if (!loaded.err.ok()) {
            log.Warnf("the ruleset was re-rendered but would not load: %v: %s", loaded.err, loaded.output);
          } else {
            log.Print("the ruleset no longer matched the model; re-rendered");
          }
        }
      }
    }
  } else if (!file_exists) {
    errors::Result<std::string> text = cfg.renderRouter(bg, day_zero);
    if (!text.ok()) return Errorf("rendering the default ruleset: %w", text.error());
    ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(cfg.ConfPath), 0755));
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(cfg.ConfPath, *text, 0644));
    combined loaded = loadFile(nft, cfg.ConfPath);
    if (!loaded.err.ok()) return Errorf("loading the default ruleset: %v: %s", loaded.err, loaded.output);
    log.Print("no firewall was configured; installed the default ruleset");
  }

  if (!model_exists) {
    ZEVRA_RETURN_IF_ERROR(writeModel(model_path, day_zero));
    if (file_exists) log.Print("a ruleset was loaded with no stored model; recorded the default ruleset as its model");
  }
  return errors::Error();
}

}  // namespace

std::string nftError(const server::ToolRun& run) { return run.text.empty() ? run.err.message() : run.text; }

commit::CommitConfig fwCommitConfig(const FirewallConfig& cfg) {
  const std::string nft = cfg.nft();
  commit::CommitConfig c;
  c.Name = "fw";
  c.Subject = "the ruleset";
  c.ConfPath = cfg.ConfPath;
  c.StateDir = cfg.StateDir;
  c.Logger = cfg.log();
  // Tests hold the confirm window on the same clock as the subnet watch.
  c.Clock = cfg.Clock;
  // nft loads a file as one transaction and changes nothing when it
  // refuses it, so a commit loads the candidate straight away: that one
  // run is its check and its load. The check alone serves the check verb.
  c.CheckCmd = {nft, "-c", "-f"};
  c.LoadCandidateCmd = {nft, "-f"};
  c.ApplyCmd = {nft, "-f", cfg.ConfPath};
  c.RecoverCmd = {nft, "-f", cfg.ConfPath};
  // Every rendered file replaces both tables, so an undo that finds no
  // earlier file takes both away: the address translation of the undone
  // commit (its port forwards and masquerading) as well as its filter.
  // nft 1.0.6 has no "destroy", so each table is declared before it is
  // deleted, as the rendered files do.
  c.RemoveCmd = {nft,
                 "add table inet filter; delete table inet filter; add table inet nat; delete table inet nat"};
  return c;
}

std::vector<std::string> repairLanRules(Ruleset& rs, const std::string& lan, int64_t zevra_port, int64_t ssh_port) {
  std::vector<nftconf::Rule> wanted = nftconf::LanDependentRules(zevra_port, ssh_port, lan);
  std::vector<std::string> added;
  if (wanted.empty()) return added;
  bool had_forward = false;
  for (const nftconf::Rule& r : rs.Rules) had_forward = had_forward || r.Chain == "forward";
  for (const nftconf::Rule& w : wanted) {
    if (w.Chain == "forward" && had_forward) continue;
    bool present = false;
    for (const nftconf::Rule& r : rs.Rules) {
      if (r.ID == w.ID || (r.Action == w.Action && r.Chain == w.Chain && r.In == w.In && r.Out == w.Out &&
                           r.Proto == w.Proto && r.From == w.From && r.To == w.To && r.Port == w.Port &&
                           r.Established == w.Established)) {
        present = true;
        break;
      }
    }
    if (present) continue;
    rs.Rules.push_back(w);
    added.push_back(w.ID);
  }
  return added;
}

namespace {

// The model the page last kept: the router's, or a host's own rules.
std::optional<Ruleset> keptModel(const commit::CommitManager& mgr, const FirewallConfig& cfg) {
  if (cfg.routerOff()) {
    auto [own, err] = loadHostCustom(mgr);
    if (!err.ok()) return std::nullopt;
    return own;
  }
  errors::Result<std::optional<Ruleset>> model = loadModel(mgr);
  return model.ok() ? *model : std::nullopt;
}

}  // namespace

std::optional<Ruleset> rulesInForce(const commit::CommitManager& mgr, const FirewallConfig& cfg) {
  std::optional<Ruleset> kept = keptModel(mgr, cfg);
  if (!kept) return std::nullopt;
  if (cfg.routerOff()) return cfg.hostRulesetQuiet(*kept).first;
  return cfg.withLocal(std::move(kept));
}

nftconf::MachineFacts machineFacts(const Context& ctx, const FirewallConfig& cfg) {
  nftconf::MachineFacts m;
  m.Lan = cfg.Lan();
  m.Uplink = cfg.Uplink(ctx);
  if (errors::Result<std::vector<base::net::Interface>> ifaces = base::net::Interfaces(); ifaces.ok()) {
    for (const base::net::Interface& i : *ifaces) {
      for (const base::net::Prefix& a : i.Addrs) m.Own.push_back({i.Name, a});
    }
  }
  return m;
}

errors::Result<rendered> renderFirewallModel(const Context& ctx, const json::Raw& model, const FirewallConfig& cfg,
                                             const std::optional<Ruleset>& kept) {
  rendered out;
  std::string_view text = trimSpace(model.view());
  if (text.empty() || text == "null") {
    out.Problems.push_back("no model was sent; the zevra renders the ruleset from it");
    return out;
  }
  Ruleset rs;
  if (!json::Unmarshal(text, rs).ok()) return proto::Errorf(proto::kEBADARGS, "args must be a firewall model");
  if (cfg.routerOff()) {
    std::vector<nftconf::ValidationError> refused =
        nftconf::NewRefusals(rs, kept.value_or(Ruleset()), machineFacts(ctx, cfg));
    for (const nftconf::ValidationError& p : refused) out.Problems.push_back(p.Error());
    if (!refused.empty()) return out;
    return cfg.renderHostModel(std::move(rs));
  }
  if (!rs.TableName.empty() && rs.TableName != "filter") {
    out.Problems.push_back("the zevra manages the filter table; this model names " + rs.TableName);
    return out;
  }
  std::vector<nftconf::ValidationError> problems = rs.Validate();
  if (problems.empty()) problems = nftconf::NewRefusals(rs, kept.value_or(Ruleset()), machineFacts(ctx, cfg));
  if (!problems.empty()) {
    for (const nftconf::ValidationError& p : problems) out.Problems.push_back(p.Error());
    return out;
  }
  // The model as it is stored goes first, so the render takes the model
  // itself rather than a copy.
  ZEVRA_ASSIGN_OR_RETURN(json::Raw stored, json::ToRaw(rs));
  errors::Result<std::string> body = cfg.renderRouter(ctx, std::move(rs));
  if (!body.ok()) {
    out.Problems.push_back(body.error().message());
    return out;
  }
  out.Model = std::move(stored);
  out.Body = std::move(*body);
  return out;
}

void settleRouterMode(const std::shared_ptr<commit::CommitManager>& mgr, routerModule* rm, const FirewallConfig& cfg) {
  if (cfg.Gate == nullptr || mgr->Pending() || !cfg.Gate->known("router")) return;
  const std::string mode = installedMode(cfg.ConfPath);
  if (mode.empty()) return;
  const bool router = mode == "router";
  if (cfg.Gate->Enabled("router") == router) return;
  // The file is what the kernel runs: a switch undone while the broker was
  // down left the gate behind it.
  cfg.Gate->Restore("router", router, "a Router change that was not confirmed");
  if (rm != nullptr) {
    if (router) {
      (void)rm->startRouting(routerModel(*mgr));
    } else {
      rm->stopRouting();
    }
  }
  cfg.log().Printf("Router is %s again: switching it was not confirmed before the zevra restarted",
                   router ? "on" : "off");
}

errors::Error ensureRuleset(const std::shared_ptr<commit::CommitManager>& mgr, const std::string& nft,
                            const FirewallConfig& cfg) {
  std::unique_lock<std::mutex> lock = mgr->LockChanges();
  errors::Error err = ensureLocked(*mgr, nft, cfg);
  forwardingStep(*mgr, cfg);
  return err;
}

// --- the verbs ---

namespace {

// The family's state shared by its callbacks: the manager once built, the
// Router module's record, and the task group of its follow-up work when the
// broker gives none.
struct family {
  FirewallConfig cfg;
  std::atomic<commit::CommitManager*> mgr{nullptr};
  std::unique_ptr<routerModule> router;
  // The rules in force when the last change was settled, which the next
  // kept change is told from.
  std::mutex inForceMu;
  std::optional<Ruleset> inForce;

  BusyFn busy() const {
    routerModule* rm = router.get();
    return [rm] { return rm != nullptr && rm->busy(); };
  }
  void go(std::function<void()> fn) { goBackground(cfg, std::move(fn)); }

  // A change was settled: once one is kept that takes an input accept or a
  // port forward away, the connections only those let in are ended.
  void settledRules(bool kept) {
    commit::CommitManager* m = mgr.load();
    if (m == nullptr) return;
    std::optional<Ruleset> now = rulesInForce(*m, cfg);
    std::optional<Ruleset> before;
    {
      std::lock_guard<std::mutex> lock(inForceMu);
      before = std::exchange(inForce, now);
    }
    if (!kept || !before || !now || !takesAway(*before, *now)) return;
    go([c = cfg, b = std::move(*before), a = std::move(*now)] { endRemovedFlows(c, b, a); });
  }
};

struct defaultArgs {
  int64_t zevra_port = 0;
  int64_t ssh_port = 0;
  void JsonFields(json::Fields& f) {
    f("zevra_port", zevra_port);
    f("ssh_port", ssh_port);
  }
};

struct sharingArgs {
  std::optional<bool> sharing;
  void JsonFields(json::Fields& f) { f("sharing", sharing); }
  errors::Error Problem() const {
    return sharing ? errors::Error() : proto::Errorf(proto::kEBADARGS, "sharing must be true or false");
  }
};

json::Value rulesValue(const std::vector<nftconf::Rule>& rules) { return toValue(rules); }

// What the kept model holds that the page may no longer add: it still
// renders as it is, and the page names it.
void addProblems(VerbResult::Map& out, const Ruleset& rs, const Context& ctx, const FirewallConfig& cfg) {
  std::vector<std::string> problems;
  for (const nftconf::ValidationError& p : nftconf::Doubts(rs, machineFacts(ctx, cfg))) problems.push_back(p.Error());
  if (!problems.empty()) out.emplace("problems", problemsValue(problems));
}

errors::Result<VerbResult> modelVerb(const Context& ctx, const family& fam, const commit::CommitManager& mgr) {
  const FirewallConfig& cfg = fam.cfg;
  if (cfg.routerOff()) {
    auto [own, err] = loadHostCustom(mgr);
    if (!err.ok()) return VerbResult::FromMap({{"unavailable", json::Value(err.message())}});
    auto [rs, closed] = nftconf::HostWith(cfg.ZevraPort, cfg.SSHPort, cfg.enabledServices(), {}, cfg.subnets());
    VerbResult::Map out = {
        {"model", toValue(own)}, {"mode", json::Value("host")}, {"automatic", rulesValue(rs.Rules)}};
    addProblems(out, own, ctx, cfg);
    return VerbResult::FromMap(std::move(out));
  }
  errors::Result<std::string> text = fs::ReadFile(mgr.ModelPathFor(kModelFile));
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return VerbResult::FromMap({{"model", json::Value(nullptr)}});
    return text.error();
  }
  Ruleset rs;
  if (errors::Error err = json::Unmarshal(*text, rs); !err.ok()) {
    return VerbResult::FromMap({{"unavailable", json::Value("the stored ruleset could not be read: " + err.message())}});
  }
  VerbResult::Map out = {
      {"model", toValue(rs)},
      {"mode", json::Value("router")},
      {"automatic", rulesValue(rs.LocalRules(cfg.routerServices(), cfg.Lan(), cfg.localTunnel()))}};
  addProblems(out, rs, ctx, cfg);
  return VerbResult::FromMap(std::move(out));
}

VerbResult hitsVerb(const Context& ctx, const FirewallConfig& cfg) {
  json::Object hits;
  server::ToolRun r = server::runTool(ctx, cfg.nft(), {"-j", "list", "counters", "table", "inet", "filter"});
  if (r.err.ok()) {
    errors::Result<json::Value> doc = json::Parse(r.text);
    const json::Object* top = doc.ok() ? doc->if_object() : nullptr;
    const json::Value* list = top != nullptr ? top->if_contains("nftables") : nullptr;
    if (list != nullptr && list->is_array()) {
      for (const json::Value& el : list->as_array()) {
        const json::Object* o = el.if_object();
        const json::Value* c = o != nullptr ? o->if_contains("counter") : nullptr;
        if (c == nullptr || !c->is_object()) continue;
        const json::Value* name = c->as_object().if_contains("name");
        const json::Value* packets = c->as_object().if_contains("packets");
        if (name == nullptr || !name->is_string()) continue;
        std::string_view n = name->as_string();
        if (n.rfind("zevra_rule_", 0) != 0) continue;
        uint64_t p = 0;
        if (packets != nullptr && packets->is_uint64()) p = packets->as_uint64();
        if (packets != nullptr && packets->is_int64() && packets->as_int64() >= 0) {
          p = static_cast<uint64_t>(packets->as_int64());
        }
        hits[n.substr(std::string_view("zevra_rule_").size())] = p;
      }
    }
  }
  return VerbResult::FromMap({{"hits", std::move(hits)}});
}

VerbResult liveVerb(const Context& ctx, const FirewallConfig& cfg) {
  server::ToolRun r = server::runTool(ctx, cfg.nft(), {"-j", "list", "ruleset"});
  if (!r.err.ok()) return VerbResult::FromMap({{"unavailable", json::Value(std::string(trimSpace(nftError(r))))}});
  errors::Result<json::Value> doc = json::Parse(r.text);
  if (!doc.ok()) return VerbResult::FromMap({{"unavailable", json::Value("nft did not return JSON")}});
  return VerbResult::FromMap({{"ruleset", std::move(*doc)}, {"managed_table", json::Value("filter")}});
}

errors::Result<VerbResult> sharingGet(const Context& ctx, const FirewallConfig& cfg, const commit::CommitManager& mgr) {
  if (cfg.routerOff()) return VerbResult::FromMap({{"router", false}, {"sharing", false}});
  const std::string uplink = cfg.Uplink(ctx);
  errors::Result<std::optional<Ruleset>> model = loadModel(mgr);
  if (!model.ok()) return VerbResult::FromMap({{"unavailable", json::Value(model.error().message())}});
  if (!*model) {
    return VerbResult::FromMap({{"router", true}, {"sharing", true}, {"uplink", json::Value(uplink)}});
  }
  std::optional<bool> fwd = cfg.kernelForwarding();
  return VerbResult::FromMap({{"router", true},
                              {"sharing", (*model)->SharesConnection()},
                              {"uplink", json::Value(uplink)},
                              {"forwarding", fwd ? json::Value(*fwd) : json::Value(nullptr)}});
}

// Removes the sharing candidate on every way out of the verb.
struct removeOnExit {
  std::string path;
  ~removeOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

errors::Result<VerbResult> sharingSet(const Context& ctx, bool sharing, const FirewallConfig& cfg,
                                      commit::CommitManager& mgr) {
  const std::vector<std::string> pending_problem = {std::string(kFirewallPending)};
  if (cfg.routerOff()) return declined({"sharing the connection is a router's; switch Router on first"});
  if (mgr.Pending()) return declined(pending_problem);
  errors::Result<std::optional<Ruleset>> stored = loadModel(mgr);
  if (!stored.ok() || !*stored) return declined({"there is no stored ruleset to change"});
  Ruleset model = std::move(**stored);
  model.ShareConnection = sharing;
  errors::Result<std::string> text = cfg.renderRouter(ctx, model);
  if (!text.ok()) return declined({text.error().message()});

  // From the candidate to the stored model, the change lock keeps commits,
  // undos and expiries out: a snapshot taken or put back in between would
  // be of the wrong file. A commit that got in before the lock is seen
  // here.
  std::unique_lock<std::mutex> lock = mgr.LockChanges();
  if (mgr.Pending()) return declined(pending_problem);

  ZEVRA_ASSIGN_OR_RETURN(std::string random, secret::Token(8));
  removeOnExit cand{fs::Join(fs::Dir(cfg.ConfPath), ".zevra-sharing-" + random + ".conf")};
  if (errors::Error err = writePlain(cand.path, *text, 0600); !err.ok()) {
    ::unlink(cand.path.c_str());
    return err;
  }
  // Both nft runs are bounded by the call's own deadline.
  combined checked = runCombined(ctx, {cfg.nft(), "-c", "-f", cand.path}, kStartupLoadLimit);
  if (!checked.err.ok()) return declined({"nft rejected the ruleset: " + checked.output});
  // The file the boot loads is replaced whole, never cut and written in
  // place: a power cut leaves the old ruleset or the new one.
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(cfg.ConfPath, *text, 0644));
  combined loaded = runCombined(ctx, {cfg.nft(), "-f", cfg.ConfPath}, kStartupLoadLimit);
  if (!loaded.err.ok()) return declined({"could not load the ruleset: " + loaded.output});
  if (errors::Error err = cfg.setForwarding(sharing); !err.ok()) {
    return declined({std::string("the ruleset loaded but the kernel would not ") + (sharing ? "enable" : "stop") +
                     " forwarding: " + err.message()});
  }
  // Not kept, the model would be rendered back the old way at the next
  // re-render, silently undoing the switch.
  if (errors::Error err = writeModel(mgr.ModelPathFor(kModelFile), model); !err.ok()) {
    return declined({"sharing is switched for now, but the change could not be saved, so the firewall would go back "
                     "to the old setting when it is next rebuilt: " +
                     err.message()});
  }
  return VerbResult::FromMap({{"ok", true}, {"sharing", sharing}});
}

Ruleset hostModeDefault() { return emptyOwnRules(); }

}  // namespace

errors::Error RegisterFirewallVerbs(server::Registry& reg, const FirewallConfig& in) {
  auto fam = std::make_shared<family>();
  fam->cfg = in;
  if (!fam->cfg.AutoRules) fam->cfg.AutoRules = std::make_shared<automaticRules>();
  if (!fam->cfg.LastRender) fam->cfg.LastRender = std::make_shared<lastRender>();
  if (!fam->cfg.Logger) fam->cfg.Logger = base::log::Logger("brokerd: ");
  const FirewallConfig& cfg = fam->cfg;

  if (cfg.Gate != nullptr && cfg.Gate->known("router")) fam->router = std::make_unique<routerModule>(cfg);
  routerModule* rm = fam->router.get();

  // The settle callback. Building the manager may already settle a commit
  // left from before a restart; the reference is empty then, and the
  // start-up below brings the firewall in line anyway.
  commit::CommitConfig cc = fwCommitConfig(cfg);
  std::weak_ptr<family> weak = fam;
  cc.OnSettled = [weak](const std::string& scope, bool kept) {
    std::shared_ptr<family> f = weak.lock();
    if (f == nullptr) return;
    f->settledRules(kept);
    routerModule* r = f->router.get();
    if (r != nullptr && scope.rfind("router:", 0) == 0) {
      r->settled(scope, kept);
      return;
    }
    if (r != nullptr && scope == "fw:wan-access") r->wanAccessSettled(kept);
    commit::CommitManager* m = f->mgr.load();
    if (m == nullptr) return;
    // An expiry may settle while the manager is being taken down at the
    // end; then there is nothing left to bring up to date.
    std::shared_ptr<commit::CommitManager> held = m->weak_from_this().lock();
    if (held == nullptr) return;
    f->go([f, held] { reconcileHost(held, "a firewall change was settled", f->busy(), f->cfg); });
  };
  if (rm != nullptr) {
    rm->setKeptAtOnce([weak] {
      if (std::shared_ptr<family> f = weak.lock()) f->settledRules(true);
    });
  }
  cc = commitverbs::withBrokerCore(std::move(cc), cfg.Settled, cfg.Auditor);
  if (cfg.RunTool) cc.RunTool = cfg.RunTool;
  errors::Result<std::shared_ptr<commit::CommitManager>> made = commit::NewCommitManager(std::move(cc));
  if (!made.ok()) return made.error();
  std::shared_ptr<commit::CommitManager> mgr = *made;
  fam->mgr.store(mgr.get());
  if (cfg.ExportHeld) {
    cfg.ExportHeld([weak = std::weak_ptr<commit::CommitManager>(mgr)]() -> std::string {
      std::shared_ptr<commit::CommitManager> m = weak.lock();
      return m != nullptr && m->Pending() ? std::string(kFirewallPending) : std::string();
    });
  }

  ZEVRA_RETURN_IF_ERROR(registerOpenVerb(reg, cfg, mgr));
  if (rm != nullptr) rm->setManager(mgr.get());
  ZEVRA_RETURN_IF_ERROR(registerRouterVerbs(reg, rm));

  settleRouterMode(mgr, rm, cfg);
  if (errors::Error err = ensureRuleset(mgr, cfg.nft(), cfg); !err.ok()) {
    cfg.log().Warnf("could not establish the default firewall: %v", err);
  }
  {
    std::optional<Ruleset> now = rulesInForce(*mgr, cfg);
    std::lock_guard<std::mutex> lock(fam->inForceMu);
    fam->inForce = std::move(now);
  }

  if (cfg.Gate != nullptr) {
    cfg.Gate->OnChange([fam, mgr](const Context&) {
      reconcileHost(mgr, "the modules that are on changed", fam->busy(), fam->cfg);
    });
    if (cfg.WatchSubnets && cfg.StartTask) {
      cfg.StartTask([fam, mgr](const Context& ctx) { watchSubnets(mgr, fam->busy(), fam->cfg, ctx); });
    }
    if (rm != nullptr) {
      cfg.Gate->SetHooks("router", routerHookClosures(rm, rm->hooks()));
      auto hold = [rm] { return rm->holdOthers(); };
      if (cfg.Interfaces) cfg.Interfaces->SetHold(hold);
      if (cfg.DHCP) cfg.DHCP->SetHold(hold);
    }
    modgate::ModuleHooks fw;
    fw.CheckDisable = [mgr](const Context&, const proto::Actor&) -> std::string {
      if (mgr->Pending()) return std::string(kFirewallPending);
      return "";
    };
    cfg.Gate->SetHooks("fw", std::move(fw));
  }

  commitverbs::CommitVerbsConfig verbs;
  verbs.AlsoFor = {"net"};
  verbs.Module = "fw";
  verbs.Prefix = "fw.ruleset";
  verbs.Subject = "the firewall ruleset";
  verbs.Manager = mgr;
  verbs.RenderModel = [fam, mgr](const Context& ctx, const json::Raw& model) -> errors::Result<rendered> {
    return renderFirewallModel(ctx, model, fam->cfg, keptModel(*mgr, fam->cfg));
  };
  verbs.Comments = commitverbs::CommentStyle::kWholeLine;
  ZEVRA_RETURN_IF_ERROR(commitverbs::RegisterCommitVerbs(reg, verbs));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<Ruleset>(
      {.Name = "fw.ruleset.render",
       .Module = "fw",
       .Summary = "Turn a firewall model into an nftables ruleset, without installing it."},
      {.Run = [fam](const Context& ctx, const Ruleset&, const proto::Request& req) -> errors::Result<VerbResult> {
         commit::CommitManager* m = fam->mgr.load();
         ZEVRA_ASSIGN_OR_RETURN(rendered r, renderFirewallModel(ctx, req.Args, fam->cfg,
                                                                m != nullptr ? keptModel(*m, fam->cfg) : std::nullopt));
         if (!r.Problems.empty()) return declined(r.Problems);
         return VerbResult::FromMap({{"ok", true}, {"body", json::Value(r.Body)}});
       },
       .BadArgs = "args must be a firewall model"})));

  Verb def{.Name = "fw.ruleset.default",
           .Module = "fw",
           .Summary = "The ruleset a machine with no firewall should start from."};
  def.Run = [fam](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    const FirewallConfig& c = fam->cfg;
    if (c.routerOff()) return VerbResult::FromMap({{"model", toValue(hostModeDefault())}});
    defaultArgs a;
    if (!req.Args.empty()) (void)json::Unmarshal(req.Args.view(), a);
    return VerbResult::FromMap({{"model", toValue(nftconf::DayZero(a.zevra_port != 0 ? a.zevra_port : c.ZevraPort,
                                                                     a.ssh_port != 0 ? a.ssh_port : c.SSHPort,
                                                                     c.Lan()))}});
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(def)));

  Verb model{.Name = "fw.ruleset.model",
             .Module = "fw",
             .Summary = "The firewall rules as the zevra stores them.",
             .HighVolume = true};
  model.Run = [fam, mgr](const Context& ctx, const proto::Request&) { return modelVerb(ctx, *fam, *mgr); };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(model)));

  Verb hits{.Name = "fw.ruleset.hits",
            .Module = "fw",
            .Summary = "How many packets each firewall rule has matched.",
            .HighVolume = true};
  hits.Run = [fam](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    return hitsVerb(ctx, fam->cfg);
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(hits)));

  Verb get{.Name = "fw.sharing.get",
           .Module = "fw",
           .AlsoFor = {"net"},
           .Summary = "Whether this appliance shares its connection with the network behind it.",
           .HighVolume = true};
  get.Run = [fam, mgr](const Context& ctx, const proto::Request&) { return sharingGet(ctx, fam->cfg, *mgr); };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(get)));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<sharingArgs>(
      {.Name = "fw.sharing.set",
       .Module = "fw",
       .AlsoFor = {"net"},
       .Summary = "Turn connection sharing on or off.",
       .Mutates = true},
      {.Run = [fam, mgr](const Context& ctx, const sharingArgs& a,
                         const proto::Request&) { return sharingSet(ctx, *a.sharing, fam->cfg, *mgr); },
       .BadArgs = "sharing must be true or false",
       .NullIsEmpty = true})));

  Verb live{.Name = "fw.ruleset.live",
            .Module = "fw",
            .Summary = "The ruleset currently loaded in the kernel.",
            .HighVolume = true};
  live.Run = [fam](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    return liveVerb(ctx, fam->cfg);
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(live)));

  if (rm != nullptr) {
    rm->markStarted();
    if (!cfg.Interfaces) {
      rm->settleLeftoverLAN();
    } else {
      cfg.Interfaces->WhenReady([rm] { rm->settleLeftoverLAN(); });
    }
  }
  // The family lives as long as the callbacks that hold it: the gate's
  // listener and hooks, the verbs and the settle callback's tasks.
  return errors::Error();
}

}  // namespace zevra::broker::firewall
