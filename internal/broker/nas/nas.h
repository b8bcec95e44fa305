// The broker's NAS module: "nas.state" (the disks, which of them Zevra
// mounts, how full they are and how their mirrors stand) and the disk job
// verbs. The broker changes no disk itself: a disk verb checks the request
// against what it reads of the machine, then starts one job whose body
// hands the request to the install daemon, which does the root work and
// checks again.
#pragma once

#include <atomic>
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
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/installer/ops.h"
#include "internal/nas/checks.h"
#include "internal/nas/disks.h"
#include "internal/nas/share.h"

namespace zevra::broker::nas {

namespace lib = zevra::nas;
using base::context::Context;
using base::errors::Error;
namespace json = base::json;

struct NASConfig {
  // Where disks, pools and mounts are read; all three the machine's own
  // when Sys is empty.
  lib::Roots Roots{};
  // The mount units ("srv-" + name + ".mount") and the scrub timers.
  std::string UnitDir{};
  // The app units ("zevra-" + id + ".service"); UnitDir when empty.
  std::string AppUnits{};
  // Each disk is mounted at its name under it.
  std::string MountRoot{};
  install::Installer* Installer = nullptr;
  modgate::ModuleGate* Gate = nullptr;
  // Where each disk job's end is written, beside the line of the verb that
  // started it; none: not written.
  server::Auditor* Auditor = nullptr;
  std::optional<base::log::Logger> Logger{};
  // The wall clock of tending; none: the system clock.
  base::time::Clock* Clock = nullptr;
  // Queues the tending task, which runs until its context ends.
  std::function<void(std::function<void(const Context&)>)> StartTask{};
  // The period of mirror tending; none below or at 0.
  base::time::Duration Tend{};
  // How long a mirror stays unmounted before tending acts; 180 s when 0.
  base::time::Duration HalfWait{};
  // The mirror notes; "mirrors" under StateDir.
  std::string NoteDir{};
  std::string UdevRulesDir{};
  // shares.json, logins.json, the scrub results ("scrub"), the notes.
  std::string StateDir{};
  std::string SmbConf{};
  std::string Passwd{};
  std::vector<std::string> Systemctl{};
  std::string Useradd{};
  std::string Userdel{};
  std::string Groupadd{};
  // Run while anything is shared; the defaults only when none is given.
  std::optional<std::vector<std::string>> Services{};
  // Kept stopped; the defaults only when none is given.
  std::optional<std::vector<std::string>> Off{};
  std::vector<std::string> Smbstatus{};
  std::vector<std::string> Smbcontrol{};
};

// What a disk job cut short left: whether it had got to its end, and
// what is there, for the user; what is empty when the job's kind is not
// looked at.
struct leftBehind {
  bool done = false;
  std::string what{};
};

// What mirrorFacts reads of one Zevra disk.
struct diskFacts {
  lib::Mounted mount{};
  bool found = false;
  lib::MirrorFacts mirror{};
};

// logins.json: every web-tier account, and the share passwords.
struct loginsState {
  std::vector<std::string> accounts{};
  std::vector<std::string> disabled{};
  std::vector<std::string> share_only{};
  std::vector<lib::Login> logins{};
  void JsonFields(json::Fields& f);
};

// One line of the account file, as far as the share accounts need it.
struct passwdEntry {
  int64_t uid = 0;
  std::string comment{};
};

// The Zevra disk a folder lies on.
struct mountFound {
  lib::Mounted mount{};
  bool mounted = false;
  bool found = false;
};

class nasModule : public std::enable_shared_from_this<nasModule> {
 public:
  explicit nasModule(NASConfig cfg);

  const NASConfig& cfg() const { return cfg_; }
  const base::log::Logger& log() const { return log_; }

  // The disks Zevra mounts, and their names.
  std::pair<std::vector<lib::Mounted>, std::set<std::string>> taken() const;
  // Checks the request and starts its job; the declining sentence, or
  // the started job.
  install::Started job(const installer::DiskRequest& req, const proto::Actor& actor);
  // The installed apps that keep a folder or their data at or below at.
  std::vector<std::string> appsOn(const std::string& at) const;
  // The job's body, its end written to the audit log: the verb that
  // started it, who asked, what it works on, and "ok" for done or "error"
  // with its problem.
  install::Body audited(const std::string& verb, const proto::Actor& actor, const std::string& what,
                        install::Body body) const;
  // What the disk job op on the disk name (and device, when it names
  // one) left behind, looked at now.
  leftBehind lookAt(const std::string& op, const std::string& name, const std::string& device) const;
  // The record of a job of this family that a restart cut short, made to
  // say what it left, and its end audited.
  void afterRestart(install::Job& j) const;
  // Why no disk job may run: the in-process installer's disk jobs would
  // read or change other paths than these checks read; "" when they are
  // the same, or the jobs run elsewhere.
  std::string jobsApart() const;
  // The "nas.state" object.
  json::Value state();
  diskFacts mirrorFacts(const std::string& name) const;
  bool unitMirrored(const std::string& name) const;
  // The mirror members of a disk's entry in "nas.state"; used is the
  // bytes in use on it.
  void mirrorState(json::Object& out, const lib::Mounted& m, const std::vector<lib::Disk>& disks,
                   const std::vector<lib::Mounted>& zevra, int64_t used) const;

