// The broker's DHCP and DNS family: the dnsmasq configuration the broker
// owns, kept in line with the stored model ("model.json" in the "dhcp"
// manager's state directory), the "dns.conf" commit verbs and the family's
// own verbs; the blocklists that reach dnsmasq as its servers file; and the
// watcher that falls back to the plain servers while the encrypted-DNS
// proxy does not answer.
//
// dnsmasq serves the household's addresses and names, so a change that
// breaks it must put itself back: dns.conf commits go through the commit
// manager with a confirm window, and the broker's own rewrites (the start-up
// reconcile, the control handle's edits) test a candidate with dnsmasq
// first and put the previous file back when dnsmasq will not restart on the
// new one. Every edit of the model, and every reconcile, holds the
// manager's change lock, so none of them overwrites another or a commit.
//
// dnsmasq reads every file of its drop-in directory that does not begin
// with "." or end with "~": every file the broker leaves beside the
// configuration (candidates, temporary files, the servers file) is
// dot-named, and kept copies go to the state directory.
#pragma once

#include <sys/types.h>

#include <functional>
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
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"
#include "internal/broker/server/tools.h"
#include "internal/dnsmasqconf/dnsmasqconf.h"

namespace zevra::broker::dhcp {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using commitverbs::rendered;
using Argv = std::vector<std::string>;

// Runs a start-up command: 60 s, output and error folded into one line.
using StartupRunFn = std::function<server::StartupOutput(const Argv& argv)>;

// The family's settings; start-up fills it once (the key of each field is
// named beside it).
struct DHCPConfig {
  modgate::ModuleGate* Gate = nullptr;
  // The live LAN interface and address, which the Router switch changes.
  server::NetRoles* Roles = nullptr;
  // The handle shared with other families; made when absent.
  std::shared_ptr<netctl::DHCPControl> Control;
  std::string ConfPath;       // dnsmasq_conf, else the path start-up chose
  std::string BlocklistDir;   // blocklist_dir: "/var/db/zevra/blocklists"
  std::string LogFacility;    // dnsmasq_log: "/var/log/dnsmasq.log"
  std::string BlocklistFile;  // blocklist_file: ".zevra-blocked.servers" beside ConfPath
  std::string StateDir;       // dhcp_state_dir: "/var/db/zevra/dhcp"
  Argv ServiceCmd;            // dnsmasq_restart, else systemd's restart
  std::string DnsmasqPath;    // dnsmasq_path: empty means "dnsmasq" on the search path
  bool CacheRR = false;
  bool CacheRRKnown = false;  // CacheRR is given: do not probe
  // Whether the encrypted-DNS proxy is installed; absent: not asked.
  std::function<bool()> EncryptedReady;
  bool FastRetry = false;
  bool FastRetryKnown = false;
  std::string LanIface;  // lan_iface, when Roles is absent
  std::string LanAddr;   // lan_addr, when Roles is absent
  std::string DeviceScript;
  std::string DeviceScriptUser;
  std::vector<std::string> SelfNames;
  std::string SeenDir;  // empty: "/var/lib/misc/zevra-devices"
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;
  server::settledFeed* Settled = nullptr;

  // Seams over the machine, each the real one when absent.
  // Start-up commands (the reconcile's test and restart, starting dnsmasq).
  StartupRunFn RunStartup;
  // The commands of the "dhcp" manager.
  commit::RunToolFn RunTool;
  // The process table the running dnsmasq is looked for in: "/proc".
  std::string ProcDir;
  // The first IPv4 address of an interface.
  std::function<std::string(const std::string& iface)> AddrOf;
  // The time in the generated-by line.
  base::time::Clock* Clock = nullptr;

