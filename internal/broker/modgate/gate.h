// The module gate: zevra-brokerd's one record of which modules are on. The
// verb server asks it before every verb of a module other than "core" and
// it counts the verbs in flight; families ask whether their module is on,
// register hooks that take part when it is switched, and listen for
// changes; the module verbs report and switch through it. Switching is
// serialised by the change lock `op`, held for a whole switch with its
// hooks; the table lock `mu` is taken only for short reads and writes and
// never while a hook or listener runs, so hooks may ask Enabled freely.
//
// Every operation also takes an absent gate (a null pointer, through the
// free functions below), so a family can be built without one: then every
// module is on and every list is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apps/unit.h"
#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"
#include "internal/modstate/modstate.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::broker::modgate {

using base::context::Context;
using base::errors::Error;
using nftconf::HostQuiet;
using nftconf::HostService;

// One module as the gate knows it, from its manifest and modules_disabled.
struct ModuleInfo {
  std::string ID;
  std::string Name;
  bool Base = false;
  std::vector<std::string> Packages;
  bool ForcedOff = false;
  bool Group = false;
  std::string PartOf;
  std::vector<std::string> Requires;
  bool DefaultOff = false;
  bool Hidden = false;
};

struct ModulesConfig {
  std::string StatePath;
  std::vector<ModuleInfo> Modules;
  // "/var/lib/dpkg/status" when empty.
  std::string DpkgStatus;
  // Where app units lie; "/etc/systemd/system" when empty.
  std::string AppUnitDir;
  std::optional<base::log::Logger> Logger;
  // The ids of the installed apps, in the catalogue's order, reported for
  // module "apps". Set by whoever knows the app catalogue; none: no list.
  std::function<std::vector<std::string>()> InstalledApps;
  // The clock of the state file's times and the profile's; none: system.
  base::time::Clock* Clock = nullptr;
};

// A module's part in being switched. Every hook is optional.
struct ModuleHooks {
  std::function<std::string(const Context&)> Effect;
  std::function<std::string(const Context&, const proto::Actor&)> CheckDisable;
  std::function<Error(const Context&)> Disable;
  std::function<Error(const Context&, const proto::Actor&)> EnableFirst;
  std::function<void(const Context&)> UndoEnableFirst;
  std::function<std::vector<HostService>()> Ports;
  std::function<std::vector<HostQuiet>()> Quiet;
  std::function<std::string()> CanRemove;
  std::function<std::string(const Context&)> Enable;
  std::function<base::json::Object()> Notice;
  std::function<Error(const Context&)> KeepSwitch;
  std::function<std::pair<std::string, Error>(const Context&)> Purge;
};

// The choices that come with a switch, for the hooks (the Router family's).
struct SetOptions {
  std::string LAN;       // switching Router off: "keep" or "dhcp"
  std::string LanIface;  // switching Router on: the LAN port
  std::string LanAddr;   // switching Router on: its IPv4 address
  bool Restore = false;  // part of restoring a backup
};

// The options and the actor's user name of the switch a hook runs in.
const SetOptions* OptionsOf(const Context& ctx);
std::string UserOf(const Context& ctx);

struct PackageState {
  std::string name;
  bool installed = false;
  int64_t size = 0;
};

// One module in the answer of core.modules.state.
struct ModuleState {
  std::string id;
  std::string name;
  bool enabled = false;
  modstate::Why why;
  bool base = false;
  bool forced_off = false;
  std::vector<PackageState> packages;
  base::time::Time changed;  // zero: no entry
  bool has_entry = false;
  std::string by;
  std::string effect;
  base::json::Object notice;
  std::vector<std::string> apps;
};
// The JSON object of one state, keys in the answer's order.
base::json::Object StateObject(const ModuleState& s);

// The result of a switch: {"ok", "problem", "enabled", "changed"}.
using Result = server::VerbResult::Map;
bool OK(const Result& r);
std::string ProblemOf(const Result& r);

class ModuleGate;

// The profile question's state (profile.cpp).
struct profileFile {
  std::string state;
  std::string choice;
  std::string by;
  base::time::Time at;
};
struct profileState {
  std::mutex mu;
  std::string path;
  profileFile file;
  Error save();
};

// The modules whose being on answers the profile question by itself.
inline const std::vector<std::string> ProfileChoices = {"router", "nas", "apps"};

class ModuleGate {
 public:
  explicit ModuleGate(ModulesConfig cfg);
  ModuleGate(const ModuleGate&) = delete;
  ModuleGate& operator=(const ModuleGate&) = delete;

  bool Enabled(std::string_view id) const;
  // Admission of one verb of module id; release is idempotent.
  std::pair<bool, std::function<void()>> Enter(std::string_view id);
  // Waits until no verb of id is in flight, polling every 20 ms.
  Error drain(const Context& ctx, const std::string& id) const;

  void SetHooks(const std::string& id, ModuleHooks hooks);
  void OnChange(std::function<void(const Context&)> listener);
  void tellChanged(const Context& ctx) const;
  void Changed(const Context& ctx) const { tellChanged(ctx); }

  std::vector<HostService> PortsOf(const std::string& id) const;
  std::vector<std::string> PortModules() const;
  std::vector<HostQuiet> QuietAll() const;
  std::vector<ModuleState> states(const Context& ctx) const;

  // Installer hooks (the module installer of the system verbs).
  void SetSizeOf(std::function<int64_t(const std::string&)> f);
  void SetBusy(std::function<std::string(const std::string&)> f);
  std::string busyWith(const std::string& id) const;

