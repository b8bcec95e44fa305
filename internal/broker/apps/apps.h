// The broker's side of the page the administrator knows as "Self-hosted":
// the module "apps". It offers the catalogue's container apps on this
// machine, installs, updates, moves, starts and stops them through jobs of
// the broker's job runner (the root work goes to the install daemon's app
// operation), remembers which installed apps the administrator wants
// running (state.json), and answers the module gate's hooks.
//
// An app may have an add-on: the module's integration with that app's own
// HTTP interface. Add-ons meet the appAddon contract below and are made
// once, when the module is built (AppsConfig::Addons).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"

namespace zevra::broker::apps {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using zevra::apps::App;
using zevra::apps::Installed;
namespace json = base::json;

class appsModule;

// The first account an add-on makes in its app at install.
struct appAccount {
  std::string user;
  std::string password;
  void JsonFields(json::Fields& f);
  // The sentence that refuses it, or "".
  std::string check() const;
};

// The extra step an add-on adds to an install job; run gives (detail,
// problem) once the app has started.
struct appStep {
  std::string text;
  std::function<std::pair<std::string, std::string>(const Context&)> run;
  // Called when the install job does not start after all, to take back
  // what asking for the step left behind; may be empty.
  std::function<void()> dropped{};
};

// What every add-on answers.
class appAddon {
 public:
  virtual ~appAddon() = default;
  // What else stops when Self-hosted is switched off, or "".
  virtual std::string effect(const Context& ctx) = 0;
  // What the add-on knows of its app's set-up, for the page.
  virtual std::map<std::string, json::Value> info(const Context& ctx) = 0;
  // Forgets what it keeps of its app outside the app's data: (what was
  // forgotten, as a noun phrase or "", error).
  virtual std::pair<std::string, Error> purge(const Context& ctx) = 0;
  // Whether the app's first-run set-up is done, from local records only.
  virtual bool ready() = 0;
};

// The second interface, for add-ons with an install step: (step or none,
// problem refusing the install).
class installStepper {
 public:
  virtual ~installStepper() = default;
  virtual std::pair<std::optional<appStep>, std::string> installStep(const std::optional<appAccount>& account,
                                                                     const std::string& by) = 0;
};

using Addons = std::map<std::string, std::shared_ptr<appAddon>>;

struct AppsConfig {
  // state.json and the add-ons' records; "/var/db/zevra/apps".
  std::string StateDir{};
  // The media add-on's records; "/var/db/zevra/media".
  std::string MediaStateDir{};
  // Parent of every app's own data folder; "/var/lib/zevra/apps".
  std::string DataRoot{};
  // App id to the base address of its HTTP interface when not on
  // 127.0.0.1.
  std::map<std::string, std::string> URLs{};
  // Folder id to the machine's preferred path for it.
  std::map<std::string, std::string> Folders{};
  // The program's own version.
  std::string Version{};
  // The program, with leading arguments, that stands for systemctl.
  std::vector<std::string> Systemctl{};
  // "/proc".
  std::string ProcRoot{};
  // The processor type; BuildArch() when empty.
  std::string Arch{};
  // The job runner; none: no job can start.
  install::Installer* Installer = nullptr;
  // Where the hooks go and what tells an app installed; none: no hooks and
  // no app counts as installed.
  modgate::ModuleGate* Gate = nullptr;
  std::optional<base::log::Logger> Logger{};
  // Above zero: replaces the add-ons' first-run waits.
  base::time::Duration FirstRunWait{};
  // Whether who holds an app's port is checked before credentials go to
  // it; off once apps_urls sends apps elsewhere.
  bool CheckListener = true;
  // An account's uid as decimal text; none: the system's user database.
  std::function<Result<std::string>(const std::string& name)> LookupUID{};
  // The render node now; none: the first under "/dev".
  std::function<std::optional<zevra::apps::GPUDevice>()> FindGPU{};
  // How long after start the unit follow-up runs; 60 s when zero.
  base::time::Duration GPUAfter{};
  // Takes the follow-up's task, to be run once background work may start
  // (with the broker's stop context); none: no follow-up.
  std::function<void(std::function<void(const Context&)>)> Later{};
  // Called once with the module, before the add-ons are made.
  std::function<void(appsModule&)> onModule{};
  // Makes the add-ons, by name; none: the module has no add-on yet.
  std::function<Addons(appsModule&)> MakeAddons{};
  // How often the unit follow-up looks whether its job has ended; 1 s
  // when zero.
  base::time::Duration JobPoll{};
  // Where the NAS disks' mount units lie; "/etc/systemd/system".
  std::string DiskUnits{};
  // The process root for the NAS mount checks; ProcRoot when empty.
  std::string DiskProc{};
  // Read by the DNS follower; "/etc/resolv.conf".
  std::string ResolvConf{};
  // The DNS follower's pause between passes; none at zero or below.
  base::time::Duration DNSEvery{};
  // When an app's unit last became active (whether known); none: asked
  // of systemctl.
  std::function<std::optional<base::time::Time>(const Context&, const App&)> StartedAt{};
  // Where the DNS follower's restarts are told; none: nowhere.
  server::settledFeed* Settled = nullptr;

