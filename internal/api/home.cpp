// The Home cards: the catalogue of the cards the enabled modules and
// zevra-api itself declare, the publisher that fetches them only while a
// Home listens to their permission and pushes a card only when its bytes
// change, the cards zevra-api answers itself, and GET /api/home.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/rbac/rbac.h"

namespace zevra::api {

namespace json = base::json;
using base::time::SteadyTime;

namespace {

// The ticker's step in PublishHome and so the longest a due card waits for a pass to look at it,
// unless a nudge wakes the pass sooner.
constexpr Duration kPassEvery = 250 * base::time::kMillisecond;
// Bounds one group's fetch. It is longer than kSnapshotWait, so a fetch that a Home stopped
// waiting for can still finish, be cached and be published.
constexpr Duration kFetchLimit = 3 * base::time::kSecond;
constexpr Duration kSnapshotWait = base::time::kSecond;
// A card counts as due this much before its period ends. With a period of 2 s it is due from an
// age of 1.95 s, so a tick that lands at 1.99 s takes it instead of leaving it to the next tick,
// 250 ms later.
constexpr Duration kEarly = 50 * base::time::kMillisecond;
constexpr const char* kCardsPrefix = "home.cards.";

// Builds one entry of coreDecls. every is in seconds, and Default is set for each card made here.
cards::Decl coreDecl(std::string id, std::string type, std::string title, std::string link, double every,
                     bool wide, std::string when, std::string perm, bool priv) {
  cards::Decl d;
  d.ID = std::move(id);
  d.Type = std::move(type);
  d.Title = std::move(title);
  d.Link = std::move(link);
  d.Default = true;
  d.Every = every;
  d.Wide = wide;
  d.When = std::move(when);
  d.Perm = std::move(perm);
  d.Private = priv;
  return d;
}

// The fetch group of a card: the two device cards share one read of the
// network module.
std::string groupOf(const homeEntry& e) {
  // dispatch keys the running fetches and their timings by this name, so both device cards land in
  // one group, reach coreCards together and are never fetched by two tasks at once.
  if (e.Key == "core/clients" || e.Key == "core/busiest") return "core/devices";
  return e.Key;
}

// A cached card's JSON as a card; nothing when absent or undecodable.
std::optional<cards::Card> lastCard(const homeState& st, const std::string& key) {
  // Reads st.last without locking: the caller must hold st.mu, as fetchGroup and coreCards do.
  auto it = st.last.find(key);
  if (it == st.last.end()) return std::nullopt;
  cards::Card c;
  if (!json::Unmarshal(*it->second, c).ok()) return std::nullopt;
  return c;
}

// The payload of a "cards" event: card key to the JSON that fetchGroup has just cached, for the
// cards of one permission.
struct cardsEvent {
  std::map<std::string, json::Raw> cards;
  void JsonFields(json::Fields& f) { f("cards", cards); }
};

// A module's answer to "/cards", each card's JSON as it came.
struct cardTexts {
  std::map<std::string, json::Raw> cards;
  void JsonFields(json::Fields& f) { f("cards", cards); }
};

// What coreCards reads from the network module's "/clients". A text in unavailable counts as a
// failed read even when the request and the decoding went well.
struct clientsAnswer {
  std::vector<homecards::Client> clients;
  std::string unavailable;
  void JsonFields(json::Fields& f) {
    f("clients", clients);
    f("unavailable", unavailable);
  }
};

// Waits until every one of ends has ended, ctx has ended or limit has
// passed on clock.
void waitAll(const Context& ctx, const std::vector<Context>& ends, Duration limit, base::time::Clock& clock) {
  if (ends.empty()) return;
  // The timeout context is a child of ctx, so the caller's end, the limit and the last callback's
  // stop() all release the same Wait.
  auto [wait, stop] = base::context::WithTimeout(ctx, limit, clock);
  auto left = std::make_shared<std::atomic<size_t>>(ends.size());
  std::vector<base::context::AfterFuncHandle> handles;
  handles.reserve(ends.size());
  for (const Context& end : ends) {
    handles.push_back(base::context::AfterFunc(end, [left, stop = stop] {
      // fetch_sub returns the count before the subtraction: with three ends the callbacks see 3, 2
      // and 1, and the one that sees 1 stops the wait.
      if (left->fetch_sub(1) == 1) stop();
    }));
  }
  wait.Wait();
  for (base::context::AfterFuncHandle& h : handles) h.Stop();
  stop();
}

// The answer when part of it cannot be encoded: as httpx::JSON gives it,
// the status alone, and the failure logged.
void unencodable(http::ResponseWriter& w, const Error& err) {
  httpx::detail::writeJSONHead(w, http::kStatusOK);
  httpx::detail::writeJSONBody(w, Result<std::string>(err));
}

// One card of the answer: its key as a JSON member name with the colon,
// and the card's JSON.
struct cardText {
  std::string_view key;
  std::string_view card;
};

// The Home's answer, {"catalog":[..],"cards":{..},"channels":[..]} and a
// line feed, written into one buffer sized once from texts that are JSON
// already: the catalogue entries and cards this process encoded itself (or
// compacted, for a paired machine's), the keys and channel names quoted.
std::string homeText(const std::vector<std::string_view>& catalog, const std::vector<cardText>& cards,
                     const std::vector<std::string_view>& channels) {
  // The fixed punctuation and member names take 40 bytes, so 48 leaves a little room. The 1 added
  // for each item pays for its comma.
  size_t size = 48;
  for (std::string_view c : catalog) size += c.size() + 1;
  for (const cardText& c : cards) size += c.key.size() + c.card.size() + 1;
  for (std::string_view c : channels) size += c.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"catalog\":[";
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (i > 0) out += ',';
    out += catalog[i];
  }
  out += "],\"cards\":{";
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i > 0) out += ',';
    out += cards[i].key;
    out += cards[i].card;
  }
  out += "},\"channels\":[";
  for (size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) out += ',';
    out += channels[i];
  }
  out += "]}\n";
  return out;
}

