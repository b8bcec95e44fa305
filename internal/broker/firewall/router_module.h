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
#include <vector>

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

// A port that can become the LAN, as "core.router.lan" shows it.
struct LANPort {
  std::string Iface;
  std::string Kind;  // "wired", "wifi" (the zevra's own access point) or "access point"
  std::string Addr;
  void JsonFields(json::Fields& f);
  bool operator==(const LANPort&) const = default;
};

// How switching Router on changed the LAN: router-on.json, kept until the
// switch is kept or undone, so that a restart in between can put it back.
struct lanPlan {
  std::string Lan;
  std::string Addr;
  std::string Kind;
  std::string PrevLan;
  std::string PrevAddr;
  std::string IfacesBody;
  bool ChangedIface = false;
  std::string DHCPSettings;
  bool DHCPHad = false;
  std::string Wan;
  bool OpenWAN = false;
  bool WanAccess = false;
  void JsonFields(json::Fields& f);
  bool operator==(const lanPlan&) const = default;
};

// What the LAN can be now.
struct lanChoice {
  std::string wan;
  std::vector<LANPort> ports;
  std::vector<std::string> notes;
  std::vector<PortFact> facts;
};

inline constexpr std::string_view kDefaultLANAddr = "192.168.50.1";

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
  // Told when closing the uplink side is kept at once, with no window (it
  // was asked from there); set before the verbs are registered.
  void setKeptAtOnce(std::function<void()> fn) { keptAtOnce_ = std::move(fn); }
  // A LAN change of switching on that a restart interrupted.
  void settleLeftoverLAN();
  // The routing services follow the mode the ruleset file says. dnsmasq
  // is started only on a configuration that matches the DHCP and DNS
  // settings: an error says it was not.
  errors::Error startRouting(const std::optional<nftconf::Ruleset>& model);
  void stopRouting();

  // The module gate's hooks for "router".
  modgate::ModuleHooks hooks();

  // The LAN side of switching on.
  errors::Result<lanChoice> lanChoices(const Context& ctx) const;
  errors::Result<std::optional<lanPlan>> planLAN(const Context& ctx, const std::string& remote,
                                                 const modgate::SetOptions& opts) const;
  errors::Error applyLAN(lanPlan& plan, const std::string& user);
  errors::Error undoLAN(const lanPlan& plan);
  std::optional<lanPlan> loadPlan() const;
  // The router model for a switch on with plan (may be absent), and
  // whether it differs from the stored one.
  errors::Result<std::pair<Ruleset, bool>> routerRules(lanPlan* plan) const;
  // The answer to the question about uplink-side access.
  errors::Result<server::VerbResult> answerWANAccess(const Context& ctx, bool keep, const std::string& user,
                                                      const std::string& remote);
  base::json::Object notice();

 private:
  // The Router switch's own parts, each a place for the switch to fill.
  void settleSwitch(const std::string& scope, bool kept);
  std::string effect(const Context& ctx);
  std::string checkDisable(const Context& ctx, const proto::Actor& actor);
  errors::Error disable(const Context& ctx);
  errors::Error enableFirst(const Context& ctx, const proto::Actor& actor);
  errors::Error keepSwitch(const Context& ctx);
  errors::Error writePlan(const lanPlan& plan) const;
  void writeQuestion(const std::string& wan) const;
  void run(const std::string& what, const std::vector<Argv>& cmds) const;
  std::optional<commit::PendingInfo> pending() const;

  FirewallConfig cfg_;
  // Set once; the manager lives as long as the verbs that hold it.
  std::atomic<commit::CommitManager*> mgr_{nullptr};
  std::function<void()> keptAtOnce_;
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

// The machine's ports as the LAN choice sees them, under the sysfs root.
errors::Result<std::vector<PortFact>> probePorts(const Context& ctx, const std::string& root = "/sys");
// The first IPv4 address of a port; empty when none or ip fails.
std::string ipv4Of(const Context& ctx, const std::string& iface);
// The one wired port with carrier and no address yet, or empty.
std::string suggestLAN(const std::vector<LANPort>& ports, const std::vector<PortFact>& facts);
// Both are IPv4 addresses on the same /24.
bool sameSlash24(const std::string& a, const std::string& b);
// The resolver file names only loopback servers, at least one.
bool onlyLoopbackDNS(const std::string& path);
// The rules that keep SSH, the zevra and its redirect open on the uplink.
std::vector<nftconf::Rule> wanAccessRules(const std::string& wan, int64_t zevra_port, int64_t ssh_port);

// The address of a remote address text ("192.0.2.1", "[::ffff:192.0.2.1]:443"),
// IPv4-mapped addresses made plain IPv4.
std::pair<std::string, bool> parseRemote(std::string_view text);
// The interface after the word "dev" of a route line.
errors::Result<std::string> routeDev(std::string_view line);

}  // namespace zevra::broker::firewall
