/*
 * Numbers settlements, keeps the latest ones and lets a poller wait for more. add() stores an item
 * and, under the same mutex, swaps in a new signal and fires the old one; since() copies the
 * unseen items and the current signal under that mutex. The verb looks once, and blocks on the
 * signal it was given only if it found nothing and may wait, then looks again. A signal stays
 * fired, so each look has to take the current one.
 */
#include "internal/broker/server/settled.h"

#include <algorithm>

#include "internal/base/format/format.h"

namespace zevra::broker::server {

namespace {

using base::time::Duration;
using base::time::kMillisecond;

constexpr int64_t kMaxWaitMs = 20000;
constexpr size_t kMaxEpoch = 32;

// Digits come out lowest first and are reversed at the end: 36 pushes '0', then '1', and becomes
// "10". Zero needs its own case because the loop would leave the text empty.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    const int d = static_cast<int>(v % 36);
    out.push_back(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct settledArgs {
  std::string epoch;
  int64_t after = 0;
  int64_t wait_ms = 0;
  void JsonFields(json::Fields& f) {
    f("epoch", epoch);
    f("after", after);
    f("wait_ms", wait_ms);
  }
  // A wait_ms above kMaxWaitMs is no error here; the verb shortens it instead.
  errors::Error Problem() const {
    if (after < 0 || wait_ms < 0 || epoch.size() > kMaxEpoch) {
      return proto::Errorf(proto::kEBADARGS, "after, wait_ms and epoch must be sensible");
    }
    return errors::Error();
  }
};

struct settledAnswer {
  std::string epoch;
  int64_t seq = 0;
  std::vector<Settlement> items;
  void JsonFields(json::Fields& f) {
    f("epoch", epoch);
    f("seq", seq);
    f("items", items);
  }
};

}  // namespace

void Settlement::JsonFields(json::Fields& f) {
  f("seq", seq);
  f("at", at);
  f("subject", subject);
  f("scope", scope, json::kOmitEmpty);
  f("outcome", outcome);
  f("reason", reason, json::kOmitEmpty);
  f("actor", actor, json::kOmitEmpty);
  f("note", note, json::kOmitEmpty);
  f("failed", failed, json::kOmitEmpty);
}

void settledSignal::fire() {
  std::lock_guard<std::mutex> lock(w_->mu);
  // Set under the waiter's mutex, so that a waiter cannot check the flag, miss the notification
  // and then sleep.
  fired_ = true;
  w_->cv.notify_all();
}

bool settledSignal::wait(const base::context::Context& ctx) {
  std::unique_lock<std::mutex> lock(w_->mu);
  return base::sync::WaitReady(w_, lock, ctx, [this] { return fired_; });
}

settledFeed::settledFeed(base::time::Time started, base::time::Clock& clock)
    : epoch_(base36(static_cast<uint64_t>(started.UnixNano()))),
      clock_(clock),
      notify_(std::make_shared<settledSignal>()) {}

void settledFeed::add(Settlement s) {
  std::shared_ptr<settledSignal> fired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.seq = ++seq_;
    if (s.at.IsZero()) s.at = clock_.Now();
    items_.push_back(std::move(s));
    // The list is at most one over, so 65 items lose just the oldest.
    if (items_.size() > kKeep) {
      // A fresh list, so the storage of the dropped ones goes.
      items_ = std::vector<Settlement>(std::make_move_iterator(items_.end() - kKeep),
                                       std::make_move_iterator(items_.end()));
    }
    fired = std::move(notify_);
    notify_ = std::make_shared<settledSignal>();
    // Fired under the feed's lock: a waiter that took this signal in its
    // look is woken, one that looks from now on takes the fresh one.
    fired->fire();
  }
}

settledFeed::Since settledFeed::since(std::string_view epoch, int64_t after) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A position from another run means nothing in this numbering; keeping it would hide items up to
  // that number.
  if (epoch != epoch_) after = 0;
  Since out;
  out.epoch = epoch_;
  for (const Settlement& s : items_) {
    if (s.seq > after) out.items.push_back(s);
  }
  out.seq = seq_;
  out.notify = notify_;
  return out;
}

errors::Error RegisterSettledVerbs(Registry& reg, settledFeed& feed) {
  auto wait = [&feed](const Context& ctx, const settledArgs& a, const proto::Request&) -> errors::Result<VerbResult> {
    settledFeed::Since got = feed.since(a.epoch, a.after);
    if (got.items.empty() && a.wait_ms > 0) {
      // Capping before multiplying keeps the product small however large wait_ms is: 60000 becomes
      // 20 seconds.
      const Duration wait = std::min(a.wait_ms, kMaxWaitMs) * kMillisecond;
      base::context::Scoped waiting(base::context::WithTimeout(ctx, wait, feed.clock()));
      // On a timeout or a cancelled call the first look stands, so the follower gets an empty list
      // and not an error.
      if (got.notify->wait(waiting)) got = feed.since(a.epoch, a.after);
    }
    settledAnswer answer{std::move(got.epoch), got.seq, std::move(got.items)};
    return VerbResult::Of(answer);
  };
  return reg.Add(TypedVerb<settledArgs>(
      {
          .Name = "core.settled.wait",
          .Module = "core",
          .CoreOnly = true,
          .Summary = "Wait for a change to be applied, kept or undone, and say what became of it.",
          .HighVolume = true,
      },
      {.Run = wait, .EmptyIsDefault = true}));
}

}  // namespace zevra::broker::server
