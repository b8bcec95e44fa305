// The settled feed: the broker's short memory of what became of changes.
// Every time a change settles (applied at once, kept after confirmation,
// undone, an app restarted, an update installed or failed) its owner adds
// one Settlement. zevra-api follows the feed with the long poll
// "core.settled.wait" and turns each settlement into an activity moment.
//
// The feed lives in memory only and keeps the 64 newest settlements. Its
// epoch, fixed when the broker starts, tells a follower that the broker
// restarted and that sequence numbers begin again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::server {

// What became of one change.
struct Settlement {
  // Given by the feed when the settlement is added: 1 for the first of
  // this run.
  int64_t seq = 0;
  // When it was added, unless the adder set a time.
  base::time::Time at;
  // What changed: a commit manager's name ("fw", "dhcp", ...), "apps", "os".
  std::string subject;
  // The family's finer scope (a commit's scope, an app id).
  std::string scope;
  // "applied", "kept", "undone", "restarted", "installed" or "failed".
  std::string outcome;
  std::string reason;
  std::string actor;
  std::string note;
  // The settling step itself failed (an undo that could not restore).
  bool failed = false;

  // seq, at (RFC 3339 with fractional seconds as needed), subject, scope,
  // outcome, reason, actor, note, failed; the empty ones among scope,
  // reason, actor, note and failed left out.
  void JsonFields(json::Fields& f);
};

// Fired once by the next addition; any number of waiters wait on it.
class settledSignal {
 public:
  settledSignal() : w_(std::make_shared<base::sync::Waiter>()) {}
  void fire();
  // Waits until fired or ctx ends; true when fired.
  bool wait(const base::context::Context& ctx);

 private:
  std::shared_ptr<base::sync::Waiter> w_;
  bool fired_ = false;  // under w_->mu
};

class settledFeed {
 public:
  // The epoch is started's nanoseconds since 1970 in base 36. The clock
  // times settlements added without one and limits waits.
  explicit settledFeed(base::time::Time started, base::time::Clock& clock = base::time::SystemClock());
  settledFeed(const settledFeed&) = delete;
  settledFeed& operator=(const settledFeed&) = delete;

  // Adds s with the next sequence number and wakes every waiter.
  void add(Settlement s);

  struct Since {
    std::string epoch;
    std::vector<Settlement> items;  // newer than the follower's position
    int64_t seq = 0;                // the newest settlement's
    std::shared_ptr<settledSignal> notify;
  };
  // What a follower at (epoch, after) has not seen, and the signal that
  // the next addition fires, taken in one locked look so that nothing
  // added after the look goes unnoticed. Another epoch, also an empty
  // one, counts as after 0.
  Since since(std::string_view epoch, int64_t after) const;

  const std::string& epoch() const { return epoch_; }
  base::time::Clock& clock() const { return clock_; }

  static constexpr size_t kKeep = 64;

 private:
  mutable std::mutex mu_;
  const std::string epoch_;
  base::time::Clock& clock_;
  int64_t seq_ = 0;
  std::vector<Settlement> items_;  // oldest first
  std::shared_ptr<settledSignal> notify_;
};

// Registers "core.settled.wait" on feed: zevra-api's long poll, core-only,
// with its successes summarised in the audit log.
[[nodiscard]] errors::Error RegisterSettledVerbs(Registry& reg, settledFeed& feed);

}  // namespace zevra::broker::server
