// The broker's line-sharing family: fair sharing of the internet line
// (cake on the WAN port and on an ifb device for downloads, with device
// priorities and boosts), the measurement of the line's speeds that sharing
// needs, and the per-device usage counters that daily allowances read.
//
// What is put in force comes from the renderers (qos for sharing, nftusage
// for the counters); this family decides when to run it and what to do when
// it fails. Sharing is either wholly in place or wholly taken away: every
// failure on the way in takes it away again.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/registry.h"
#include "internal/nftusage/nftusage.h"
#include "internal/qos/qos.h"

namespace zevra::broker::shaping {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::time::Duration;
using base::time::Time;

// Where the speed test goes when the configuration names none.
inline constexpr std::string_view kDefaultSpeedTest = "https://speed.cloudflare.com";
// The settings' file in the state directory.
inline constexpr std::string_view kShapingFile = "shaping.json";
// Beside it, the port the queues were put on, while they may be there:
// a broker that restarts after the uplink moved still takes them away.
inline constexpr std::string_view kAppliedFile = "shaping-port.json";

// The family's settings. Start-up fills it once; empty fields take the
// defaults named beside them.
struct ShapingConfig {
  std::string StateDir;  // fw_state_dir
  std::string NftPath;   // "nft"
  std::string IPPath;    // "ip"
  std::string TcPath;    // "tc"
  // Whether this machine routes the household's traffic; absent: it does.
  std::function<bool()> Available;
  // The WAN and LAN ports, asked at every use so that a changed role is
  // seen at once.
  std::function<std::string(const Context&)> Wan;
  std::function<std::string()> Lan;
  std::string SpeedTest;  // kDefaultSpeedTest
  // How long each direction of a measurement runs; 10 s.
  Duration MeasureFor;
  // The clock of times stored, boosts, the upkeep's ticker and the
  // measurement's windows; absent: the system clock.
  base::time::Clock* Clock = nullptr;
  Duration Every;  // the upkeep's period: 30 s
  std::optional<base::log::Logger> Logger;
  // Takes the upkeep loop: the broker starts it once the process is
  // confined and ends its context on the way out. Absent: no loop.
  std::function<void(std::function<void(const Context&)>)> StartTask;
};

// What one command gave: its standard output (with standard error joined,
// unless stdout_only) and, on failure, how it ended: its standard error
// when kept apart and not empty, else the exit or why it did not start.
struct cmdOutput {
  std::string output;
  errors::Error err;
};
// Runs argv (no shell) under ctx, with input as its standard input.
cmdOutput execute(const Context& ctx, const std::vector<std::string>& argv, const std::optional<std::string>& input,
                  bool stdout_only);

// The progress of the last measurement, replaced whole at each step.
struct MeasureRecord {
  std::string step{};  // "download", "upload", "done" or "failed"
  std::optional<Time> started{};
  std::optional<int64_t> down_kbit{};
  std::optional<int64_t> up_kbit{};
  std::optional<std::string> problem{};
  void JsonFields(json::Fields& f);
};

// The line-sharing store: "shaping.json", what is in force, and the
// measurement. Lock order: mu_, then mmu_.
class Shaping {
 public:
  explicit Shaping(ShapingConfig cfg);
  // Ends a running measurement and waits for it.
  ~Shaping();
  Shaping(const Shaping&) = delete;
  Shaping& operator=(const Shaping&) = delete;

  // The answer of "core.shaping.state".
  json::Value State(const Context& ctx);
  // Switches sharing and sets the speeds (0 keeps a speed); a problem
  // sentence, empty on success.
  std::string Set(const Context& ctx, std::optional<bool> enabled, int64_t down_kbit, int64_t up_kbit);
  // A lasting level (boost 0) or a boost of high priority; a problem
  // sentence, empty on success.
  std::string Priority(const Context& ctx, const std::string& mac, const std::string& level, Duration boost,
                       const std::string& actor);
  // Ends the boosts whose time is up and puts the settings in force.
  errors::Error Reconcile(const Context& ctx);
  // Reconciles now and then every period until ctx ends; a failure is
  // logged only when its text changed.
  void Run(const Context& ctx);
  // Starts a measurement in the background; a problem sentence, empty
  // when it started.
  std::string Measure(const std::string& actor);

