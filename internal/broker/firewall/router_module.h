// The Router module's broker side: the record the firewall family makes
// when the module gate knows a module "router", with what the Router
// switch needs of it (its settings, the "fw" manager, whether a switch is
// being settled) and the way the broker tells which interface a caller's
// connection arrives through.
//
// The switch itself (choosing and planning the LAN, the router rules, the
// question about access from the uplink side, settling a switch) is built
// on this record: its hooks and settlements below are the places where it
// goes, and do nothing until then. The firewall family already calls each
// of them where it must, so filling one in needs no change to the callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/registry.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::broker::firewall {

class routerModule {
 public:
  explicit routerModule(FirewallConfig cfg);
  routerModule(const routerModule&) = delete;
  routerModule& operator=(const routerModule&) = delete;

  const FirewallConfig& config() const { return cfg_; }

  // The "fw" manager; empty until the firewall family has built it.
  std::shared_ptr<commit::CommitManager> manager() const;
  void setManager(commit::CommitManager* m) { mgr_.store(m); }
  // Set once, when the firewall family has finished its start-up wiring:
  // from then on settlements run in the background.
  void markStarted() { started_.store(true); }
  bool started() const { return started_.load(); }

  // A switch is still being settled.
  bool busy() const { return settling_.load() > 0; }

  // Files of the switch in the firewall state directory.
  std::string recordPath() const;    // the LAN plan of switching on
  std::string questionPath() const;  // the question about uplink-side access
  std::string resolvConf() const;

  // The interface a caller's connection arrives through, when it can be
  // told.
  std::pair<std::string, bool> arrivesThrough(const base::context::Context& ctx, const std::string& remote) const;

  // Why the interface and DHCP families must hold their own commits now;
  // empty when they need not.
  std::string holdOthers() const;

  // A "router:" commit was kept or undone.
  void settled(const std::string& scope, bool kept);
  // The "fw:wan-access" commit was kept or undone.
  void wanAccessSettled(bool kept);
  // A LAN change of switching on that a restart interrupted.
  void settleLeftoverLAN();
  // The routing services follow the mode the ruleset file says.
  void startRouting(const std::optional<nftconf::Ruleset>& model);
  void stopRouting();

  // The module gate's hooks for "router".
  modgate::ModuleHooks hooks();

 private:
  // The Router switch's own parts, each a place for the switch to fill.
  void settleSwitch(const std::string& scope, bool kept);
  std::string effect(const Context& ctx);
  std::string checkDisable(const Context& ctx, const proto::Actor& actor);
  errors::Error disable(const Context& ctx);
  errors::Error enableFirst(const Context& ctx, const proto::Actor& actor);
  base::json::Object notice();
  errors::Error keepSwitch(const Context& ctx);

  FirewallConfig cfg_;
  // Set once; the manager lives as long as the verbs that hold it.
  std::atomic<commit::CommitManager*> mgr_{nullptr};
  std::atomic<int32_t> settling_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> switching_{false};
};

// The stored router model, or none when missing or unreadable.
std::optional<nftconf::Ruleset> routerModel(const commit::CommitManager& mgr);

// "core.router.lan" and "core.router.wan-access"; rm may be absent.
errors::Error registerRouterVerbs(server::Registry& reg, routerModule* rm);

// The three hooks the firewall family makes itself for "router": they
// undo a pending Router commit whose recording failed, and say whether the
// module may be removed.
modgate::ModuleHooks routerHookClosures(routerModule* rm, modgate::ModuleHooks base);

// The address of a remote address text ("192.0.2.1", "[::ffff:192.0.2.1]:443"),
// IPv4-mapped addresses made plain IPv4.
std::pair<std::string, bool> parseRemote(std::string_view text);
// The interface after the word "dev" of a route line.
errors::Result<std::string> routeDev(std::string_view line);

}  // namespace zevra::broker::firewall