// Answers from the kept text if it still fits. Otherwise it picks the catalogue entries the grants
// allow, takes their cards from homeSnapshot, adds the channels to listen to, merges in what
// paired machines have and writes the result. Most of what it handles are views into the
// catalogue, the snapshot and peer_texts, so those must live until homeText has copied them.
void handleHome(Server& s, http::ResponseWriter& w, http::Request& r) {
  const rbac::Set grants = httpx::Grants(r.ctx());
  homeState& st = s.home();
  const std::shared_ptr<const homeCatalogue> catalogue = s.homeCatalogNow();
  // One catalogue entry that could not be encoded spoils the whole answer, so this is settled
  // before any card is fetched.
  if (!catalogue->bad.ok()) {
    unencodable(w, catalogue->bad);
    return;
  }
  // The few permissions the cards need, each matched against the grants
  // once.
  std::vector<char> can(catalogue->perms.size(), 0);
  // With null grants every flag stays 0, and no card of this machine is shown.
  if (!grants.IsNull()) {
    for (size_t j = 0; j < can.size(); ++j) can[j] = grants.Can(catalogue->perms[j]) ? 1 : 0;
  }
  // The paired machines' entries and cards, asked for at most once.
  std::optional<std::pair<std::vector<homeEntry>, std::map<std::string, std::string>>> peers;
  // Both writeKept and the merge below need the paired machines' entries. The first call asks for
  // them and later calls return the same pair, so the two places agree within one request.
  auto peersNow = [&]() -> std::pair<std::vector<homeEntry>, std::map<std::string, std::string>>& {
    if (!peers.has_value()) {
      peers.emplace();
      if (grants.Can("core.fleet.read")) *peers = s.peerCatalog(r.ctx());
    }
    return *peers;
  };
  // The answer kept from an earlier Home is this one's when it was made
  // from the same catalogue, permissions and cached cards (the cache after
  // changes counts of changes; nothing: after as many as there are now),
  // and no paired machine has entries now.
  auto keptAfter = [&](std::optional<uint64_t> changes) -> std::shared_ptr<const std::string> {
    std::lock_guard<std::mutex> lock(st.mu);
    // The catalogue is compared by pointer, so one worked out again does not match even with equal
    // entries. can is compared by value, so two accounts whose grants give the same flags share
    // one kept text.
    if (st.kept.text != nullptr && st.kept.catalogue == catalogue &&
        st.kept.changes == changes.value_or(st.lastChanges) && st.kept.can == can) {
      return st.kept.text;
    }
    return nullptr;
  };
  auto writeKept = [&](const std::shared_ptr<const std::string>& kept) {
    // The kept text holds nothing from paired machines, so it serves only while they have no
    // entries for this request. The kept pointer is tested first, which spares asking them when
    // there is nothing to write.
    if (kept == nullptr || !peersNow().first.empty()) return false;
    httpx::JSONLine(w, http::kStatusOK, *kept);
    return true;
  };
  if (writeKept(keptAfter(std::nullopt))) return;
  std::vector<std::string_view> catalog;
  // Points into catalogue->entries, which the shared pointer held above keeps alive for the whole
  // request.
  std::vector<const homeEntry*> mine;
  // With four entries of which the second is not allowed, slot becomes 0, SIZE_MAX, 1, 2. It leads
  // from the catalogue's sorted indexes to the snapshot, which is ordered like mine.
  std::vector<size_t> slot(catalogue->entries.size(), SIZE_MAX);  // catalogue index -> index in mine
  for (size_t i = 0; i < catalogue->entries.size(); ++i) {
    if (!can[catalogue->permOf[i]]) continue;
    slot[i] = mine.size();
    mine.push_back(&catalogue->entries[i]);
    catalog.push_back(catalogue->json[i]);
  }
  std::optional<uint64_t> whole;
  // One element for each entry of mine, null where no card came in time. whole is set only when
  // the snapshot equals the cache at a known count of changes.
  const std::vector<std::shared_ptr<const std::string>> snapshot = s.homeSnapshot(r.ctx(), mine, &whole);
  // Homes that waited for the same fetches make one answer between them:
  // the first keeps it, the others find it.
  if (whole.has_value() && writeKept(keptAfter(whole))) return;
  std::vector<cardText> cards;
  cards.reserve(mine.size());
  // byKey was sorted when the catalogue was made, so the cards come out in key order without a
  // sort for each request, while the catalogue list keeps the Home's own order.
  for (size_t i : catalogue->byKey) {
    if (slot[i] != SIZE_MAX && snapshot[slot[i]] != nullptr) {
      cards.push_back(cardText{catalogue->keyJSON[i], *snapshot[slot[i]]});
    }
  }
  std::vector<std::pair<std::string_view, std::string_view>> channels;  // name, as JSON
  bool registered = true;  // every channel of the answer is in the hub
  for (size_t j : catalogue->byChannel) {
    if (!can[j]) continue;
    // Once the flag is up, later requests skip ensureChannelNamed and its mutex.
    if (!catalogue->registered[j].load(std::memory_order_acquire)) {
      if (s.ensureChannelNamed(st, catalogue->perms[j], catalogue->channels[j])) {
        catalogue->registered[j].store(true, std::memory_order_release);
      } else {
        // The channel is still named in the answer, but the answer is not kept, so the next Home
        // comes through here and tries the registration again.
        registered = false;
      }
    }
    channels.emplace_back(catalogue->channels[j], catalogue->channelJSON[j]);
  }
  // The paired machines' entries and cards, encoded and compacted here:
  // their cards come from those machines.
  std::vector<std::string> peer_texts;
  // Each peer entry takes one place in peer_texts, each peer card two (quoted key and text), and
  // the fleet channel the last two: 2 entries and 3 cards make 2 + 6 + 2 = 10. Anything more
  // pushed below needs a larger reserve, or the views taken so far would dangle.
  auto& peered = peersNow();
  if (!peered.first.empty()) {
    // Room for every text, so that the views into them stay put.
    peer_texts.reserve(peered.first.size() + 2 * peered.second.size() + 2);
    for (homeEntry& e : peered.first) {
      Result<std::string> text = json::Marshal(e);
      if (!text.ok()) {
        unencodable(w, text.error());
        return;
      }
      peer_texts.push_back(std::move(*text));
      catalog.push_back(peer_texts.back());
    }
    // Card key -> card, a paired machine's card taking the place of one
    // of the same key.
    std::map<std::string_view, std::pair<std::string_view, std::string_view>> merged;
    for (size_t i : catalogue->byKey) {
      if (slot[i] != SIZE_MAX && snapshot[slot[i]] != nullptr) {
        merged[catalogue->entries[i].Key] = {catalogue->keyJSON[i], *snapshot[slot[i]]};
      }
    }
    for (const auto& [key, text] : peered.second) {
      Result<std::string> compact = json::Compact(text);
      if (!compact.ok()) {
        unencodable(w, compact.error());
        return;
      }
      peer_texts.push_back(json::Quote(key) + ':');
      const std::string_view key_json = peer_texts.back();
      peer_texts.push_back(std::move(*compact));
      // Assigning replaces the value of an existing key, which is why this machine's cards go in
      // first.
      merged[key] = {key_json, peer_texts.back()};
    }
    cards.clear();
    for (const auto& [key, text] : merged) cards.push_back(cardText{text.first, text.second});
    peer_texts.push_back(s.ensureChannel(st, "core.fleet.read"));
    const std::string_view fleet = peer_texts.back();
    peer_texts.push_back(json::Quote(fleet));
    // channels is sorted by name already, so a binary search finds the place for the fleet
    // channel. It is inserted only if absent, since a card of this machine may need the same
    // permission.
    auto at = std::lower_bound(channels.begin(), channels.end(), fleet,
                               [](const auto& c, std::string_view name) { return c.first < name; });
    if (at == channels.end() || at->first != fleet) channels.insert(at, {fleet, peer_texts.back()});
  }
  std::vector<std::string_view> channel_texts;
  channel_texts.reserve(channels.size());
  for (const auto& c : channels) channel_texts.push_back(c.second);
  auto text = std::make_shared<const std::string>(homeText(catalog, cards, channel_texts));
  // Kept for the Homes that follow only when nothing in it came from a
  // paired machine, every card was cached already when it was read and
  // every channel is in the hub, so that a later answer would be made of
  // the same.
  if (peered.first.empty() && whole.has_value() && registered) {
    std::lock_guard<std::mutex> lock(st.mu);
    // Stores the count that belongs to the snapshot, not the present one. If a card has changed
    // since, the counts differ and keptAfter does not hand this text out as current. There is one
    // place only: an answer for other permissions replaces the one before.
    st.kept = homeState::keptAnswer{catalogue, can, *whole, text};
  }
  httpx::JSONLine(w, http::kStatusOK, *text);
}

}  // namespace

