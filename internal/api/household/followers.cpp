// The modules' event streams: one follower per module that has events and
// is on and available, turning each line into card nudges, presence
// samples and activity moments, and resuming exactly where it stopped.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/netwatch.h"
#include "internal/base/fs/io.h"
#include "internal/base/fs/line_reader.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// These two are reasons to reopen a stream, not failures: followModule reconnects on them at once,
// without a log line or a wait.
const Error errWantChanged = base::errors::New("what is wanted changed");
const Error errMissed = base::errors::New("moments were missed");

// A line may grow to this before the stream counts as broken.
constexpr size_t kMaxEventLine = 1 << 20;

// Zero and negative durations both count as unset.
Duration orDefault(Duration d, Duration fallback) { return d > Duration() ? d : fallback; }

// One stream client per module socket for the process's life: it waits
// 10 s for the headers and sets no overall limit, since a stream stays
// open for hours.
std::shared_ptr<http::Client> streamClient(const std::string& socket) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<http::Client>>* clients =
      new std::map<std::string, std::shared_ptr<http::Client>>();  // never freed: tasks may outlive statics
  std::lock_guard<std::mutex> lock(mu);
  // The first use of a socket inserts a null pointer, which is filled in below. The reference is
  // used only under the lock; the caller gets its own shared pointer.
  std::shared_ptr<http::Client>& c = (*clients)[socket];
  if (c == nullptr) {
    c = std::make_shared<http::Client>();
    c->dial = http::UnixDialer(socket);
    c->response_header_timeout = 10 * base::time::kSecond;
  }
  return c;
}

// What the reader hands over: a line, or the end of the body.
struct streamItem {
  std::string line;
  bool end = false;
  Error err;
};

// An empty list is dropped here. Otherwise the hook runs first, on the calling task, so a hook
// must cope with calls from several followers at once.
void nudge(Server& s, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  if (s.cfg().OnNudge) s.cfg().OnNudge(keys);
  s.nudgeHome(keys);
}

// Runs as a task of its own, because a read blocks while streamModule has to wake for the quiet
// time and for changes too. Ends after handing over one end item, or as soon as ctx is done.
void readStream(http::Body body, const Context& ctx, const std::shared_ptr<base::sync::Channel<streamItem>>& out) {
  base::fs::LineReader lines([&body](char* buf, size_t len) { return body.Read(buf, len); }, kMaxEventLine);
  for (;;) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      streamItem end;
      end.end = true;
      // A plain end of the body leaves err empty; streamModule then words it as "the stream
      // ended".
      if (!base::errors::Is(line.error(), base::fs::ErrEOF)) end.err = line.error();
      (void)out->Send(ctx, std::move(end));
      break;
    }
    streamItem item;
    item.line = std::move(*line);
    // Send gives up once the request's context has ended, which lets this task leave when nobody
    // receives any more.
    if (!out->Send(ctx, std::move(item))) break;
  }
  (void)body.Close();
}

// One stream of module id from the resume point; no failure once ctx has
// ended.
Error streamModule(Server& s, const Context& ctx, const std::string& id, resumePoint& at) {
  // Looked up again for each stream, so a reconnect uses the module's present state and socket.
  std::optional<modreg::Module> m;
  if (s.cfg().Modules != nullptr) m = s.cfg().Modules->Get(id);
  if (!m.has_value() || !m->Available || !m->Enabled) return errModuleUnavailable;
  bool want = false;
  std::optional<Context> want_ch;
  if (id == "net") {
    // Flag and context come as one pair, so a change made after this point ends want_ch and cannot
    // be missed while the request is being opened.
    auto [w, ch] = s.wantConntrack();
    want = w;
    want_ch = ch;
  }
  // The request, the reader task and each wait below hang on this one context.
  base::context::Scoped request(base::context::WithCancel(ctx));
  // The host name is a placeholder: the client dials the module's Unix socket.
  Result<http::Request> req = http::NewRequest(request, "GET", "http://module/events?" + eventsQuery(id, at, want));
  if (!req.ok()) return req.error();
  req->header.Set("X-Zevra-User", "activity");
  req->header.Set("X-Zevra-User-Id", "0");
  req->header.Set("X-Zevra-Grants", eventsGrant(*m));
  Result<http::Response> resp = streamClient(m->Socket)->Do(*req);
  if (!resp.ok()) return ctx.Done() ? Error() : resp.error();
  if (resp->status_code != http::kStatusOK) {
    (void)resp->body.Close();
    return base::errors::New("answered " + resp->status);
  }
  auto lines = std::make_shared<base::sync::Channel<streamItem>>(1);
  s.tasks().Go([body = resp->body, rctx = request.ctx(), lines] { readStream(body, rctx, lines); });
  const Duration quiet = orDefault(s.cfg().Watch.Quiet, 45 * base::time::kSecond);
  // The first moment of a stream may carry a number far beyond at.seq, so handleModuleEvent skips
  // its gap check once.
  at.fresh = true;
  for (;;) {
    // One wait for the next line that also ends with the quiet time, the
    // change of what is wanted, and the follower's end.
    auto [wait, cancel_wait] = base::context::WithTimeout(request, quiet);
    base::context::AfterFuncHandle wanted;
    if (want_ch) wanted = base::context::AfterFunc(*want_ch, cancel_wait);
    std::optional<streamItem> item = lines->Recv(wait);
    wanted.Stop();
    cancel_wait();
    // Checked before the item, since the end of the follower also leaves the wait with nothing and
    // must not be reported as a missing heartbeat.
    if (ctx.Done()) return Error();
    if (!item) {
      // An empty wait means either a change or silence; only the context tells them apart.
      if (want_ch && want_ch->Done()) return errWantChanged;
      return base::errors::New("no heartbeat");
    }
    if (item->end) return item->err.ok() ? base::errors::New("the stream ended") : item->err;
    moduleEvent ev;
    // A line that does not parse is skipped, yet it still counts as a sign of life, because the
    // quiet time starts anew with the next wait.
    if (!json::Unmarshal(item->line, ev).ok()) continue;
    if (!handleModuleEvent(s, ctx, *m, at, ev)) return errMissed;
  }
}

