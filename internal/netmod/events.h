// The module's network watchers wired to its event hub: which watchers
// run and their restarts, the moments network changes become (with link
// flapping summed up), and the card and topic refreshes that follow them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/modevents/modevents.h"
#include "internal/netmod/homecards.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::netmod {

using base::errors::Error;
using base::time::Duration;

// "wireless", "bridge", "vlan" or empty, from what /sys and /proc show of
// the interface.
std::string ifaceKind(const std::string& name, const std::string& sys_net = "/sys/class/net",
                      const std::string& proc_vlan = "/proc/net/vlan");

// The timeline entry for a change, or none. uplink is the WAN interface as
// known before the change.
std::optional<modevents::Moment> momentFor(const netwatch::Change& c, const std::string& uplink,
                                           const std::function<std::string(const std::string&)>& kind);

// Lets a link's first change through at once and sums up the ones that
// follow within the window into one later moment, so a flapping port
// yields one moment per window.
class flapLimiter {
 public:
  flapLimiter(Duration window, std::function<void(const modevents::Moment&)> say, base::sync::TimerService& timers,
              base::time::Clock& clock);
  // Stops every pending summary.
  ~flapLimiter();

  void offer(const std::string& iface, bool up, const modevents::Moment& m);
  void settle(const std::string& iface);

 private:
  struct flapState {
    std::optional<base::time::SteadyTime> saidAt;
    bool saidUp = false;
    bool nowUp = false;
    std::optional<modevents::Moment> latest;
    int changes = 0;
    base::sync::TimerHandle timer;
  };
  const Duration window_;
  const std::function<void(const modevents::Moment&)> say_;
  base::sync::TimerService& timers_;
  base::time::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, flapState> ifs_;
};

// What netEvents runs and where it publishes; the defaults are the
// product's, tests replace them.
struct EventsConfig {
  base::time::Clock* clock = nullptr;  // the system clock when null
  Duration retry = 10 * base::time::kSecond;
  Duration flapWindow = 30 * base::time::kSecond;
  Duration pace = 2 * base::time::kSecond;
  std::function<Error(const base::context::Context&, const std::function<void(const std::vector<netwatch::Change>&)>&)>
      watch = netwatch::Watch;
  std::function<Error(const base::context::Context&, const std::string&, const std::function<void()>&)> watchFile =
      netwatch::WatchFile;
  std::function<Error(const base::context::Context&, const std::function<void(int)>&)> watchConntrack =
      netwatch::WatchConntrack;
  std::function<std::string(const std::string&)> kind = [](const std::string& n) { return ifaceKind(n); };
  // The hub's Publish when not set.
  std::function<void(modevents::Event)> publish;
};

// Everything watchNetwork starts. Its tasks end with the context it was
// given; the destructor waits for them, so destroy it after that context
// has ended and before the hub and the home-card state go.
class netEvents {
 public:
  netEvents(const base::context::Context& ctx, modevents::Hub& hub, homeCards& cards, std::string leases,
            base::log::Logger logger, EventsConfig cfg = {});
  ~netEvents();
  netEvents(const netEvents&) = delete;
  netEvents& operator=(const netEvents&) = delete;

  // Starts the watchers and registers the conntrack want.
  void start();
  // One batch of netlink changes.
  void batch(const std::vector<netwatch::Change>& changes);
  // The hub's call when the "conntrack" want gains its first reader (true)
  // or loses its last (false).
  void wantConntrack(bool on);
  // Whether a conntrack watcher is recorded as running.
  bool conntrackRunning();

 private:
  struct pacer;
  void runWatcher(const std::string& name,
                  const std::function<Error(const base::context::Context&)>& fn);
  void runConntrack(const base::context::Context& child, uint64_t gen, base::context::CancelFunc cancel);
  void publish(modevents::Event ev);

  const base::context::Context ctx_;
  modevents::Hub& hub_;
  homeCards& cards_;
  const std::string leases_;
  const base::log::Logger logger_;
  EventsConfig cfg_;
  base::time::Clock& clock_;
  // Closed first by the destructor (pending summaries and nudges
  // stopped, a running one waited for), so no timer outlives what it uses.
  base::sync::TimerService timers_;
  std::unique_ptr<flapLimiter> flaps_;

  // The running conntrack watcher; gen tells a failing watcher on its way
  // out from a newer one started since.
  std::mutex wantMu_;
  struct running {
    uint64_t gen = 0;
    base::context::CancelFunc cancel;
  };
  std::optional<running> conntrack_;
  uint64_t gens_ = 0;

  base::sync::TaskGroup tasks_;
};

// The program's call: builds the wiring, starts it and hands it back.
std::unique_ptr<netEvents> watchNetwork(const base::context::Context& ctx, modevents::Hub& hub, homeCards& cards,
                                        const std::string& leases, const base::log::Logger& logger);

}  // namespace zevra::netmod
