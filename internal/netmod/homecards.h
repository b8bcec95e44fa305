// The module's home-card state: the samplers behind the traffic and
// connections cards, and the WAN topology the cards, the pulse and the
// line report share, read at most every 30 s and afresh after a network
// change.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/time/clock.h"
#include "internal/homecards/net.h"
#include "internal/netmod/line.h"

namespace zevra::netmod {

class homeCards {
 public:
  explicit homeCards(IPRunner ip = {}, base::time::Clock& clock = base::time::SystemClock());

  homecards::Rates rates;
  homecards::Spark conns;

  // The WAN interface (empty when none) and every interface name but lo.
  // The lock is held across the read, so concurrent callers wait for one
  // read instead of starting their own.
  std::pair<std::string, std::vector<std::string>> topology(const base::context::Context& ctx);
  // The WAN interface, or the last one seen while there is none now (a
  // pulled cable keeps the line's series on the same port).
  std::string lastWAN(const base::context::Context& ctx);
  void forgetTopology();

 private:
  const IPRunner ip_;
  base::time::Clock& clock_;
  std::mutex mu_;
  std::optional<base::time::SteadyTime> at_;
  std::string wan_;
  std::vector<std::string> names_;
  std::string knownWAN_;
};

}  // namespace zevra::netmod