void homeEntry::JsonFields(json::Fields& f) {
  f("key", Key);
  f("module", Module);
  f("zevra", Zevra, json::kOmitEmpty);
  // Writes the declaration's fields into the same object, beside key and module, not into a nested
  // one.
  Decl.JsonFields(f);
}

// Orders groups by the time their last fetch took, longest first. A group never timed counts as
// the longest possible: with a at 0.2 s, b at 1.5 s and c unknown the result is c, b, a. Groups
// with equal times keep the order they came in.
std::vector<std::string> slowestFirst(std::vector<std::string> groups, const std::map<std::string, Duration>& took) {
  std::vector<std::pair<Duration, size_t>> by;  // the time a group is expected to take, its index
  by.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    auto it = took.find(groups[i]);
    by.emplace_back(it != took.end() ? it->second : Duration::FromNanoseconds(INT64_MAX), i);
  }
  std::stable_sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(groups.size());
  // Each index occurs once in by, so every name is moved out of groups exactly once.
  for (const auto& [expected, i] : by) out.push_back(std::move(groups[i]));
  return out;
}

// The cards coreCards answers. A new id here needs a branch there, or fetchGroup finds no answer
// for it and treats the card as not reporting. The When of the two device cards ties them to the
// module "router", and their Perm is the one coreCards reads the clients with.
const std::vector<cards::Decl>& coreDecls() {
  static const std::vector<cards::Decl> kDecls = {
      coreDecl("clients", "gauge", "Clients", "m/net", 2, false, "router", "net.access", false),
      coreDecl("busiest", "list", "Busiest devices", "m/net", 2, true, "router", "net.access", true),
      coreDecl("changes", "list", "Recent changes", "audit", 60, true, "", "core.audit.read", false),
      coreDecl("activity", "list", "Activity", "recent", 60, true, "", "core.activity.read", false),
      coreDecl("health", "list", "Health", "household", 30, false, "", "sys.access", false),
  };
  return kDecls;
}

