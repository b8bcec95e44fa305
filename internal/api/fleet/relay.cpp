// The relay side of zevra-api: the setting, the running client, the list
// of joined machines, the sign-in blocks and the relay page's routes.
#include "internal/api/fleet/relay.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/api/fleet/fleet.h"
#include "internal/api/routes.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/net/ip.h"
#include "internal/durable/durable.h"
#include "internal/fleet/fleet.h"

namespace zevra::api {

namespace {

namespace json = base::json;
using base::time::kHour;
using base::time::kMillisecond;
using base::time::kSecond;

// Bounds one Join or Leave call to the relay, on top of the request's own context.
constexpr Duration kRelayCall = 30 * kSecond;
// The list of joined machines is asked for again once it is older than this.
constexpr Duration kZevrasFresh = 30 * kSecond;
constexpr Duration kZevrasCall = 15 * kSecond;
// Used when the options give no JoinWait of their own; kOutsideWait does the same for OutsideWait.
constexpr Duration kJoinWait = 12 * kSecond;
constexpr Duration kOutsideWait = 240 * kSecond;
constexpr Duration kPoll = 100 * kMillisecond;
constexpr Duration kFirstBlock = kHour;
constexpr Duration kLongestBlock = 24 * kHour;

constexpr const char* kNoIdentity = "This zevra has no fleet identity, which is how a relay knows it.";
constexpr const char* kNotJoined = "This zevra has not joined a relay.";

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  // Blank input has to leave here, because npos as a start would make substr throw.
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::string confPath(const relayState& st) { return base::fs::Join(st.opt.Dir, "relay.json"); }

// Writes or, without a setting, removes "relay.json"; mu is held.
Error save(relayState& st) {
  const std::string path = confPath(st);
  if (!st.conf) {
    // A file that is already gone counts as removed, so leaving twice or before anything was saved
    // is no error.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::format::Errorf("remove %s: %s", path, std::strerror(errno));
    }
    return Error();
  }
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(*st.conf, "", "  "));
  // The mode lets only the owner read and write the setting.
  return durable::WriteFile(path, text + "\n", 0600);
}

// Stops the running client and forgets what it knew; mu is held.
void disconnect(relayState& st) {
  // Stopping cancels the context that Run was started with. The task holds its own reference to
  // the client, so resetting it here does not destroy it under a running call.
  if (st.stop) st.stop();
  st.client.reset();
  st.stop = nullptr;
  st.zevras.clear();
}

struct codeRequest {
  std::string code;
  void JsonFields(json::Fields& f) { f("code", code); }
};
// The field is marked required, so a body without it is not taken for a wish to switch off.
struct onRequest {
  bool on = false;
  void JsonFields(json::Fields& f) { f("on", on, json::kRequired); }
};
// A missing address stays empty, gives no key in blockKey and is answered with "Which address?".
struct addressRequest {
  std::string address;
  void JsonFields(json::Fields& f) { f("address", address); }
};

store::Moment relayMoment(std::string level, std::string text, std::string detail) {
  store::Moment m;
  m.Source = "core";
  m.Kind = "relay";
  m.Level = std::move(level);
  m.Text = std::move(text);
  m.Detail = std::move(detail);
  return m;
}

void answerView(http::ResponseWriter& w, const json::Value& view) { httpx::JSON(w, http::kStatusOK, view); }

}  // namespace

// These names are the format of relay.json, for reading as well as writing. A renamed field would
// no longer be found in a file saved before.
void relayConf::JsonFields(json::Fields& f) {
  f("relay", relay);
  f("outside", outside);
  f("joined", joined);
  f("name", name);
}

// ---- the sign-in blocks ----

void relayBlocks::dropFails(const std::string& key) {
  auto it = fails_.find(key);
  if (it == fails_.end()) return;
  // failOrder_ holds one pair per address, made of its newest failure and the key. The newest is
  // the last in the list, and the pair must match exactly or a stale one stays behind.
  if (!it->second.empty()) failOrder_.erase({it->second.back(), key});
  fails_.erase(it);
}

