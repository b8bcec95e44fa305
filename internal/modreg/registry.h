// zevra-api's registry of the modules it found at start-up: their records,
// one reverse proxy per module towards its Unix socket, the re-tests of
// whether each daemon answers, what the broker reports about each module,
// and the event pumps that republish the events of modules that declare
// channels in zevra-api's events hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/events/events.h"
#include "internal/modreg/manifest.h"
#include "internal/modreg/proxy.h"

namespace zevra::modreg {

// One Debian package of a module as the broker reports it.
struct PackageState {
  std::string Name;
  bool Installed = false;
  int64_t Size = 0;  // bytes to download

  void JsonFields(base::json::Fields& f);
};

// The broker's report on one module ("core.modules.state" answers a list
// of them under "modules"). Keys it does not know are ignored.
struct State {
  std::string ID;
  bool Enabled = false;
  std::string Why;
  bool ForcedOff = false;
  std::optional<base::time::Time> Changed;
  std::string By;
  std::string Effect;
  base::json::Raw Notice;
  std::vector<std::string> Apps;
  std::vector<PackageState> Packages;

  void JsonFields(base::json::Fields& f);
};

// One line of a module's channel event stream.
struct outboundEvent {
  std::string Channel;
  std::string Type;
  base::json::Raw Data;

  void JsonFields(base::json::Fields& f);
};

class Registry {
 public:
  // hub is zevra-api's events hub; without a logger, lines go to standard
  // error.
  explicit Registry(events::Hub hub, std::optional<base::log::Logger> logger = std::nullopt);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Settings, set before Load.
  // The name of the browser's session cookie, which proxied requests do
  // not carry on to the modules.
  std::string SessionCookie = "zevra_session";
  // The clock of the pumps' waits; none means the system clock.
  base::time::Clock* Clock = nullptr;
  // Whether a module's socket answers; none: a dial of at most 300 ms.
  std::function<bool(const std::string& socket)> Probe;

  // Discovers the modules under dir and takes in those not held yet,
  // registering their channels in the hub. Gives discovery's problems, then
  // the channel registrations that failed.
  std::vector<Error> Load(std::string_view dir);

  // Copies of every module in load order.
  std::vector<Module> List() const;
  // A copy of one module.
  std::optional<Module> Get(std::string_view id) const;
  // A number that changes whenever a record may have: every load, re-test
  // and report of the broker counts. Whoever keeps something worked out
  // from List() works it out again once this differs.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The module's reverse proxy, safe for many requests at once.
  std::shared_ptr<ModuleProxy> Proxy(std::string_view id) const;

  // Whether the module answers now; stores the outcome. A group answers
  // when it has parts and every part does.
  bool RecheckOne(std::string_view id);
  // Re-tests every module.
  void Recheck();
  // Applies the broker's report.
  void SetStates(const std::vector<State>& states);

  // Starts one pump per module that declares a channel, each a task of
  // tasks that runs until ctx ends.
  void StartPumps(const base::context::Context& ctx, base::sync::TaskGroup& tasks);

 private:
  // What the broker last reported of a module's own packages, kept apart
  // so that the packages of hidden requirements are added to it afresh on
  // every report instead of piling up.
  struct ownPackages {
    std::vector<std::string> missing;
    int64_t size = 0;
  };

  base::time::Clock& clock() const { return Clock ? *Clock : base::time::SystemClock(); }
  bool answers(const std::string& socket) const;
  void pump(const base::context::Context& ctx, const Module& m);
  std::pair<int64_t, Error> drainOnce(const base::context::Context& ctx, const Module& m, base::http::Client& client);

  // Counts the writes; raised under mu_ before it is released.
  std::atomic<uint64_t> generation_{0};
  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, Module, std::less<>> modules_;
  std::map<std::string, std::shared_ptr<ModuleProxy>, std::less<>> proxies_;
  std::map<std::string, ownPackages, std::less<>> own_;
  std::vector<std::string> order_;
  events::Hub hub_;
  base::log::Logger logger_;
};

// Whether something listens on the Unix socket at path, within 300 ms.
bool socketAnswers(const std::string& path);

}  // namespace zevra::modreg
