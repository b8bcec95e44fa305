// The broker's VPN family: the machine's one WireGuard tunnel and split
// tunnelling over it.
//
//   - The tunnel's wg-quick file is installed only through the "wg" commit
//     manager, with a confirm window for a person's change. Its private key
//     and the peers' preshared keys never leave the broker: every model
//     answered is the public view, every file answered is redacted, and a
//     model sent back gets its keys from the stored model or from the keys
//     held for a short while after "vpn.conf.create" or "vpn.conf.import".
//   - The VPN module's hooks bring the tunnel down and up as the module is
//     switched, never cut the caller's own connection through it, and open
//     its port in the base firewall while it serves.
//   - Split tunnelling marks the chosen devices' packets (the "zevra_split"
//     table) and routes them into the tunnel by policy routing, while the
//     rest keeps the uplink. It never sends the machine's whole traffic into
//     the tunnel unasked: the tunnel file says "Table = off" while split
//     tunnelling owns the routing, and the stored model says so too.
//
// The two halves meet only through the operations start-up hands between
// them (the tunnel apply function one way; clear, pause and resume the
// other).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/nftconf/nftconf.h"
#include "internal/wgconf/wgconf.h"

namespace zevra::broker::vpn {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::time::Duration;
using base::time::Time;
using commitverbs::rendered;
using Argv = std::vector<std::string>;

// Installs a wg-quick text at once, without a confirm window, and restarts
// the tunnel with it.
using ApplyFn = std::function<errors::Error(const Context&, const std::string& text)>;
// Removes split tunnelling and its saved choice; true when a choice was saved.
using ClearFn = std::function<errors::Result<bool>(const Context&)>;
// Takes split routing away (keeping the choice), or puts it back.
using SplitOpFn = std::function<errors::Error(const Context&)>;
// Takes long-running work; the broker starts it once the process is
// confined and ends its context on the way out.
using StartTaskFn = std::function<void(std::function<void(const Context&)>)>;

// The WireGuard half's settings; start-up fills it from the configuration
// (the key of each field beside it).
struct WireguardConfig {
  // Receives the tunnel apply function once, at registration.
  std::function<void(ApplyFn)> ExportApply;
  std::string Dir;          // wg_dir: "/etc/wireguard" when empty
  std::string Interface;    // wg_iface: "wg0" when empty
  std::string WgQuickPath;  // wg_quick_path: "wg-quick" when empty
  std::string WgPath;       // wg_path: "wg" when empty
  std::string StateDir;     // wg_state_dir: "/var/db/zevra/wg"
  ClearFn ClearSplit;
  // Absent: module "vpn" counts as always on.
  modgate::ModuleGate* Gate = nullptr;
  SplitOpFn PauseSplit;
  SplitOpFn ResumeSplit;
  bool UpAtStart = true;  // vpn_up_at_start
  Duration UpRetry{};     // 30 s when zero or less
  std::string SystemctlPath;   // empty: looked up on the search path
  std::string ResolvconfPath;  // empty: looked up on the search path
  std::string IPPath;          // ip_path: "ip" when empty
  // Which interface leads to an address; absent: the kernel's answer.
  std::function<errors::Result<std::string>(const Context&, const std::string& addr)> RouteVia;
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;

  // Seams beyond the configuration file, each with the real one when absent.
  // The clock of held keys, handshake ages and the start-up retries.
  base::time::Clock* Clock = nullptr;
  // Starts upAtStart; absent: it is not started.
  StartTaskFn StartTask;
  // Starts short follow-up work (telling the gate of a change); absent: a
  // task group that lasts as long as the process.
  std::function<void(std::function<void()>)> Go;
  // The commit manager's commands; absent: the broker's tool runner.
  commit::RunToolFn RunTool;