// Counts one failed sign-in and returns the end of a block if it is the one that fills kFailures
// within an hour, otherwise nothing. fails_ and failOrder_ change together, as do blocks_ and
// blockOrder_. The caller holds the state's mu, since nothing is locked here.
std::optional<Time> relayBlocks::failed(const std::string& key, Time now) {
  // Addresses whose newest failure is an hour old have nothing that counts.
  while (!failOrder_.empty() && now.Sub(failOrder_.begin()->first) >= kHour) {
    // A copy, because dropFails erases the set entry this string lives in.
    std::string old = failOrder_.begin()->second;
    dropFails(old);
  }
  std::vector<Time> times;
  if (auto it = fails_.find(key); it != fails_.end()) {
    for (const Time& t : it->second) {
      // With failures at 10:00 and 10:50 and a new one at 11:05, the first is 65 minutes old and
      // falls away, so two count. A failure exactly an hour old no longer counts.
      if (now.Sub(t) < kHour) times.push_back(t);
    }
    // The old pair in failOrder_ must go before the address is put back under its new time.
    dropFails(key);
  } else if (fails_.size() >= kMaxFails) {
    // The address that failed longest ago makes room.
    std::string oldest = failOrder_.begin()->second;
    dropFails(oldest);
  }
  times.push_back(now);
  // Below the limit the times are stored again. At the limit they are not, so counting starts from
  // nothing after a block is set.
  if (static_cast<int>(times.size()) < kFailures) {
    failOrder_.insert({now, key});
    fails_[key] = std::move(times);
    return std::nullopt;
  }
  // How many blocks the address has had before. Ended blocks stay in blocks_ for this, until they
  // are lifted or make room.
  int n = 0;
  if (auto b = blocks_.find(key); b != blocks_.end()) {
    n = b->second.times;
    blockOrder_.erase({b->second.until, key});
    blocks_.erase(b);
  } else if (blocks_.size() >= kMaxBlocks) {
    // The block that ended (or ends) first makes room: ended blocks go
    // before running ones.
    std::string first = blockOrder_.begin()->second;
    blocks_.erase(first);
    blockOrder_.erase(blockOrder_.begin());
  }
  Duration lasts = kFirstBlock;
  // The first block lasts 1 h, the second 2 h and the fifth 16 h. The sixth would come to 32 h and
  // is cut to 24 h. The loop stops once the limit is passed, so a large n cannot overflow the
  // duration.
  for (int i = 0; i < n && lasts < kLongestBlock; ++i) lasts = lasts * 2;
  if (lasts > kLongestBlock) lasts = kLongestBlock;
  Time until = now.Add(lasts);
  blocks_[key] = block{until, n + 1};
  blockOrder_.insert({until, key});
  return until;
}

// Forgets the failures and the count of earlier blocks too, so a later block starts at one hour
// again. The result tells whether an entry was there, and an ended block that is still remembered
// counts as one.
bool relayBlocks::lift(const std::string& key) {
  dropFails(key);
  auto b = blocks_.find(key);
  if (b == blocks_.end()) return false;
  blockOrder_.erase({b->second.until, key});
  blocks_.erase(b);
  return true;
}

std::vector<std::pair<std::string, Time>> relayBlocks::running(Time now) const {
  std::vector<std::pair<std::string, Time>> out;
  for (const auto& [key, b] : blocks_) {
    // Ended blocks are still in the map for the doubling, so they are filtered out here. One that
    // ends exactly now is left out.
    if (b.until.After(now)) out.emplace_back(key, b.until);
  }
  return out;
}

// Gives one key per address: an IPv4 address in its IPv6-mapped form gets the same key as the
// plain form, so failures, blocks and unblocking meet. Text that is no IP address gives an empty
// key, which callers must check.
std::string blockKey(std::string_view addr) {
  std::optional<base::net::IP> ip = base::net::IP::Parse(addr);
  if (!ip) return "";
  return ip->Unmap().String();
}