 private:
  // Runs one command; "ip", "tc" and "nft" are the configured paths. A
  // failure reads "<the arguments>: <what it said, or how it ended>".
  cmdOutput run(const Context& ctx, const qos::Command& argv, const std::optional<std::string>& input = std::nullopt,
                bool stdout_only = false);
  // The rest need mu_.
  qos::Model read();
  errors::Error write(const qos::Model& m);
  errors::Error apply(const Context& ctx, const qos::Model& m);
  // Takes sharing away from wan and from the port it was put on, if that
  // was another. Without a plan of ours in force it first asks whether
  // an earlier run left one, unless told that one may be half in place.
  void remove(const Context& ctx, const std::string& wan, bool surely = false);
  bool inPlace(const Context& ctx, const std::string& wan);
  // Records the port the queues go on (empty: none), before they go.
  void setAppliedWan(const std::string& wan);
  // Writes and puts in force, with the answers of Set and Priority.
  std::string record(const Context& ctx, const qos::Model& m);
  bool available() const;

  void measurement(const std::string& actor);
  void setMeasure(MeasureRecord r);

  ShapingConfig cfg_;
  base::time::Clock& clock_;
  base::log::Logger log_;

  std::mutex mu_;
  std::string applied_;
  // The port the queues of applied_ are on, or were put on by an earlier
  // run (kAppliedFile).
  std::string appliedWan_;
  std::atomic<bool> measuring_{false};
  std::mutex mmu_;
  std::optional<MeasureRecord> measure_;

  // Ends with the store, so a measurement does not outlive it.
  base::context::Scoped life_{base::context::WithCancel(base::context::Background())};
  // Last, so it is destroyed first and waits while the rest still stands.
  base::sync::TaskGroup tasks_;
};

// One direction's speed in kbit/s from what was counted after the warm-up:
// elapsed is the time since the start, warm-up included.
int64_t kbitPerSecond(uint64_t bytes, Duration elapsed, Duration warmup);

// The usage counters' settings.
struct UsageConfig {
  std::string NftPath;  // "nft"
  std::function<bool()> Available;
  std::function<std::string()> Lan;
  base::time::Clock* Clock = nullptr;
  std::optional<base::log::Logger> Logger;
};

// What "core.usage.read" answers.
struct UsageReading {
  bool available = false;
  Time since;  // the zero time: nothing counted
  std::map<std::string, nftusage::Count> devices;
  void JsonFields(json::Fields& f);
};

// The table "zevra_usage", counting exactly the devices last asked for.
class Usage {
 public:
  explicit Usage(UsageConfig cfg);
  // macs: cleaned. Fails with a broker error (EBADARGS or EFAILED).
  errors::Result<UsageReading> Read(const Context& ctx, const std::vector<std::string>& macs);

 private:
  UsageConfig cfg_;
  base::time::Clock& clock_;
  base::log::Logger log_;
  std::mutex mu_;
  std::string installed_;  // the text loaded, without its stamp
  Time since_;
};

// The store, its four verbs, and its upkeep loop through StartTask.
errors::Error RegisterShapingVerbs(server::Registry& reg, const ShapingConfig& cfg);
// The four verbs over a store made by the caller.
errors::Error registerShapingVerbs(server::Registry& reg, const std::shared_ptr<Shaping>& store,
                                   const std::string& state_dir);
// "core.usage.read".
errors::Error RegisterUsageVerbs(server::Registry& reg, const UsageConfig& cfg);

}  // namespace zevra::broker::shaping