// Keys in the order the Home shows them. catalogFromRecords ranks a card by its position here, and
// a key that is not listed comes after all that are.
const std::vector<std::string>& homeOrder() {
  static const std::vector<std::string> kOrder = {
      "core/health",     "net/traffic", "core/activity", "core/clients", "core/busiest",
      "net/connections", "dns/dns",     "vpn/vpn",       "sys/status",   "core/changes",
  };
  return kOrder;
}

// The state is made on first use, and call_once lets the publisher and the requests race for it
// without making it twice.
homeState& Server::home() {
  std::call_once(homeOnce_, [this] { homeS_ = std::make_unique<homeState>(); });
  return *homeS_;
}

base::sync::Kick& Server::homeWakeCh() { return homeWake_; }

// Returns a copy of the entries, so a caller may change or keep them without touching the shared
// catalogue.
std::vector<homeEntry> Server::homeCatalog() { return homeCatalogNow()->entries; }

// Gives the shared catalogue, made again only when the module registry's generation has moved.
// Beside the entries it prepares what handleHome would otherwise work out for each request:
// encoded entries and keys, the distinct permissions, their channels and the sorted index lists.
// Without a registry the generation stays 0 and the first catalogue is kept.
std::shared_ptr<const homeCatalogue> Server::homeCatalogNow() {
  homeState& st = home();
  // Read before the records: a change that comes in between makes the
  // next call work the catalogue out again.
  const uint64_t generation = cfg_.Modules != nullptr ? cfg_.Modules->Generation() : 0;
  {
    std::lock_guard<std::mutex> lock(st.catmu);
    if (st.catalogue != nullptr && st.catalogueOf == generation) return st.catalogue;
  }
  auto made = std::make_shared<homeCatalogue>();
  // Worked out without holding catmu, so two callers may both make one. If the slower stores an
  // older generation last, the next call sees the mismatch and makes it anew.
  made->entries = catalogFromRecords();
  made->byKey.resize(made->entries.size());
  for (size_t i = 0; i < made->byKey.size(); ++i) made->byKey[i] = i;
  std::sort(made->byKey.begin(), made->byKey.end(),
            [&made](size_t x, size_t y) { return made->entries[x].Key < made->entries[y].Key; });
  made->json.reserve(made->entries.size());
  for (const homeEntry& e : made->entries) {
    Result<std::string> text = json::Marshal(e);
    if (!text.ok() && made->bad.ok()) made->bad = text.error();
    // An entry that failed still gets an empty text, so that json, permOf and keyJSON keep the
    // same indexes as entries. Only the first failure is remembered in bad.
    made->json.push_back(text.ok() ? std::move(*text) : std::string());
    auto p = std::find(made->perms.begin(), made->perms.end(), e.Decl.Perm);
    // For a permission not seen before, p is the end and the difference is the index the push
    // below will give it. It must be taken before that push, which may invalidate p. Entries
    // needing net.access, core.audit.read and net.access get 0, 1, 0.
    made->permOf.push_back(static_cast<size_t>(p - made->perms.begin()));
    if (p == made->perms.end()) {
      made->perms.push_back(e.Decl.Perm);
      made->channels.push_back(kCardsPrefix + e.Decl.Perm);
      made->channelJSON.push_back(json::Quote(made->channels.back()));
    }
    made->keyJSON.push_back(json::Quote(e.Key) + ':');
  }
  made->byChannel.resize(made->perms.size());
  for (size_t j = 0; j < made->byChannel.size(); ++j) made->byChannel[j] = j;
  std::sort(made->byChannel.begin(), made->byChannel.end(),
            [&made](size_t x, size_t y) { return made->channels[x] < made->channels[y]; });
  // One flag for each permission, all starting false. Atomics cannot be moved, so the array is
  // allocated once its final size is known.
  made->registered = std::make_unique<std::atomic<bool>[]>(made->perms.size());
  std::lock_guard<std::mutex> lock(st.catmu);
  st.catalogue = made;
  st.catalogueOf = generation;
  return made;
}

