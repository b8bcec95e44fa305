// The broker's firewall family: the machine's one nftables ruleset, kept in
// one of two modes.
//
//   - Router mode (the Router module is on, or the machine knows no Router
//     module): the administrator's model, "model.json", with the automatic
//     rules for the modules' local ports, quiet accounts, paused devices and
//     far-end blocks added before it is rendered.
//   - Host mode (the gate knows a Router module and it is off): the base
//     firewall, built from the automatic host rules, the ports of the
//     modules that are on and the administrator's own rules ("host.json").
//
// Every change goes through the "fw" commit manager, whose change lock
// serialises installs: a person's commits with a confirm window, the
// broker's own re-renders (reconcileHost) without one and never while a
// person's commit waits. The one exception is the start-up (ensureRuleset),
// which loads with nft directly while holding that same lock.
//
// FirewallConfig is copied by value into every operation; what changes at
// run time is reached through the shared records it points at (the network
// roles, the module gate) and its function fields.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/startup/facts.h"
#include "internal/conftext/directives.h"
#include "internal/conntrack/conntrack.h"
#include "internal/netwatch/netwatch.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::broker::firewall {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using commitverbs::rendered;
using nftconf::Ruleset;
using startup::OpenService;
using Argv = std::vector<std::string>;

// What is known of one network port when the Router switch chooses a LAN.
struct PortFact {
  std::string Name;
  bool Wireless = false;
  bool AP = false;     // the radio runs as an access point
  std::string Addr;    // first IPv4 address, no prefix length
  bool Carrier = false;
};

// One batch of the kernel's network notices.
using ChangeFn = std::function<void(const std::vector<netwatch::Change>&)>;

// The rules of the pauses and the blocks last added to a router model,
// with the records they were made from: a render whose records are the
// same reads them where they are kept, in place of making them again. The
// rules are a function of those records alone, so nothing else can make
// them stale. A list handed out is never changed: new records make a new
// one, and a render still reading the old list keeps it.
class automaticRules {
 public:
  using Rules = std::shared_ptr<const std::vector<nftconf::Rule>>;
  Rules Paused(const std::string& lan, const std::vector<std::string>& keys) {
    return kept(paused_, lan, keys, nftconf::PausedRules);
  }
  Rules Blocked(const std::string& lan, const std::vector<nftconf::Blocked>& blocked) {
    return kept(blocked_, lan, blocked, nftconf::BlockedRules);
  }

 private:
  template <class Records>
  struct made {
    std::optional<std::pair<std::string, Records>> from;
    Rules rules;
  };
  template <class Records, class Make>
  Rules kept(made<Records>& m, const std::string& lan, const Records& records, Make make) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!m.from || m.from->first != lan || m.from->second != records) {
      m.from.reset();
      m.rules = std::make_shared<const std::vector<nftconf::Rule>>(make(lan, records));
      m.from.emplace(lan, records);
    }
    return m.rules;
  }

  std::mutex mu_;
  made<std::vector<std::string>> paused_;
  made<std::vector<nftconf::Blocked>> blocked_;
};

// Everything a router render is made from: the model, what the automatic
// rules are made from and the exits.
struct routerInputs {
  Ruleset model;
  std::string lan;
  std::vector<nftconf::HostService> services;
  std::string tunnel;
  std::vector<nftconf::HostQuiet> quiet;
  std::vector<std::string> paused;
  std::vector<nftconf::Blocked> blocked;
  std::vector<std::string> exits;

  bool operator==(const routerInputs&) const = default;
};

// The last router render and the text it gave. The text depends on nothing
// else, and on the time only in a comment: while the inputs are the same
// and the live file is still that very text, the file is up to date, and
// the check after a settled change needs no render of its own.
class lastRender {
 public:
  void Remember(routerInputs in, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    in_ = std::move(in);
    text_ = std::move(text);
  }
  bool UpToDate(const routerInputs& in, std::string_view live) {
    std::lock_guard<std::mutex> lock(mu_);
    return in_ && *in_ == in && text_ == live;
  }

 private:
  std::mutex mu_;
  std::optional<routerInputs> in_;
  std::string text_;
};

