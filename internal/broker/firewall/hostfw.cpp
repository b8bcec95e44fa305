// The family's settings and the two firewall models built from them, and
// the base firewall that follows modules, pauses, blocks, settled commits
// and the machine's own subnets.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <span>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/durable/durable.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/server/tools.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::broker::firewall {

namespace fs = base::fs;
using base::format::Errorf;
using base::time::kSecond;

namespace {

constexpr std::string_view kDefaultForwarding = "/proc/sys/net/ipv4/ip_forward";
constexpr std::string_view kDefaultSysctlDir = "/etc/sysctl.d";
constexpr std::string_view kDropIn = "90-zevra-forwarding.conf";

nftconf::Time now() { return std::chrono::system_clock::now(); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Plain whole-file writes, for the kernel's switches under /proc (which
// take no temporary file, rename or flush) and for candidates that are
// checked and removed again. Every file kept goes on the durable path.
errors::Error writePlain(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fs::PathError("open", path, errno);
  errors::Error err = fs::WriteAll(fd, data, path);
  if (::close(fd) != 0 && err.ok()) err = fs::PathError("close", path, errno);
  return err;
}

void goBackground(const FirewallConfig& cfg, std::function<void()> fn) {
  if (cfg.Go) {
    cfg.Go(std::move(fn));
    return;
  }
  // Never a group of a family's own: a task may hold the last reference to
  // what owns the group, and a group cannot wait for itself.
  static base::sync::TaskGroup tasks;
  tasks.Go(std::move(fn));
}

std::string FirewallConfig::Lan() const { return Roles != nullptr ? Roles->Lan() : LanIface; }

std::string FirewallConfig::wan() const { return Roles != nullptr ? Roles->Wan() : WanIface; }

std::string FirewallConfig::Uplink(const Context& ctx) const {
  std::string w = wan();
  return !w.empty() ? w : currentWAN(ctx);
}

std::string FirewallConfig::currentWAN(const Context& ctx) const {
  if (DefaultRoute) return DefaultRoute(ctx);
  server::ToolRun r = server::runTool(ctx, "ip", {"-j", "route", "show", "default"});
  if (!r.err.ok()) return "";
  return linuxnetinfo::DefaultRouteInterface(r.text);
}

std::string FirewallConfig::nft() const { return NftPath.empty() ? "nft" : NftPath; }

base::log::Logger FirewallConfig::log() const { return Logger ? *Logger : base::log::Logger("brokerd: "); }

bool FirewallConfig::routerOff() const {
  return Gate != nullptr && Gate->known("router") && !Gate->Enabled("router");
}

bool FirewallConfig::RoutesDevices() const { return !routerOff() && !Lan().empty(); }

errors::Error FirewallConfig::setForwarding(bool on) const {
  const std::string proc = ForwardingProc.empty() ? std::string(kDefaultForwarding) : ForwardingProc;
  const char* v = on ? "1" : "0";
  ZEVRA_RETURN_IF_ERROR(writePlain(proc, std::string(v) + "\n", 0644));
  const std::string dir = SysctlDir.empty() ? std::string(kDefaultSysctlDir) : SysctlDir;
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(dir, 0755));
  const std::string text = std::string(
                               "# Written by the zevra when connection sharing is turned on or off.\n"
                               "# nftables NAT rewrites packets the kernel has already decided to\n"
                               "# forward; without this it decides not to, and every rule is inert.\n"
                               "net.ipv4.ip_forward = ") +
                           v + "\n";
  return durable::WriteFile(fs::Join(dir, kDropIn), text, 0644);
}

std::optional<bool> FirewallConfig::kernelForwarding() const {
  const std::string proc = ForwardingProc.empty() ? std::string(kDefaultForwarding) : ForwardingProc;
  errors::Result<std::string> text = fs::ReadFile(proc);
  if (!text.ok()) return std::nullopt;
  return trimSpace(*text) == "1";
}

std::vector<nftconf::HostService> FirewallConfig::enabledServices() const {
  std::vector<nftconf::HostService> out;
  for (const nftconf::HostService& s : ModuleServices) {
    if (modgate::Enabled(Gate, s.Module)) out.push_back(s);
  }
  if (Gate != nullptr) {
    for (const std::string& id : Gate->PortModules()) {
      for (nftconf::HostService& s : Gate->PortsOf(id)) out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<nftconf::HostService> FirewallConfig::routerServices() const {
  std::set<std::string> router_parts;
  if (Gate != nullptr) {
    for (const std::string& id : Gate->partsOf("router")) router_parts.insert(id);
  }
  std::vector<nftconf::HostService> out;
  for (nftconf::HostService& s : enabledServices()) {
    if (s.Module == "router" || router_parts.count(s.Module) != 0) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool FirewallConfig::ownRules() const { return Gate == nullptr || Gate->Enabled("fw"); }

std::string FirewallConfig::localTunnel() const {
  if (TunnelIface.empty() || Gate == nullptr || !Gate->Enabled("vpn") || Gate->PortsOf("vpn").empty()) return "";
  return TunnelIface;
}

std::vector<std::string> FirewallConfig::subnets() const {
  if (Subnets) return Subnets();
  // The tunnel's networks are the machine's own only while the VPN serves
  // something on it.
  const bool skip_tunnel = localTunnel().empty();
  const std::string tunnel = TunnelIface;
  return nftconf::MachineSubnets(
      [skip_tunnel, tunnel](const std::string& name) { return skip_tunnel && name == tunnel; });
}

routerInputs FirewallConfig::routerInputsFor(Ruleset rs, std::vector<std::string> exits) const {
  routerInputs in;
  in.model = std::move(rs);
  in.lan = Lan();
  in.services = routerServices();
  in.tunnel = localTunnel();
  in.quiet = modgate::QuietAll(Gate);
  if (Paused) in.paused = Paused();
  if (Blocked) in.blocked = Blocked();
  in.exits = std::move(exits);
  return in;
}

namespace {

// The model with the automatic rules of router mode in its own list, but
// for the blocks and pauses that AutoRules keeps: those lists go to kept,
// the blocks first, to be put before the model's own rules.
Ruleset withOwnAutomatic(const FirewallConfig& cfg, Ruleset model, const routerInputs& in,
                         std::vector<automaticRules::Rules>& kept) {
  Ruleset local = std::move(model).WithLocal(in.services, in.lan, in.tunnel).WithQuiet(in.quiet);
  if (!cfg.AutoRules) return std::move(local).WithPaused(in.lan, in.paused).WithBlocked(in.lan, in.blocked);
  // As WithPaused and then WithBlocked: the blocks first, then the pauses,
  // then the rest.
  kept = {cfg.AutoRules->Blocked(in.lan, in.blocked), cfg.AutoRules->Paused(in.lan, in.paused)};
  return local;
}

}  // namespace

Ruleset FirewallConfig::withLocal(routerInputs in) const {
  std::vector<automaticRules::Rules> kept;
  Ruleset local = withOwnAutomatic(*this, std::move(in.model), in, kept);
  if (kept.empty()) return local;
  size_t n = local.Rules.size();
  for (const automaticRules::Rules& k : kept) n += k->size();
  std::vector<nftconf::Rule> rules;
  rules.reserve(n);
  for (const automaticRules::Rules& k : kept) rules.insert(rules.end(), k->begin(), k->end());
  rules.insert(rules.end(), std::make_move_iterator(local.Rules.begin()), std::make_move_iterator(local.Rules.end()));
  local.Rules = std::move(rules);
  return local;
}

errors::Result<std::string> FirewallConfig::renderInputs(Ruleset model, const routerInputs& in) const {
  std::vector<automaticRules::Rules> kept;
  Ruleset local = withOwnAutomatic(*this, std::move(model), in, kept);
  std::vector<std::span<const nftconf::Rule>> before;
  for (const automaticRules::Rules& k : kept) before.emplace_back(*k);
  return std::move(local).RenderFor(now(), in.exits, before);
}

std::optional<Ruleset> FirewallConfig::withLocal(std::optional<Ruleset> rs) const {
  if (!rs) return std::nullopt;
  return withLocal(routerInputsFor(std::move(*rs), {}));
}

std::pair<Ruleset, std::vector<std::string>> FirewallConfig::hostRulesetQuiet(const Ruleset& own) const {
  auto [rs, closed] = nftconf::HostWith(ZevraPort, SSHPort, enabledServices(),
                                        ownRules() ? own.Rules : std::vector<nftconf::Rule>{}, subnets());
  return {rs.WithQuiet(modgate::QuietAll(Gate)), std::move(closed)};
}

Ruleset FirewallConfig::hostRuleset(const Ruleset& own) const {
  auto [rs, closed] = hostRulesetQuiet(own);
  for (const std::string& c : closed) {
    log().Printf(
        "the base firewall leaves %s closed: it is for the local network only, which the base firewall does not "
        "open yet",
        c);
  }
  return rs;
}

errors::Result<std::string> FirewallConfig::renderHost(const Ruleset& own) const {
  Ruleset rs = hostRuleset(own);
  std::vector<nftconf::ValidationError> problems = rs.Validate();
  if (!problems.empty()) return Errorf("the base firewall does not validate: %v", problems.front().Error());
  return rs.Render(now());
}

rendered FirewallConfig::renderHostModel(Ruleset own) const {
  rendered out;
  std::vector<errors::Error> custom = nftconf::CheckCustom(own);
  if (!custom.empty()) {
    for (const errors::Error& e : custom) out.Problems.push_back(e.message());
    return out;
  }
  own.TableName = "filter";
  Ruleset rs = hostRuleset(own);
  std::vector<nftconf::ValidationError> problems = rs.Validate();
  if (!problems.empty()) {
    for (const nftconf::ValidationError& p : problems) out.Problems.push_back(p.Error());
    return out;
  }
  errors::Result<std::string> text = rs.Render(now());
  if (!text.ok()) {
    out.Problems.push_back(text.error().message());
    return out;
  }
  errors::Result<json::Raw> model = json::ToRaw(own);
  if (!model.ok()) {
    out.Problems.push_back(model.error().message());
    return out;
  }
  out.Body = std::move(*text);
  out.Model = std::move(*model);
  out.ModelFile = std::string(kHostFile);
  return out;
}

errors::Result<std::string> FirewallConfig::renderRouter(const Context& ctx, Ruleset rs) const {
  routerInputs in = routerInputsFor(std::move(rs), {Uplink(ctx), TunnelIface});
  // The inputs are kept with the text, so the render takes a copy of the
  // model.
  if (!LastRender) return renderInputs(std::move(in.model), in);
  errors::Result<std::string> text = renderInputs(in.model, in);
  if (text.ok()) LastRender->Remember(std::move(in), *text);
  return text;
}

errors::Result<std::optional<Ruleset>> loadModel(const commit::CommitManager& mgr) {
  const std::string path = mgr.ModelPathFor(kModelFile);
  errors::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return std::optional<Ruleset>();
    return text.error();
  }
  Ruleset rs;
  if (errors::Error err = json::Unmarshal(*text, rs); !err.ok()) {
    return Errorf("the stored ruleset could not be read: %w", err);
  }
  return std::optional<Ruleset>(std::move(rs));
}

Ruleset emptyOwnRules() {
  Ruleset rs;
  rs.TableName = "filter";
  return rs;
}

std::pair<Ruleset, errors::Error> loadHostCustom(const commit::CommitManager& mgr) {
  const std::string path = mgr.ModelPathFor(kHostFile);
  errors::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return {emptyOwnRules(), errors::Error()};
    return {emptyOwnRules(), text.error()};
  }
  // Read over the empty model, so a file without a table name keeps
  // "filter".
  Ruleset rs = emptyOwnRules();
  if (errors::Error err = json::Unmarshal(*text, rs); !err.ok()) {
    return {emptyOwnRules(), Errorf("the stored rules could not be read: %w", err)};
  }
  return {std::move(rs), errors::Error()};
}

std::string modeOf(std::string_view text) {
  for (int i = 0; i < 6 && !text.empty(); ++i) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line == "# zevra-mode: host") return "host";
    if (line == "# zevra-mode: router") return "router";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

std::string installedMode(const std::string& path) {
  errors::Result<std::string> text = fs::ReadFile(path);
  return text.ok() ? modeOf(*text) : "";
}

std::function<bool(const std::string&)> ZevraAccessPoint(std::string path) {
  return [path = std::move(path)](const std::string& iface) {
    errors::Result<std::string> text = fs::ReadFile(path);
    if (!text.ok() || text->rfind("# generated by the zevra", 0) != 0) return false;
    const std::string want = "interface=" + iface;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (trimSpace(rest.substr(0, nl)) == want) return true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return false;
  };
}

// --- the firewall in force, brought up to date ---

namespace {

// The private failure of a precondition that found the work done.
const errors::Error errNothingToDo = errors::New("nothing to do");

struct staleness {
  std::string text;
  bool stale = false;
};

staleness baseStale(const commit::CommitManager& mgr, const BusyFn& busy, const FirewallConfig& cfg) {
  if (busy && busy()) return {};
  if (!cfg.routerOff()) {
    auto [text, stale] = routerStale(mgr, cfg);
    return {std::move(text), stale};
  }
  auto [own, err] = loadHostCustom(mgr);
  if (!err.ok()) cfg.log().Warnf("%v", err);
  errors::Result<std::string> text = cfg.renderHost(own);
  if (!text.ok()) {
    cfg.log().Warnf("the base firewall could not be rendered: %v", text.error());
    return {};
  }
  errors::Result<std::string> live = fs::ReadFile(cfg.ConfPath);
  if (live.ok() && installedMode(cfg.ConfPath) == "host" && conftext::SameIgnoringComments(*live, *text)) return {};
  return {std::move(*text), true};
}

}  // namespace

std::pair<std::string, bool> routerStale(const commit::CommitManager& mgr, const FirewallConfig& cfg) {
  if (installedMode(cfg.ConfPath) != "router") return {"", false};
  errors::Result<std::optional<Ruleset>> model = loadModel(mgr);
  if (!model.ok() || !*model) return {"", false};
  const std::string uplink = cfg.Uplink(base::context::Background());
  // While no uplink is known, a sharing router's file stays as it is: a
  // rendering now would share nothing.
  if ((*model)->SharesConnection() && uplink.empty()) return {"", false};
  routerInputs in = cfg.routerInputsFor(std::move(**model), {uplink, cfg.TunnelIface});
  errors::Result<std::string> live = fs::ReadFile(cfg.ConfPath);
  // The file is still the text the same inputs gave: this render would
  // differ from it in the time of its comment alone.
  if (live.ok() && cfg.LastRender && cfg.LastRender->UpToDate(in, *live)) return {"", false};
  errors::Result<std::string> text = cfg.renderInputs(std::move(in.model), in);
  if (!text.ok()) {
    cfg.log().Warnf("the router's firewall could not be rendered: %v", text.error());
    return {"", false};
  }
  if (live.ok() && conftext::SameIgnoringComments(*live, *text)) return {"", false};
  return {std::move(*text), true};
}

namespace {

// A router's change that waits for its confirmation does not hold back
// what changes beside it: a pause that ends, a far-end block learnt or
// lifted, a module's port. The waiting model is rendered again and put in
// force, and the snapshot that an undo puts back is rendered again from
// the model in force before the change, so that the undo takes away the
// change alone and keeps the rest as it is now. A change of the mode
// (Router switched on or off) waits as it is.
void amendWaiting(commit::CommitManager& mgr, const std::string& reason, const FirewallConfig& cfg) {
  if (cfg.routerOff() || installedMode(cfg.ConfPath) != "router") return;
  std::optional<commit::PendingInfo> waiting = mgr.Pending();
  if (!waiting || (!waiting->scope.empty() && waiting->scope != "fw:wan-access")) return;
  std::optional<json::Raw> raw = mgr.pendingModel();
  Ruleset next;
  if (!raw || !json::Unmarshal(raw->text(), next).ok()) return;
  const Context bg = base::context::Background();
  const std::string uplink = cfg.Uplink(bg);
  if (next.SharesConnection() && uplink.empty()) return;
  routerInputs in = cfg.routerInputsFor(std::move(next), {uplink, cfg.TunnelIface});
  errors::Result<std::string> live = fs::ReadFile(cfg.ConfPath);
  std::string text;
  std::optional<routerInputs> remember;
  if (!live.ok() || !cfg.LastRender || !cfg.LastRender->UpToDate(in, *live)) {
    routerInputs kept = in;
    errors::Result<std::string> rendered = cfg.renderInputs(std::move(in.model), in);
    if (!rendered.ok()) {
      cfg.log().Warnf("the waiting firewall change could not be rendered again: %v", rendered.error());
      return;
    }
    if (!live.ok() || !conftext::SameIgnoringComments(*live, *rendered)) {
      text = std::move(*rendered);
      remember = std::move(kept);
    }
  }
  errors::Result<std::optional<Ruleset>> before = loadModel(mgr);
  auto snapshot = [&](const std::string& current) -> std::optional<std::string> {
    if (modeOf(current) != "router" || !before.ok() || !*before) return std::nullopt;
    if ((*before)->SharesConnection() && uplink.empty()) return std::nullopt;
    routerInputs was = cfg.routerInputsFor(**before, {uplink, cfg.TunnelIface});
    errors::Result<std::string> rendered = cfg.renderInputs(std::move(was.model), was);
    if (!rendered.ok() || conftext::SameIgnoringComments(current, *rendered)) return std::nullopt;
    return std::move(*rendered);
  };
  if (errors::Error err = mgr.AmendPending(waiting->token, text, snapshot); !err.ok()) {
    cfg.log().Warnf(
        "the firewall could not be brought up to date beside the change waiting for its confirmation "
        "(%s): %v",
        reason, err);
    return;
  }
  if (!text.empty()) {
    if (cfg.LastRender && remember) cfg.LastRender->Remember(std::move(*remember), text);
    cfg.log().Printf("brought the router's firewall up to date beside the change waiting for its confirmation: %s",
                     reason);
  }
}

}  // namespace

void reconcileHost(const std::shared_ptr<commit::CommitManager>& mgr, const std::string& reason,
                   const BusyFn& busy, const FirewallConfig& cfg) {
  if (mgr == nullptr) return;
  if (busy && busy()) return;
  // A person's change waits for its confirmation; its settlement calls
  // here again, and a router's firewall is brought up to date beside it.
  if (mgr->Pending()) {
    amendWaiting(*mgr, reason, cfg);
    return;
  }
  staleness first = baseStale(*mgr, busy, cfg);
  if (!first.stale) return;

  commit::CommitOpts opts;
  opts.Actor = "zevra";
  opts.Note = reason;
  opts.NoConfirm = true;
  // Under the change lock the work is judged again: of two triggers at
  // once, the second finds the file up to date, and a rendering that
  // changed meanwhile is left to the trigger that changed it.
  opts.Precondition = [&]() -> errors::Error {
    staleness again = baseStale(*mgr, busy, cfg);
    if (!again.stale || !conftext::SameIgnoringComments(again.text, first.text)) return errNothingToDo;
    return errors::Error();
  };
  errors::Result<commit::PendingInfo> done = mgr->CommitWith(first.text, opts);
  if (!done.ok()) {
    if (errors::Is(done.error(), errNothingToDo)) return;
    cfg.log().Warnf("the base firewall could not be installed (%s): %v", reason, done.error());
    return;
  }
  if (cfg.routerOff()) {
    cfg.log().Printf("installed the base firewall again: %s", reason);
  } else {
    cfg.log().Printf("installed the router's firewall again, for the modules' local ports: %s", reason);
  }
}

// --- the subnet watch ---

// What the debounce timer's callbacks share with the watch; they may
// outlive it by a moment, so they hold it, not the watch.
struct reactions {
  std::mutex mu;
  bool closing = false;
  base::sync::TaskGroup tasks;
};

subnetWatch::subnetWatch(FirewallConfig cfg, std::function<void()> react)
    : cfg_(std::move(cfg)),
      react_(std::move(react)),
      clock_(cfg_.Clock != nullptr ? cfg_.Clock : &base::time::SystemClock()),
      runs_(std::make_shared<reactions>()) {}

subnetWatch::~subnetWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer_.Stop();
  }
  {
    std::lock_guard<std::mutex> lock(runs_->mu);
    runs_->closing = true;
  }
  runs_->tasks.Wait();
}

// The timer's callback runs on the clock's thread, which must not block:
// the reaction (a render and perhaps an nft load) gets a task of its own.
void subnetWatch::arm(base::time::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_.Stop();
  timer_ = clock_->After(d, [runs = runs_, react = react_] {
    std::lock_guard<std::mutex> lock(runs->mu);
    if (runs->closing) return;
    runs->tasks.Go(react);
  });
}

void subnetWatch::batch(const std::vector<netwatch::Change>& changes) {
  for (const netwatch::Change& c : changes) {
    if (c.Kind == "address") {
      arm(kSecond);
      return;
    }
  }
}

void subnetWatch::Run(const Context& ctx) {
  arm(3 * kSecond);
  base::time::Duration delay = kSecond;
  while (!ctx.Done()) {
    ChangeFn fn = [this](const std::vector<netwatch::Change>& changes) { batch(changes); };
    errors::Error err = cfg_.Watch ? cfg_.Watch(ctx, fn) : netwatch::Watch(ctx, fn);
    if (ctx.Done()) return;
    if (err.ok()) err = errors::New("the kernel's change feed ended");
    cfg_.log().Warnf("watching the machine's addresses: %v; trying again in %s", err, delay);
    if (!base::context::Sleep(ctx, delay, *clock_)) return;
    if (delay < 60 * kSecond) delay = delay * 2;
  }
}

void watchSubnets(const std::shared_ptr<commit::CommitManager>& mgr, const BusyFn& busy, const FirewallConfig& cfg,
                  const Context& ctx) {
  // Only a local-only service follows the machine's networks, and only the
  // base firewall opens one to them.
  subnetWatch w(cfg, [mgr, busy, cfg] {
    if (!cfg.routerOff()) return;
    std::vector<nftconf::HostService> services = cfg.enabledServices();
    bool local = std::any_of(services.begin(), services.end(),
                             [](const nftconf::HostService& s) { return s.Scope == "local"; });
    if (local) reconcileHost(mgr, "the machine's own networks changed", busy, cfg);
  });
  w.Run(ctx);
}

}  // namespace zevra::broker::firewall
