// Peer cards on the Home page: while a Home page that may read the fleet
// listens, this machine follows the card stream of every machine it sees,
// keeps a view of each, and publishes what changes under "peer:" keys,
// with a status card per machine. Nobody listening, nothing is followed.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/homecards/devices.h"
#include "re2/re2.h"

namespace zevra::api {

namespace {

// Both the least time between two listings of the fleet and the longest that one listing may take.
constexpr Duration kListEvery = 2 * base::time::kSecond;
// The longest wait for a next line before a stream is given up; any line starts it anew.
constexpr Duration kSilence = 45 * base::time::kSecond;
constexpr Duration kDialWithin = 8 * base::time::kSecond;
// Changes to one machine's cards are gathered for this long and go out as one event.
constexpr Duration kPublishAfter = 200 * base::time::kMillisecond;
// A stream that lasted longer than this resets the pause between retries.
constexpr Duration kLongStream = 60 * base::time::kSecond;
// Limits what one machine can make this one hold: the catalog entries taken, and the bytes of each
// card, measured before and after cleaning.
constexpr size_t kMostEntries = 64;
constexpr size_t kMostCard = 16384;
constexpr const char* kFleetPerm = "core.fleet.read";

// Matches two lower-case names joined by a slash, each at most 32 characters. "disk/usage" passes;
// a key under "peer:" does not because of its colon, so cards a machine holds for its own peers
// are not passed on.
const RE2& peerKeyRE() {
  static const RE2 re("^[a-z][a-z0-9_-]{0,31}/[a-z][a-z0-9_-]{0,31}$");
  return re;
}

// A line without a catalog leaves the known one in place, while an empty list clears it. Cards
// stay raw so that their size can be checked before they are parsed.
struct peerLineIn {
  std::optional<std::vector<homeEntry>> catalog;
  std::map<std::string, base::json::Raw> cards;
  void JsonFields(base::json::Fields& f) {
    f("catalog", catalog);
    f("cards", cards);
  }
};

struct cardsOut {
  std::map<std::string, base::json::Raw> cards;
  void JsonFields(base::json::Fields& f) { f("cards", cards); }
};

std::string viewName(const store::Peer& p) {
  std::string n = cleanText(p.Name, 63);
  return n.empty() ? "a zevra" : n;
}

std::string localTime(Time t) { return t.Local().Format("2 Jan 2006, 15:04"); }

}  // namespace

// ---- the status card ----

FactStatus withTitle(FactStatus st) {
  // Cut before counting, so eleven problems read "8 things need attention". With no problems the
  // caller's level and title are kept.
  if (st.problems.size() > 8) st.problems.resize(8);
  if (st.problems.empty()) return st;
  st.level = "bad";
  st.title = st.problems.size() == 1 ? "One thing needs attention"
                                     : std::to_string(st.problems.size()) + " things need attention";
  return st;
}

// Works the status out from the cards held: each readable card at level "bad" is a problem, named
// by its message or, when that is empty, by its key.
FactStatus peerStatus(const peerView& v) {
  FactStatus st{"good", "Everything is working", {}};
  for (const auto& [key, text] : v.cards) {
    cards::Card c;
    if (!base::json::Unmarshal(text, c).ok() || c.Level != "bad") continue;
    std::string msg = cleanText(c.Msg, 120);
    st.problems.push_back(msg.empty() ? key : msg);
  }
  return withTitle(st);
}

// Takes the problems from the stored facts but builds level and title anew, so the peer's own
// wording for those is not used. Returns nothing when there are no readable facts.
std::optional<FactStatus> storedStatus(const store::Peer& p) {
  Facts facts;
  if (p.Facts.empty() || !parseFacts(p.Facts, facts)) return std::nullopt;
  FactStatus st{"good", "Everything is working", {}};
  for (const std::string& problem : facts.status.problems) st.problems.push_back(cleanText(problem, 120));
  return withTitle(st);
}

// Turns a state into the status card: "gone" and "checking" return early, any other state is shown
// as working or not. v may be null and stored may be empty.
cards::Card summaryCard(const std::string& name, const std::string& state, const peerView* v,
                        const std::optional<FactStatus>& stored, Time last_seen) {
  cards::Card c;
  c.Type = "status";
  c.Level = "good";
  c.Status = cards::Status{};
  // The later of the view's last line and the stored contact; a zero result leaves the detail out.
  const Time heard = v != nullptr && v->heard.After(last_seen) ? v->heard : last_seen;
  if (state == "gone") {
    c.Level = "warn";
    c.Status->Text = "Not answering";
    if (!heard.IsZero()) c.Status->Detail = "Last heard " + localTime(heard);
    c.Note = "not answering";
    return c;
  }
  if (state == "checking") {
    c.Status->Text = "Checking";
    if (stored) c.Status->Detail = "Last said: " + stored->title;
    c.Note = "checking";
    return c;
  }
  FactStatus st{"good", "Everything is working", {}};
  // Cards received from the machine outrank its stored facts. The facts serve until the first card
  // arrives.
  if (v != nullptr && !v->cards.empty()) {
    st = peerStatus(*v);
  } else if (stored) {
    st = *stored;
  }
  c.Status->Text = cleanText(st.title, 80);
  if (!st.problems.empty()) {
    c.Level = "bad";
    std::string detail;
    for (const std::string& p : st.problems) detail += (detail.empty() ? "" : " · ") + p;
    c.Status->Detail = detail;
    // The message names the first problem and counts the rest: three problems give the first "(and
    // 2 more)".
    c.Msg = name + ": " + st.problems.front();
    if (st.problems.size() >= 2) c.Msg += " (and " + std::to_string(st.problems.size() - 1) + " more)";
  }
  return c;
}

namespace {

std::string summaryKey(const peerView& v) { return "peer:" + v.short_ + "/zevra"; }

// Returns an empty string when encoding fails; peerHeard checks for that before it keeps a card.
std::string encode(const cards::Card& c) {
  Result<std::string> text = base::json::Marshal(c);
  return text.ok() ? *text : "";
}

// The published status card when it changed; under the lock.
bool summaryLocked(peerHomeState& ph, const peerView& v, std::string* json) {
  *json = encode(summaryCard(v.name, v.state, &v, std::nullopt, Time()));
  // The first lookup creates an empty entry, so a machine's first status counts as changed. The
  // output is filled even when false is returned, which peerHeard relies on.
  std::string& last = ph.summaries[summaryKey(v)];
  if (last == *json) return false;
  last = *json;
  return true;
}

// Cards already marked are skipped, so running this twice changes nothing more.
void markStale(peerView& v) {
  for (auto& [key, text] : v.cards) {
    cards::Card c;
    if (!base::json::Unmarshal(text, c).ok() || c.Note == "not reporting") continue;
    auto [stale, any] = homecards::NotReporting(c.Type, "", c, 1);
    if (any) text = encode(stale);
  }
}

void stripActions(std::vector<cards::Row>& rows) {
  for (cards::Row& row : rows) row.Actions.clear();
}

}  // namespace

// The caller must hold ph.mu and use the pointer only while holding it. Null for a machine without
// a follower: a late line from a stopped stream then cannot bring back a view that peerTick
// removed. The name is refreshed on each call.
peerView* following(peerHomeState& ph, const store::Peer& p) {
  if (ph.followers.count(p.Fingerprint) == 0) return nullptr;
  auto [it, made] = ph.views.try_emplace(p.Fingerprint);
  peerView& v = it->second;
  if (made) {
    v.short_ = p.Fingerprint.substr(0, 16);
    v.state = "checking";
  }
  v.name = viewName(p);
  return &v;
}

// Called under the lock, with v.fp already set. The first change starts one delayed task; later
// ones join its batch, and a newer text for the same key replaces the older.
void queuePeerLocked(Server& s, peerView& v, std::map<std::string, std::string> changes) {
  if (changes.empty()) return;
  for (auto& [k, text] : changes) v.pending[k] = std::move(text);
  if (v.timer) return;
  v.timer = true;
  std::shared_ptr<fleetState> keep = s.fleetReady();
  // The task keeps the fingerprint and looks the view up again after waiting, because peerTick may
  // have erased it meanwhile.
  const std::string fp = v.fp;
  s.tasks().Go([&s, keep, fp] {
    auto [wait, cancel] = base::context::WithTimeout(s.shutdownSignal(), kPublishAfter, s.clock());
    wait.Wait();
    cancel();
    std::map<std::string, std::string> taken;
    {
      std::lock_guard<std::mutex> lock(keep->peerHome.mu);
      auto it = keep->peerHome.views.find(fp);
      if (it == keep->peerHome.views.end()) return;
      // Taking the batch and clearing the flag under one lock means that a change arriving next
      // starts its own task and is not left behind. Publishing then happens outside the lock.
      taken.swap(it->second.pending);
      it->second.timer = false;
    }
    if (taken.empty() || s.cfg().Hub == nullptr) return;
    cardsOut ev;
    for (auto& [k, text] : taken) ev.cards[k] = base::json::Raw(std::move(text));
    (void)s.cfg().Hub->Publish(s.ensureChannel(s.home(), kFleetPerm), "cards", ev);
  });
}

// Takes in one line of a card stream. A line that does not parse is dropped; any other marks the
// machine online, even if it carries no cards.
void peerHeard(Server& s, fleetState& f, const std::string& text, const store::Peer& p) {
  peerLineIn line;
  if (!base::json::Unmarshal(text, line).ok()) return;
  peerHomeState& ph = f.peerHome;
  std::lock_guard<std::mutex> lock(ph.mu);
  peerView* v = following(ph, p);
  if (v == nullptr) return;
  v->fp = p.Fingerprint;
  v->heard = s.now();
  const bool was_online = v->state == "online";
  v->state = "online";
  std::map<std::string, std::string> changes;
  const std::string prefix = "peer:" + v->short_ + "/";
  bool catalog_changed = false;
  // The catalog is handled before the cards, because a card is accepted only if the catalog
  // declares its key.
  if (line.catalog) {
    std::vector<homeEntry> taken;
    for (const homeEntry& e : *line.catalog) {
      if (taken.size() >= kMostEntries) break;
      if (e.Decl.Type == "chart" || !RE2::FullMatch(e.Key, peerKeyRE())) continue;
      // On this machine the cards are shown to anyone who may read the fleet, so entries that ask
      // for audit or activity rights are not taken.
      if (e.Decl.Perm.rfind("core.audit", 0) == 0 || e.Decl.Perm == "core.activity.read") continue;
      taken.push_back(e);
    }
    catalog_changed = catalogKeys(taken) != catalogKeys(v->catalog);
    v->catalog = std::move(taken);
    for (auto it = v->cards.begin(); it != v->cards.end();) {
      const bool kept = std::any_of(v->catalog.begin(), v->catalog.end(),
                                    [&](const homeEntry& e) { return e.Key == it->first; });
      it = kept ? std::next(it) : v->cards.erase(it);
    }
  }
  for (const auto& [key, raw] : line.cards) {
    auto entry =
        std::find_if(v->catalog.begin(), v->catalog.end(), [&key = key](const homeEntry& e) { return e.Key == key; });
    // The size is checked before parsing, so an oversized card costs no decoding.
    if (entry == v->catalog.end() || raw.view().size() > kMostCard) continue;
    cards::Card c;
    // A card must have the type its catalog entry declares and pass its own validation.
    if (!base::json::Unmarshal(raw.view(), c).ok() || c.Type != entry->Decl.Type || !c.Validate().ok()) continue;
    c.Msg = cleanText(c.Msg, 120);
    c.Note = cleanText(c.Note, 60);
    // A peer's buttons would call this machine's API with the viewer's
    // session, so none of them is kept, in the rows or under more.
    if (c.List) {
      stripActions(c.List->Rows);
      stripActions(c.List->More);
    }
    std::string clean = encode(c);
    if (clean.empty() || clean.size() > kMostCard) continue;
    auto held = v->cards.find(key);
    if (held != v->cards.end() && held->second == clean) continue;
    v->cards[key] = clean;
    changes[prefix + key] = clean;
  }
  std::string status;
  // summaryLocked stands first so that it runs and fills status in any case. A machine coming back
  // online gets its status published even when the text is unchanged.
  if (summaryLocked(ph, *v, &status) || !was_online) changes[summaryKey(*v)] = status;
  // After a change of catalog each card still held is sent again, not just those in this line.
  if (catalog_changed) {
    for (const auto& [key, card] : v->cards) changes[prefix + key] = card;
  }
  queuePeerLocked(s, *v, std::move(changes));
}

// Marks the held cards as not reporting and publishes them together with the changed status. The
// cards are kept, so the page still shows the last known values.
void peerGone(Server& s, fleetState& f, const store::Peer& p) {
  peerHomeState& ph = f.peerHome;
  std::lock_guard<std::mutex> lock(ph.mu);
  peerView* v = following(ph, p);
  if (v == nullptr) return;
  v->fp = p.Fingerprint;
  markStale(*v);
  v->state = "gone";
  std::map<std::string, std::string> changes;
  for (const auto& [key, card] : v->cards) changes["peer:" + v->short_ + "/" + key] = card;
  std::string status;
  if (summaryLocked(ph, *v, &status)) changes[summaryKey(*v)] = status;
  queuePeerLocked(s, *v, std::move(changes));
}

// ---- following ----

std::string streamPeer(Server& s, const Context& ctx, fleetState& f, const store::Peer& p) {
  // A child context, so the reader can be stopped when this function ends without cancelling the
  // follower's own context.
  base::context::Scoped sctx(base::context::WithCancel(ctx));
  Result<fleetResponse> open = base::errors::New("no address");
  if (!p.Via.empty()) {
    open = seenOpen(s, sctx, f, "/fleet/v1/cards", 8, "", p);
  } else if (!p.Address.empty()) {
    // The time limit applies to dialling alone; the stream itself runs under sctx, since it is
    // meant to stay open.
    auto [dialling, cancel] = base::context::WithTimeout(sctx, kDialWithin);
    Result<fleetConn> c = s.dialFleet(dialling, f, p.Address, p.Fingerprint);
    cancel();
    open = c.ok() ? fleetGet(sctx, *c, "/fleet/v1/cards", {}) : Result<fleetResponse>(c.error());
  }
  if (!open.ok()) return open.error().message();
  struct lineOrEnd {
    std::string line;
    bool end = false;
    std::string why;
  };
  base::sync::Channel<lineOrEnd> lines(1);
  // The thread uses this function's locals by reference, so it must be joined before any return
  // after this point.
  std::thread reader([&] {
    std::string pending;
    char buf[65536];
    lineOrEnd end{"", true, "the stream ended"};
    for (bool going = true; going;) {
      Result<size_t> n = open->resp.body.Read(buf, sizeof buf);
      if (!n.ok()) {
        if (!base::errors::Is(n.error(), http::ErrEOF)) end.why = n.error().message();
        break;
      }
      pending.append(buf, *n);
      size_t start = 0;
      // Sends each complete line and keeps the rest: "a", "b" and an unfinished "c" in one read
      // send two lines and leave "c" for the next. Text without a final newline is not delivered
      // when the stream ends.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!lines.Send(sctx, lineOrEnd{pending.substr(start, nl - start), false, ""})) {
          going = false;
          break;
        }
      }
      pending.erase(0, start);
      // Checked after the complete lines are taken out, so it limits one unfinished line and not a
      // large read of short ones.
      if (pending.size() > kMostStreamLine) {
        end.why = "a line longer than any card stream's";
        break;
      }
    }
    (void)lines.Send(sctx, std::move(end));
  });
  std::string why;
  for (;;) {
    auto [quiet, cancel] = base::context::WithTimeout(sctx, kSilence, s.clock());
    std::optional<lineOrEnd> got = lines.Recv(quiet);
    cancel();
    // Checked before the silence test, since a cancelled wait also returns nothing; a deliberate
    // stop then leaves why empty.
    if (ctx.Done()) break;
    if (!got) {
      why = "no heartbeat";
      break;
    }
    if (got->end) {
      why = got->why;
      break;
    }
    peerHeard(s, f, got->line, p);
  }
  // Cancelling releases a reader blocked in Send, joining waits until it has finished with the
  // body, and only then is the response closed.
  sctx.Cancel();
  reader.join();
  open->close();
  return why;
}

