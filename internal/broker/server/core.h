// The three verbs that tell a caller the broker is alive and what it
// offers, without touching the machine.
#pragma once

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::server {

// Registers "core.ping", "core.version" and "core.verbs" with the
// program's version text and the time the broker started. The clock gives
// "now" for uptimes and the ping's `served`.
[[nodiscard]] errors::Error RegisterCoreVerbs(Registry& reg, std::string version, base::time::Time started,
                                              base::time::Clock& clock = base::time::SystemClock());

// Whether the broker confined itself with Landlock; set by confinement,
// reported by "core.version" as `sandboxed`.
void SetSandboxActive(bool active);
bool SandboxActive();

}  // namespace zevra::broker::server
