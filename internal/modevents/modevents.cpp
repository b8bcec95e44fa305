/*
 * Fans published events out to HTTP readers as lines of JSON, and tells registered functions when
 * a named want gains its first reader or loses its last. Publish numbers and keeps the events that
 * carry a moment and copies events into the readers' queues; Serve replays the kept moments its
 * reader has not seen, then drains the queue until the reader leaves or the hub's owner stops it.
 * The hub's lock may be held while taking a reader's, and a want's while taking the hub's, but not
 * the other way round.
 */
#include "internal/modevents/modevents.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <utility>

#include "internal/base/json/json.h"

namespace zevra::modevents {

namespace http = base::http;
using base::context::Context;

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendList(std::string& out, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  // Anything longer than the opening brace means a field came before, so a comma is due.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += base::json::Quote(list[i]);
  }
  out += ']';
}

}  // namespace

// Digits come out lowest first, hence the reversal: 71 yields 'z' (35), then '1', and returns
// "1z".
std::string Base36(uint64_t n) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out += kDigits[n % 36];
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Writes only what is set, so an event with nothing set becomes "{}", which Serve sends as its
// keepalive.
std::string Marshal(const Event& ev) {
  std::string out = "{";
  if (!ev.epoch.empty()) out += "\"epoch\":" + base::json::Quote(ev.epoch);
  appendList(out, "cards", ev.cards);
  appendList(out, "topics", ev.topics);
  if (ev.moment != nullptr) {
    const Moment& m = *ev.moment;
    if (out.size() > 1) out += ',';
    out += "\"moment\":{\"at\":" + std::to_string(m.at) + ",\"kind\":" + base::json::Quote(m.kind) +
           ",\"level\":" + base::json::Quote(m.level) + ",\"text\":" + base::json::Quote(m.text);
    if (!m.detail.empty()) out += ",\"detail\":" + base::json::Quote(m.detail);
    out += '}';
  }
  if (ev.seq != 0) {
    if (out.size() > 1) out += ',';
    out += "\"seq\":" + std::to_string(ev.seq);
  }
  if (ev.resync) {
    if (out.size() > 1) out += ',';
    out += "\"resync\":true";
  }
  out += '}';
  return out;
}

// Splits at the last colon, so an epoch may itself hold colons: "a:b:7" gives epoch "a:b" and
// sequence 7.
Since ParseSince(std::string_view since) {
  Since out;
  size_t colon = since.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  out.epoch = std::string(since.substr(0, colon));
  std::string_view digits = since.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return out;  // not a number: sequence 0
  }
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, so n * 10 + d cannot overflow. A number too large sticks at the
    // maximum, and with a matching epoch nothing is then replayed.
    if (n > (max - d) / 10) {
      n = max;
      break;
    }
    n = n * 10 + d;
  }
  out.seq = n;
  return out;
}

// Drops blank pieces and those over 32 bytes but keeps duplicates: " a, ,b" gives "a" and "b".
std::vector<std::string> ParseWants(std::string_view want) {
  std::vector<std::string> out;
  if (want.empty()) return out;
  for (;;) {
    size_t comma = want.find(',');
    std::string_view piece = want.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty() && piece.size() <= 32) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    want.remove_prefix(comma + 1);
  }
  return out;
}

// One reader. Its queue has a lock of its own, taken inside the hub's lock
// when publishing; `lost` is guarded by the hub's lock.
struct Hub::sub {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> q;
  bool lost = false;
  std::vector<std::string> wants;
};

// A want's function and what it was last told; calls are made one at a
// time under `m`.
struct Hub::want {
  std::mutex m;
  std::function<void(bool)> fn;
  bool told = false;
};

// The epoch is the creation time in nanoseconds, so a later hub gets another one and does not
// compare its sequence numbers with a reader's old ones.
Hub::Hub()
    : epoch_(Base36(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()))) {}

void Hub::OnWant(const std::string& name, std::function<void(bool)> fn) {
  std::shared_ptr<want> w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<want>& slot = on_want_[name];
    if (slot == nullptr) slot = std::make_shared<want>();
    w = slot;
  }
  // Taken only after the hub's lock is released, because settle holds this one while Wanted takes
  // the hub's; nesting them here could deadlock.
  std::lock_guard<std::mutex> lock(w->m);
  w->fn = std::move(fn);
}

int Hub::Wanted(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = wants_.find(name);
  return it == wants_.end() ? 0 : it->second;
}