void followModule(Server& s, const Context& ctx, const std::string& id) {
  // Lives as long as the follower, not the stream, so each reconnect asks for what comes after the
  // last stored moment.
  resumePoint at;
  followBackoff back(orDefault(s.cfg().Watch.BackoffUnit, base::time::kSecond),
                     orDefault(s.cfg().Watch.BackoffReset, 60 * base::time::kSecond));
  std::string logged;
  while (!ctx.Done()) {
    const base::time::SteadyTime began = s.clock().Steady();
    Error err = streamModule(s, ctx, id, at);
    if (ctx.Done()) return;
    if (base::errors::Is(err, errWantChanged) || base::errors::Is(err, errMissed)) continue;
    // Kept after a good stream too, so a failure that comes back with the
    // same words is told once per follower.
    if (err.message() != logged) {
      s.cfg().Logger.Printf("events from %s: %v; reconnecting", id, err);
      logged = err.message();
    }
    // The length of the attempt decides whether the wait starts again from one unit. Sleep reports
    // false when ctx ends, and so does the follower.
    if (!base::context::Sleep(ctx, back.after(s.clock().Since(began)), s.clock())) return;
  }
}

// Starts and ends followers so that every module with events that is on
// and available has one.
void reconcile(Server& s, const Context& ctx) {
  if (s.cfg().Modules == nullptr) return;
  eventsState& st = s.events();
  bool flipped = false;
  if (std::optional<modreg::Module> router = s.cfg().Modules->Get("router")) {
    std::lock_guard<std::mutex> lock(st.mu);
    flipped = routerFlipped(st.routerOn, router->Enabled);
  }
  // Called after the lock is released, so st.mu is not held during the call into the server.
  if (flipped) s.fleetNetChanged(ctx);
  std::set<std::string> wanted;
  for (const modreg::Module& m : s.cfg().Modules->List()) {
    if (m.Events && m.Enabled && m.Available) wanted.insert(m.ID);
  }
  std::lock_guard<std::mutex> lock(st.mu);
  for (auto it = st.followers.begin(); it != st.followers.end();) {
    if (wanted.count(it->first) > 0) {
      ++it;
      continue;
    }
    // Ends the follower's context and forgets it at once, though its task may still be winding
    // down. If the module comes back, it gets a new follower with an empty resume point.
    it->second();
    it = st.followers.erase(it);
  }
  for (const std::string& id : wanted) {
    if (st.followers.count(id) > 0) continue;
    auto [c, cancel] = base::context::WithCancel(ctx);
    st.followers[id] = cancel;
    // The copy c = c is needed because a structured binding cannot be captured portably by its
    // bare name.
    s.tasks().Go([&s, c = c, id] { followModule(s, c, id); });
  }
}

}  // namespace

void moduleMoment::JsonFields(json::Fields& f) {
  f("at", at);
  f("kind", kind);
  f("level", level);
  f("text", text);
  f("detail", detail);
}

void moduleEvent::JsonFields(json::Fields& f) {
  f("epoch", epoch);
  f("cards", cards);
  f("topics", topics);
  f("moment", moment);
  f("seq", seq);
  f("resync", resync);
}

// With a unit of 1 s the waits run 1, 2, 4, 8, 16, 32 and stay at 32: 16 is below 30 and doubles,
// 32 is not. An attempt longer than reset_ starts again at one unit; one of exactly reset_ does
// not.
Duration followBackoff::after(Duration lasted) {
  if (lasted > reset_) next_ = unit_;
  const Duration wait = next_;
  if (next_ < unit_ * 30) next_ = next_ * 2;
  return wait;
}