  // The file: Dir joined with Interface followed by ".conf".
  std::string confPath() const;
  std::string wgQuick() const;
  std::string wg() const;
  std::string ip() const;
  base::log::Logger log() const;
  base::time::Clock& clock() const;
};

// The configuration with the defaults of empty fields filled in.
WireguardConfig withDefaults(WireguardConfig c);

// --- the tunnel's files ---

inline constexpr std::string_view kWGModelFile = "model.json";

// The stored model; a missing file is an error for which
// base::fs::IsNotExist holds.
errors::Result<wgconf::Config> loadWGModel(const commit::CommitManager* mgr);
// A model sent as JSON, validated and rendered, with the model decoded
// (empty when none was).
struct renderedModel {
  rendered out;
  wgconf::Config model;
};
errors::Result<renderedModel> renderWGModel(std::string_view raw);
// Rewrites a missing wg-quick file from the stored model (not bringing the
// tunnel up).
errors::Error ensureWireguardConf(const std::string& conf_path, const commit::CommitManager* mgr,
                                  const base::log::Logger& log);
struct removal {
  std::vector<std::string> removed;
  std::vector<std::string> problems;
};
// Deletes the tunnel and everything of it; never stops early.
removal deleteTunnel(const Context& ctx, const commit::CommitManager* mgr, const std::string& conf_path,
                     const std::string& wg_quick, const std::string& wg_bin, const WireguardConfig& cfg);
// The configured path when set, else the program found on the search path,
// else empty.
std::string toolPath(const std::string& configured, const std::string& program);

// What one command said, standard output and error together.
struct combined {
  std::string output;  // trimmed
  errors::Error err;
};
// Runs argv directly, ending it when ctx ends or after limit; input, when
// given, is its standard input.
combined runCombined(const Context& ctx, const Argv& argv, Duration limit,
                     std::optional<std::string> input = std::nullopt);
// The trimmed output, or the error's text when there is none.
std::string failureText(const combined& c);
// wg-quick may resolve endpoints and run hooks; it gets longer than an
// ordinary tool, and still ends.
inline constexpr Duration kWgQuickLimit = 60 * base::time::kSecond;

// Small helpers of the family's files.
// Each problem as "field: reason".
std::vector<std::string> problemTexts(const std::vector<wgconf::Problem>& problems);
// A list of texts for an answer; the empty list as null.
json::Value textList(const std::vector<std::string>& items);
std::string joined(const std::vector<std::string>& items, std::string_view sep);
bool fileExists(const std::string& path);

// --- held keys ---

// Keys made by "vpn.conf.create" or "vpn.conf.import", held in memory for
// ten minutes so that a model sent back without keys can still be rendered.
class wgKeys {
 public:
  wgKeys(std::shared_ptr<commit::CommitManager> mgr, std::function<Time()> now);

  void hold(const wgconf::Config& model);
  // Puts the keys back into a model sent by a caller, ignoring any key the
  // caller sent; true when it now carries a private key.
  bool fill(wgconf::Config& model);

 private:
  struct wgHeld {
    std::string priv;
    std::map<std::string, std::string> psk;
    Time at;
  };
  // mu_ is held.
  void prune();

  std::shared_ptr<commit::CommitManager> mgr_;
  std::function<Time()> now_;
  std::mutex mu_;
  std::map<std::string, wgHeld> held_;
};

// A model sent by a caller, its keys filled in, rendered.
errors::Result<renderedModel> renderWGRequest(std::string_view raw, wgKeys& keys);

// --- the VPN module's broker side ---

// Copied by value into every hook and task; everything it shares lives in
// files and in the kernel.
class vpnModule {
 public:
  vpnModule(WireguardConfig cfg, std::shared_ptr<commit::CommitManager> mgr);

  std::string effect(const Context& ctx) const;
  std::string checkDisable(const Context& ctx, const proto::Actor& actor) const;
  errors::Error disable(const Context& ctx) const;
  std::string enable(const Context& ctx) const;
  std::vector<nftconf::HostService> ports() const;
  std::pair<std::string, errors::Error> purge(const Context& ctx) const;

  bool isUp(const Context& ctx) const;
  errors::Error down(const Context& ctx) const;
  void recordDown(bool down) const;
  bool heldDown() const;
  bool dialsOutOnly() const;

  void holdDownIfDisabled(const Context& ctx) const;
  void upAtStart(const Context& ctx) const;

  // The caller's address when a reply to it goes through the tunnel.
  std::pair<std::string, bool> arrivedThroughTunnel(const Context& ctx, const std::string& remote) const;
  errors::Result<std::string> kernelRoute(const Context& ctx, const std::string& addr) const;

  std::string downMarker() const;
  std::string resumeMarker() const;

