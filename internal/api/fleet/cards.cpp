// Home cards served to the machines that see this one: a long-lived
// stream of newline-delimited JSON, the offered catalogue with the current
// cards first, then every change of an offered card and a heartbeat every
// 15 s. A stream ends when its asker is no longer seen or the catalogue
// changes; the asker then comes back for the new one.
#include <algorithm>

#include "internal/api/fleet/fleet.h"

namespace zevra::api {

namespace {

// Also how often a stream checks that its asker and the catalogue still stand, so a change in
// either ends it at the next beat.
constexpr Duration kHeartbeat = 15 * base::time::kSecond;
// Set anew for each line, so an asker that stops reading cannot hold its stream open for good.
constexpr Duration kLineWrite = 30 * base::time::kSecond;
// Counted per asker, over the streams it opens for other machines; its own stream is not included.
constexpr size_t kMostRelayed = 32;

// One line of the stream. With both fields empty it is written as {}, which is the heartbeat.
struct peerLineOut {
  std::optional<std::vector<homeEntry>> catalog;
  std::map<std::string, base::json::Raw> cards;
  void JsonFields(base::json::Fields& f) {
    f("catalog", catalog, base::json::kOmitEmpty);
    f("cards", cards, base::json::kOmitEmpty);
  }
};

struct cardsEvent {
  std::map<std::string, base::json::Raw> cards;
  void JsonFields(base::json::Fields& f) { f("cards", cards); }
};

// rfind from position 0 is a prefix test, so "core.audit.read" is held back along with
// "core.audit".
bool offeredEntry(const homeEntry& e) {
  return !e.Decl.Private && e.Decl.Type != "chart" && e.Decl.Perm.rfind("core.audit", 0) != 0 &&
         e.Decl.Perm != "core.activity.read";
}

}  // namespace

peerHomeState& peerHome(fleetState& f) { return f.peerHome; }

std::vector<homeEntry> peerOffered(Server& s) {
  std::vector<homeEntry> out;
  for (homeEntry& e : s.homeCatalog()) {
    if (offeredEntry(e)) out.push_back(std::move(e));
  }
  return out;
}

// Boils a catalogue down to keys and types for comparison. Sorting makes order irrelevant: b of
// type "list" and a of type "stat" give "a:stat,b:list". Other fields of an entry do not show, so
// changing them does not end a stream.
std::string catalogKeys(const std::vector<homeEntry>& entries) {
  std::vector<std::string> items;
  for (const homeEntry& e : entries) items.push_back(e.Key + ":" + e.Decl.Type);
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// Ends the peer's own stream and those it relays: for fp "abc" both "abc" and "abc|def" match. The
// entries are gone from serving when this returns, while the handlers wind down on their own;
// cancels are called after the lock is released.
void endPeerStreams(fleetState& f, const std::string& fp) {
  std::vector<base::context::CancelFunc> ending;
  {
    std::lock_guard<std::mutex> lock(f.peerHome.mu);
    for (auto it = f.peerHome.serving.begin(); it != f.peerHome.serving.end();) {
      if (it->first == fp || it->first.rfind(fp + "|", 0) == 0) {
        ending.push_back(it->second.cancel);
        it = f.peerHome.serving.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ending) c();
}

// If the peers cannot be read, nothing is ended here; each stream still checks its own asker at
// the heartbeat.
void endUnseenStreams(Server& s, const Context& ctx, fleetState& f) {
  Result<std::vector<store::Peer>> seen = seenPeers(s, ctx);
  if (!seen.ok()) return;
  std::set<std::string> fps;
  for (const store::Peer& p : *seen) fps.insert(p.Fingerprint);
  std::vector<base::context::CancelFunc> ending;
  {
    std::lock_guard<std::mutex> lock(f.peerHome.mu);
    for (auto it = f.peerHome.serving.begin(); it != f.peerHome.serving.end();) {
      // The asker is the part before the bar. A key without one is compared whole, as substr takes
      // npos to mean the rest.
      if (fps.count(it->first.substr(0, it->first.find('|'))) == 0) {
        ending.push_back(it->second.cancel);
        it = f.peerHome.serving.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ending) c();
}

void handleFleetCards(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  // A copy, because the certificate it holds now is compared with the stored one at each
  // heartbeat.
  const store::Peer asker = *peerOf(r);
  auto [ctx, cancel] = base::context::WithCancel(r.ctx());
  // Without this a stream would outlast the shutdown signal, since nothing else here ends it then.
  base::context::AfterFuncHandle on_shutdown = base::context::AfterFunc(s.shutdownSignal(), cancel);
  std::string key = asker.Fingerprint;
  // The header counts only from an asker with no Via, when it is 64 characters long and not its
  // own fingerprint. Otherwise it is ignored and the stream is the asker's own.
  if (const std::string far = r.header.Get("X-Fleet-For");
      asker.Via.empty() && far.size() == 64 && far != asker.Fingerprint) {
    key += "|" + far;
  }
  peerHomeState& ph = peerHome(*f);
  const uint64_t mine = [&] {
    std::lock_guard<std::mutex> lock(ph.mu);
    return ++ph.streams;
  }();
  {
    std::lock_guard<std::mutex> lock(ph.mu);
    auto it = ph.serving.find(key);
    if (it != ph.serving.end()) {
      // Taking over an existing key adds no stream, so the limit is not checked in this case.
      it->second.cancel();
    } else if (key.find('|') != std::string::npos) {
      const std::string prefix = asker.Fingerprint + "|";
      size_t relayed = 0;
      for (const auto& [k, v] : ph.serving) relayed += k.rfind(prefix, 0) == 0 ? 1 : 0;
      if (relayed >= kMostRelayed) {
        // The guard below does not exist yet, so this return has to undo the two steps itself.
        on_shutdown.Stop();
        cancel();
        return fleetRefuse(w, http::kStatusTooManyRequests, "too many");
      }
    }
    // Replaces the entry of a stream just cancelled under the same key. The new number tells the
    // two apart.
    ph.serving[key] = peerStream{cancel, mine};
  }
  // Cleans up on every return from here on. An older stream may finish after a newer one took its
  // key, so the entry is erased only if it still has this stream's number.
  struct unregister {
    peerHomeState& ph;
    std::string key;
    uint64_t id;
    base::context::AfterFuncHandle& on_shutdown;
    base::context::CancelFunc cancel;
    ~unregister() {
      on_shutdown.Stop();
      cancel();
      std::lock_guard<std::mutex> lock(ph.mu);
      auto it = ph.serving.find(key);
      if (it != ph.serving.end() && it->second.id == id) ph.serving.erase(it);
    }
  } done{ph, key, mine, on_shutdown, cancel};

  std::vector<homeEntry> offered = peerOffered(s);
  std::set<std::string> offered_keys;
  std::set<std::string> channels;
  homeState& st = s.home();
  for (const homeEntry& e : offered) {
    offered_keys.insert(e.Key);
    channels.insert(s.ensureChannel(st, e.Decl.Perm));
  }
  std::shared_ptr<events::Sub> sub;
  // Subscribed before the first snapshot is taken, so a card that changes in between arrives as an
  // event instead of being missed.
  if (!channels.empty()) {
    Result<std::shared_ptr<events::Sub>> got =
        s.cfg().Hub->Subscribe(std::vector<std::string>(channels.begin(), channels.end()));
    if (!got.ok()) return fleetRefuse(w, http::kStatusServiceUnavailable, "cards unavailable");
    sub = *got;
  }
  struct closing {
    std::shared_ptr<events::Sub> sub;
    ~closing() {
      if (sub) sub->Close();
    }
  } close_sub{sub};

  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(http::kStatusOK);
  // Returns false when the line cannot be encoded, written or flushed, and the stream then ends.
  // The deadline uses the system clock because it bounds a real connection, even when the server
  // runs on a test clock.
  auto send = [&](const peerLineOut& line) {
    Result<std::string> text = base::json::Marshal(line);
    if (!text.ok()) return false;
    (void)w.SetWriteDeadline(base::time::SystemClock().Steady() + kLineWrite);
    return w.Write(*text + "\n").ok() && w.Flush().ok();
  };
  auto snapshot = [&, &ctx = ctx] {
    std::map<std::string, base::json::Raw> cards;
    for (auto& [k, text] : s.homeSnapshot(ctx, offered)) {
      // The snapshot and the events may hold cards that are not offered, so both are filtered by
      // key.
      if (offered_keys.count(k) > 0) cards[k] = base::json::Raw(std::move(text));
    }
    return cards;
  };
  auto lost = [&] { return sub && !sub->TakeGaps().empty(); };
  if (!send(peerLineOut{offered, snapshot()})) return;
  const std::string noted = catalogKeys(offered);
  base::time::Clock& clock = s.clock();
  base::time::SteadyTime next = clock.Steady() + kHeartbeat;
  while (!ctx.Done()) {
    const base::time::SteadyTime now = clock.Steady();
    if (now < next) {
      auto [until, stop] = base::context::WithTimeout(ctx, Duration(next - now), clock);
      std::optional<events::EventPtr> ev;
      if (sub) {
        ev = sub->Events().Recv(until);
      } else {
        until.Wait();
      }
      stop();
      if (ctx.Done()) return;
      // A subscription that closed ends the stream only once no event is left to send.
      if (sub && sub->Done().Done() && !ev) return;
      if (ev) {
        cardsEvent got;
        if (!base::json::Unmarshal((*ev)->Data.view(), got).ok()) continue;
        peerLineOut line;
        // After a gap single changes are not enough, so all the current cards are sent in place of
        // the event's own.
        if (lost()) {
          line.cards = snapshot();
        } else {
          for (auto& [k, card] : got.cards) {
            if (offered_keys.count(k) > 0) line.cards[k] = card;
          }
        }
        // Events do not move the next heartbeat, so a busy stream still makes the checks below on
        // time.
        if (!line.cards.empty() && !send(line)) return;
        continue;
      }
      // The wait can end early with no event; the heartbeat waits until it is due.
      if (clock.Steady() < next) continue;
    }
    next = clock.Steady() + kHeartbeat;
    Result<store::Peer> again = seenPeer(s, ctx, asker.Fingerprint);
    // A peer stored again under another certificate ends the stream as well, not only one no
    // longer seen.
    if (!again.ok() || again->Cert != asker.Cert) return;
    if (catalogKeys(peerOffered(s)) != noted) return;
    peerLineOut line;
    if (lost()) line.cards = snapshot();
    if (!send(line)) return;
  }
}

}  // namespace zevra::api