// The first look only records the state, so starting up with the router on is no flip.
bool routerFlipped(std::optional<bool>& seen, bool on) {
  const bool flipped = seen.has_value() && *seen != on;
  seen = on;
  return flipped;
}

std::string eventsGrant(const modreg::Module& m) { return m.Cards.empty() ? m.ID + ".access" : m.Cards[0].Perm; }

std::string eventsQuery(const std::string& id, const resumePoint& at, bool want_ct) {
  http::Values q;
  // No epoch means nothing was seen yet, and the module is asked without a starting point. Epoch
  // "E1" with number 6 becomes since=E1%3A6.
  if (!at.epoch.empty()) q.Set("since", at.epoch + ":" + itoa(at.seq));
  if (id == "net" && want_ct) q.Set("want", "conntrack");
  return q.Encode();
}

// Returns false when the stream must be opened again from at: after a gap in the numbers or a
// resync.
bool handleModuleEvent(Server& s, const Context& ctx, const modreg::Module& m, resumePoint& at,
                       const moduleEvent& ev) {
  const std::string& id = m.ID;
  // Must come before the gap check: numbers restart with an epoch, so moment 1 of a new epoch is
  // measured against 0 and not against the old count.
  if (!ev.epoch.empty() && ev.epoch != at.epoch) {
    at.epoch = ev.epoch;
    at.seq = 0;
  }
  if (ev.moment) {
    // After 6, number 8 is a gap and 7 is not. Returning here leaves at.seq at 6, so the next
    // stream asks for 7 onwards; storing 8 first would lose 7.
    if (!at.fresh && ev.seq > at.seq + 1) return false;
    at.fresh = false;
  }
  if (ev.resync) {
    std::vector<std::string> keys = {"core/clients", "core/busiest"};
    for (const cards::Decl& d : m.Cards) keys.push_back(id + "/" + d.ID);
    nudge(s, keys);
    s.presenceSoon(ctx);
  }
  if (!ev.cards.empty()) {
    std::vector<std::string> keys;
    bool internet = false;
    for (const std::string& c : ev.cards) {
      keys.push_back(id + "/" + c);
      if (id == "net" && c == "internet") internet = true;
    }
    nudge(s, keys);
    if (internet) s.fleetNetChanged(ctx);
  }
  if (id == "net") {
    for (const std::string& t : ev.topics) {
      // Either topic may change who is present, so the client cards and the presence sample are
      // both refreshed.
      if (t != "neighbours" && t != "leases") continue;
      nudge(s, {"core/clients", "core/busiest"});
      s.presenceSoon(ctx);
    }
  }
  // A moment without a positive number is not stored, as it has no place to resume from.
  if (ev.moment && ev.seq > 0) {
    store::Moment mo;
    mo.TS = base::time::UnixMilli(ev.moment->at);
    mo.Source = id;
    mo.Kind = ev.moment->kind;
    mo.Level = ev.moment->level;
    mo.Text = ev.moment->text;
    mo.Detail = ev.moment->detail;
    // A replayed moment gets the same key, such as "vpn:E1:7", as when it first came.
    mo.Dedupe = id + ":" + at.epoch + ":" + itoa(ev.seq);
    s.addMoment(ctx, std::move(mo));
    // An older number in a replay must not move the resume point back.
    if (ev.seq > at.seq) at.seq = ev.seq;
  }
  // A resync line is handled in full, its moment included, before the stream is given up.
  return !ev.resync;
}

// Blocks until ctx ends, so it needs a thread or task of its own. The first reconcile runs before
// the first sleep, and the followers' contexts derive from ctx and end with it.
void Server::FollowEvents(const Context& ctx) {
  tasks_.Go([this, ctx] { followSettled(ctx); });
  const Duration every = orDefault(cfg_.Watch.Reconcile, 5 * base::time::kSecond);
  do {
    reconcile(*this, ctx);
  } while (base::context::Sleep(ctx, every, clock()));
}

eventsState& Server::events() {
  // Followers and request handling may arrive here first from different threads; call_once makes
  // them share one state.
  std::call_once(eventsOnce_, [this] { eventsS_ = std::make_shared<eventsState>(); });
  return *eventsS_;
}

std::pair<bool, Context> Server::wantConntrack() {
  eventsState& st = events();
  std::lock_guard<std::mutex> lock(st.mu);
  return {st.wantCT, st.wantCh.first};
}

void Server::setWantConntrack(bool on) {
  eventsState& st = events();
  std::lock_guard<std::mutex> lock(st.mu);
  // Setting the same value again must not reopen the network module's stream.
  if (on == st.wantCT) return;
  st.wantCT = on;
  // Wakes the stream that holds the old context. Its follower then calls wantConntrack(), which
  // waits for this lock and so gets the new flag together with the new context.
  st.wantCh.second();
  st.wantCh = base::context::WithCancel(base::context::Background());
}

}  // namespace zevra::api
