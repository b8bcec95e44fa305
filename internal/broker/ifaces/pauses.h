// Device pauses: one device's internet, or everyone's, cut until a chosen
// time or until it is resumed. The store keeps them in "paused.json"; the
// firewall renders one drop rule for each active pause, and ended pauses
// are lifted within one prune period.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/ifaces/statefile.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::ifaces {

struct Pause {
  std::string MAC;  // a lower-case hardware address, or "everyone"
  std::optional<base::time::Time> Until;
  base::time::Time At;
  std::string By;
  int64_t Person = 0;

  void JsonFields(base::json::Fields& f);
};

struct PausesConfig {
  std::string Path;  // "paused.json" in fw_state_dir
  // Whether this machine routes the devices' traffic; absent: it does.
  std::function<bool()> Available;
  // Told after a change, with the store's lock released.
  std::function<void(const base::context::Context&)> Changed;
  // A non-empty text refuses changes for now, with that text as the
  // reason: they could not reach the firewall until then. Called with the
  // store's lock released.
  std::function<std::string()> Held;
  // The clock of the pauses' ends and of the prune loop; absent: the
  // system clock.
  base::time::Clock* Clock = nullptr;
  std::optional<base::log::Logger> Logger;
  // The prune period; zero: 30 s.
  base::time::Duration Every;
};

// "everyone", or a lower-case hardware address.
bool pauseTarget(const std::string& target);

class Pauses {
 public:
  explicit Pauses(PausesConfig cfg);

  // The active pauses, by target.
  std::vector<Pause> List();
  // Their targets: the firewall's paused devices.
  std::vector<std::string> MACs();
  bool Available() const { return !cfg_.Available || cfg_.Available(); }
  std::string Held() const { return cfg_.Held ? cfg_.Held() : ""; }
  // The pause as recorded, and a problem (empty on success).
  std::pair<Pause, std::string> Set(const base::context::Context& ctx, std::string target,
                                    std::optional<base::time::Time> until, int64_t person, const std::string& by);
  std::pair<bool, std::string> Clear(const base::context::Context& ctx, std::string target);
  // Takes ended pauses off; how many.
  int Prune(const base::context::Context& ctx);
  // Prunes at once and then every period until ctx ends.
  void Run(const base::context::Context& ctx);

 private:
  base::time::Time now() const;
  bool active(const Pause& p, base::time::Time now) const { return !p.Until || now.Before(*p.Until); }
  // Every valid entry, ended ones too, by target: shared with the kept
  // copy; load gives a copy of its own to change.
  base::errors::Result<std::shared_ptr<const std::vector<Pause>>> kept();
  base::errors::Result<std::vector<Pause>> load();
  base::errors::Error save(std::vector<Pause> pauses);
  void changed(const base::context::Context& ctx) const {
    if (cfg_.Changed) cfg_.Changed(ctx);
  }

  PausesConfig cfg_;
  std::mutex mu_;
  KeptRecords<Pause> kept_;  // under mu_
};

// Registers "core.pause.state", "core.pause.set" and "core.pause.clear".
base::errors::Error RegisterPauseVerbs(server::Registry& reg, std::shared_ptr<Pauses> store);

}  // namespace zevra::broker::ifaces