// The family's settings. Start-up fills it once from the configuration
// file (the key of each field is named beside it).
struct FirewallConfig {
  std::string ConfPath;     // fw_conf: "/etc/zevra/nftables.conf"
  std::string StateDir;     // fw_state_dir: "/var/db/zevra/fw"
  std::string NftPath;      // nft_path: empty means "nft" on the search path
  int64_t ZevraPort = 443;  // the first usable port of listen
  int64_t SSHPort = 22;     // ssh_port
  std::string LanIface;     // lan_iface, when Roles is absent
  std::string WanIface;     // wan_iface, when Roles is absent
  std::string TunnelIface = "wg0";  // wg_iface
  // The live LAN and WAN roles, which the Router switch changes.
  server::NetRoles* Roles = nullptr;
  // The modules' numeric ports, for the open-ports view.
  std::vector<OpenService> Services;
  modgate::ModuleGate* Gate = nullptr;
  // Every port a module serves, with its scope and module.
  std::vector<nftconf::HostService> ModuleServices;
  // The machine's own subnets; absent: read from its interfaces.
  std::function<std::vector<std::string>()> Subnets;
  bool WatchSubnets = true;
  // Commands that start and stop dnsmasq (dnsmasq_on, dnsmasq_off).
  std::vector<Argv> DnsmasqOn;
  std::vector<Argv> DnsmasqOff;
  std::string ResolvConf;  // empty: "/etc/resolv.conf"
  std::shared_ptr<netctl::InterfacesControl> Interfaces;
  // The interface that leads to an address; absent: "ip -o route get".
  std::function<errors::Result<std::string>(const Context&, const std::string& addr)> RouteVia;
  std::function<errors::Result<std::vector<PortFact>>(const Context&)> ProbePorts;
  // The machine's root for the sysfs tree the default ProbePorts reads
  // (sys_root); empty: "/".
  std::string SysRoot;
  // Whether a port is the machine's own Wi-Fi access point.
  std::function<bool(const std::string& iface)> ZevraAP;
  std::shared_ptr<netctl::DHCPControl> DHCP;
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;
  // The settled feed the "fw" manager reports to; absent: none.
  server::settledFeed* Settled = nullptr;
  // The devices paused now and the far-end blocks; absent: none.
  std::function<std::vector<std::string>()> Paused;
  std::function<std::vector<nftconf::Blocked>()> Blocked;
  // The rules made from them, kept across renders; the family makes it
  // when absent, so that every copy of its settings shares one.
  std::shared_ptr<automaticRules> AutoRules;
  // The last router render, made by the family with AutoRules.
  std::shared_ptr<lastRender> LastRender;
  // Called once the family is made, with a function that answers why a
  // pause or a block cannot reach the ruleset now (a change waits for its
  // confirmation, and the ruleset is not brought up to date meanwhile),
  // or an empty text.
  std::function<void(std::function<std::string()>)> ExportHeld;
  std::string ForwardingProc;  // ip_forward_proc: "/proc/sys/net/ipv4/ip_forward"
  std::string SysctlDir;       // sysctl_dir: "/etc/sysctl.d"

  // Seams over the machine, each with the real one when absent.
  // The kernel's address, link, route and neighbour notices.
  std::function<errors::Error(const Context&, const ChangeFn&)> Watch;
  // The interface of the default route; absent: ip's answer read by
  // linuxnetinfo::DefaultRouteInterface.
  std::function<std::string(const Context&)> DefaultRoute;
  // The clock of the subnet watch's debounce and retries.
  base::time::Clock* Clock = nullptr;
  // Starts follow-up work as a task of its own; absent: a task group of the
  // family's own, which lives as long as the process.
  std::function<void(std::function<void()>)> Go;
  // The commands of the "fw" manager and of start-up run through this;
  // absent: the broker's tool runner.
  commit::RunToolFn RunTool;
  // Takes the family's long-running work (the subnet watch): the broker
  // starts it once the process is confined and ends its context on the way
  // out. Absent: nothing long-running is started.
  std::function<void(std::function<void(const Context&)>)> StartTask;

  // The LAN interface: the roles' when set, else LanIface; empty when
  // none is known. It follows the Router switch at run time.
  std::string Lan() const;
  // The uplink named by the roles or WanIface.
  std::string wan() const;
  // The uplink: wan when known, else the interface of the default route
  // (empty when there is none or ip fails). Line sharing and usage
  // counting take Lan and Uplink as their function values.
  std::string Uplink(const Context& ctx) const;
  // The interface of the default route, by DefaultRoute or ip.
  std::string currentWAN(const Context& ctx) const;
  std::string nft() const;
  base::log::Logger log() const;

  // Host mode: the gate knows a Router module and it is off.
  bool routerOff() const;
  // Whether this machine routes devices: not a host, and a LAN is known.
  // The pause, block, shaping and usage families take it as their
  // availability test.
  bool RoutesDevices() const;

  // The kernel's forwarding switch and its drop-in in SysctlDir.
  errors::Error setForwarding(bool on) const;
  std::optional<bool> kernelForwarding() const;

