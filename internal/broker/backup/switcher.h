// The restore's module switcher: a task of zevra-brokerd that carries out
// the module plan a restore wrote (switching modules through the gate and
// installing what a module still lacks through the install jobs), and puts
// the modules back after an undo. The plan file is its only link to the
// restore verbs; it records there how far it got.
//
// mu_ is held for the whole of a pass, which may wait a long time on an
// install job; State reads the file without it, and the undo verb writes
// the file without it: a pass re-reads the plan before every switch while
// it applies, which is how an undo made meanwhile reaches it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/restore.h"
#include "internal/base/context/context.h"
#include "internal/base/json/value.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"

namespace zevra::broker::backup {

using base::context::Context;
namespace json = base::json;

class RestoreModules {
 public:
  RestoreModules(modgate::ModuleGate* gate, zevra::backup::RestoreConfig rc, base::log::Logger logger);
  RestoreModules(const RestoreModules&) = delete;
  RestoreModules& operator=(const RestoreModules&) = delete;

  // Waits for a running pass.
  void SetInstaller(install::Installer* inst);
  // A pass after first, then one per kick, until ctx ends.
  void Run(const Context& ctx, base::time::Duration first);
  // Asks for another pass without waiting; kicks merge.
  void Kick();
  // Carries the saved plan one step further.
  void Pass(const Context& ctx);
  // The report the state verb passes on; none without a plan.
  std::optional<json::Value> State() const;

  // The pause between looks at a running install job.
  base::time::Duration Wait = base::time::kSecond;

 private:
  bool switchTo(const Context& ctx, zevra::backup::ModulePlan& plan, const std::map<std::string, bool>& target,
                const proto::Actor& actor, const modgate::SetOptions& opts);
  bool planChanged() const;
  void keep(const Context& ctx, const std::string& id);
  std::vector<std::string> missingFor(const std::string& id) const;
  std::string install(const Context& ctx, const std::string& id, const std::vector<std::string>& missing,
                      const proto::Actor& actor, const modgate::SetOptions& opts);
  bool waitIdle(const Context& ctx);
  bool save(zevra::backup::ModulePlan& plan);
  void problem(zevra::backup::ModulePlan& plan, const std::string& id, const std::string& text);

  modgate::ModuleGate* gate_;
  zevra::backup::RestoreConfig rc_;
  base::log::Logger log_;
  std::mutex mu_;
  install::Installer* inst_ = nullptr;
  base::sync::Kick kick_;
};

// "; " and each module's problem, in order of the ids; "" for none.
std::string problemsOf(const std::map<std::string, std::string>& problems);

}  // namespace zevra::broker::backup