  // Switching.
  Result setWith(const Context& ctx, const std::string& id, bool on, const proto::Actor& actor,
                 const SetOptions& opts);
  void SeedOnce(const std::vector<std::string>& ids, bool on, const std::string& by);
  void AlignParts(const std::string& by);
  void Restore(const std::string& id, bool on, const std::string& by);
  // Restore on a task of its own, for callers that hold a lock a switch's
  // hook may want (a commit manager's undo, through its settlement): they
  // must never wait on the change lock.
  void RestoreLater(const std::string& id, bool on, const std::string& by);
  std::string Rerun(const Context& ctx, const std::string& id) const;
  std::vector<std::string> Missing(const std::string& id) const;
  std::vector<std::string> partsOf(const std::string& group) const;
  std::string nameOf(const std::string& id) const;
  bool known(const std::string& id) const { return known_.count(id) != 0; }
  // What the gate knows of each module. Fixed after construction, so the
  // references stay valid for the gate's life and need no lock.
  const ModuleInfo* info(const std::string& id) const;
  const std::map<std::string, ModuleInfo>& infos() const { return known_; }
  // A module's hooks as registered now (a copy, taken under the read lock).
  ModuleHooks hooksOf(const std::string& id) const;
  // The ids of the catalogue's installed apps; none without a catalogue.
  std::vector<std::string> installedApps() const;
  // Sets InstalledApps, for the family that carries the catalogue; only
  // while the broker starts, before any verb runs.
  void SetInstalledApps(std::function<std::vector<std::string>()> f) { cfg_.InstalledApps = std::move(f); }
  // Whether "zevra-<id>.service" in the app unit directory is a unit this
  // program wrote, and what its header says; false and an empty record
  // when it cannot be read. ZEVRA_TEST_APPS_UNIT_DIR, when not empty,
  // stands for the directory.
  std::pair<bool, apps::Installed> AppInstalled(const apps::App& app) const;

  // The first-run profile (profile.cpp).
  void InitProfile(bool already_router);
  bool ProfilePending() const;
  Error answerProfile(const std::string& choice, const std::string& by);

  const std::string& DpkgStatus() const { return cfg_.DpkgStatus; }
  const std::string& StatePath() const { return cfg_.StatePath; }
  // The state file as last read or saved.
  modstate::File file() const;

 private:
  bool enabledLocked(const std::string& id) const;
  bool enabledRule(const std::string& id, size_t depth) const;
  bool ownSetting(const ModuleInfo& m) const;
  modstate::Why whyOf(const ModuleInfo& m) const;
  Result setLocked(const Context& ctx, const std::string& id, bool on, const proto::Actor& actor);
  Result switchOn(const Context& ctx, const ModuleInfo& m, const std::vector<std::string>& ids,
                  const ModuleHooks& h, const proto::Actor& actor);
  Result switchOff(const Context& ctx, const ModuleInfo& m, const std::vector<std::string>& ids,
                   const ModuleHooks& h, const proto::Actor& actor);
  Error record(const std::vector<std::string>& ids, bool on, const std::string& by);
  Error recordLocked(const std::vector<std::string>& ids, bool on, const std::string& by);
  base::time::Time now() const;

  ModulesConfig cfg_;
  base::log::Logger log_;
  std::map<std::string, ModuleInfo> known_;
  std::mutex op_;
  mutable std::shared_mutex mu_;
  modstate::File file_;
  std::map<std::string, ModuleHooks> hooks_;
  std::set<std::string> off_;
  std::map<std::string, int64_t> inflight_;
  std::unique_ptr<profileState> profile_;
  std::function<int64_t(const std::string&)> sizeOf_;
  std::function<std::string(const std::string&)> busy_;
  std::vector<std::function<void(const Context&)>> changed_;
  // A switch under op_ changed something: setWith tells the listeners once
  // op_ is released.
  bool tell_ = false;
  // The restores started by RestoreLater. Declared last, so the gate's
  // end waits for them before anything they use is gone.
  base::sync::TaskGroup later_;
};

// The operations that also take an absent gate.
bool Enabled(const ModuleGate* g, std::string_view id);
std::pair<bool, std::function<void()>> Enter(ModuleGate* g, std::string_view id);
std::vector<HostService> PortsOf(const ModuleGate* g, const std::string& id);
std::vector<std::string> PortModules(const ModuleGate* g);
std::vector<HostQuiet> QuietAll(const ModuleGate* g);
std::string Rerun(const ModuleGate* g, const Context& ctx, const std::string& id);
std::vector<std::string> Missing(const ModuleGate* g, const std::string& id);

// The verb server's Enter seam over a gate (absent: every module is on).
std::function<server::Admission(std::string_view)> EnterSeam(ModuleGate* g);

// The installed packages named in a dpkg status file.
std::pair<std::set<std::string>, Error> dpkgInstalled(const std::string& path);

// Whether the requirements of from lead to target, directly or in a chain;
// a chain longer than the table counts as reaching.
bool requiresReaches(const std::map<std::string, ModuleInfo>& known, const std::string& from,
                     const std::string& target, size_t depth);

struct ModuleVerbsConfig {
  // The gate the verbs report and switch through; required.
  ModuleGate* Gate = nullptr;
};

// The module gate's verbs: core.modules.state and core.modules.set, and
// the first-run profile's core.profile.state and core.profile.answer.
Error RegisterModuleVerbs(server::Registry& reg, const ModuleVerbsConfig& cfg);
// The profile's two (profile.cpp).
Error registerProfileVerbs(server::Registry& reg, ModuleGate& g);

}  // namespace zevra::broker::modgate