  // The ports of the modules that are on: the manifests' services, then
  // what the modules' ports hooks give.
  std::vector<nftconf::HostService> enabledServices() const;
  // Those a router opens from the LAN and the tunnel: without Router's own
  // and its parts'.
  std::vector<nftconf::HostService> routerServices() const;
  // The administrator's own rules reach the base firewall only while the
  // firewall module is on.
  bool ownRules() const;
  // The tunnel, while the VPN is on and serves something on it.
  std::string localTunnel() const;
  // The machine's own subnets, the tunnel's only while localTunnel is set.
  std::vector<std::string> subnets() const;
  // The model with the automatic rules of router mode; none for none.
  std::optional<Ruleset> withLocal(std::optional<Ruleset> rs) const;
  // What a router render of the model with these exits is made from, and
  // the model with the automatic rules made from it.
  routerInputs routerInputsFor(Ruleset rs, std::vector<std::string> exits) const;
  Ruleset withLocal(routerInputs in) const;
  // The router's text of model (the inputs' own, or a copy) with the
  // automatic rules made from the inputs, and the inputs' exits; the
  // blocks and pauses that AutoRules keeps are read where they are kept.
  errors::Result<std::string> renderInputs(Ruleset model, const routerInputs& in) const;

  // The base firewall of host mode around the own rules, and the services
  // it leaves closed; hostRuleset logs those.
  std::pair<Ruleset, std::vector<std::string>> hostRulesetQuiet(const Ruleset& own) const;
  Ruleset hostRuleset(const Ruleset& own) const;
  errors::Result<std::string> renderHost(const Ruleset& own) const;
  rendered renderHostModel(Ruleset own) const;
  // The router's text for a model, with the uplink and the tunnel as exits.
  errors::Result<std::string> renderRouter(const Context& ctx, Ruleset rs) const;
};

// A record as a JSON value, for answers built as maps; null when it
// cannot be written.
template <class T>
json::Value toValue(const T& v) {
  errors::Result<std::string> text = json::Marshal(v);
  if (!text.ok()) return json::Value(nullptr);
  errors::Result<json::Value> parsed = json::Parse(*text);
  return parsed.ok() ? std::move(*parsed) : json::Value(nullptr);
}

// Starts fn as a task of its own: through cfg.Go, else on a task group
// that lasts as long as the process.
void goBackground(const FirewallConfig& cfg, std::function<void()> fn);

// The model files in the manager's state directory.
inline constexpr std::string_view kModelFile = "model.json";
// The refusal of what must reach the ruleset at once while a person's
// change waits for its confirmation.
inline constexpr std::string_view kFirewallPending =
    "a firewall change is waiting to be confirmed; keep it or put it back first";
inline constexpr std::string_view kHostFile = "host.json";

// The stored router model: none when there is none.
errors::Result<std::optional<Ruleset>> loadModel(const commit::CommitManager& mgr);
// The own rules of host mode: the empty model with an error when they
// cannot be read.
std::pair<Ruleset, errors::Error> loadHostCustom(const commit::CommitManager& mgr);
// The empty own-rules model: table "filter", no rules.
Ruleset emptyOwnRules();
// "host", "router" or empty, from the ruleset file's first six lines.
std::string installedMode(const std::string& path);
// The same of a ruleset's text.
std::string modeOf(std::string_view text);
// The access-point test over hostapd's file.
std::function<bool(const std::string&)> ZevraAccessPoint(std::string path);

// True while a Router switch is still being settled; the firewall's own
// re-renders keep off the file meanwhile.
using BusyFn = std::function<bool()>;

// Brings the firewall in force up to date with what it depends on (the
// modules that are on, pauses, blocks, the stored models, the machine's
// subnets), through the manager and without a confirm window, as the actor
// "zevra" with reason as the note. It does nothing while a person's commit
// awaits confirmation (that commit's settlement calls here again) or while
// busy says so, and installs only when the text in force differs from the
// rendering in more than comments. Any family whose change reaches the
// firewall calls this after the change, from its own task and holding none
// of its own locks: the gate's listeners already do, for modules, pauses
// and blocks. Several may run at once; the manager's change lock and a
// second look under it keep the installs in order.
void reconcileHost(const std::shared_ptr<commit::CommitManager>& mgr, const std::string& reason,
                   const BusyFn& busy, const FirewallConfig& cfg);
// Whether the router-mode ruleset in force should be replaced, and by what.
std::pair<std::string, bool> routerStale(const commit::CommitManager& mgr, const FirewallConfig& cfg);

struct reactions;

