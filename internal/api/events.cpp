// The browser's live side: one server-sent event stream per page, fed by
// the in-process events hub, and the heartbeat that proves the stream and
// the server are alive.
#include "internal/api/events.h"

#include <malloc.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/base/time/clock.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// The keep-alive comment's period; the ready event tells the browser.
constexpr Duration kKeepAlive = 15 * base::time::kSecond;

// The first event of a stream, sent with id 0. Partial refusals are reported here, because the
// request itself has then succeeded with a 200.
struct readyData {
  std::vector<std::string> subscribed;
  std::optional<std::vector<std::string>> refused;  // null when nothing was refused
  // In seconds and equal to kKeepAlive, but set apart from it, so the two must change together.
  int64_t heartbeat = 15;
  void JsonFields(json::Fields& f) {
    f("subscribed", subscribed);
    f("refused", refused);
    f("heartbeat", heartbeat);
  }
};

// The last event of a stream that the server ends itself, at shutdown or when the subscription
// closes. It is not sent when the browser has gone, since nobody would read it.
struct closedData {
  std::string reason;
  void JsonFields(json::Fields& f) { f("reason", reason); }
};

struct heartbeatData {
  // In sorted key order, as a map of the same keys would be written.
  int64_t goroutines = 0;
  int64_t heap_kb = 0;
  int64_t modules = 0;
  int64_t subscribers = 0;
  std::string time;
  int64_t uptime = 0;
  void JsonFields(json::Fields& f) {
    f("goroutines", goroutines);
    f("heap_kb", heap_kb);
    f("modules", modules);
    f("subscribers", subscribers);
    f("time", time);
    f("uptime", uptime);
  }
};

// Both loops stop where the ends meet, so text of nothing but spaces gives an empty string. The
// casts are needed because std::isspace is undefined for negative char values.
std::string trimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The process's threads right now, from the kernel's own count.
int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" is 8 characters, so the number is read from just after the colon, and atoll skips
    // the blanks before it. Without such a line, or when the file does not open, the count is 0.
    if (line.rfind("Threads:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return 0;
}

// Bytes that malloc has handed out and not got back, cut down to whole units of 1024.
int64_t heapKB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks / 1024);
}

// Passes the hub's own id on, which the browser sends back as Last-Event-ID when it reconnects.
// The events the handler makes up itself use id 0, so they leave the browser's last id as it was.
void writeHubEvent(http::ResponseWriter& w, const events::EventPtr& ev) {
  writeEvent(w, ev->ID, ev->Channel, *ev);
}

// Checks and subscribes first, while a plain error answer is still possible; once the 200 is out,
// trouble can only be told as an event. Then come the ready event, the replay and the live loop,
// which holds this call until the stream ends.
void handleEvents(Server& s, http::ResponseWriter& w, http::Request& r) {
  // Every writer of this server passes Flush down to the connection, so a
  // stream can always be sent part by part.
  std::vector<std::string> names = parseChannels(r.url.Query().Get("ch"));
  if (names.empty()) {
    httpx::FailHint(w, http::kStatusBadRequest, "no_channels", "Name at least one channel to watch.",
                    "Try /api/events?ch=core.heartbeat");
    return;
  }
  rbac::Set grants = httpx::Grants(r.ctx());
  std::vector<std::string> granted;
  std::vector<std::string> refused;
  for (const std::string& name : names) {
    auto [ch, ok] = s.cfg().Hub->Lookup(name);
    if (!ok) {
      refused.push_back(name + " (no such channel)");
    } else if (grants.Can(ch.Perm)) {
      granted.push_back(name);
    } else {
      refused.push_back(name + " (needs " + ch.Perm + ")");
    }
  }
  // A single granted channel is enough to go on. With none, the reasons collected above become the
  // hint of the 403.
  if (granted.empty()) {
    httpx::FailHint(w, http::kStatusForbidden, "no_channels", "None of those channels are available to you.",
                    joinComma(refused));
    return;
  }
  Result<std::shared_ptr<events::Sub>> subscribed = s.cfg().Hub->Subscribe(granted);
  if (!subscribed.ok()) {
    httpx::Fail(w, http::kStatusBadRequest, "subscribe_failed", subscribed.error().message());
    return;
  }
  std::shared_ptr<events::Sub> sub = *subscribed;
  // Closes the subscription on every way out from here. It is declared before stop_on_return and
  // so destroyed after it: the callbacks are stopped before Close runs.
  struct closer {
    events::Sub& sub;
    ~closer() { sub.Close(); }
  } close_on_return{*sub};

  http::Header& h = w.header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache, no-transform");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(http::kStatusOK);

  readyData ready;
  ready.subscribed = granted;
  // Left unset when nothing was refused, so that the browser gets null and not an empty list.
  if (!refused.empty()) ready.refused = refused;
  writeEvent(w, 0, "ready", ready);
  (void)w.Write("retry: 3000\n\n");
  (void)w.Flush();

  // 0 stands for a page that has seen nothing yet, and such a page gets no replay.
  uint64_t after = lastEventID(r);
  if (after != 0) {
    for (const events::EventPtr& ev : sub->Replay(after)) writeHubEvent(w, ev);
    (void)w.Flush();
  }

  // One context that ends with the first of the browser going away, the
  // hub closing the subscription and the server shutting down, so that a
  // single wait on the queue sees all of them.
  auto [ended, end] = base::context::WithCancel(r.ctx());
  base::context::AfterFuncHandle on_done = base::context::AfterFunc(sub->Done(), end);
  base::context::AfterFuncHandle on_shutdown = base::context::AfterFunc(s.shutdownSignal(), end);
  struct stopper {
    base::context::AfterFuncHandle& a;
    base::context::AfterFuncHandle& b;
    base::context::CancelFunc& end;
    ~stopper() {
      a.Stop();
      b.Stop();
      end();
    }
  } stop_on_return{on_done, on_shutdown, end};

  base::time::Clock& clock = base::time::SystemClock();
  // Steady time, so setting the wall clock neither delays nor hurries a ping. The deadline moves
  // on in whole periods: after a write that blocked from second 10 to second 40, one ping goes out
  // and the next is due at 45, with no burst for those missed.
  base::time::SteadyTime next_ping = clock.Steady() + kKeepAlive.Chrono();
  for (;;) {
    // Just the rest of the period, since an event does not move the deadline: one that arrives 10
    // s into the period leaves a wait of 5 s.
    Duration left = Duration(next_ping - clock.Steady());
    auto [wait, stop_wait] = base::context::WithTimeout(ended, left);
    std::optional<events::EventPtr> ev = sub->Events().Recv(wait);
    stop_wait();
    if (ev.has_value()) {
      // Written ahead of the event, so the browser hears of the loss before it handles what came
      // after it.
      std::map<std::string, uint64_t> gaps = sub->TakeGaps();
      if (!gaps.empty()) writeEvent(w, 0, "gap", gaps);
      writeHubEvent(w, *ev);
      (void)w.Flush();
      continue;
    }
    // An empty receive has several possible causes, so they are asked for in turn. Shutdown comes
    // first and gives the reason even if the subscription has ended too.
    if (s.shutdownSignal().Done()) {
      writeEvent(w, 0, "closed", closedData{"server shutting down"});
      (void)w.Flush();
      return;
    }
    if (sub->Done().Done()) {
      writeEvent(w, 0, "closed", closedData{sub->Reason()});
      (void)w.Flush();
      return;
    }
    if (r.ctx().Done()) return;
    if (!ended.Done() && !wait.Done()) return;  // the queue closed and drained
    (void)w.Write(": ping\n\n");
    (void)w.Flush();
    while (next_ping <= clock.Steady()) next_ping += kKeepAlive.Chrono();
  }
}

}  // namespace

