// The DNS query log that dnsmasq writes and the DNS module reads.
//
// The keeper holds the log to one day and to a size limit: at the first
// check after midnight, and whenever the file has grown past the limit, it
// empties the file in place, writes a marker line at its top that says
// when and why the log was started, and tells dnsmasq to reopen it. The
// marker reads like a dnsmasq line (the time of day at the same columns),
// so readers of the log need no special case for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::dnslog {

using base::context::Context;
using base::errors::Error;
using base::time::Duration;
using base::time::Time;

inline constexpr std::string_view kAtMidnight = "at midnight";
inline constexpr std::string_view kTooLarge = "it reached 200 MB";
// The size limit when none is set: 200 MiB.
inline constexpr int64_t kDefaultMax = 209715200;

// The marker line for a log started at t (shown in t's zone) for reason,
// line feed included: "Dec  4 09:05:00 zevra: this log was started
// 2026-12-04T09:05:00+01:00, at midnight".
std::string Marker(const Time& t, std::string_view reason);

// When and why a log was started, as its marker line says.
struct Started {
  Time At;  // with the offset the marker carries
  std::string Reason;  // empty when the marker gives none
};

// The marker in line, if it holds one whose time reads.
std::optional<Started> ParseMarker(std::string_view line);

class Keeper {
 public:
  // The log file; the broker's setting "dnsmasq_log".
  std::string Path;
  // The size limit in bytes; 0 or less means kDefaultMax.
  int64_t Max = 0;
  // The wall clock, when set; else Clock's.
  std::function<Time()> Now;
  // The clock of the period between checks, and of the time when Now is
  // unset; the system clock when unset.
  base::time::Clock* Clock = nullptr;
  // Tells dnsmasq to reopen its log file, when set.
  std::function<Error()> Reopen;
  // Runs after each day change, when set.
  std::function<void(const Context&)> Midnight;
  // Where the keeper's lines go; none are written when unset.
  std::optional<base::log::Logger> Logger;

  // One check. Returns the reason of the restart it made (kAtMidnight or
  // kTooLarge), or empty text when it made none. At most one restart per
  // check; a day change goes before the size.
  std::string Tick(const Context& ctx);

  // Ticks at once and then once per period until ctx ends.
  void Run(const Context& ctx, Duration period);

 private:
  Error start(const Time& t, std::string_view reason);
  Time now();
  base::time::Clock& clock();
  void logf(const std::string& line);

  // The day the current log belongs to, as "2006-01-02"; empty until the
  // first tick.
  std::string day_;
};

}  // namespace zevra::dnslog