// The subnet watch: re-renders the base firewall when the machine's own
// addresses change, for the local-only services that follow them.
class subnetWatch {
 public:
  // react runs once 3 s after Run starts, and 1 s after the last batch of
  // address notices.
  subnetWatch(FirewallConfig cfg, std::function<void()> react);
  ~subnetWatch();
  subnetWatch(const subnetWatch&) = delete;
  subnetWatch& operator=(const subnetWatch&) = delete;

  // Watches until ctx ends, watching again after a failure with a delay
  // that starts at 1 s and doubles up to 64 s.
  void Run(const Context& ctx);
  // What a batch does: re-arms the debounce when it holds an address.
  void batch(const std::vector<netwatch::Change>& changes);

 private:
  void arm(base::time::Duration d);

  FirewallConfig cfg_;
  std::function<void()> react_;
  base::time::Clock* clock_;
  std::mutex mu_;
  base::time::Timer timer_;
  std::shared_ptr<reactions> runs_;
};
void watchSubnets(const std::shared_ptr<commit::CommitManager>& mgr, const BusyFn& busy, const FirewallConfig& cfg,
                  const Context& ctx);

// Start-up.
class routerModule;
void settleRouterMode(const std::shared_ptr<commit::CommitManager>& mgr, routerModule* rm, const FirewallConfig& cfg);
errors::Error ensureRuleset(const std::shared_ptr<commit::CommitManager>& mgr, const std::string& nft,
                            const FirewallConfig& cfg);
std::vector<std::string> repairLanRules(Ruleset& rs, const std::string& lan, int64_t zevra_port, int64_t ssh_port);
// The render step of the commit verbs. stored is the model kept so far:
// the page's new refusals refuse only what is not in it as it stands.
errors::Result<rendered> renderFirewallModel(const Context& ctx, const json::Raw& model, const FirewallConfig& cfg,
                                             const std::optional<Ruleset>& stored = std::nullopt);
// What the page's checks know of this machine: its LAN, its uplink and
// the addresses of its ports.
nftconf::MachineFacts machineFacts(const Context& ctx, const FirewallConfig& cfg);

// The rules in force, the automatic ones with them: the router's model,
// or the base firewall of a host. None when the model cannot be read.
std::optional<Ruleset> rulesInForce(const commit::CommitManager& mgr, const FirewallConfig& cfg);
// Whether after lacks an input accept or a port forward that before has.
bool takesAway(const Ruleset& before, const Ruleset& after);
// The tracked connections sent to this machine's own address that only an
// input accept or a port forward of before let in, and nothing in after
// does: one the rules in force may let in is never among them.
std::vector<conntrack::Flow> onlyRemovedLetIn(const Ruleset& before, const Ruleset& after,
                                              const std::vector<conntrack::Flow>& flows,
                                              const nftconf::MachineFacts& m);
// Ends those connections, a moment after the change was kept so that the
// answer to its confirm goes first; logs how many it ended.
void endRemovedFlows(const FirewallConfig& cfg, const Ruleset& before, const Ruleset& after);

// The "fw" manager's settings.
commit::CommitConfig fwCommitConfig(const FirewallConfig& cfg);
// The words of nft's failure: its standard error when it ran and said
// something, else the error's text.
std::string nftError(const server::ToolRun& run);
// White space off both ends.
std::string_view trimSpace(std::string_view s);
// A whole-file write without a temporary file.
errors::Error writePlain(const std::string& path, std::string_view data, mode_t mode);

// The open-ports view.
struct OpenItem {
  std::string Name;
  std::string Ports;
  std::string From;
  void JsonFields(json::Fields& f);
  bool operator==(const OpenItem&) const = default;
};
struct OpenSide {
  std::string Iface;
  std::string Role;
  std::vector<OpenItem> Items;
  void JsonFields(json::Fields& f);
  bool operator==(const OpenSide&) const = default;
};
struct openInput {
  Ruleset rs;
  std::string lan;
  std::string uplink;
  std::string tunnel;
  std::vector<OpenService> services;
  int64_t zevra = 0;
  int64_t ssh = 0;
};
std::vector<OpenSide> openToNetwork(const openInput& in);
errors::Error registerOpenVerb(server::Registry& reg, const FirewallConfig& cfg,
                               std::shared_ptr<commit::CommitManager> mgr);

// Registers the family: the "fw" manager, the firewall in force at start,
// the module hooks, the subnet watch (through StartTask), the six
// "fw.ruleset." commit verbs, the seven verbs of the family and
// "core.firewall.open".
errors::Error RegisterFirewallVerbs(server::Registry& reg, const FirewallConfig& cfg);

}  // namespace zevra::broker::firewall