// Keeps one machine's stream open until ctx ends. Pauses between tries go 2, 4, 8, 16 and then
// stay at 32 seconds, and fall back to 2 after a stream of more than a minute.
void followPeer(Server& s, const Context& ctx, fleetState& f, store::Peer p) {
  base::time::Clock& clock = s.clock();
  Duration pause = 2 * base::time::kSecond;
  while (!ctx.Done()) {
    const base::time::SteadyTime began = clock.Steady();
    streamPeer(s, ctx, f, p);
    // A stop from outside returns without peerGone, so a machine is not shown as gone merely
    // because nobody is looking.
    if (ctx.Done()) return;
    peerGone(s, f, p);
    if (clock.Since(began) > kLongStream) pause = 2 * base::time::kSecond;
    auto [wait, cancel] = base::context::WithTimeout(ctx, pause, clock);
    wait.Wait();
    cancel();
    if (ctx.Done()) return;
    // The record is read again so that a changed address or route is used on the next try; if that
    // fails, the old one serves.
    if (Result<store::Peer> again = seenPeer(s, ctx, p.Fingerprint); again.ok()) p = *again;
    if (pause < 30 * base::time::kSecond) pause = pause * 2;
  }
}

// Meant to be called again and again. With listeners it lists the fleet and matches the followers
// to it; without any it stops them.
void Server::peerTick(const Context& ctx) {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f || cfg_.Hub == nullptr) return;
  const size_t listeners = cfg_.Hub->Listeners(ensureChannel(home(), kFleetPerm));
  peerHomeState& ph = f->peerHome;
  std::lock_guard<std::mutex> lock(ph.mu);
  if (listeners > 0) {
    const base::time::SteadyTime now = clock().Steady();
    // listing keeps two listings from overlapping, and the time since the last start keeps quick
    // ticks from repeating one.
    if (ph.listing || (ph.listed && clock().Since(ph.listedAt) <= kListEvery)) return;
    ph.listing = true;
    ph.listed = true;
    ph.listedAt = now;
    tasks_.Go([this, f, ctx] {
      auto [limited, cancel] = base::context::WithTimeout(ctx, kListEvery);
      Result<std::vector<store::Peer>> seen = seenPeers(*this, limited);
      cancel();
      peerHomeState& ph = f->peerHome;
      std::lock_guard<std::mutex> lock(ph.mu);
      ph.listing = false;
      // Listeners may have left during the listing, so they are counted again before any follower
      // starts. A failed listing leaves the present followers running.
      if (!seen.ok() || ctx.Done() || cfg_.Hub->Listeners(ensureChannel(home(), kFleetPerm)) == 0) return;
      std::set<std::string> fps;
      for (const store::Peer& p : *seen) fps.insert(p.Fingerprint);
      for (auto it = ph.followers.begin(); it != ph.followers.end();) {
        if (fps.count(it->first) > 0) {
          ++it;
          continue;
        }
        it->second();
        it = ph.followers.erase(it);
      }
      for (auto it = ph.views.begin(); it != ph.views.end();) {
        if (fps.count(it->first) > 0) {
          ++it;
          continue;
        }
        // Forgetting the last status lets it count as changed if the machine returns.
        ph.summaries.erase(summaryKey(it->second));
        it = ph.views.erase(it);
      }
      for (const store::Peer& p : *seen) {
        if (ph.followers.count(p.Fingerprint) > 0) continue;
        // Followers end with the fleet, whoever ticked.
        auto [fctx, stop] = base::context::WithCancel(f->life);
        // Registered before the task starts and under the lock, because following ignores lines
        // from a machine without an entry here.
        ph.followers[p.Fingerprint] = stop;
        tasks_.Go([this, f, fctx = fctx, p] { followPeer(*this, fctx, *f, p); });
      }
    });
    return;
  }
  // The views stay when the followers stop, so a page opened later has cards to show; they are
  // marked as not reporting until new lines arrive.
  if (ph.followers.empty()) return;
  for (auto& [fp, stop] : ph.followers) stop();
  ph.followers.clear();
  for (auto& [fp, v] : ph.views) {
    markStale(v);
    v.state = "checking";
  }
}

