// Debian's updates, installed by the broker once a night in a slot of its
// own and on request, with a memory of whether the machine needs a
// restart.
//
// Every machine gets its own time of night (from its host name), so a
// household of machines, or many households behind one mirror, do not all
// upgrade at once. The nightly run may start anywhere in the two hours
// from the slot; "tried" in the state file remembers that tonight's run
// started, so a broker restart inside the window does not start a second
// one, and a run a person asked for never stands in for the night's.
//
// The root work is the install daemon's "os" operation, run as an install
// job; "check" only looks at the running kernel and the programs still
// mapping deleted libraries, so it is cheap enough to run every few hours.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/install/install.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"
#include "internal/installer/ops.h"

namespace zevra::osupdates {

using base::context::Context;
using base::errors::Error;
using base::time::Duration;
using base::time::Time;
namespace json = base::json;

struct OSUpdatesConfig {
  // Runs the update job and holds the state directory; without one Tick
  // does nothing and install answers a problem.
  broker::install::Installer* Installer = nullptr;
  // Absent: no audit line.
  broker::server::Auditor* Auditor = nullptr;
  // Absent: no settled entries.
  broker::server::settledFeed* Settled = nullptr;
  std::optional<base::log::Logger> Logger{};
  // The wall clock; none: the system clock.
  std::function<Time()> Now{};
  // Empty: the system's host name, read once.
  std::string Hostname{};
  // Whether a release upgrade is pending; none: never.
  std::function<bool()> Pending{};
  // The tick and the restart-check periods; zero: 60 s and 6 h.
  Duration Every{};
  Duration CheckEvery{};
  // The ticker's clock of Run; none: the system clock.
  base::time::Clock* Clock = nullptr;
};

// One finished run, nightly or asked for.
struct osRun {
  Time At{};
  std::string By{};
  bool OK = false;
  std::string Problem{};
  std::string Summary{};
  std::vector<installer::OSPackage> Installed{};
  std::vector<installer::OSPackage> Removed{};
  void JsonFields(json::Fields& f);
};

// "os-updates.json".
struct osState {
  bool Off = false;
  // When the last nightly run started.
  Time Tried{};
  std::optional<osRun> Last{};
  installer::OSRestart Restart{};
  // When the restart need was last learned.
  Time CheckedAt{};
  void JsonFields(json::Fields& f);
};

// What core.os.state answers.
struct osView {
  bool Auto = false;
  std::string Slot{};
  installer::OSRestart Restart{};
  bool Running = false;
  std::optional<Time> Next{};
  std::optional<osRun> Last{};
  std::optional<Time> CheckedAt{};
  std::optional<broker::install::Job> Job{};
  void JsonFields(json::Fields& f);
};

// The name the nightly runs are told by.
inline constexpr std::string_view kNightly = "the nightly updates";

class OSUpdates {
 public:
  explicit OSUpdates(OSUpdatesConfig cfg);
  OSUpdates(const OSUpdates&) = delete;
  OSUpdates& operator=(const OSUpdates&) = delete;

  // The nightly task: a tick at once, then one per Every until ctx ends.
  void Run(const Context& ctx);
  // One decision: start tonight's run, or look at the restart need.
  void Tick(const Context& ctx);
  // How long after local midnight this machine's window opens.
  Duration Slot() const;
  // When the next nightly run is due to start.
  Time Next(const Time& now, const osState& st) const;
  osView State() const;
  // Starts the update job; the job, or a problem sentence.
  broker::install::Started install(const std::string& by, bool nightly);

  osState load() const;
  // Applies a change to the stored state under the lock; the changed
  // state, also when it could not be saved.
  osState update(const std::function<void(osState&)>& change);
  // Switches the nightly install on or off; a failure means the stored
  // setting is as it was.
  Error set(bool on);
  Time slotOn(const Time& t) const;
  const OSUpdatesConfig& config() const { return cfg_; }

 private:
  Error save(const osState& st) const;
  std::string path() const;
  void check(const Context& ctx);
  void report(const installer::OSRestart& restart, const osRun& run);
  std::string body(broker::install::runner& r, const std::string& by);

  OSUpdatesConfig cfg_;
  base::log::Logger log_;
  std::mutex mu_;
  // A restart check succeeded since the broker started.
  std::atomic<bool> looked_{false};
  // A failed check has been logged since the broker started.
  std::atomic<bool> saidFail_{false};
};

// Fills the defaults; reads nothing but the host name.
std::unique_ptr<OSUpdates> NewOSUpdates(OSUpdatesConfig cfg);

// 2 h plus the 32-bit FNV-1a of the host name modulo 180 minutes.
Duration slotFor(std::string_view hostname);

// Step 1's detail after a run: "no restart needed", or why one is.
std::string restartWords(const installer::OSRestart& r);
// The names joined by ", ", the ones past n told as " and %d more".
std::string listWords(const std::vector<std::string>& names, size_t n);

// The check of every broker verb that takes no arguments.
using broker::server::osNoArgs;
// The answer of a verb that starts an install job: {"ok": true, "job":
// the job}, or the refusal declined.
broker::server::VerbResult jobAnswer(const broker::install::Started& s);
// core.os.set's {"auto": bool}, strictly.
base::errors::Result<bool> osSetArgs(const json::Raw& args);

// core.os.state, core.os.set, core.os.install.
Error RegisterOSUpdatesVerbs(broker::server::Registry& reg, OSUpdates& u);

}  // namespace zevra::osupdates
