// The two verbs that put a machine running the live image onto one of its
// disks. The install is guarded three times: the machine must run the
// live image from a stick it can tell apart from the other disks, the
// disk must pass Choose, and the administrator must type the disk's model
// (its name when it has none) again.
#pragma once

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/broker/install/install.h"
#include "internal/broker/server/registry.h"
#include "internal/install/disks.h"

namespace zevra::install {

struct MachineConfig {
  // All empty: Machine, the real views.
  install::Roots Roots{};
  // Runs the install job; may be absent.
  broker::install::Installer* Installer = nullptr;
};

// What must be typed to install onto the disk: its model with white space
// collapsed, or its name when that leaves nothing.
std::string machineWord(const Disk& d);
// Whether typed names the disk, white space collapsed and letter case
// folded.
bool machineConfirmed(const std::string& typed, const Disk& d);

// "core.machine.state" and "core.machine.install".
base::errors::Error RegisterMachineVerbs(broker::server::Registry& reg, const MachineConfig& cfg);

}  // namespace zevra::install