// What a Home page gets when it opens: catalog entries, and the card texts under the same keys
// that later changes are published with. Each machine seen gets a status entry, even one with no
// view yet.
std::pair<std::vector<homeEntry>, std::map<std::string, std::string>> Server::peerCatalog(const Context& ctx) {
  std::pair<std::vector<homeEntry>, std::map<std::string, std::string>> out;
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return out;
  Result<std::vector<store::Peer>> seen = seenPeers(*this, ctx);
  if (!seen.ok() || seen->empty()) return out;
  peerHomeState& ph = f->peerHome;
  std::lock_guard<std::mutex> lock(ph.mu);
  for (const store::Peer& p : *seen) {
    const std::string name = viewName(p);
    const std::string short_ = p.Fingerprint.substr(0, 16);
    auto it = ph.views.find(p.Fingerprint);
    const peerView* v = it == ph.views.end() ? nullptr : &it->second;
    homeEntry status;
    status.Key = "peer:" + short_ + "/zevra";
    status.Module = "peer";
    status.Zevra = name;
    status.Decl.ID = "zevra";
    status.Decl.Type = "status";
    status.Decl.Title = name;
    status.Decl.Link = "zevras";
    status.Decl.Default = true;
    status.Decl.Every = 60;
    status.Decl.Perm = kFleetPerm;
    out.first.push_back(status);
    out.second[status.Key] =
        encode(summaryCard(name, v != nullptr ? v->state : "checking", v, storedStatus(p), p.LastSeen));
    if (v == nullptr) continue;
    for (const homeEntry& e : v->catalog) {
      // Works on a copy: the view keeps the peer's own entry, while this one gets the prefixed
      // key, this machine's permission and a title that starts with the machine's name. Link,
      // condition and option are cleared.
      homeEntry mine = e;
      mine.Key = "peer:" + short_ + "/" + e.Key;
      mine.Module = "peer";
      mine.Zevra = name;
      mine.Decl.Title = name + " · " + cleanText(e.Decl.Title, 60);
      mine.Decl.Link.clear();
      mine.Decl.Default = false;
      mine.Decl.When.clear();
      mine.Decl.Option.reset();
      mine.Decl.Perm = kFleetPerm;
      out.first.push_back(mine);
      auto held = v->cards.find(e.Key);
      // An entry whose card has not arrived is still listed, just without a text.
      if (held != v->cards.end()) out.second[mine.Key] = held->second;
    }
  }
  return out;
}

}  // namespace zevra::api
