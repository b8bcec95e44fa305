// The flow view: the kernel's connection table as the connections page
// shows it, one row per live connection between the household (or the
// machine) and a far address, with sides, device names, DNS names and
// rates; and the addresses a DNS name stands for now.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/http/message.h"
#include "internal/base/log/log.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/clock.h"
#include "internal/conntrack/conntrack.h"
#include "internal/dnswatch/dnswatch.h"
#include "internal/netmod/pulse.h"
#include "internal/netmod/readers.h"

namespace zevra::netmod {

struct flowView {
  uint32_t ID = 0;
  std::string Dir;
  std::string Proto;
  std::string Device;
  std::string MAC;
  std::string DeviceName;
  std::string Kind;
  uint16_t LocalPort = 0;
  std::string Far;
  uint16_t FarPort = 0;
  std::string Name;
  uint64_t Down = 0, Up = 0;
  bool Counted = false;
  std::optional<double> RateDown, RateUp;
  int64_t Start = 0;
  std::string State;
  void JsonFields(base::json::Fields& f);
};

// "self", "home", "far" or "skip" (not an address, or one that never
// leaves the link: loopback, link-local, multicast, unspecified,
// broadcast).
std::string sideOf(const std::string& addr, const std::vector<base::net::Prefix>& nets,
                   const std::vector<base::net::IP>& own);
std::optional<flowView> viewOf(const std::vector<base::net::Prefix>& nets, const std::vector<base::net::IP>& own,
                               const conntrack::Flow& f);

class flowWatch {
 public:
  using Listener = std::function<Error(const base::context::Context&, dnswatch::Names&)>;

  explicit flowWatch(std::shared_ptr<dnswatch::Names> names, IPRunner ip = {},
                     base::time::Clock& clock = base::time::SystemClock());

  // Runs the DNS answer listener until ctx ends; a failure is logged and
  // shown in every later answer, and not retried.
  void listen(const base::context::Context& ctx, const base::log::Logger& logger,
              const Listener& run = dnswatch::Listen);
  std::vector<base::net::Prefix> networks(const base::context::Context& ctx);
  std::vector<flowView> annotate(const std::vector<conntrack::Flow>& flows, const std::vector<base::net::Prefix>& nets,
                                 const std::vector<base::net::IP>& own, const std::vector<clientView>& clients,
                                 base::time::Time now);
  // The "GET /flows" answer as JSON text.
  std::string flows(const base::context::Context& ctx, pulse* p, base::time::Time now);
  std::map<std::string, std::vector<std::string>> addrsOf(const std::vector<std::string>& names, base::time::Time now);

 private:
  struct prevCount {
    uint64_t orig = 0, reply = 0;
  };
  std::shared_ptr<dnswatch::Names> names_;
  const IPRunner ip_;
  base::time::Clock& clock_;
  std::mutex mu_;
  std::string namesErr_;
  std::unordered_map<uint32_t, prevCount> prev_;
  std::optional<base::time::Time> prevAt_;
  std::vector<base::net::Prefix> nets_;
  std::optional<base::time::SteadyTime> netsAt_;
};

// "GET /flows" and "GET /names"; p may be null.
void handleFlows(base::http::ResponseWriter& w, base::http::Request& r, flowWatch& fw, pulse* p);
void handleNames(base::http::ResponseWriter& w, base::http::Request& r, flowWatch& fw);

}  // namespace zevra::netmod