std::vector<std::string> parseChannels(std::string_view raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  // The bound includes raw.size(), so a trailing comma yields one last empty piece: "a,b," is cut
  // at 0, 2 and 4, and start then becomes 5 and ends the loop.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string_view::npos) comma = raw.size();
    std::string name = trimSpace(raw.substr(start, comma - start));
    // The name is trimmed before the set sees it, so "a" and " a" count as a repeat. The set finds
    // repeats while the vector keeps the order.
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
    start = comma + 1;
  }
  return out;
}

uint64_t lastEventID(const http::Request& r) {
  std::string text = r.header.Get("Last-Event-ID");
  // The query is asked only when the header is empty. A header that is present but unreadable
  // gives 0, whatever "since" says.
  if (text.empty()) text = r.url.Query().Get("since");
  text = trimSpace(text);
  // The largest uint64_t has 20 digits, so longer text is refused, even if it is only padded with
  // zeros.
  if (text.empty() || text.size() > 20) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a last digit of 5 still
    // fits and gives the largest value, while a 6 makes the limit 1844674407370955160 and the
    // answer 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

void writeEventEncoded(http::ResponseWriter& w, uint64_t id, std::string_view name, std::string_view data) {
  std::string block;
  if (id != 0) block += "id: " + std::to_string(id) + "\n";
  block += "event: ";
  block += name;
  block += "\n";
  size_t start = 0;
  // Every line of the data needs its own "data: " prefix, because a bare line would be read as
  // another field and an empty one would end the event. Empty data still gives one "data: " line.
  for (;;) {
    size_t nl = data.find('\n', start);
    block += "data: ";
    block += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    block += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  block += "\n";
  (void)w.Write(block);
}

// Blocks until ctx ends, so it needs a thread of its own. A failed publish is logged and the next
// tick tries again.
void Server::PublishHeartbeat(const Context& ctx, Duration every) {
  if (every <= Duration()) every = 5 * base::time::kSecond;
  base::sync::Ticker ticker(every);
  while (ticker.Wait(ctx)) {
    heartbeatData hb;
    Time now = this->now();
    // Turned to UTC first, because the text ends in Z. The same reading of the clock serves for
    // the uptime.
    hb.time = now.UTC().Format("2006-01-02T15:04:05Z");
    hb.uptime = now.Sub(started()) / base::time::kSecond;
    hb.subscribers = static_cast<int64_t>(cfg().Hub->SubCount());
    // The key says goroutines, but the value is the number of threads of this process.
    hb.goroutines = threadCount();
    hb.heap_kb = heapKB();
    hb.modules = cfg().Modules != nullptr ? static_cast<int64_t>(cfg().Modules->List().size()) : 0;
    Error err = cfg().Hub->Publish("core.heartbeat", "tick", hb);
    if (!err.ok()) cfg().Logger.Printf("heartbeat publish: %v", err);
  }
  ticker.Stop();
}

// This permission opens the route; handleEvents then checks the permission of each channel named.
void eventsRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/events", s.authed("core.event.subscribe", on(s, handleEvents)));
}

}  // namespace zevra::api