// Lists the cards of the enabled modules, then the core cards, drops those whose conditions fail,
// and sorts the rest by homeOrder.
std::vector<homeEntry> Server::catalogFromRecords() {
  std::vector<modreg::Module> mods;
  if (cfg_.Modules != nullptr) mods = cfg_.Modules->List();
  std::map<std::string, bool> enabled;
  for (const modreg::Module& m : mods) enabled[m.ID] = m.Enabled;
  auto when_ok = [&enabled](const std::string& when) {
    if (when.empty()) return true;
    auto it = enabled.find(when);
    // A module the registry does not list counts as present: a card whose When is "router" goes
    // only if "router" is listed and disabled.
    return it == enabled.end() || it->second;
  };
  std::vector<homeEntry> out;
  for (const modreg::Module& m : mods) {
    if (!m.Enabled) continue;
    for (const cards::Decl& d : m.Cards) {
      if (!when_ok(d.When)) continue;
      // A card tied to an app is left out unless its module lists that app.
      if (!d.App.empty() && std::find(m.Apps.begin(), m.Apps.end(), d.App) == m.Apps.end()) continue;
      out.push_back(homeEntry{m.ID + "/" + d.ID, m.ID, "", d});
    }
  }
  for (const cards::Decl& d : coreDecls()) {
    if (when_ok(d.When)) out.push_back(homeEntry{"core/" + d.ID, "core", "", d});
  }
  const std::vector<std::string>& order = homeOrder();
  auto rank = [&order](const homeEntry& e) {
    return std::find(order.begin(), order.end(), e.Key) - order.begin();
  };
  // The sort must be stable: keys outside homeOrder all share the last rank and keep the order of
  // the records.
  std::stable_sort(out.begin(), out.end(),
                   [&rank](const homeEntry& a, const homeEntry& b) { return rank(a) < rank(b); });
  return out;
}

std::string Server::ensureChannel(homeState& st, const std::string& perm) {
  // For core.audit.read this gives "home.cards.core.audit.read". The name is returned whether or
  // not the registration worked.
  std::string name = kCardsPrefix + perm;
  (void)ensureChannelNamed(st, perm, name);
  return name;
}

// Registers a channel once and remembers its name in st.chans. chmu is held across Register, so
// two callers cannot register the same name at the same time.
bool Server::ensureChannelNamed(homeState& st, const std::string& perm, const std::string& name) {
  std::lock_guard<std::mutex> lock(st.chmu);
  if (st.chans.count(name) > 0) return true;
  if (cfg_.Hub == nullptr) return false;
  events::Channel ch{name, perm, "Home's cards that need " + perm + ", pushed as they change while a Home is open.",
                     events::kLossy, 0};
  Error err = cfg_.Hub->Register(ch);
  // A duplicate means the hub has the channel already, which is as good as registering it. After
  // any other error the name is not remembered, so the next call tries again.
  if (!err.ok() && !base::errors::Is(err, events::ErrDuplicate)) return false;
  st.chans.insert(name);
  return true;
}

// Runs until ctx ends. Each pass finds the permissions somebody listens to, forgets the cards of
// the others and dispatches those that are due, without waiting for the fetches.
void Server::PublishHome(const Context& ctx) {
  homeState& st = home();
  for (const homeEntry& e : homeCatalog()) (void)ensureChannel(st, e.Decl.Perm);
  // The ticker's ticks and the nudges meet in the one wake signal, so a
  // pass follows whichever comes first and a burst of both costs one pass.
  base::sync::Ticker ticker(kPassEvery, clock());
  std::thread ticks([&] {
    while (ticker.Wait(ctx)) homeWake_.Signal();
  });
  while (homeWake_.Wait(ctx)) {
    peerTick(ctx);
    std::vector<homeEntry> catalog = homeCatalog();
    std::set<std::string> heard;
    std::vector<std::string> chans;
    chans.reserve(catalog.size());
    for (const homeEntry& e : catalog) {
      chans.push_back(ensureChannel(st, e.Decl.Perm));
      // The hub counts listeners by channel and a channel stands for one permission, so all cards
      // of a permission are heard or unheard together.
      if (cfg_.Hub != nullptr && cfg_.Hub->Listeners(chans.back()) > 0) heard.insert(e.Decl.Perm);
    }
    bool want_conntrack = false;
    for (const homeEntry& e : catalog) {
      if (e.Key == "net/connections" && heard.count(e.Decl.Perm) > 0) want_conntrack = true;
    }
    // Set anew on every pass, so the wish goes away by itself once nobody listens to the
    // permission of net/connections.
    setWantConntrack(want_conntrack);
    std::vector<homeEntry> due;
    const SteadyTime now = clock().Steady();
    {
      std::lock_guard<std::mutex> lock(st.mu);
      for (const homeEntry& e : catalog) {
        if (heard.count(e.Decl.Perm) == 0) {
          // Nobody listens, so the cached card would grow old unseen. Dropping it makes the next
          // Home fetch a fresh one, and the raised count stops an answer kept with the old card
          // from being used as current.
          if (st.last.erase(e.Key) > 0) ++st.lastChanges;
          st.at.erase(e.Key);
          st.fails.erase(e.Key);
          continue;
        }
        // A nudge that arrives during a fetch is not lost: its zero time stays in st.at, and the
        // first pass after the fetch finds the card due.
        if (st.inflight.count(groupOf(e)) > 0) continue;
        auto at = st.at.find(e.Key);
        const Duration every = Duration::FromNanoseconds(static_cast<int64_t>(e.Decl.Every * 1e9));
        // Due when never fetched, when nudged (nudgeHome stores the zero time) or when the period
        // less kEarly has passed since the last fetch began.
        if (at == st.at.end() || at->second == SteadyTime() || Duration(now - at->second) >= every - kEarly) {
          due.push_back(e);
        }
      }
    }
    if (!due.empty()) (void)dispatch(ctx, st, due);
  }
  ticker.Stop();
  // The thread uses ticker and ctx by reference, so it has to be joined before this function
  // returns.
  ticks.join();
}

