// The core verbs: the broker's own family, registered by start-up for
// every broker. "core.ping", "core.version" and "core.verbs" tell a
// caller the broker is alive and what it offers, without touching the
// machine; the rename and the log verbs are zevra-api's (hostname.h,
// logs.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/coreverbs/hostname.h"
#include "internal/broker/coreverbs/logs.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::coreverbs {

struct CoreConfig {
  // The program's version text, and when the broker started.
  std::string Version;
  base::time::Time Started;
  // Gives "now" for uptimes and the ping's `served`; none: the system's.
  base::time::Clock* Clock = nullptr;
  // Whether the broker confined itself with Landlock, reported by
  // "core.version" as `sandboxed`; none: never.
  std::function<bool()> Sandboxed;
  // The audit log, whose health "core.audit.state" answers; none: the
  // verb is not offered.
  server::Auditor* Audit = nullptr;
  HostnameConfig Hostname;
  LogsConfig Logs;
};

// The answer of "core.ping".
struct PingResult {
  bool pong = true;
  std::string broker;
  int64_t uptime = 0;
  std::string os = "linux";
  std::string actor;
  std::string served;
  void JsonFields(base::json::Fields& f);
};

// The text json::Marshal(r) gives, written member by member: every ping
// writes one, and most calls through the broker are pings.
std::string EncodePingResult(const PingResult& r);

// Registers the core family: the three verbs above, "core.audit.state"
// (whether the broker's audit log keeps its lines), the rename verb and
// the log verbs.
[[nodiscard]] base::errors::Error RegisterCoreVerbs(server::Registry& reg, const CoreConfig& cfg);

// The verbs that touch nothing, alone.
[[nodiscard]] base::errors::Error RegisterAliveVerbs(server::Registry& reg, const CoreConfig& cfg);

}  // namespace zevra::broker::coreverbs