// Splits at the last slash: the relay's name stands before it, the code after it.
// ABCD-EFGH-JKMN-PQRT has 19 characters, 16 without the dashes. Both outputs may already be
// written when the result is false, so use them only on true.
bool splitJoinCode(std::string_view text, std::string* host, std::string* code) {
  const std::string t = trim(text);
  size_t slash = t.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  *host = relay::CleanName(t.substr(0, slash));
  *code = relay::NormalizeCode(t.substr(slash + 1));
  return code->size() == 16 && relay::ValidName(*host);
}

// ---- the state ----

std::shared_ptr<relayState> Server::relayReady() {
  std::lock_guard<std::mutex> lock(fleetMu_);
  return relayS_;
}

// Builds a client without starting it: Join and Leave use one for a single call, relayConnect runs
// one. It returns null without a fleet identity. It reads only the options from the state, so mu
// need not be held.
std::shared_ptr<relay::Client> Server::relayClient(relayState& st, const std::string& name) {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return nullptr;
  auto c = std::make_shared<relay::Client>();
  c->Relay = name;
  c->Identity = f->id.Cert;
  c->Roots = st.opt.Roots;
  c->Dial = st.opt.Dial;
  c->Logger = cfg_.Logger;
  c->Clock = st.opt.Clock;
  return c;
}

// Starts a client for the stored setting and replaces the one that runs. It locks mu itself, so
// the caller must have let go of it. Without a setting or an identity it does nothing.
void Server::relayConnect(const std::shared_ptr<relayState>& st) {
  std::lock_guard<std::mutex> lock(st->mu);
  if (!st->conf) return;
  std::shared_ptr<relay::Client> c = relayClient(*st, st->conf->relay);
  if (!c) return;
  if (st->stop) st->stop();
  auto [child, stop] = base::context::WithCancel(st->ctx);
  st->client = c;
  st->stop = stop;
  // The callbacks hold the state weakly, so a Run that is still ending does not keep it alive.
  std::weak_ptr<relayState> weak = st;
  // The setting is read anew on every call, so a switch takes effect without building a new
  // client. The lock means Run must not be entered with mu held.
  auto outside = [weak] {
    std::shared_ptr<relayState> s = weak.lock();
    if (!s) return false;
    std::lock_guard<std::mutex> l(s->mu);
    return s->conf.has_value() && s->conf->outside;
  };
  auto put = [outside, weak](const relay::Conn& in) {
    std::shared_ptr<relayState> s = weak.lock();
    // A visitor from outside who comes after outside access was switched
    // off is cut off here, before the HTTPS server sees it.
    if (!s || (in.Kind == "outside" && !outside()) || !s->opt.Put) {
      http::Conn conn = in.conn;
      (void)conn.Close();
      return;
    }
    s->opt.Put(in);
  };
  auto name = st->opt.Name ? st->opt.Name : [] { return std::string(); };
  // The task shares ownership of the client, which therefore lives until Run returns.
  tasks_.Go([c, child = child, name, outside, put] { c->Run(child, name, outside, put); });
  // Runs as a task of its own because mu is still held here.
  tasks_.Go([this] { fleetChanged(); });
}

// Reads the saved setting, publishes the state and connects. A file that is missing, does not
// parse or names no valid relay leaves the zevra not joined, without an error.
void Server::StartRelay(const Context& ctx, RelayOptions opt) {
  auto st = std::make_shared<relayState>();
  st->opt = std::move(opt);
  st->ctx = ctx;
  std::ifstream in(confPath(*st), std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    relayConf conf;
    if (json::Unmarshal(text.str(), conf).ok() && relay::ValidName(conf.relay)) st->conf = conf;
  }
  {
    // The state is published before connecting, so tasks started by relayConnect find it through
    // relayReady.
    std::lock_guard<std::mutex> lock(fleetMu_);
    relayS_ = st;
  }
  relayConnect(st);
}

