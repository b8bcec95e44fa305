// zevra-api's periodic work on one loop: each job runs to its end before
// the loop waits again, so no two of them overlap, apart from the few that
// the loop starts as tasks of their own.
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "internal/api/server.h"

namespace zevra::api {

namespace {

using base::time::kMinute;
using base::time::kSecond;

Duration orDefault(Duration d, Duration fallback) { return d > Duration() ? d : fallback; }

void run(const housekeepingJobs::Job& job, const Context& ctx) {
  if (job) job(ctx);
}

// The loop's tickers. Each one's ticks wait in a flag of its own, so a
// period that passes while the loop is busy gives one tick when it waits
// again, and the periods missed beyond that are dropped.
class tickers {
 public:
  tickers(const Context& ctx, base::time::Clock& clock) : ctx_(ctx), clock_(clock) {}
  ~tickers() { stop(); }

  // Adds a ticker whose first tick falls one period from now; its index.
  size_t add(Duration every) {
    auto t = std::make_unique<one>(every, clock_);
    one* raw = t.get();
    list_.push_back(std::move(t));
    raw->thread = std::thread([this, raw] {
      while (raw->ticker.Wait(ctx_)) {
        raw->due = true;
        wake_.Signal();
      }
    });
    return list_.size() - 1;
  }

  // The index of a ticker that ticked, picked at random among those that
  // did; nothing once the context has ended.
  std::optional<size_t> next() {
    for (;;) {
      if (ctx_.Done()) return std::nullopt;
      std::vector<size_t> ready;
      for (size_t i = 0; i < list_.size(); ++i) {
        if (list_[i]->due.load()) ready.push_back(i);
      }
      if (!ready.empty()) {
        size_t pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
        list_[pick]->due = false;
        return pick;
      }
      if (!wake_.Wait(ctx_)) return std::nullopt;
    }
  }

  void stop() {
    for (auto& t : list_) t->ticker.Stop();
    // The tickers' threads end with the context, which has ended when the
    // loop stops.
    for (auto& t : list_) {
      if (t->thread.joinable()) t->thread.join();
    }
    list_.clear();
  }

 private:
  struct one {
    one(Duration every, base::time::Clock& clock) : ticker(every, clock) {}
    base::sync::Ticker ticker;
    std::atomic<bool> due{false};
    std::thread thread;
  };
  const Context& ctx_;
  base::time::Clock& clock_;
  base::sync::Kick wake_;
  std::vector<std::unique_ptr<one>> list_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

void Server::Housekeeping(const Context& ctx) {
  const housekeepingJobs& jobs = jobs_;
  store::Store& st = *cfg_.Store;
  tickers t(ctx, clock());
  const size_t sessions = t.add(10 * kMinute);
  const size_t modules = t.add(30 * kSecond);
  // Each minute also writes the summary of refused rows from outside of
  // the minute that ended.
  const size_t traffic = t.add(60 * kSecond);
  const size_t presence = t.add(orDefault(cfg_.HouseholdEvery, 30 * kSecond));
  const size_t schedules = t.add(orDefault(cfg_.ScheduleEvery, 15 * kSecond));
  const size_t usage = t.add(orDefault(cfg_.UsageEvery, 60 * kSecond));
  const size_t health = t.add(orDefault(cfg_.HealthEvery, 30 * kSecond));
  // The tasks below are the server's, so they end before the store and
  // the server they use are closed.
  tasks_.Go([this, ctx] { healthTick(ctx); });
  const size_t blocklists = t.add(base::time::kHour);
  run(jobs.ensureDefaultBlocklists, ctx);
  (void)refreshModuleStates(ctx);
  run(jobs.sshReconcile, ctx);
  run(jobs.refreshDueBlocklists, ctx);
  if (jobs.refreshOwners) tasks_.Go([this, ctx] { jobs_.refreshOwners(ctx); });
  const Duration site_first = orDefault(cfg_.SiteFirst, 5 * kMinute);
  tasks_.Go([this, ctx, site_first] {
    if (base::context::Sleep(ctx, site_first, clock())) run(jobs_.siteTick, ctx);
  });
  run(jobs.householdTick, ctx);
  std::map<size_t, const housekeepingJobs::Job*> more;
  for (const housekeepingJobs::periodic& p : jobs.more) {
    if (p.every > Duration() && p.job) more[t.add(p.every)] = &p.job;
  }

  while (std::optional<size_t> tick = t.next()) {
    if (*tick == health) {
      healthTick(ctx);
    } else if (*tick == usage) {
      run(jobs.usageTick, ctx);
    } else if (*tick == schedules) {
      run(jobs.rulesTick, ctx);
    } else if (*tick == blocklists) {
      run(jobs.refreshDueBlocklists, ctx);
      if (jobs.refreshOwners) tasks_.Go([this, ctx] { jobs_.refreshOwners(ctx); });
      if (jobs.siteTick) tasks_.Go([this, ctx] { jobs_.siteTick(ctx); });
    } else if (*tick == presence) {
      run(jobs.sampleDevicePresence, ctx);
      run(jobs.householdTick, ctx);
      run(jobs.learnBlocks, ctx);
    } else if (*tick == traffic) {
      flushOutsideAudit(false);
      run(jobs.sampleNetTraffic, ctx);
      if (Error err = st.RollUpTraffic(ctx, now()); !err.ok()) cfg_.Logger.Printf("traffic rollup: %v", err);
    } else if (*tick == modules) {
      (void)refreshModuleStates(ctx);
      if (jobs.sshDirty && jobs.sshDirty()) run(jobs.sshReconcile, ctx);
      if (cfg_.Modules != nullptr) cfg_.Modules->Recheck();
    } else if (*tick == sessions) {
      if (Result<int64_t> pruned = st.PruneMoments(ctx, now()); !pruned.ok()) {
        cfg_.Logger.Printf("activity prune: %v", pruned.error());
      }
      Result<int64_t> purged = st.PurgeExpiredSessions(ctx);
      if (!purged.ok()) {
        cfg_.Logger.Printf("session purge: %v", purged.error());
      } else if (*purged > 0) {
        cfg_.Logger.Printf("purged %d expired sessions", *purged);
      }
      logins_.sweep(now());
    } else if (auto m = more.find(*tick); m != more.end()) {
      (*m->second)(ctx);
    }
  }
  t.stop();
}

}  // namespace zevra::api
