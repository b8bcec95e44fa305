// The broker's long jobs and the module installs built on them.
//
// One `Installer` is made at start-up and shared by every family that
// starts root work: module installs and removals, apps, NAS disks, Debian's
// updates, the machine install, the encrypted-DNS set-up. At most one job
// runs at a time. A job is one record with a list of steps, kept in memory
// and in "job.json" so the last one survives a restart; the web page polls
// it to draw the steps as they change.
//
// A family starts a job with startJob (or startJobOf) and a body. The body
// runs on a task of its own, marks its steps through the runner, hands
// `runner::progressOf(step)` to the install daemon's operations so the
// running step shows the daemon's latest line, and returns a problem
// sentence for the user, or "" for success.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"
#include "internal/installer/local.h"
#include "internal/installer/ops.h"

namespace zevra::broker::install {

using base::context::Context;
using base::errors::Error;
namespace json = base::json;

// One step of a job: "pending" -> "running" -> "done", "failed" or
// "skipped".
struct Step {
  std::string Text{};
  std::string State{};
  // The latest progress line while running, the outcome afterwards.
  std::string Detail{};

  void JsonFields(json::Fields& f);
  bool operator==(const Step&) const = default;
};

struct Job {
  // The start time in nanoseconds since 1970, as decimal text.
  std::string ID{};
  // The module it belongs to: the module installed or removed, "apps",
  // "nas", "dns", "system", "machine".
  std::string Module{};
  std::string App{};
  std::string Disk{};
  // The device a disk job erases or takes (sdc, sdc1), looked at again
  // when the job was cut short.
  std::string Device{};
  // What it works on, as users read it.
  std::string Name{};
  // A key of the doneWord table.
  std::string Action{};
  // "internet" or "bundle", for module installs.
  std::string Source{};
  // "running", "done" or "failed".
  std::string State{};
  std::vector<Step> Steps{};
  // Why it failed: the sentence the user sees first.
  std::string Problem{};
  std::string By{};
  base::time::Time Started{};
  std::optional<base::time::Time> Finished{};

  void JsonFields(json::Fields& f);
};

// The word that ends a job's busy text: its name, " is being " and this.
std::string doneWord(const std::string& action);

struct InstallConfig {
  // "job.json", "installed.json", "planned.json", "caught-up.json".
  std::string StateDir{};
  // The rest down to Dpkg are handed to an in-process Local.
  std::string WorkDir{};
  std::string SystemLists{};
  // The uploaded offline bundle.
  std::string Spool{};
  int64_t SpoolUID = 0;
  std::string Keyring{};
  std::string OSRelease{};
  std::string PolicyRcd{};
  std::string AptGet{};
  // The download-size look-up, run by the broker itself.
  std::string AptCache{};
  std::string Dpkg{};
  // The encrypted-DNS set-up's file, tool and resolver host names for the
  // in-process Local; empty keeps the defaults.
  installer::DoHConfig DoH{};
  // The app jobs' settings for the in-process Local; empty keeps the
  // defaults.
  installer::AppConfig Apps{};
  // The disk jobs' settings for the in-process Local, from the same keys
  // as the NAS family's (installer::DisksFromSettings); empty keeps the
  // defaults.
  installer::DiskConfig Disks{};
  // All root work; none: an in-process Local.
  std::shared_ptr<installer::Ops> Ops{};
  std::optional<base::log::Logger> Logger{};
  // Job ids and times; none: the system clock.
  std::function<base::time::Time()> Now{};

  // Fills every field that is still empty.
  void defaults();
};

class Installer;

// What a job's body gets: its job's steps to mark, and the context its
// work runs under (it ends when the broker stops).
class runner {
 public:
  // Sets a step's state, and its detail when one is given or when the
  // step starts running (which clears an old one); then saves "job.json".
  void step(size_t index, const std::string& state, const std::string& detail = "");
  // Sets a step's detail without saving: the latest progress line.
  void detail(size_t index, const std::string& detail);
  // detail of that step, as a progress function for the install daemon.
  installer::Progress progressOf(size_t index);
  const Context& ctx() const { return ctx_; }

 private:
  friend class Installer;
  runner(Installer* in, Context ctx) : in_(in), ctx_(std::move(ctx)) {}
  Installer* in_;
  Context ctx_;
};

// A job's work; returns "" for success, else the job's problem.
using Body = std::function<std::string(runner&)>;

// A started job's copy, or the refusal when another job runs.
struct Started {
  std::optional<Job> job{};
  std::string refusal{};
};

// The answer of a verb that started a job: {"ok": true, "job": the job},
// or declined with the refusal.
server::VerbResult jobResult(const Started& s);

// The arguments of the catch-up after a release upgrade.
struct CatchUpConfig {
  // The running version; "" and "dev" never catch up.
  std::string Version{};
  // Whether a release upgrade is still pending; none: never.
  std::function<bool()> Pending{};
  // The first wait, and the wait between tries (30 s when not positive).
  base::time::Duration First{};
  base::time::Duration Every{};
  // The clock of both waits; none: the system clock.
  base::time::Clock* Clock = nullptr;
};

class Installer {
 public:
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The job record of StateDir, a job cut short by a restart marked
  // failed, an in-process Local when no Ops is given (its service hold
  // released at once), and the gate's size and busy hooks installed.
  friend std::unique_ptr<Installer> NewInstaller(InstallConfig cfg, modgate::ModuleGate* gate);