// Answers at once with the list it has and asks the relay in the background, so the first call
// after joining may give an empty list. At an age of 31 s it asks again, at exactly 30 s it does
// not.
std::vector<relay::Peer> Server::relayZevras() {
  std::shared_ptr<relayState> st = relayReady();
  if (!st) return {};
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->client && !st->asking && now().Sub(st->zevrasAt) > kZevrasFresh) {
    // Set under the lock, so calls that come while an answer is awaited do not start a second
    // request.
    st->asking = true;
    std::shared_ptr<relay::Client> c = st->client;
    tasks_.Go([this, st, c] {
      base::context::Scoped asking(base::context::WithTimeout(st->ctx, kZevrasCall));
      Result<std::vector<relay::Peer>> got = c->Zevras(asking);
      bool differ = false;
      {
        std::lock_guard<std::mutex> l(st->mu);
        st->asking = false;
        // An answer from a client that was replaced meanwhile is dropped, or machines of a left
        // relay would show up. A failed call leaves zevrasAt as it was, so the next call asks
        // again.
        if (got.ok() && st->client == c) {
          differ = *got != st->zevras;
          st->zevras = *got;
          st->zevrasAt = now();
        }
      }
      // Called after the lock is released, and only for a real change, so an unchanged list causes
      // no further work.
      if (differ) fleetChanged();
    });
  }
  return st->zevras;
}

// The client is copied under the lock and dials without it, so a slow dial does not hold up the
// rest of the state.
Result<http::Conn> Server::dialRelay(const Context& ctx, const std::string& name) {
  std::shared_ptr<relay::Client> c;
  if (std::shared_ptr<relayState> st = relayReady()) {
    std::lock_guard<std::mutex> lock(st->mu);
    c = st->client;
  }
  if (!c) return base::errors::New("this zevra has not joined a relay");
  return c->DialZevra(ctx, name);
}

// A hook in the config decides if there is one. Otherwise the local address tells: the connection
// must have come in over the relay as an outside visitor.
bool Server::fromOutside(const http::Request& r) const {
  if (cfg_.FromOutside) return cfg_.FromOutside(r);
  return r.local_addr.network == "relay" && r.local_addr.address == relay::Addr{"outside", "", true}.String();
}

// Takes a failed sign-in through the counter and, when that sets a block, tells the relay, the
// log, the audit and the moments, in this order. Text that is no IP address is not counted.
void Server::relayFailed(const std::string& addr) {
  std::shared_ptr<relayState> st = relayReady();
  if (!st) return;
  const std::string key = blockKey(addr);
  if (key.empty()) return;
  const Time at = now();
  std::optional<Time> until;
  std::shared_ptr<relay::Client> c;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    until = st->signins.failed(key, at);
    if (!until) return;
    c = st->client;
  }
  // Without a client the block is still kept and recorded here. The relay is told outside the
  // lock.
  if (c) c->Block(key, *until);
  cfg_.Logger.Printf("relay: %s blocked until %s after %d failed sign-ins from outside", key,
                     until->Local().Format("15:04"), relayBlocks::kFailures);
  store::AuditEntry e;
  e.Actor = "-";
  e.Action = "core.relay.block";
  e.Target = key;
  e.Result = "ok";
  e.Detail = "blocked at the relay until " + until->Local().Format("2 Jan 2006 15:04") +
             " after repeated failed sign-ins from outside";
  e.RemoteAddr = key;
  // Every address of a network may earn its own block: past the minute's
  // first few, the blocks are counted into its summary, moments and all.
  if (!auditOutside(base::context::Background(), e)) return;
  addMoment(base::context::Background(),
            relayMoment("warn", key + " blocked at the relay", "repeated failed sign-ins from outside"));
}