void Hub::settle(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::shared_ptr<want> w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = on_want_.find(name);
      if (it == on_want_.end()) continue;
      w = it->second;
    }
    std::lock_guard<std::mutex> calls(w->m);
    // Reads the count afresh instead of trusting the caller, so settles that overlap end on the
    // current state. If a reader comes and goes before either settle runs, the function is not
    // called at all.
    bool now = Wanted(name) > 0;
    if (now == w->told || !w->fn) continue;
    w->told = now;
    w->fn(now);
  }
}

void Hub::Publish(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ev.moment != nullptr) {
    if (ev.moment->at == 0) ev.moment->at = nowMillis();
    ev.seq = ++seq_;
    moments_.push_back(ev);
    if (moments_.size() > kKept) moments_.erase(moments_.begin(), moments_.end() - kKept);
  }
  for (const std::shared_ptr<sub>& s : subs_) {
    std::lock_guard<std::mutex> q(s->m);
    // A full queue loses this event for this reader only; the publisher does not wait, and Serve
    // reports the gap with a resync line.
    if (s->q.size() >= kQueue) {
      s->lost = true;
      continue;
    }
    s->q.push_back(ev);
    s->cv.notify_all();
  }
}

void Hub::Serve(http::ResponseWriter& w, http::Request& r, const Context& stop) {
  const http::Values query = r.url.Query();
  const Since since = ParseSince(query.Get("since"));
  auto s = std::make_shared<sub>();
  s->wants = ParseWants(query.Get("want"));

  std::vector<Event> replay;
  std::vector<std::string> gained;
  {
    // Copying the replay and joining subs_ under one lock means a moment lands either in the
    // replay or in the queue, not in both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    for (const Event& ev : moments_) {
      if (since.epoch != epoch_ || ev.seq > since.seq) replay.push_back(ev);
    }
    subs_.insert(s);
    for (const std::string& name : s->wants) {
      if (++wants_[name] == 1) gained.push_back(name);
    }
  }
  settle(gained);

  // A line counts as written only once it has been flushed; the deadline
  // stands in for the server's write time-out, which a stream outlives.
  auto writeLine = [&w](const Event& ev) {
    (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteDeadline);
    if (!w.Write(Marshal(ev) + "\n").ok()) return false;
    return w.Flush().ok();
  };

  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  Event first;
  first.epoch = epoch_;
  bool alive = writeLine(first);
  for (size_t i = 0; alive && i < replay.size(); ++i) alive = writeLine(replay[i]);
  replay.clear();

  // Takes the reader's lock so that the wake-up cannot fall between the loop's check and its wait,
  // where it would go unnoticed until the next tick.
  auto wake = [s] {
    std::lock_guard<std::mutex> q(s->m);
    s->cv.notify_all();
  };
  base::context::AfterFuncHandle on_stop = base::context::AfterFunc(stop, wake);
  base::context::AfterFuncHandle on_gone = base::context::AfterFunc(r.ctx(), wake);
  auto next_tick = std::chrono::steady_clock::now() + keepalive_;
  while (alive) {
    std::optional<Event> ev;
    {
      std::unique_lock<std::mutex> q(s->m);
      s->cv.wait_until(q, next_tick, [&] { return !s->q.empty() || stop.Done() || r.ctx().Done(); });
      if (stop.Done() || r.ctx().Done()) break;
      if (!s->q.empty()) {
        ev = std::move(s->q.front());
        s->q.pop_front();
      }
    }
    if (ev.has_value()) {
      bool lost = false;
      {
        // The reader's lock is already released here, since Publish takes the two in the opposite
        // order.
        std::lock_guard<std::mutex> lock(mu_);
        std::swap(lost, s->lost);
      }
      if (lost) {
        Event resync;
        resync.resync = true;
        alive = writeLine(resync);
      }
      if (alive) alive = writeLine(*ev);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick) continue;
    // Like a ticker: ticks missed while writing are not made up.
    while (next_tick <= now) next_tick += keepalive_;
    alive = writeLine(Event{});
  }
  on_stop.Stop();
  on_gone.Stop();

  std::vector<std::string> lost_wants;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs_.erase(s);
    // Walks the same list as on arrival, so a name given twice was counted twice and is taken off
    // twice.
    for (const std::string& name : s->wants) {
      if (--wants_[name] == 0) lost_wants.push_back(name);
    }
  }
  settle(lost_wants);
}

}  // namespace zevra::modevents