  Started startJob(const std::string& module, const std::string& app, const std::string& name,
                   const std::string& action, const std::string& source, const std::string& by,
                   const std::vector<std::string>& steps, Body body);
  // desc gives Module, App, Disk, Name, Action, Source and By.
  Started startJobOf(const Job& desc, const std::vector<std::string>& steps, Body body);
  // A job of a module, named as the gate names it.
  Started start(const std::string& module, const std::string& action, const std::string& source,
                const std::string& by, const std::vector<std::string>& steps, Body body);

  // A copy of the running or last job.
  std::optional<Job> Current() const;
  // When the last job was the module's and this start found it cut short
  // (marked failed, Retry to finish it), look sees the record and may
  // change it to say what the job left; the record is then saved. Once
  // per start; later calls do nothing.
  void LookAgain(const std::string& module, const std::function<void(Job&)>& look);
  // The busy text while a job of this module (of this app) runs, else "".
  std::string busyWith(const std::string& module) const;
  std::string appBusy(const std::string& app) const;

  // Installs a module's packages from "internet" or "bundle" and switches
  // it on, as one job. opts, when given, go to the switch.
  Started InstallWith(const std::string& id, const std::string& source, const proto::Actor& actor,
                      const std::vector<modgate::SetOptions>& opts = {});
  // Switches a module off and removes the packages this system installed
  // for it, with its settings too when purge is set.
  Started Remove(const std::string& id, bool purge, const proto::Actor& actor,
                 const std::vector<modgate::SetOptions>& opts = {});
  // Why the module cannot be removed now, or "".
  std::string canRemove(const std::string& id) const;
  // The ids of all modules it needs, each after what it needs itself.
  std::vector<std::string> requiredOf(const std::string& id) const;

  // A package's download size from the cache; 0 while it is not known, and
  // then it is looked up in the background. Never waits for apt-cache.
  int64_t sizeOf(const std::string& name);

  // Installs, after a release upgrade, what switched-on modules lack; the
  // ids whose installs it started.
  std::vector<std::string> CatchUp(const Context& ctx, const CatchUpConfig& cc);
  // The switched-on modules that lack packages, sorted.
  std::vector<std::string> behind() const;
  // The version "caught-up.json" names, or "".
  std::string caughtUp() const;

  installer::Ops& ops() { return *ops_; }
  // The disk settings of the in-process Local this installer made; none
  // when the work goes elsewhere (the install daemon, a test's Ops).
  const installer::DiskConfig* localDisks() const { return local_ ? &local_->config().Disks : nullptr; }
  const InstallConfig& config() const { return cfg_; }
  modgate::ModuleGate* gate() const { return gate_; }

  // The module records of StateDir.
  using Lists = std::map<std::string, std::vector<std::string>>;
  Lists loadInstalled() const;
  Error saveInstalled(const Lists& lists) const;
  Error notePlanned(const std::string& module, const std::vector<std::string>& packages) const;
  std::pair<size_t, Error> recordPlanned(const std::string& module, const std::set<std::string>& installed) const;

 private:
  friend class runner;
  Installer(InstallConfig cfg, modgate::ModuleGate* gate);
  void saveJob();
  base::time::Time now() const { return cfg_.Now(); }
  std::string installFor(const Context& ctx, runner& r, size_t index, const std::string& module,
                         const std::vector<std::string>& packages, const std::string& source);
  std::pair<std::set<std::string>, Error> installedSet() const;
  std::vector<std::pair<std::string, int64_t>> aptSizes(const std::vector<std::string>& names) const;
  void lookUpSizes();

  InstallConfig cfg_;
  modgate::ModuleGate* gate_;
  base::log::Logger log_;
  std::shared_ptr<installer::Ops> ops_;
  std::shared_ptr<installer::Local> local_;

  // The job lock: the current job and everything in it.
  mutable std::mutex mu_;
  std::optional<Job> job_;
  // The job this start found running, and marked failed, until looked at.
  bool cutShort_ = false;

  // The size cache.
  std::mutex sizeMu_;
  std::map<std::string, int64_t> sizes_;
  std::map<std::string, base::time::Time> sizeMiss_;
  base::time::Duration sizeRetry_;
  std::set<std::string> sizeWant_;
  bool sizeLooking_ = false;

  // The job bodies and the size look-up. The context ends when the
  // installer goes, so running commands get their gentle stop; a body that
  // ends then leaves its record as it stands, which the next start reads
  // as cut short.
  base::context::Scoped stopping_{base::context::WithCancel(base::context::Background())};
  bool closing_ = false;
  base::sync::TaskGroup tasks_;
};

std::unique_ptr<Installer> NewInstaller(InstallConfig cfg, modgate::ModuleGate* gate);

// Readers of apt's output that make a one-line problem of it.
std::vector<std::string> simulated(const std::string& output, const std::string& kind);
std::vector<std::string> mergeSorted(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::string aptErrors(const std::string& output);
std::string aptDistrust(const std::string& output);
std::string lastLine(const std::string& output);
std::string bundleProblem(const std::string& apt_problem);

// "core.modules.install", "core.modules.remove" and "core.modules.job".
Error RegisterInstallVerbs(server::Registry& reg, Installer& in);

}  // namespace zevra::broker::install