// Builds the page's answer in stages: without state or identity only "joined" and "problem",
// without a setting nothing about a relay, and without a client no "connected". The waiting loop
// of the join handler reads these same fields.
json::Value Server::relayView() {
  json::Object v;
  std::shared_ptr<relayState> st = relayReady();
  std::shared_ptr<fleetState> f = fleetReady();
  if (!st || !f) {
    v["joined"] = false;
    v["problem"] = kNoIdentity;
    return v;
  }
  json::Array without;
  if (cfg_.Store != nullptr) {
    Result<std::vector<store::User>> users = cfg_.Store->ListUsers(base::context::Background());
    if (users.ok()) {
      for (const store::User& u : *users) {
        // Lists enabled users without a second factor. If the users cannot be read, the list is
        // simply empty.
        if (!u.Disabled && !u.TOTPEnabled) without.emplace_back(u.Username);
      }
    }
  }
  // The name comes from a callback, so it is fetched before mu is taken.
  const std::string name = st->opt.Name ? st->opt.Name() : "";
  const Time at = now();
  std::lock_guard<std::mutex> lock(st->mu);
  v["joined"] = st->conf.has_value();
  v["key"] = fleet::Short(f->id.Fingerprint);
  v["name"] = name;
  v["without_second_factor"] = std::move(without);
  if (!st->conf) return v;
  v["relay"] = st->conf->relay;
  json::Array blocked;
  for (const auto& [key, until] : st->signins.running(at)) {
    json::Object b;
    b["address"] = key;
    b["until"] = until.UTC().FormatRFC3339Nano();
    blocked.emplace_back(std::move(b));
  }
  v["blocked"] = std::move(blocked);
  v["joined_at"] = st->conf->joined.FormatRFC3339Nano();
  v["outside"] = st->conf->outside;
  if (st->client) {
    relay::Status s = st->client->status();
    v["connected"] = s.Connected;
    if (s.Connected) v["since"] = s.Since.UTC().FormatRFC3339Nano();
    // A problem is reported only while the connection is down, so "problem" next to a running
    // connection does not occur here.
    if (!s.Connected && !s.Problem.empty()) v["problem"] = s.Problem;
    if (!s.Held.empty()) v["held"] = s.Held;
  }
  return v;
}

// ---- the routes ----

namespace {

void handleRelay(Server& s, http::ResponseWriter& w, http::Request&) { answerView(w, s.relayView()); }

// The relay is asked first, and only its yes replaces the old setting and stops the old client. A
// refusal therefore leaves an existing connection as it was.
void handleRelayJoin(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<relayState> st = s.relayReady();
  if (!st || !s.fleetReady()) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoIdentity);
  codeRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::string host, code;
  if (!splitJoinCode(req.code, &host, &code)) {
    return httpx::Fail(w, http::kStatusBadRequest, "bad_code",
                       "A join code is what zevra-relay code prints, like relay.zevra.example/ABCD-EFGH-JKMN-PQRT.");
  }
  const std::string name = st->opt.Name ? st->opt.Name() : "";
  if (name.empty()) {
    return httpx::Fail(w, http::kStatusConflict, "no_name",
                       "Give the zevra a name first (Its name): the relay knows it by its name.");
  }
  std::shared_ptr<relay::Client> c = s.relayClient(*st, host);
  if (!c) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoIdentity);
  Error err;
  {
    base::context::Scoped asking(base::context::WithTimeout(r.ctx(), kRelayCall));
    err = c->Join(asking, code, name);
  }
  if (!err.ok()) {
    store::AuditEntry e = s.entryOf(r, "core.relay.join", "error");
    e.Target = host;
    e.Detail = err.message();
    s.audit(r.ctx(), e);
    return httpx::Fail(w, http::kStatusBadGateway, "refused", host + ": " + err.message());
  }
  Error saved;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    disconnect(*st);
    // From outside starts switched off, also when the zevra had it on at another relay. The name
    // is kept because the relay goes on knowing the zevra by it.
    st->conf = relayConf{host, false, s.now().UTC(), name};
    saved = save(*st);
  }
  if (!saved.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "store",
                       "Joined, but it could not be kept here: " + saved.message());
  }
  // Must come after the block above, since relayConnect takes mu itself.
  s.relayConnect(st);
  store::AuditEntry e = s.entryOf(r, "core.relay.join", "ok");
  e.Target = host;
  e.Detail = "joined the relay " + host + " as " + name;
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), relayMoment("good", "Joined the relay " + host, ""));
  const Duration limit = st->opt.JoinWait > Duration() ? st->opt.JoinWait : kJoinWait;
  // The wait is measured on the system's steady clock, so a clock set in the options that stands
  // still cannot make it endless.
  const base::time::SteadyTime end = base::time::SystemClock().Steady() + limit;
  json::Value view = s.relayView();
  while (base::time::SystemClock().Steady() < end) {
    const json::Object& o = view.as_object();
    const json::Value* connected = o.if_contains("connected");
    // The wait ends when the connection stands or a problem is known. If time runs out first, the
    // last view is answered as it is, not as an error.
    if ((connected != nullptr && connected->is_bool() && connected->as_bool()) || o.contains("problem")) break;
    if (!base::context::Sleep(r.ctx(), kPoll)) break;
    view = s.relayView();
  }
  answerView(w, view);
}

