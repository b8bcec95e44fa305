// dnsmasq's counters: it writes them to its log on SIGUSR1. This finds the
// main dnsmasq process under /proc, signals it, picks the dump out of what
// the log gained, and caches the answer so a busy page signals at most
// once per 5 s.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::dnsmasqstats {

struct Server {
  std::string Addr;  // as dnsmasq names it: "192.0.2.1#53", "::1#53"
  int64_t Sent = 0;
  int64_t Retried = 0;
  int64_t Failed = 0;
  int64_t NXDomain = 0;
  int64_t LatencyMS = 0;
  void JsonFields(base::json::Fields& f);
  bool operator==(const Server&) const = default;
};

struct Stats {
  int64_t Forwarded = 0;
  int64_t AnsweredLocally = 0;
  int64_t CacheSize = 0;
  int64_t CacheInsertions = 0;
  int64_t EvictedUnexpired = 0;
  std::vector<Server> Servers;

  int64_t Queries() const { return Forwarded + AnsweredLocally; }
  double CacheHitRate() const;
  void JsonFields(base::json::Fields& f);
};

// The counters of the last dump in text, and the servers listed after its
// "queries forwarded" line. Unknown lines are skipped.
Stats Parse(std::string_view text);
// The lines holding "config " and ending " is NXDOMAIN".
int64_t CountBlocked(std::string_view text);
// The same over a file read line by line, so a large log is never held
// whole; -1 when it cannot be read or holds no "query[" at all.
int64_t CountBlockedInFile(const std::string& path);

// The main dnsmasq process under proc: one whose parent is no dnsmasq.
base::errors::Result<pid_t> findDnsmasq(const std::string& proc);
// The parent of pid from its stat file; 0 when it cannot be told.
pid_t parentOf(const std::string& proc, pid_t pid);
// At most 65,536 bytes of path from offset.
base::errors::Result<std::string> readFrom(const std::string& path, int64_t offset);
// When pid started; the zero time when it cannot be told.
base::time::Time startedAt(const std::string& proc, pid_t pid);
// When the main dnsmasq started; the zero time when not known.
base::time::Time resolverSince(const std::string& proc);

// The cached reader, one per program.
class Reader {
 public:
  explicit Reader(std::string log_path, std::string proc = "/proc");

  // The figures and a problem text; a non-empty problem comes with zero
  // figures.
  std::pair<Stats, std::string> read();

  // Tests shorten these.
  base::time::Duration cache = 5 * base::time::kSecond;
  base::time::Duration poll_limit = 500 * base::time::kMillisecond;
  base::time::Duration poll_period = 10 * base::time::kMillisecond;
  // Sends the signal; kill(2) unless a test sets it.
  std::function<int(pid_t, int)> signal;

 private:
  const std::string log_;
  const std::string proc_;
  std::mutex mu_;
  bool have_read_ = false;
  base::time::SteadyTime last_;
  Stats last_stats_;
  std::string last_problem_;
};

}  // namespace zevra::dnsmasqstats