// Starts one task for each group in due that is not being fetched already, and returns a context
// that ends when all the tasks started here are done. For a card whose group another call is
// fetching, that fetch's context is added to running, if given, so the caller can wait for it too.
Context Server::dispatch(const Context& ctx, homeState& st, const std::vector<homeEntry>& due,
                         std::vector<Context>* running) {
  struct started {
    std::vector<homeEntry> entries;
    base::context::CancelFunc finished;
  };
  std::map<std::string, started> groups;
  const SteadyTime now = clock().Steady();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (const homeEntry& e : due) {
      const std::string g = groupOf(e);
      auto mine = groups.find(g);
      if (mine == groups.end()) {
        // Looked up only when this call has not opened the group itself. Otherwise the second
        // device card would find the mark its sibling has just set and be left out of the fetch.
        if (auto other = st.inflight.find(g); other != st.inflight.end()) {
          if (running != nullptr) running->push_back(other->second);
          continue;
        }
        // Made from the background context, not from ctx, so that it ends only when the fetch has
        // finished and not when the caller gives up.
        auto [end, finished] = base::context::WithCancel(base::context::Background());
        st.inflight.emplace(g, end);
        mine = groups.emplace(g, started{{}, finished}).first;
      }
      mine->second.entries.push_back(e);
      // Stamped at the start, so the period runs from start to start, and a nudge during the fetch
      // can overwrite it and stay in force.
      st.at[e.Key] = now;
    }
  }
  auto [done, close] = base::context::WithCancel(base::context::Background());
  // With no task to close it, the context must be ended here, or a caller would wait out its whole
  // limit.
  if (groups.empty()) {
    close();
    return done;
  }
  std::vector<std::string> order;
  order.reserve(groups.size());
  for (const auto& group : groups) order.push_back(group.first);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    order = slowestFirst(std::move(order), st.took);
  }
  auto left = std::make_shared<std::atomic<size_t>>(groups.size());
  for (const std::string& g : order) {
    started& group = groups.at(g);
    // The task owns copies of ctx, the entries and the contexts' functions, since it may outlive
    // this call. Only this and st are shared, so the Server must outlive its tasks.
    tasks_.Go([this, &st, ctx, g, entries = std::move(group.entries), finished = group.finished, left, close = close] {
      const SteadyTime began = clock().Steady();
      fetchGroup(ctx, st, entries);
      {
        std::lock_guard<std::mutex> lock(st.mu);
        // The order matters: the cards are cached first, then the group's mark goes, then
        // finished() wakes the waiters, who thus find the cache filled and the group free to be
        // fetched again.
        st.inflight.erase(g);
        st.took[g] = clock().Since(began);
      }
      finished();
      if (left->fetch_sub(1) == 1) close();
    });
  }
  return done;
}

// Asks for a group's cards, compares each with the cached text under st.mu, and publishes the
// changed ones after the lock is released, grouped by permission because each permission has its
// own channel.
void Server::fetchGroup(const Context& ctx, homeState& st, const std::vector<homeEntry>& group) {
  if (group.empty()) return;
  auto [limited, cancel] = base::context::WithTimeout(ctx, kFetchLimit);
  std::optional<std::map<std::string, cards::Card>> got = askCards(limited, group);
  cancel();
  std::map<std::string, std::map<std::string, json::Raw>> outgoing;  // perm -> key -> card
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (const homeEntry& e : group) {
      const cards::Card* answer = nullptr;
      if (got.has_value()) {
        auto it = got->find(e.Decl.ID);
        // An answer counts only if it is there, has the declared type and passes Validate.
        // Otherwise this card alone is treated as missing and the rest of the group goes on.
        if (it != got->end() && it->second.Type == e.Decl.Type && it->second.Validate().ok()) answer = &it->second;
      }
      cards::Card shown;
      if (answer == nullptr) {
        int fails = ++st.fails[e.Key];
        auto [replacement, any] =
            homecards::NotReporting(e.Decl.Type, e.Decl.Title + " is not reporting", lastCard(st, e.Key), fails);
        // No replacement to show yet: the cached card, if there is one, stays as it is and nothing
        // is published.
        if (!any) continue;
        shown = std::move(replacement);
      } else {
        // Core cards are left out because coreCards may itself return a "not reporting" card,
        // which looks like a good answer here. Resetting would wipe the failure count it has just
        // raised for the device cards.
        if (e.Module != "core") st.fails[e.Key] = 0;
        shown = *answer;
      }
      Result<std::string> bytes = json::Marshal(shown);
      if (!bytes.ok()) continue;
      auto last = st.last.find(e.Key);
      // Equal bytes leave the cache, the count and the listeners alone, so an answer kept by
      // handleHome stays good through fetches that bring nothing new.
      if (last != st.last.end() && *last->second == *bytes) continue;
      // A new string takes the place of the old one, which is not altered: snapshots still hold
      // the old text, and homeSnapshot tells a changed card by the changed pointer.
      st.last[e.Key] = std::make_shared<const std::string>(*bytes);
      ++st.lastChanges;
      outgoing[e.Decl.Perm][e.Key] = json::Raw(std::move(*bytes));
    }
  }
  // Without a hub the cache has still been filled, so GET /api/home has its cards.
  if (cfg_.Hub == nullptr) return;
  for (auto& [perm, keyed] : outgoing) {
    cardsEvent ev;
    ev.cards = std::move(keyed);
    Error err = cfg_.Hub->Publish(ensureChannel(st, perm), "cards", ev);
    if (!err.ok()) cfg_.Logger.Printf("home cards publish: %v", err);
  }
}