// Saves the wish, makes the client connect again and waits for the outcome. If the relay refuses,
// the old value is put back and a second kick makes the client connect again with it.
void handleRelayOutside(Server& s, http::ResponseWriter& w, http::Request& r) {
  onRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::shared_ptr<relayState> st = s.relayReady();
  if (!st) return httpx::Fail(w, http::kStatusConflict, "not_joined", kNotJoined);
  std::string host;
  bool old = false;
  std::shared_ptr<relay::Client> c;
  Error saved;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->conf || !st->client) return httpx::Fail(w, http::kStatusConflict, "not_joined", kNotJoined);
    host = st->conf->relay;
    old = st->conf->outside;
    st->conf->outside = req.on;
    saved = save(*st);
    // A wish that could not be kept is not kept in memory either, or the
    // next reconnect would send what the administrator was told failed.
    if (!saved.ok()) st->conf->outside = old;
    c = st->client;
  }
  if (!saved.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "store", "It could not be kept: " + saved.message());
  }
  // The client is given the same clock, so its Since and the time of the kick can be compared.
  base::time::Clock& clock = st->opt.Clock != nullptr ? *st->opt.Clock : base::time::SystemClock();
  // Taken before the kick, so that a connection made because of it has a later Since.
  const Time kicked = clock.Now();
  c->Kick();
  const Duration limit = st->opt.OutsideWait > Duration() ? st->opt.OutsideWait : kOutsideWait;
  const base::time::SteadyTime end = base::time::SystemClock().Steady() + limit;
  std::optional<std::string> refused;
  for (;;) {
    relay::Status now = c->status();
    // A status from before the kick tells of the old connection.
    const bool fresh = now.Since.After(kicked);
    // Success needs a new connection that carries the wished value.
    if (now.Connected && fresh && now.Outside == req.on) break;
    if (now.Connected && fresh && !now.Held.empty()) {
      refused = now.Held;
      break;
    }
    // A problem that says "making it again" is passing, and the wait goes on. This hangs on the
    // client's wording: if that text changes, a passing problem becomes a refusal.
    if (!now.Connected && !now.Problem.empty() && now.Problem.find("making it again") == std::string::npos) {
      refused = now.Problem;
      break;
    }
    // Running out of time or losing the request leaves refused empty, so the new setting stays and
    // the current view is answered.
    if (base::time::SystemClock().Steady() >= end || !base::context::Sleep(r.ctx(), kPoll)) break;
  }
  if (refused) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // The zevra may have left the relay during the wait, and then there is no setting to put
      // back.
      if (st->conf) {
        st->conf->outside = old;
        (void)save(*st);
      }
    }
    c->Kick();
    store::AuditEntry e = s.entryOf(r, "core.relay.outside", "error");
    e.Target = host;
    e.Detail = *refused;
    s.audit(r.ctx(), e);
    return httpx::Fail(w, http::kStatusBadGateway, "refused", *refused);
  }
  store::AuditEntry e = s.entryOf(r, "core.relay.outside", "ok");
  e.Target = host;
  e.Detail = req.on ? "switched From outside on: its name now points at the relay" : "switched From outside off";
  s.audit(r.ctx(), e);
  answerView(w, s.relayView());
}

