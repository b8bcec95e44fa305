// The eight upgrade verbs: zevra-api stages an uploaded release, installs
// it, reads the upgrade's state, restarts into it, and keeps or goes back
// from it. The file work runs in the install daemon (or in this process
// when the broker runs without the master); the state verb reads the work
// directory itself, remembering what it computed until a file changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/registry.h"
#include "internal/installer/ops.h"

namespace zevra::broker::upgrade {

struct UpgradeConfig {
  std::string SbinDir;
  std::string ShareDir;
  std::string WorkDir;
  std::string Version;
  std::string SpoolOwner;
  // Starts the restart of the zevra and ends once it has started, without
  // waiting for it (the restart stops this broker too); a failing exit
  // means nothing was started.
  std::vector<std::string> ServiceCmd;
  std::shared_ptr<installer::Ops> Ops;
  std::optional<base::log::Logger> Logger;
  // How long a command-line tool may take to tell its version.
  base::time::Duration ToolTimeout = 10 * base::time::kSecond;
};

base::errors::Error RegisterUpgradeVerbs(server::Registry& reg, UpgradeConfig cfg);

}  // namespace zevra::broker::upgrade
