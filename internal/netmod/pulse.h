// The pulse: every 10 s one reading of the WAN port's byte counters, the
// connection table's fill and each LAN device's traffic and connection
// count, with the last hour of every series kept for "GET /pulse".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/devid/devid.h"
#include "internal/netmod/accounting.h"
#include "internal/netmod/homecards.h"
#include "internal/netmod/readers.h"

namespace zevra::netmod {

struct devReading {
  uint64_t In = 0, Out = 0;
  bool Counted = false;
  int Conns = 0;
};

struct pulseReading {
  base::time::Time At;
  std::string Iface;
  uint64_t In = 0, Out = 0;
  bool IfaceOK = false;
  int Conns = 0, ConnsMax = 0;
  bool ConnsOK = false;
  std::map<std::string, devReading> Devices;
  std::vector<clientView> Clients;
  std::string Scope;
  bool AcctRunning = false;
};

using pulseRead = std::function<pulseReading(const base::context::Context&)>;

// The reading operation; ip and sys_net are the product's unless a test
// gives its own.
pulseRead readPulse(homeCards& cards, std::string leases, accountant* acct, devid::Identifier* id,
                    base::log::Logger logger, IPRunner ip = {}, std::string sys_net = "/sys/class/net");

class pulse {
 public:
  explicit pulse(size_t keep = 360) : keep_(keep) {}

  // Takes a reading at once and then every 10 s until ctx ends.
  void run(const base::context::Context& ctx, const pulseRead& read, const base::log::Logger& logger,
           base::time::Clock& clock = base::time::SystemClock());
  void record(const pulseReading& r);
  // The "GET /pulse" answer as JSON text.
  std::string view();
  // The last reading's client views.
  std::vector<clientView> clients();

 private:
  using series = std::vector<double>;
  struct devSeries {
    devReading prev;
    bool havePrev = false;
    series down, up;
    int conns = 0;
    base::time::Time lastSeen;
  };
  void push(series& s, double v) const;

  const size_t keep_;
  std::mutex mu_;
  bool havePrev_ = false;
  pulseReading prev_;
  series down_, up_, conns_;
  std::map<std::string, devSeries> devices_;
};

}  // namespace zevra::netmod