// Nothing means the whole group failed; a map without some id means that card alone did. All
// entries must belong to one module, since the first one's Module and Perm serve for the request.
std::optional<std::map<std::string, cards::Card>> Server::askCards(const Context& ctx,
                                                                   const std::vector<homeEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  if (entries[0].Module == "core") return coreCards(ctx, entries);
  std::string ids;
  // Joins the ids with commas and no leading one: a and b give "a,b".
  for (const homeEntry& e : entries) ids += (ids.empty() ? "" : ",") + e.Decl.ID;
  std::string body;
  if (!moduleGetText(ctx, entries[0].Module, "/cards?ids=" + ids, entries[0].Decl.Perm, &body).ok()) {
    return std::nullopt;
  }
  // The cards' texts first, then each card on its own: one the module got
  // wrong leaves the others good.
  cardTexts reply;
  json::DecodeOptions opts;
  opts.first_value_only = true;
  if (!json::Unmarshal(body, reply, opts).ok()) return std::nullopt;
  std::map<std::string, cards::Card> out;
  for (auto& [id, text] : reply.cards) {
    cards::Card c;
    if (json::Unmarshal(text.view(), c).ok()) out.emplace(id, std::move(c));
  }
  return out;
}

// Makes the cards due at the next pass whatever their age. It fetches nothing itself, and for a
// card nobody listens to the pass simply drops the mark.
void Server::nudgeHome(const std::vector<std::string>& keys) {
  homeState& st = home();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (const std::string& k : keys) st.at[k] = SteadyTime();
  }
  // Signalled after the times are set. The other way round, a pass could run in between, find
  // nothing due and leave the nudge to a later tick.
  homeWake_.Signal();
}

// The same snapshot by key, with copies of the texts. A card that did not come in time has no
// entry.
std::map<std::string, std::string> Server::homeSnapshot(const Context& ctx, const std::vector<homeEntry>& entries) {
  std::vector<const homeEntry*> of;
  of.reserve(entries.size());
  for (const homeEntry& e : entries) of.push_back(&e);
  std::vector<std::shared_ptr<const std::string>> got = homeSnapshot(ctx, of);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < of.size(); ++i) {
    if (got[i] != nullptr) out.emplace(of[i]->Key, *got[i]);
  }
  return out;
}

// Takes the cached cards at once and has the missing ones fetched, waiting at most kSnapshotWait
// or until ctx ends. The result follows the order of entries, with null for a card still missing.
std::vector<std::shared_ptr<const std::string>> Server::homeSnapshot(const Context& ctx,
                                                                     const std::vector<const homeEntry*>& entries,
                                                                     std::optional<uint64_t>* whole) {
  homeState& st = home();
  std::vector<std::shared_ptr<const std::string>> out(entries.size());
  std::vector<homeEntry> missing;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = st.last.find(entries[i]->Key);
      if (it != st.last.end()) {
        out[i] = it->second;
      } else {
        missing.push_back(*entries[i]);
      }
    }
    // Read under the same lock as the cards, so the count and the texts describe one state of the
    // cache.
    if (missing.empty() && whole != nullptr) *whole = st.lastChanges;
  }
  if (missing.empty()) return out;
  // The fetches outlive the request: what they find is cached for the
  // events that follow. A card another Home's fetch is reading already is
  // waited for as well.
  std::vector<Context> ends;
  // dispatch adds the fetches already running to ends, and then its own context joins them, so one
  // wait covers both kinds.
  ends.push_back(dispatch(base::context::Background(), st, missing, &ends));
  waitAll(ctx, ends, kSnapshotWait, clock());
  // An answer whose cards are all cached as they stand now, the ones read
  // before the wait unchanged since, is the cache after this count of
  // changes: it can be kept for the Homes that follow.
  std::lock_guard<std::mutex> lock(st.mu);
  bool now = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = st.last.find(entries[i]->Key);
    if (out[i] == nullptr && it != st.last.end()) out[i] = it->second;
    // Compares pointers, not texts. If A was cached at count 7 and fetching B raises it to 8,
    // whole becomes 8; if A was replaced during the wait, the older A is still returned but whole
    // stays unset.
    if (it == st.last.end() || out[i] != it->second) now = false;
  }
  if (now && whole != nullptr) *whole = st.lastChanges;
  return out;
}