  // The LAN interface and its address: the roles' when present.
  std::string lan() const;
  std::string lanAddr() const;
  std::string bin() const;
  std::string proc() const;
  base::log::Logger log() const;
  server::StartupOutput runStartup(const Argv& argv) const;
  base::time::Time now() const;
};

// --- settings and the system's dnsmasq ---

// dnsmasq's version output says at least major.minor.
bool dnsmasqAtLeast(std::string_view version_output, int major, int minor);
// The program caches HTTPS and SVCB records (2.90 and newer).
bool dnsmasqCachesRR(const std::string& program);
// The program accepts the option.
bool dnsmasqTakes(const std::string& program, const std::string& option);
// "zevra", then the host name's first label when it is another valid one.
std::vector<std::string> MachineNames(std::string_view hostname);
// The device script in the programs directory and the account it runs as;
// two empty texts when it is not a regular executable file.
std::pair<std::string, std::string> FindDeviceScript(const std::string& sbin_dir);
// Makes the device directory and gives it to the script's account.
void ensureSeenDir(const DHCPConfig& cfg);
// Moves the broker's settings out of the system's own dnsmasq file (and
// keeps that file's own settings aside); the file that holds the broker's
// settings afterwards.
std::string MoveDnsmasqConf(const std::string& system_file, const std::string& broker_file,
                            const base::log::Logger& logger);
// Keeps a foreign file's bytes as kept, when there is no copy there yet;
// when the copy there says something else, beside it with the time added,
// so settings written after the first copy are never lost. of names the
// file in the log line.
errors::Error keepAside(const std::string& kept, std::string_view bytes, const std::string& of,
                        const base::log::Logger& logger);
// The command that tests the configuration as dnsmasq will load it.
Argv serviceTestCmd(const std::string& program, const std::string& conf_path);
// The mode of "dns.querylog.set": "today", "on" or "off".
errors::Result<std::string> queryLogMode(const json::Raw& args);
// Every line blank or a comment (an empty text too).
bool onlyComments(std::string_view text);

// --- the configuration in force ---

inline constexpr std::string_view kMark = "# generated by the zevra";

errors::Error ensureDnsmasqConf(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg);
// The same with the manager's change lock already held.
errors::Error ensureDnsmasqConfLocked(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg);
// Whether the stored model renders a configuration dnsmasq takes; nothing
// is installed. The change lock is held.
errors::Error checkDnsmasqConfLocked(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg);
struct storedModel {
  std::optional<dnsmasqconf::Config> model;
  bool changed = false;
};
errors::Result<storedModel> dnsmasqModel(commit::CommitManager& mgr, const DHCPConfig& cfg);
errors::Result<dnsmasqconf::Config> defaultDnsmasqModel(const DHCPConfig& cfg);
struct paths {
  std::string blocklistDir, logFacility, blocklistFile;
};
paths brokerPaths(const DHCPConfig& cfg);
bool ownBrokerFields(dnsmasqconf::Config& m, const DHCPConfig& cfg);
bool ownIdentityFields(dnsmasqconf::Config& m, const DHCPConfig& cfg);
// Whether dnsmasq takes text, tried as a candidate file in the state
// directory.
errors::Error testCandidate(const std::string& text, const std::string& bin, const DHCPConfig& cfg);
errors::Error reconcileDnsmasqConf(const dnsmasqconf::Config& m, const std::string& bin, const DHCPConfig& cfg);
void ensureDnsmasqRunning(const DHCPConfig& cfg);
std::string addrOfInterface(const std::string& iface);
// The interface's IPv4 address with its prefix ("192.168.50.1/24"), the one
// equal to addr when addr is given; empty when it has none.
std::string lanNetworkOf(const std::string& iface, const std::string& addr);
// Where a foreign configuration's earlier bytes are kept.
std::string keptCopyPath(const DHCPConfig& cfg);
struct renderedModel {
  rendered r;
  std::optional<dnsmasqconf::Config> model;
};
// The page's model rendered: refused for the problems of what is new in it
// against the stored model (none stored: all of it is new).
errors::Result<renderedModel> renderDNSModel(const json::Raw& raw, const DHCPConfig& cfg,
                                             const std::optional<dnsmasqconf::Config>& stored);
// The stored model as it stands, without completing it; none when there is
// no file. An unreadable file is an error.
errors::Result<std::optional<dnsmasqconf::Config>> readStoredModel(const commit::CommitManager& mgr);
// What the rendering of the stored model passes over, as the page shows it:
// with the broker's own fields (this machine's names) and the LAN's network.
std::vector<std::string> passedOverProblems(dnsmasqconf::Config m, const DHCPConfig& cfg);

// The household's named devices and the DHCP names they hold, as zevra-api
// last gave them ("named.json" in the state directory); kept beside the
// stored model and filled into every rendering of it.
struct namedDevices {
  std::vector<dnsmasqconf::NamedDevice> devices;
  void JsonFields(json::Fields& f);
};
// The arguments of "core.named.set": every device a hardware address in
// lower case; a name that is not one DNS label is read as none.
errors::Result<namedDevices> namedDevicesArgs(const json::Raw& args);
// What the state directory holds; none when nothing was given yet (an
// unreadable file is logged and read as none).
std::vector<dnsmasqconf::NamedDevice> readNamedDevices(const DHCPConfig& cfg);
errors::Error writeNamedDevices(const DHCPConfig& cfg, const namedDevices& named);

// Registers the family: the "dhcp" manager, "dns.service.restart", the
// "dns.conf" commit verbs, "dns.conf.render", "dns.conf.model",
// "dns.conf.default", "dns.querylog.set" and "core.named.set"; fills the control and brings
// the configuration in force in line with the stored model.
errors::Error RegisterDHCPVerbs(server::Registry& reg, const DHCPConfig& cfg);

// --- blocklists ---

// Where the system's dnsmasq keeps its process id.
inline constexpr const char* kDnsmasqPidFile = "/run/dnsmasq/dnsmasq.pid";

struct BlocklistConfig {
  std::string Dir;          // blocklist_dir
  std::string File;         // blocklist_file; empty: the default model's
  std::string DnsmasqPath;  // dnsmasq_path: only that program's process is signalled
  std::string PidFile;      // dnsmasq_pidfile: the dnsmasq told; empty: kDnsmasqPidFile
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;
  // The plain servers to write while encrypted DNS does not answer.
  std::function<std::vector<std::string>()> Upstream;
  // The process table: "/proc".
  std::string ProcDir;
};

// Puts every list's blocked names into one servers file; the count.
errors::Result<int64_t> AssembleServers(const std::string& dir, const std::string& file,
                                        const std::vector<std::string>& upstream);
// Assembles and tells the running dnsmasq to read the file again.
errors::Result<int64_t> ReloadBlocklists(const BlocklistConfig& cfg);
// "dns.blocklist.reload", after a first assembly.
errors::Error RegisterBlocklistVerbs(server::Registry& reg, const BlocklistConfig& cfg);

// --- encrypted DNS ---

struct EncryptedDNSConfig {
  // Whether encrypted DNS is on, and the plain servers.
  std::function<std::pair<bool, std::vector<std::string>>()> Model;
  // One test of the proxy; absent: probeDNS at 127.0.2.1:53.
  std::function<errors::Error(const Context&)> Probe;
  // Rewrites the servers file and tells dnsmasq.
  std::function<errors::Error(const Context&)> Reload;
  std::function<bool()> Installed;
  install::Installer* Installer = nullptr;
  base::time::Duration Every{};  // zero: 15 s
  std::optional<base::log::Logger> Logger;
  std::function<base::time::Time()> Now;
  // The clock of Run's period; the system clock when absent.
  base::time::Clock* Clock = nullptr;
};

struct EncryptedStatus {
  bool on = false;
  std::string using_;
  base::time::Time since;
  std::optional<std::vector<std::string>> fallback;
  std::vector<std::string> servers;
  std::optional<bool> installed;
  std::string problem;
  std::optional<base::time::Time> checked;
  std::optional<install::Job> job;
  void JsonFields(json::Fields& f);
};

class EncryptedDNS {
 public:
  explicit EncryptedDNS(EncryptedDNSConfig cfg);
  std::vector<std::string> Upstream();
  void Run(const Context& ctx);
  void Tick(const Context& ctx);
  EncryptedStatus Status();
  // The started job, or the problem.
  std::pair<std::optional<install::Job>, std::string> install(const std::string& by);
  void SetInstaller(install::Installer* in);
  // The reload, when it could not be given at construction (it reads this
  // watcher's Upstream); set before Run starts.
  void SetReload(std::function<errors::Error(const Context&)> reload);

 private:
  void reload(const Context& ctx);

  EncryptedDNSConfig cfg_;
  std::mutex mu_;
  bool plain_ = false;
  base::time::Time since_;
  std::string problem_;
  int fails_ = 0;
  int oks_ = 0;
  std::optional<base::time::Time> last_;
  // The last reload failed: it is tried again at each tick until it works,
  // so dnsmasq never keeps asking only a proxy that is gone.
  bool reloadOwed_ = false;
};
std::unique_ptr<EncryptedDNS> NewEncryptedDNS(EncryptedDNSConfig cfg);

// One DNS query over UDP to addr ("host:port").
errors::Error probeDNS(const Context& ctx, const std::string& addr);

errors::Error RegisterEncryptedDNSVerbs(server::Registry& reg, EncryptedDNS* w);

}  // namespace zevra::broker::dhcp