// Tells the relay first, then forgets it here whether or not that worked. A failure to tell it
// becomes a note in the answer and in the audit entry.
void handleRelayLeave(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<relayState> st = s.relayReady();
  std::string host, joined_as;
  if (st) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->conf) {
      host = st->conf->relay;
      joined_as = st->conf->name;
    }
  }
  // Host is also empty when there is no state at all, so st can be used without a check from here
  // on.
  if (host.empty()) return httpx::Fail(w, http::kStatusConflict, "not_joined", kNotJoined);
  Error told;
  if (std::shared_ptr<relay::Client> c = s.relayClient(*st, host)) {
    base::context::Scoped asking(base::context::WithTimeout(r.ctx(), kRelayCall));
    told = c->Leave(asking);
  } else {
    // Without the identity the relay knows it by, it cannot be told; it is
    // still forgotten here, and the note says what to run at the relay.
    told = base::errors::New("this zevra has no fleet identity");
  }
  Error saved;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    disconnect(*st);
    // Clearing the setting is what makes save remove the file.
    st->conf.reset();
    saved = save(*st);
  }
  if (!saved.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "store",
                       "It could not be forgotten here: " + saved.message());
  }
  s.fleetChanged();
  json::Value view = s.relayView();
  store::AuditEntry e = s.entryOf(r, "core.relay.leave", "ok");
  e.Target = host;
  e.Detail = "left the relay " + host;
  if (!told.ok()) {
    // The relay knows it by the name it joined as, whatever it is called now.
    const std::string name = !joined_as.empty() ? joined_as : st->opt.Name ? st->opt.Name() : "";
    view.as_object()["note"] =
        host + " could not be told (" + told.message() + "). On the relay: zevra-relay remove " + name;
    e.Detail += "; it could not be told: " + told.message();
  }
  s.audit(r.ctx(), e);
  answerView(w, view);
}

void handleRelayUnblock(Server& s, http::ResponseWriter& w, http::Request& r) {
  addressRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::shared_ptr<relayState> st = s.relayReady();
  // The same key form as in relayFailed, otherwise a block set under one spelling would not be
  // found under another.
  const std::string key = blockKey(trim(req.address));
  if (!st || key.empty()) return httpx::Fail(w, http::kStatusBadRequest, "bad_address", "Which address?");
  bool had = false;
  std::shared_ptr<relay::Client> c;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    had = st->signins.lift(key);
    c = st->client;
  }
  if (!had) return httpx::Fail(w, http::kStatusConflict, "not_blocked", key + " is not blocked.");
  // The local entry is lifted first, and the relay is told only if there was one, outside the
  // lock.
  if (c) c->Unblock(key);
  store::AuditEntry e = s.entryOf(r, "core.relay.unblock", "ok");
  e.Target = key;
  e.Detail = "let " + key + " through the relay again";
  s.audit(r.ctx(), e);
  answerView(w, s.relayView());
}

}  // namespace

// These routes require zevra.admin, reading included, as the view names users without a second
// factor and blocked addresses.
void relayRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  mux.Handle("GET /api/relay", s.authed(admin, on(s, handleRelay)));
  mux.Handle("POST /api/relay/join", s.authed(admin, on(s, handleRelayJoin)));
  mux.Handle("POST /api/relay/outside", s.authed(admin, on(s, handleRelayOutside)));
  mux.Handle("POST /api/relay/leave", s.authed(admin, on(s, handleRelayLeave)));
  mux.Handle("POST /api/relay/unblock", s.authed(admin, on(s, handleRelayUnblock)));
}

}  // namespace zevra::api