  // The six hooks of module "vpn".
  modgate::ModuleHooks hooks() const;

  const WireguardConfig& config() const { return cfg_; }
  const std::string& confPath() const { return confPath_; }

 private:
  bool vpnOn() const;

  WireguardConfig cfg_;
  std::shared_ptr<commit::CommitManager> mgr_;
  std::string confPath_;
  std::string wgQuick_;
  std::string wgBin_;
};

// The refusal for an action that would cut a caller who arrived through
// the tunnel.
std::string throughTunnel(const std::string& addr, const std::string& action);

// Registers the WireGuard half: the "wg" manager, the held keys, the module
// hooks, the "vpn.conf" commit verbs and the nine verbs of the tunnel.
errors::Error RegisterWireguardVerbs(server::Registry& reg, const WireguardConfig& cfg);

// --- split tunnelling ---

inline constexpr std::string_view kSplitMark = "0x5d17";
inline constexpr std::string_view kSplitTable = "23895";
inline constexpr std::string_view kSplitFile = "split.json";
inline constexpr std::string_view kSplitDropIn = "91-zevra-split.conf";

struct SplitConfig {
  std::string StateDir;     // split_state_dir: "/var/db/zevra/split"
  std::string NftPath;      // nft_path: "nft" when empty
  std::string IPPath;       // ip_path: "ip" when empty
  std::string TunnelIface;  // wg_iface
  std::optional<base::log::Logger> Logger;
  std::string WGConfPath;  // the tunnel's wg-quick file
  ApplyFn Apply;
  std::function<void(ClearFn)> ExportClear;
  modgate::ModuleGate* Gate = nullptr;
  std::function<void(SplitOpFn pause, SplitOpFn resume)> ExportPause;
  std::string SysctlDir;  // sysctl_dir: "/etc/sysctl.d"
  // Where "proc/sys/net/ipv4/conf" and "sys/class/net" are found; empty: "/".
  std::string SysRoot;

  // Seams beyond the configuration file.
  // The watcher's period; 30 s when zero or less.
  Duration WatchPeriod{};
  base::time::Clock* Clock = nullptr;
  // Starts the watcher; absent: it is not started.
  StartTaskFn StartTask;
  // The IPv4 addresses of a host name; absent: the system's resolver.
  std::function<std::vector<std::string>(const std::string& host)> LookupHost;

  // Readers of the tunnel file, each reading it afresh.
  bool WgManagesRoutes() const;
  bool CarriesEverything() const;
  std::vector<std::string> Tunnelled() const;
  // The endpoints' IPv4 addresses, in file order, then resolver order.
  std::vector<std::string> Endpoints() const;

  std::string ip() const;
  std::string nft() const;
  base::log::Logger log() const;
  std::string sysPath(std::string_view rel) const;
};

// The stored choice.
struct splitModel {
  std::vector<std::string> addresses;
  bool enabled = false;
  bool router = false;

  bool active() const { return enabled && (!addresses.empty() || router); }
  void JsonFields(json::Fields& f);
};

splitModel loadSplit(const std::string& dir);
errors::Error saveSplit(const std::string& dir, const splitModel& m);
errors::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

errors::Error applySplit(const Context& ctx, const splitModel& m, const SplitConfig& cfg);
errors::Error applySplitRouting(const Context& ctx, const std::string& ip, const std::string& iface,
                                const std::vector<std::string>& endpoints);
void clearSplitRouting(const Context& ctx, const std::string& ip);
std::pair<bool, std::string> splitRoutingState(const Context& ctx, const std::string& ip);
std::pair<std::string, std::string> defaultVia(const Context& ctx, const std::string& ip);
bool endpointRoutesVia(const Context& ctx, const std::string& ip, const std::string& gateway);
errors::Error relaxReversePathFilter(const SplitConfig& cfg, const std::string& iface, bool on);
errors::Error setTunnelRouting(const Context& ctx, bool wanted, const SplitConfig& cfg);

// Registers "vpn.split.get" and "vpn.split.set", applies the stored choice,
// hands over clear, pause and resume and starts the watcher.
errors::Error RegisterSplitVerbs(server::Registry& reg, const SplitConfig& cfg);

}  // namespace zevra::broker::vpn
