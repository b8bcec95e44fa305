/*
 * Builds the small callables that start-up passes between families, and holds background tasks
 * back until they may start. The callables consult their source when called, not when built, so a
 * value filled in later is still seen; several capture a raw pointer or this, whose target must
 * outlive them. heldTasks queues work under its mutex until Release flips released_ for good, then
 * hands work straight to its task group.
 */
#include "internal/brokerd/joins.h"

#include "internal/apps/apps.h"
#include "internal/base/fs/path.h"
#include "internal/broker/modgate/gate.h"
#include "internal/upgrade/install.h"

namespace zevra::brokerd {

void heldTasks::Go(std::function<void()> fn) {
  {
    // The flag is tested and the task queued under one lock; otherwise Release could empty held_
    // between the two and leave the task waiting.
    std::lock_guard<std::mutex> lock(mu_);
    if (!released_) {
      held_.push_back(std::move(fn));
      return;
    }
  }
  group_.Go(std::move(fn));
}

void heldTasks::Release() {
  std::vector<std::function<void()>> held;
  {
    // Swapping under the lock and starting outside it lets a started task call Go without meeting
    // a held mutex. A second Release finds held_ empty and starts nothing.
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    held.swap(held_);
  }
  for (std::function<void()>& fn : held) group_.Go(std::move(fn));
}

size_t heldTasks::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

std::function<base::errors::Error(const std::string& name)> localNameJoin(
    std::function<bool()> routes, std::function<std::string()> lanAddr,
    std::function<base::errors::Error(const std::string& name, const std::string& addr)> setLocalName) {
  return [routes = std::move(routes), lanAddr = std::move(lanAddr),
          set = std::move(setLocalName)](const std::string& name) -> base::errors::Error {
    if (!routes()) return base::errors::Error();
    // Read once, so the address tested for empty is the one passed on.
    const std::string addr = lanAddr();
    if (addr.empty()) return base::errors::Error();
    return set(name, addr);
  };
}

bool dnscryptInstalled(const std::string& dpkg_status) {
  auto [installed, err] = broker::modgate::dpkgInstalled(dpkg_status);
  return err.ok() && installed.count("dnscrypt-proxy") > 0;
}

bool upgradePending(const std::string& upgrade_dir) {
  upgrade::Config cfg;
  cfg.WorkDir = upgrade_dir;
  base::errors::Result<std::optional<upgrade::State>> st = upgrade::ReadState(cfg);
  // An error counts as pending: only a successful read that finds no record gives false.
  return !st.ok() || st->has_value();
}

std::function<void(const base::context::Context&)> midnightJoin(
    std::function<std::pair<bool, base::errors::Error>()> midnightLog, base::log::Logger logger) {
  return [midnightLog = std::move(midnightLog), logger = std::move(logger)](const base::context::Context&) {
    auto [switched_off, err] = midnightLog();
    if (!err.ok()) {
      logger.Printf("lookups logged for today only: %v", err);
    } else if (switched_off) {
      logger.Print("lookups logged for today only: switched off at midnight");
    }
  };
}

std::function<base::errors::Error(const base::context::Context&)> reloadBlocklistsJoin(
    const broker::dhcp::BlocklistConfig* cfg) {
  // Captures the pointer, not a copy, so each call reads the current settings.
  return [cfg](const base::context::Context&) { return broker::dhcp::ReloadBlocklists(*cfg).error(); };
}

std::vector<std::string> installedApps(const broker::modgate::ModuleGate& gate) {
  std::vector<std::string> ids;
  for (const apps::App& a : apps::All()) {
    if (gate.AppInstalled(a).first) ids.push_back(a.ID);
  }
  return ids;
}

std::function<std::pair<std::string, std::string>()> wifiLanJoin(const broker::server::NetRoles* roles) {
  return [roles] { return std::make_pair(roles->Lan(), roles->LanAddr()); };
}

std::function<void(broker::vpn::ApplyFn)> tunnelCells::exportApply() {
  // The functions returned here and below capture this, so a tunnelCells must stay at its address
  // while they may run; they would not follow a copy.
  return [this](broker::vpn::ApplyFn fn) { applyTunnel = std::move(fn); };
}

broker::vpn::ClearFn tunnelCells::clear() {
  return [this](const base::context::Context& ctx) -> base::errors::Result<bool> {
    // Tested at call time, since the WireGuard side takes this function before clearSplit is
    // filled.
    if (!clearSplit) return false;
    return clearSplit(ctx);
  };
}

broker::vpn::SplitOpFn tunnelCells::pause() {
  return [this](const base::context::Context& ctx) {
    return pauseSplit ? pauseSplit(ctx) : base::errors::Error();
  };
}

broker::vpn::SplitOpFn tunnelCells::resume() {
  return [this](const base::context::Context& ctx) {
    return resumeSplit ? resumeSplit(ctx) : base::errors::Error();
  };
}

std::function<void(broker::vpn::ClearFn)> tunnelCells::exportClear() {
  return [this](broker::vpn::ClearFn fn) { clearSplit = std::move(fn); };
}

std::function<void(broker::vpn::SplitOpFn, broker::vpn::SplitOpFn)> tunnelCells::exportPause() {
  return [this](broker::vpn::SplitOpFn p, broker::vpn::SplitOpFn r) {
    pauseSplit = std::move(p);
    resumeSplit = std::move(r);
  };
}

}  // namespace zevra::brokerd
