/*
 * Ties switching Router on and off to the firewall's commit manager, and finds the interface
 * through which a remote address is reached. The hooks run the switch, and the added closures roll
 * back its pending commit when the switch could not be recorded. A pending commit is recognised by
 * its scope, which begins with "router:". While a switch or its settlement runs, flags and a
 * counter in the module make other changes wait; once settled, the host's firewall is reconciled.
 */
#include "internal/broker/firewall/router_module.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/broker/server/tools.h"

namespace zevra::broker::firewall {

using base::format::Errorf;

routerModule::routerModule(FirewallConfig cfg) : cfg_(std::move(cfg)) {}

// Turns the stored raw pointer into an owning one, so the manager stays alive while a caller uses
// it. The result is null when no manager is stored, and callers must check for that.
std::shared_ptr<commit::CommitManager> routerModule::manager() const {
  commit::CommitManager* m = mgr_.load();
  return m != nullptr ? m->weak_from_this().lock() : nullptr;
}

std::string routerModule::recordPath() const { return base::fs::Join(cfg_.StateDir, "router-on.json"); }
std::string routerModule::questionPath() const { return base::fs::Join(cfg_.StateDir, "wan-question.json"); }
std::string routerModule::resolvConf() const { return cfg_.ResolvConf.empty() ? "/etc/resolv.conf" : cfg_.ResolvConf; }

std::pair<std::string, bool> routerModule::arrivesThrough(const base::context::Context& ctx,
                                                          const std::string& remote) const {
  auto [addr, ok] = parseRemote(remote);
  if (!ok) return {"", false};
  if (cfg_.RouteVia) {
    errors::Result<std::string> dev = cfg_.RouteVia(ctx, addr);
    if (!dev.ok()) return {"", false};
    return {*dev, true};
  }
  server::ToolRun r = server::runTool(ctx, "ip", {"-o", "route", "get", addr});
  if (!r.err.ok()) return {"", false};
  errors::Result<std::string> dev = routeDev(r.text);
  if (!dev.ok()) return {"", false};
  return {*dev, true};
}

// Returns the reason why another change has to wait, or an empty string when nothing stands in the
// way.
std::string routerModule::holdOthers() const {
  if (switching_.load() || busy()) return "Router is being switched; try again in a moment";
  if (std::shared_ptr<commit::CommitManager> m = manager()) {
    std::optional<commit::PendingInfo> p = m->Pending();
    if (p && p->scope == "router:on") {
      return "switching Router on is waiting to be confirmed; keep it or put it back first";
    }
  }
  struct stat st {};
  // Only the record's presence counts, not its content; a stat that fails for whatever reason is
  // taken as no record.
  if (::stat(recordPath().c_str(), &st) == 0) {
    return "the LAN port from switching Router on is still to be put back; see the Modules page";
  }
  return "";
}

// A settlement is counted while it runs, so the base firewall and the
// subnet watch keep their hands off a switch that is half done. Until the
// family has finished its start-up it runs in the caller's task (the
// manager settling a commit left from before a restart); afterwards in a
// task of its own, so a confirm or undo answers at once.
void routerModule::settled(const std::string& scope, bool kept) {
  // Counted here and not inside the task, so there is no gap between this call returning and the
  // background task starting.
  settling_.fetch_add(1);
  auto run = [this, scope, kept] {
    settleSwitch(scope, kept);
    // The count drops before the reconcile, which is handed busy() as its check; this settlement
    // must not hold back its own follow-up.
    settling_.fetch_sub(1);
    std::shared_ptr<commit::CommitManager> m = manager();
    if (m != nullptr && started()) reconcileHost(m, "a Router switch was settled", [this] { return busy(); }, cfg_);
  };
  if (!started()) {
    run();
    return;
  }
  goBackground(cfg_, std::move(run));
}

modgate::ModuleHooks routerModule::hooks() {
  modgate::ModuleHooks h;
  h.Effect = [this](const Context& ctx) { return effect(ctx); };
  h.CheckDisable = [this](const Context& ctx, const proto::Actor& a) { return checkDisable(ctx, a); };
  h.Disable = [this](const Context& ctx) { return disable(ctx); };
  h.EnableFirst = [this](const Context& ctx, const proto::Actor& a) {
    // Makes holdOthers() refuse other changes while the switch is being made; cleared when
    // enableFirst returns an error too.
    switching_.store(true);
    errors::Error err = enableFirst(ctx, a);
    switching_.store(false);
    return err;
  };
  h.Notice = [this] { return notice(); };
  h.KeepSwitch = [this](const Context& ctx) { return keepSwitch(ctx); };
  return h;
}

// A model that fails to load and a model that is absent both come back as nullopt, so callers
// cannot tell them apart.
std::optional<nftconf::Ruleset> routerModel(const commit::CommitManager& mgr) {
  errors::Result<std::optional<nftconf::Ruleset>> m = loadModel(mgr);
  if (!m.ok()) return std::nullopt;
  return *m;
}

// Adds three hooks to the given set and leaves the others as they were. The closures keep the raw
// pointer, so the module must outlive them.
modgate::ModuleHooks routerHookClosures(routerModule* rm, modgate::ModuleHooks h) {
  h.UndoEnableFirst = [rm](const Context&) {
    std::shared_ptr<commit::CommitManager> m = rm->manager();
    if (m == nullptr) return;
    std::optional<commit::PendingInfo> p = m->Pending();
    // The exact scope keeps this from rolling back some other commit that happens to be pending.
    if (p && p->scope == "router:on") (void)m->Rollback("Router could not be recorded as on");
  };
  h.Enable = [rm](const Context&) -> std::string {
    std::shared_ptr<commit::CommitManager> m = rm->manager();
    if (m == nullptr) return "";
    std::optional<commit::PendingInfo> p = m->Pending();
    // Matches by prefix, so a scope with more text after "router:off" is rolled back as well.
    if (p && p->scope.rfind("router:off", 0) == 0) (void)m->Rollback("Router could not be recorded as off");
    return "";
  };
  // An empty string allows the removal. Router must be off, its last switch settled, and no commit
  // with a "router:" scope, on or off, still pending.
  h.CanRemove = [rm]() -> std::string {
    std::shared_ptr<commit::CommitManager> m = rm->manager();
    if (m == nullptr) return "";
    if (modgate::Enabled(rm->config().Gate, "router")) {
      return "switch Router off first, and keep the change; then it can be removed";
    }
    if (rm->busy()) return "the last Router switch is still being settled; try again in a moment";
    std::optional<commit::PendingInfo> p = m->Pending();
    if (p && p->scope.rfind("router:", 0) == 0) {
      return "keep switching Router off first (or put it back); then it can be removed";
    }
    return "";
  };
  return h;
}

namespace {

// The address in its usual text, IPv4-mapped IPv6 addresses as IPv4.
std::pair<std::string, bool> parseAddr(std::string_view text) {
  const std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return {::inet_ntop(AF_INET, &v4, buf, sizeof buf), true};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return {"", false};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return {::inet_ntop(AF_INET, &v4, buf, sizeof buf), true};
  }
  return {::inet_ntop(AF_INET6, &v6, buf, sizeof buf), true};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::pair<std::string, bool> parseRemote(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {"", false};
  // The whole text is tried first, so a bare IPv6 address such as ::1 is not split at its last
  // colon.
  auto direct = parseAddr(text);
  if (direct.second) return direct;
  // host:port, the host bracketed when it holds colons.
  std::string_view host;
  if (text.front() == '[') {
    size_t close = text.find(']');
    // For "[::1]:443" the bracket closes at index 4 and the host is the three characters from
    // index 1. A colon must follow the bracket, but the port after it is not checked.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {"", false};
    host = text.substr(1, close - 1);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {"", false};
    host = text.substr(0, colon);
    // A second colon without brackets is ambiguous between address and port, so it is refused.
    if (host.find(':') != std::string_view::npos) return {"", false};
  }
  return parseAddr(host);
}

errors::Result<std::string> routeDev(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    if (words[w] == "dev") return std::string(words[w + 1]);
  }
  return Errorf("no interface in %q", std::string(trimSpace(line)));
}

}  // namespace zevra::broker::firewall
