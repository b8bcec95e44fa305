// The two points of start-up at which the rest of the broker is wired in:
// first the module gate, the other core verb groups, every verb family and
// the background tasks; later, once the socket is open, the directories
// under /etc and the confinement of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"
#include "internal/broker/server/settled.h"
#include "internal/conf/conf.h"

namespace zevra::brokerd {

// What start-up has made by the time the families are wired in. Each
// object is made once, lives until the process exits and guards itself.
struct Broker {
  const conf::Conf& conf;
  const base::log::Logger& logger;
  base::time::Time started;
  broker::server::Registry& registry;
  broker::server::Auditor& auditor;
  broker::server::NetRoles& roles;
  broker::server::settledFeed& settled;
  const std::vector<broker::server::Caller>& callers;
  // The master started the broker: callers are identified by asking it,
  // long jobs go to the install daemon, and the process confines itself.
  bool identified = false;

  // Filled by the first wiring point: the module gate's entry, which the
  // verb server consults for every verb of a module other than "core".
  // Empty: every module counts as switched on.
  std::function<broker::server::Admission(std::string_view module)> enter;
  // The module gate, made by the first wiring point for the families.
  broker::modgate::ModuleGate* gate = nullptr;
  // Background tasks the families ask for. They start only after the
  // second wiring point has confined the process: the kernel confines the
  // threads that exist when it is applied, and a thread started earlier
  // would stay outside, so no thread may exist before then.
  std::vector<std::function<void()>> tasks;
};

// The first wiring point: the core verb groups beyond the three that
// start-up registers itself, the module gate, the verb families in their
// fixed order, their background tasks and the ping group. A failure is
// fatal to start-up.
base::errors::Error wireFamilies(Broker& b);

// The second wiring point, after the socket is open and before serving:
// the directories under /etc and the confinement of the process, then the
// background tasks. A failure is fatal to start-up.
base::errors::Error wireConfinement(Broker& b);

}  // namespace zevra::brokerd
