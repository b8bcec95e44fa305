// zevra-masterd: the service the init system starts. It prepares accounts,
// directories and the certificate, opens every listening socket, and starts,
// restarts and stops every other program of the system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/conf/conf.h"
#include "internal/modreg/manifest.h"
#include "internal/modstate/modstate.h"
#include "internal/supervise/group.h"

namespace zevra::master {

using base::errors::Error;
using base::errors::Result;
using base::log::Logger;

inline constexpr const char* kVersion = ZEVRA_VERSION;

// The whole life of the master, from loading the configuration to the end
// of the shutdown. SIGINT and SIGTERM must be blocked in every thread
// (base::sync::BlockShutdownSignals, before any thread starts): the first
// of them ends the supervision.
Error Run(const std::string& conf_path, const Logger& logger);

// --- Memory description from the firmware table (dmi) ---

// The memory line of the SMBIOS table in the file at path; empty when it
// cannot be read or says nothing usable.
std::string firmwareMemory(const std::string& path);
// The same from the table's bytes: "DDR4-3200, 2 × 8 GB SODIMM".
std::string dmiMemory(std::string_view table);
// A size in MiB as "8 GB" or "1536 MB".
std::string gb(uint64_t mib);

// --- Account and group lookups (ids) ---

// The account's primary group id, then its other groups.
Result<std::vector<gid_t>> lookupGroups(const std::string& name);
// The account's user and primary group id; -1 and -1 for an empty name.
Result<std::pair<int, int>> lookupIDs(const std::string& name);
// The user id of zevra_user and the id of zevra_group.
Result<std::pair<int, int>> zevraIDs(const std::string& user, const std::string& group);

// --- Accounts and groups (accounts) ---

struct accountTools {
  std::string useradd;
  std::string groupadd;
  std::string usermod;
  // Runs the program args[0] with the rest; the combined output is in the
  // error of a failure.
  std::function<Error(const std::vector<std::string>& args)> run;
  std::function<std::pair<std::vector<gid_t>, bool>(const std::string& account)> groupsOf;
  std::function<std::pair<gid_t, bool>(const std::string& group)> gidOf;
};

accountTools systemAccountTools(const std::string& useradd, const std::string& groupadd, const std::string& usermod);
// A module's own account: "_zevra-" and its id.
std::string moduleAccount(const std::string& id);
void ensureAccounts(const std::vector<modreg::Module>& mods, const std::string& zevra_user,
                    const std::string& module_group, const accountTools& tools, const Logger& logger);
// Lets the module's own group read the log files its manifest names. root
// is where "/" lies (tests give a temporary tree).
void ensureReadable(const modreg::Module& mod, const accountTools& tools, const Logger& logger,
                    const std::string& root = "");

// --- Owned files and directories (ownpaths) ---

struct pathRule {
  std::string path;
  std::string owner;  // "root" or "zevra"
  mode_t mode;        // the most it may allow
  std::string what;
};

void ensureOwnPaths(const conf::Conf& cfg, const std::string& zevra_user, const std::string& zevra_group,
                    const Logger& logger);
void fixOne(const pathRule& rule, int uid, int gid, const Logger& logger);
// "-rw-r-----".
std::string modeString(mode_t perm);
Error makeOwned(const std::string& dir, const std::string& owner, const std::string& group, mode_t mode = 0750);
Error certDir(const std::string& dir, const std::string& group);
Error prepareRuntimeDirs(const std::string& broker_socket, const std::string& module_group,
                         const std::string& zevra_group, const Logger& logger);
// The names the self-signed certificate covers: LocalHosts and the mDNS
// name of the fleet identity in fleet_dir (made for uid and gid when
// missing; none for an empty fleet_dir).
std::vector<std::string> certificateHosts(const std::string& fleet_dir, int uid, int gid, const Logger& logger);
Error ensureCertificate(const conf::Conf& cfg, const std::string& zevra_user, const std::string& fleet_dir,
                        const Logger& logger);

// --- Which modules are on (the broker writes the module state file; the
// master reads it with modstate::Load) ---

// Whether a module that is not forced off is on, and why ("base",
// "chosen", "default").
bool moduleOn(const modreg::Module& mod, const modstate::File& state, std::string* why = nullptr);
// The modules forced off by modules_disabled, members of listed groups
// included.
std::set<std::string> forcedOff(const std::vector<std::string>& modules_disabled,
                                const std::vector<modreg::Module>& all);

// --- The children (children) ---

// What the child descriptions are made from, read once at start-up.
struct childSettings {
  std::string conf_path;
  std::string zevra_user;
  std::string zevra_group;
  std::string module_group;
  std::string sbin_dir;
  std::string libexec_dir;
  std::string broker_socket;
  std::string installer_socket;
  std::string module_state_dir;
  std::vector<std::string> listen;    // after the address rule
  std::vector<std::string> redirect;  // after the address rule
  int zevra_port = 443;
  std::string memory;
};

std::vector<std::string> listenAddrs(const conf::Conf& cfg);
std::vector<std::string> redirectAddrs(const conf::Conf& cfg);
int zevraPort(const conf::Conf& cfg);

// The broker's arguments, with a -caller option for zevra-api and one for
// every daemon module not forced off that names an account.
std::vector<std::string> brokerArgs(const childSettings& s, const std::vector<modreg::Module>& daemons,
                                    const std::set<std::string>& forced);
// A module's child; none when its program is missing.
std::optional<supervise::Child> moduleChild(const childSettings& s, const modreg::Module& mod, const Logger& logger);
// The name of the running child with that process id.
std::pair<std::string, bool> whoIs(const supervise::Group& group, int32_t pid);
// Adds brokerd, installd (when its program exists), the module children
// that are on, and api, in that order.
void describeChildren(const childSettings& s, const std::vector<modreg::Module>& daemons,
                      const std::set<std::string>& forced, const std::string& modules_state, supervise::Group& group,
                      const Logger& logger);

// --- Module watch (modwatch) ---

// The process group as the watch sees it.
class moduleGroup {
 public:
  virtual ~moduleGroup() = default;
  virtual bool Has(const std::string& name) = 0;
  virtual Error Start(supervise::Child child) = 0;
  virtual Error Stop(const std::string& name, base::time::Duration grace) = 0;
};

// The adapter for the real group.
class groupAdapter : public moduleGroup {
 public:
  explicit groupAdapter(supervise::Group& g) : g_(g) {}
  bool Has(const std::string& name) override { return g_.Has(name); }
  Error Start(supervise::Child child) override { return g_.Start(std::move(child)); }
  Error Stop(const std::string& name, base::time::Duration grace) override { return g_.Stop(name, grace); }

 private:
  supervise::Group& g_;
};

struct moduleWatch {
  std::string path;
  std::vector<modreg::Module> mods;
  std::set<std::string> forced;
  moduleGroup* group = nullptr;
  std::function<std::optional<supervise::Child>(const modreg::Module&)> child;
  base::time::Duration grace;
  Logger logger;
  std::optional<std::string> last;
  std::set<std::string> failed;
  bool warned = false;

  void run(const base::context::Context& ctx, base::time::Duration period,
           base::time::Clock& clock = base::time::SystemClock());
  void tick();
  void reconcile(const modstate::File& state);
};

// --- The service hold ---

}  // namespace zevra::master
