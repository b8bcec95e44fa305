// The small operations start-up builds so that two verb families meet
// without knowing each other, and the held start of background work. Each
// join takes what it reads as an operation, so a test gives it stand-ins
// for the families on either side.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/vpn/vpn.h"

namespace zevra::brokerd {

// Background work asked for during start-up waits here until the process
// is confined: the kernel confines only the threads that exist when it is
// applied, so a thread started earlier would stay outside. From Release
// on, work starts at once. Safe from any thread. The group is its own and
// goes first on the way out, waiting for every task while a task may still
// hand over more work.
class heldTasks {
 public:
  heldTasks() = default;
  heldTasks(const heldTasks&) = delete;
  heldTasks& operator=(const heldTasks&) = delete;

  void Go(std::function<void()> fn);
  // Starts what waits, in the order it was asked for.
  void Release();
  size_t Held() const;
  // Waits for every started task (tests; the destructor waits too).
  void Wait() { group_.Wait(); }

 private:
  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<std::function<void()>> held_;
  base::sync::TaskGroup group_;
};

// The local name: the name given the LAN address through setLocalName
// while routes says so and the LAN address is known; otherwise nothing,
// and success.
std::function<base::errors::Error(const std::string& name)> localNameJoin(
    std::function<bool()> routes, std::function<std::string()> lanAddr,
    std::function<base::errors::Error(const std::string& name, const std::string& addr)> setLocalName);

// Whether the dpkg status file lists dnscrypt-proxy as installed; false
// when it cannot be read.
bool dnscryptInstalled(const std::string& dpkg_status);

// Whether a release upgrade waits in upgrade_dir: its record exists, or
// cannot be read.
bool upgradePending(const std::string& upgrade_dir);

// Midnight for the query-log keeper: midnightLog ends lookups logged for
// today only; a failure and a switch-off are logged, nothing else is.
std::function<void(const base::context::Context&)> midnightJoin(
    std::function<std::pair<bool, base::errors::Error>()> midnightLog, base::log::Logger logger);

// Reload blocklists for the encrypted-DNS watcher: the blocklists rebuilt
// with the settings as they are when it is called (they are filled after
// the watcher is made); only the error is kept.
std::function<base::errors::Error(const base::context::Context&)> reloadBlocklistsJoin(
    const broker::dhcp::BlocklistConfig* cfg);

// The apps listed for module "apps" by "core.modules.state": those of the
// catalogue, in its order, whose units the gate finds, which is how the
// apps family tells an installed app too.
std::vector<std::string> installedApps(const broker::modgate::ModuleGate& gate);

// The LAN of the Wi-Fi: the network roles' LAN interface and address.
std::function<std::pair<std::string, std::string>()> wifiLanJoin(const broker::server::NetRoles* roles);

// The four cells through which the WireGuard family and split tunnelling
// reach each other. They are written while the two register, before any
// task or verb call runs, and only read afterwards, so they need no lock.
struct tunnelCells {
  broker::vpn::ApplyFn applyTunnel;
  broker::vpn::ClearFn clearSplit;
  broker::vpn::SplitOpFn pauseSplit;
  broker::vpn::SplitOpFn resumeSplit;

  // The WireGuard family's side: it hands over its apply, and its split
  // operations do nothing (and clear nothing) while split tunnelling has
  // not registered.
  std::function<void(broker::vpn::ApplyFn)> exportApply();
  broker::vpn::ClearFn clear();
  broker::vpn::SplitOpFn pause();
  broker::vpn::SplitOpFn resume();
  // Split tunnelling's side.
  std::function<void(broker::vpn::ClearFn)> exportClear();
  std::function<void(broker::vpn::SplitOpFn, broker::vpn::SplitOpFn)> exportPause();
};

}  // namespace zevra::brokerd