// Answers the core cards by id. The two device cards come from a single read of the network
// module, and an id left out of the result is a card without an answer for fetchGroup.
std::map<std::string, cards::Card> Server::coreCards(const Context& ctx, const std::vector<homeEntry>& entries) {
  std::set<std::string> wanted;
  for (const homeEntry& e : entries) wanted.insert(e.Decl.ID);
  std::map<std::string, cards::Card> out;
  const bool clients = wanted.count("clients") > 0;
  const bool busiest = wanted.count("busiest") > 0;
  if (clients || busiest) {
    clientsAnswer read;
    std::string body;
    json::DecodeOptions opts;
    opts.first_value_only = true;
    bool ok = moduleGetText(ctx, "net", "/clients", "net.access", &body).ok() &&
              json::Unmarshal(body, read, opts).ok() && read.unavailable.empty();
    std::vector<homecards::Seen> seen;
    if (ok) {
      // A failure here does not fail the cards: they are made from the clients read, with seen
      // left empty.
      Result<std::vector<store::DeviceSeen>> devices = cfg_.Store->DevicesSeen(ctx);
      if (devices.ok()) {
        for (const store::DeviceSeen& d : *devices) seen.push_back(homecards::Seen{d.MAC, d.FirstSeen, d.LastSeen});
      }
    }
    homeState& st = home();
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!ok) {
        for (auto [id, type] : {std::pair<const char*, const char*>{"clients", "gauge"}, {"busiest", "list"}}) {
          // Only the cards asked for have their failure counted and a replacement made.
          if (wanted.count(id) == 0) continue;
          const std::string key = std::string("core/") + id;
          int fails = ++st.fails[key];
          auto [card, any] = homecards::NotReporting(type, "cannot read the network", lastCard(st, key), fails);
          if (any) out[id] = std::move(card);
        }
      } else {
        st.fails["core/clients"] = 0;
        st.fails["core/busiest"] = 0;
      }
    }
    if (ok) {
      const Time t = now();
      if (clients) out["clients"] = homecards::Clients(read.clients, seen, t);
      if (busiest) {
        const double secs = static_cast<double>(t.UnixNano()) / 1e9;
        // st.mu is not held here. The shared group of the two device cards keeps dispatch from
        // running two of these reads at once.
        out["busiest"] = homecards::Busiest(read.clients, st.busy.Rows(read.clients, secs));
      }
    }
  }
  if (wanted.count("changes") > 0) out["changes"] = changesCard(ctx);
  if (wanted.count("health") > 0) out["health"] = healthCard(healthNow());
  if (wanted.count("activity") > 0) {
    out["activity"] = activityCard(ctx);
  }
  return out;
}

// Words for the audit actions the "changes" card shows. An action missing here appears under its
// raw name.
const std::map<std::string, std::string>& readableActions() {
  static const std::map<std::string, std::string> kWords = {
      {"core.session.login", "Signed in"},       {"core.session.logout", "Signed out"},
      {"core.session.expired", "Session expired"}, {"core.user.create", "Account created"},
      {"core.user.update", "Account changed"},   {"core.user.delete", "Account removed"},
      {"core.user.password", "Password changed"}, {"core.role.grant", "Permission granted"},
      {"core.role.revoke", "Permission revoked"}, {"core.broker.ping", "Broker reached"},
  };
  return kWords;
}

// Makes a list card of up to three audit entries. A failed read and an empty trail both give a
// card without rows, told apart by the Empty text.
cards::Card Server::changesCard(const Context& ctx) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  store::AuditQuery q;
  q.Limit = 3;
  Result<std::vector<store::AuditEntry>> entries = cfg_.Store->ListAudit(ctx, q);
  if (!entries.ok()) {
    c.List->Empty = "The trail could not be read.";
    return c;
  }
  if (entries->empty()) {
    c.List->Empty = "Nothing recorded yet.";
    return c;
  }
  const auto& words = readableActions();
  for (const store::AuditEntry& e : *entries) {
    cards::Row r;
    auto w = words.find(e.Action);
    r.Name = w != words.end() ? w->second : e.Action;
    // The target is added only when it says more than the action does: core.user.create on "guest"
    // reads "Account created · guest".
    if (!e.Target.empty() && e.Target != e.Action) r.Name += " · " + e.Target;
    r.Detail = e.Actor.empty() ? "system" : e.Actor;
    if (!e.Detail.empty()) r.Detail += " · " + e.Detail;
    // The Z in the layout is a plain letter, so the time has to be turned to UTC first for it to
    // be true.
    r.When = e.TS.UTC().Format("2006-01-02T15:04:05Z");
    // Only an outcome other than "ok" gets a column, so ordinary rows stay short.
    if (!e.Result.empty() && e.Result != "ok") r.Cols.push_back(cards::Col{e.Result, "bad", false});
    c.List->Rows.push_back(std::move(r));
  }
  return c;
}

// The route itself names no card permission; handleHome picks the cards by the caller's grants.
void homeRoutes(httpx::Router& mux, Server& s) { mux.Handle("GET /api/home", s.authed("", on(s, handleHome))); }

}  // namespace zevra::api