  // The first reason found for tending, or "".
  std::string needTend();
  // One look: at most one tend request and one log line.
  void tendOnce(const Context& ctx);
  // A look every period until ctx ends; the first a period after start.
  void tendLoop(const Context& ctx, base::time::Duration period);
  // The saved shares, in their stored order.
  std::vector<lib::Share> load() const;
  Error save(const std::vector<lib::Share>& shares) const;
  loginsState logins() const;
  std::map<std::string, passwdEntry> passwd() const;
  bool groupExists(const std::string& group) const;
  mountFound mountOf(const std::string& path) const;

  // Makes the accounts, Samba's files and services match the shares and
  // the logins: notes for the user, and the error of the services. The
  // caller holds shareLock().
  std::pair<std::string, Error> apply(const Context& ctx);
  // Switches Samba off.
  Error stop(const Context& ctx);
  std::vector<modgate::HostService> ports() const;
  std::vector<lib::Session> sessions(const Context& ctx) const;
  void endSessions(const Context& ctx, const std::vector<std::string>& accounts) const;

  // Why the share may not be made: the first clash with the saved
  // shares or the listed accounts, or "". Under shareLock().
  std::string clashLocked(const std::string& name, const std::string& was, const std::string& path,
                          const std::map<std::string, std::string>& access) const;
  // The share members of the "nas.state" object.
  void shareState(json::Object& out) const;
  // The Samba packages the gate finds missing for the module.
  std::vector<std::string> sambaMissing() const;

  std::mutex& shareLock() { return mu_; }
  // Whether the last apply left something to try again; under shareLock().
  bool dirty() const { return dirty_; }

 private:
  // The steps of the job the request would start, or the refusal.
  std::pair<std::vector<std::string>, std::string> check(const installer::DiskRequest& req,
                                                         const std::vector<lib::Disk>& disks,
                                                         const std::vector<lib::Mounted>& zevra);

  Error run(const Context& ctx, const std::vector<std::string>& argv) const;
  Error systemctl(const Context& ctx, const std::vector<std::string>& args) const;
  bool enabled(const Context& ctx, const std::string& unit) const;
  bool active(const Context& ctx, const std::string& unit) const;
  bool quietly(const Context& ctx, const std::string& verb, const std::string& unit) const;

  NASConfig cfg_;
  base::log::Logger log_;

  // When tending first saw each Zevra disk not mounted.
  mutable std::mutex seenMu_;
  std::map<std::string, base::time::Time> unmounted_;
  base::time::Time now() const;
  // When tending first saw the disk not mounted; zero once it is.
  base::time::Time unmountedSince(const std::string& name, bool unmounted);
  // Why one btrfs disk needs the install daemon's tending, or "".
  std::string mirrorNeeds(const lib::Mounted& m, const std::vector<lib::Disk>& disks);

  // Whether tending has logged that the jobs' paths are not the checks'.
  std::atomic<bool> apartSaid_{false};

  // Serialises the share changes; dirty asks the next one to apply again.
  std::mutex mu_;
  bool dirty_ = false;
};

// Writes one disk job's end to the audit log as a line of the verb that
// started it: result "ok" or "error", detail what became of it.
void auditEnd(server::Auditor* auditor, const std::string& verb, const proto::Actor& actor, const std::string& result,
              const std::string& detail);

// A record with JSON fields as a dynamic value; null when it cannot be.
template <class T>
json::Value valueOf(const T& v) {
  auto text = json::Marshal(v);
  auto parsed = text.ok() ? json::Parse(*text) : base::errors::Result<json::Value>(text.error());
  return parsed.ok() ? *parsed : json::Value();
}

// The settings with every default filled in, in the order later ones
// need the earlier; the state and Samba folders are made on the way.
NASConfig withDefaults(NASConfig cfg);

// The share verbs and the module's hooks, registered before the disk verbs.
[[nodiscard]] Error registerShares(server::Registry& reg, const std::shared_ptr<nasModule>& m);

[[nodiscard]] Error RegisterNASVerbs(server::Registry& reg, const NASConfig& cfg);

}  // namespace zevra::broker::nas