  void defaults();
};

// A NAS disk as apps see it.
struct appDisk {
  std::string Name{};
  std::string At{};
  std::string FSType{};
  bool Writable = false;
  bool Mounted = false;
  int64_t Free = 0;
  void JsonFields(json::Fields& f);
};

// Where a move takes data: (source, target, label, problem).
struct moveTarget {
  std::string source;
  std::string target;
  std::string label;
  std::string problem;
};

// The DNS follower's memory between passes.
struct dnsFollow {
  bool seen = false;
  std::string last;
};

// The JSON value of a record (null when it cannot be encoded).
template <class T>
json::Value toValue(const T& v) {
  Result<std::string> text = json::Marshal(v);
  if (!text.ok()) return nullptr;
  Result<json::Value> parsed = json::Parse(*text);
  return parsed.ok() ? *parsed : json::Value(nullptr);
}

// One app's on/off record in state.json.
struct appRecord {
  bool on = false;
  std::optional<base::time::Time> changed{};
  std::string by{};
  void JsonFields(json::Fields& f);
};

// An app found behind by the unit follow-up.
struct behindApp {
  App app;
  std::string step;
  std::string action;
};

class appsModule {
 public:
  explicit appsModule(AppsConfig cfg);

  const AppsConfig& cfg() const { return cfg_; }
  const base::log::Logger& log() const { return log_; }
  base::http::Client& http() { return *http_; }

  // state.json.
  std::map<std::string, appRecord> load() const;
  Error save(const std::map<std::string, appRecord>& apps) const;
  bool isOn(const std::string& id);
  Error record(const std::string& id, bool on, const std::string& by);
  Error forget(const std::string& id);

  std::pair<bool, Installed> installed(const App& a) const;
  std::vector<App> installedApps() const;
  std::string url(const App& a) const;
  std::shared_ptr<appAddon> addonOf(const App& a) const;

  json::Value catalogue(const Context& ctx);
  json::Value entry(const Context& ctx, const App& a);

  // systemctl with the arguments, outside the confinement, at most 180 s.
  Error systemctl(const Context& ctx, const std::vector<std::string>& args) const;
  std::string unitState(const Context& ctx, const App& a) const;

  // Empty when credentials may go to the app on that port, else why not.
  std::string listener(int port, const App& a) const;
  bool health(const Context& ctx, const App& a);

  // The hooks.
  std::string effect(const Context& ctx);
  Error disable(const Context& ctx);
  std::string enable(const Context& ctx);
  std::string canRemove() const;
  std::pair<std::string, Error> purge(const Context& ctx);
  std::vector<modgate::HostService> ports();
  std::vector<modgate::HostQuiet> quiet() const;

  std::vector<behindApp> unitsBehind() const;
  void followUnits(const Context& ctx);

  // Data moves.
  std::string dataDir(const App& a) const;
  std::vector<appDisk> nasDisks() const;
  std::vector<zevra::apps::OldCopy> oldCopies(const std::string& id) const;
  moveTarget whereTo(const std::string& folder, const std::string& disk, const App& a, const Installed& in) const;
  // The started job, or the refusal as the problem.
  install::Started moveTo(const std::string& folder, const std::string& disk, const App& a,
                          const proto::Actor& actor);
  install::Started drop(const std::string& path, const App& a, const proto::Actor& actor);

  // The DNS follower: one pass, giving the ids of the apps restarted.
  std::vector<std::string> followDNS(const Context& ctx, dnsFollow& memory);
  std::optional<base::time::Time> startedAt(const Context& ctx, const App& a) const;
  void runFollowDNS(const Context& ctx);

  void setAddons(Addons a) { addons_ = std::move(a); }

 private:
  AppsConfig cfg_;
  base::log::Logger log_;
  // Around every read-modify-write of state.json, and isOn's reads.
  std::mutex mu_;
  Addons addons_;
  std::shared_ptr<base::http::Client> http_;
};

Error RegisterAppsVerbs(server::Registry& reg, const AppsConfig& cfg);

// The name servers of a resolver file, one per line, in file order.
std::string nameServers(const std::string& text);

// The uids, as decimal text, listening on a TCP port, from "net/tcp" and
// "net/tcp6" under proc_root.
std::vector<std::string> listenOwners(const std::string& proc_root, int port);
// "", "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& names);
// The chosen paths sorted, joined with ", ", after one blank; "" for none.
std::string folderWords(const std::map<std::string, std::string>& folders);
// What keeps the app's account from using the folder, or "".
std::string folderProblem(const std::string& path, const App& a, const zevra::apps::Folder& f,
                          const std::function<Result<std::string>(const std::string&)>& lookup_uid);

}  // namespace zevra::broker::apps
