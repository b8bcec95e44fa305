// The fleet client: a connection to a peer with its key pinned in the
// handshake, one JSON request per connection, and the facts reads that
// keep the paired machines' records fresh.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/base/format/format.h"
#include "internal/base/http/client.h"
#include "internal/base/tls/tls.h"

namespace zevra::api {

namespace {

// Bounds only the TCP connect of a plain address. A "relay:" address skips this limit and has just
// kDialWithin around it.
constexpr Duration kConnectWithin = 5 * base::time::kSecond;
// The connect and the handshake together: a host that accepts and never
// speaks TLS holds a dial no longer than this.
constexpr Duration kDialWithin = 10 * base::time::kSecond;
// Given to the HTTP client in fleetDo; the dial before it has its own limit.
constexpr Duration kRequestWithin = 10 * base::time::kSecond;
// Covers one address in readPeer from dial to parsed answer. It is shorter than kDialWithin, so
// there a dial that hangs ends after 8 seconds, not 10.
constexpr Duration kReadWithin = 8 * base::time::kSecond;
// A record read 12 seconds ago is skipped by an unforced wave, one read 25 seconds ago is read
// again.
constexpr Duration kFreshFacts = 20 * base::time::kSecond;
// A peer last seen longer ago than this counts as offline, so its next good read is published as a
// change even when its facts are the same.
constexpr Duration kOnline = 90 * base::time::kSecond;
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

// What the client's dial function returns once the single connection has been handed out.
const Error errOneRequest = base::errors::New("one request per connection");

}  // namespace

// The fallback when the peer's body holds no usable message. The status line is the peer's text
// too, so it is cleaned and cut to 200 bytes.
std::string answeredText(std::string_view status) { return "the other zevra answered " + cleanText(status, 200); }

// Makes the client use the connection already dialled and pinned. The connection sits in a shared
// optional because the dial function may be copied, and all copies must agree on whether it has
// been taken. The requested address is ignored, so the client cannot wander to another host.
void oneRequestOn(http::Client& client, const http::Conn& conn) {
  auto given = std::make_shared<std::optional<http::Conn>>(conn);
  client.dial_tls = [given](const Context&, std::string_view, std::string_view) -> Result<http::Conn> {
    // A second dial means the client wants another connection, for a retry for instance. It fails
    // here instead of opening one whose key nobody checked.
    if (!given->has_value()) return errOneRequest;
    http::Conn once = **given;
    given->reset();
    return once;
  };
  client.disable_keep_alives = true;
  // A redirect comes back as an ordinary answer, which the callers turn into an error because it
  // is not a 200.
  client.follow_redirects = false;
}

// The client side of the pin. With a pin, the handshake fails unless the peer's first certificate
// has that fingerprint; with an empty pin, any key is accepted as long as a certificate is shown,
// and dialFleet hands that certificate back to its caller.
base::tls::ClientConfigPtr fleetClientTLS(const fleet::Identity& id, const std::string& pin) {
  auto cfg = std::make_shared<base::tls::ClientConfig>();
  // FleetTLS on the other side picks the identity certificate by this name, and FleetHandler
  // routes by it, so it must be the same constant on both ends.
  cfg->server_name = fleet::kServerName;
  // The other side's TLS config demands a client certificate, and its guards find the caller by
  // it.
  cfg->certificates = {id.Cert};
  cfg->min_version = base::tls::Version::kTLS13;
  cfg->session_tickets_disabled = true;
  cfg->next_protos = {"http/1.1"};
  // No authority vouches for fleet identities: the key is the identity.
  cfg->insecure_skip_verify = true;
  // With the usual verification off, this callback is what decides whom we talk to. Only the first
  // certificate is looked at; the rest of the chain has no say.
  cfg->verify_peer_certificate = [pin](const std::vector<base::crypto::Certificate>& chain) -> Error {
    if (chain.empty()) return base::errors::New("no certificate");
    if (!pin.empty() && fleet::Fingerprint(chain.front()) != pin) {
      return base::errors::New("that is not the zevra this one is paired with: its key is different");
    }
    return Error();
  };
  return cfg;
}

// Opens a TLS connection to one address and returns it with the peer's leaf certificate. On
// success the caller owns the connection: fleetDo or fleetGet takes it over from there.
Result<fleetConn> Server::dialFleet(const Context& ctx, fleetState& f, const std::string& address,
                                    const std::string& pin) {
  base::context::Scoped dialling(base::context::WithTimeout(ctx, kDialWithin));
  http::Conn raw;
  // The prefix is six characters long, so "relay:attic" asks the relay for "attic". Anything else
  // is dialled as a TCP address.
  if (address.rfind("relay:", 0) == 0) {
    ZEVRA_ASSIGN_OR_RETURN(raw, dialRelay(dialling, address.substr(6)));
  } else {
    // Nested in the outer limit: a connect that takes 4 seconds leaves 6 of the 10 for the
    // handshake.
    auto [connecting, cancel] = base::context::WithTimeout(dialling, kConnectWithin);
    Result<http::Conn> c = http::Dial(connecting, "tcp", address);
    cancel();
    if (!c.ok()) return c.error();
    raw = *c;
  }
  ZEVRA_ASSIGN_OR_RETURN(http::Conn tls, base::tls::Client(dialling, raw, fleetClientTLS(f.id, pin)));
  const base::tls::State* st = tls.TLS();
  // Callers rely on having a leaf certificate, so a connection without one is closed and reported
  // as an error.
  if (st == nullptr || st->peer_certificates.empty()) {
    (void)tls.Close();
    return base::errors::New("no certificate");
  }
  return fleetConn{tls, st->peer_certificates.front()};
}

// Sends one JSON request over c and closes the connection after the answer or a failed send, so c
// cannot be used again. The body is stored in answer only on a 200; a null answer means the caller
// wants just the outcome.
Error Server::fleetDo(const Context& ctx, fleetConn& c, const std::string& method, const std::string& path,
                      const std::optional<std::string>& body, std::string* answer) {
  http::Client client;
  oneRequestOn(client, c.conn);
  client.timeout = kRequestWithin;
  ZEVRA_ASSIGN_OR_RETURN(http::Request req,
                         http::NewRequest(ctx, method, std::string("https://") + fleet::kServerName + path,
                                          body ? http::Body::FromString(*body) : http::Body()));
  req.header.Set("Content-Type", "application/json");
  Result<http::Response> resp = client.Do(req);
  if (!resp.ok()) {
    (void)c.conn.Close();
    return resp.error();
  }
  std::string got;
  char buf[16384];
  while (got.size() < kMaxAnswer) {
    // Each read asks for no more than the room left under the cap: with 4,190,304 bytes held, at
    // most 4,000 are asked for, so got never exceeds 4 MiB.
    Result<size_t> n = resp->body.Read(buf, std::min(sizeof buf, kMaxAnswer - got.size()));
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  (void)resp->body.Close();
  (void)c.conn.Close();
  // Exactly 200 is success. Another 2xx status becomes an error like any refusal.
  if (resp->status_code == http::kStatusOK) {
    if (answer != nullptr) *answer = std::move(got);
    return Error();
  }
  base::json::Value v;
  // The shape writeFleetErr produces: an "error" object with a "message". Plain text from
  // fleetRefuse does not parse as this and falls through to the status line.
  if (base::json::Unmarshal(got, v).ok() && v.is_object()) {
    const base::json::Value* e = v.get_object().if_contains("error");
    const base::json::Value* m = e != nullptr && e->is_object() ? e->get_object().if_contains("message") : nullptr;
    if (m != nullptr && m->is_string() && !m->get_string().empty()) {
      // The payload carries the status, so that answeredStatus can tell a peer that refused from
      // one that was never reached.
      return Error::WithPayload(cleanText(std::string(m->get_string()), 200), fleetAnswered{resp->status_code});
    }
  }
  return Error::WithPayload(answeredText(resp->status), fleetAnswered{resp->status_code});
}

// Tries the addresses in order and returns the first connection whose handshake passes the pin,
// storing its address in used if that is not null. An empty list gives "its address is not known".
Result<fleetConn> dialAny(Server& s, const Context& ctx, fleetState& f, const std::vector<std::string>& addrs,
                          const std::string& pin, std::string* used) {
  base::context::Scoped reaching(base::context::WithTimeout(ctx, kReachWithin));
  Error last = base::errors::New("its address is not known");
  for (const std::string& addr : addrs) {
    // One limit spans the whole list, so a long list of dead addresses does not add up.
    if (reaching.ctx().Done()) break;
    Result<fleetConn> c = s.dialFleet(reaching, f, addr, pin);
    if (c.ok()) {
      if (used != nullptr) *used = addr;
      return c;
    }
    last = c.error();
  }
  // If the caller's own context ended, that is the reason to report. If only the limit set here
  // ran out, the last dial's error says more.
  if (ctx.Done()) return ctx.Err();
  return last;
}

// The HTTP status behind an error from fleetDo or fleetGet, or 0 when the error carries no answer
// from a peer.
int answeredStatus(const Error& err) {
  const fleetAnswered* a = base::errors::As<fleetAnswered>(err);
  return a != nullptr ? a->status : 0;
}

// Counts a try before it is made, under the lock, so that parallel tries cannot slip past the
// limit together. For one code and address the count goes 1, 2, 3 and the fourth call returns
// false; giveBackTry takes back a try that should not count.
bool reserveTry(fleetState& f, const std::string& code, const std::string& addr) {
  std::lock_guard<std::mutex> lock(f.mu);
  const std::string key = code + "|" + addr;
  auto it = f.misses.find(key);
  if (it != f.misses.end() && it->second >= 3) return false;
  if (it == f.misses.end()) {
    // Checked only when a new key is added, so the map holds at most 1001 entries.
    if (f.misses.size() > 1000) f.misses.clear();
    it = f.misses.emplace(key, 0).first;
  }
  it->second++;
  return true;
}

void giveBackTry(fleetState& f, const std::string& code, const std::string& addr) {
  std::lock_guard<std::mutex> lock(f.mu);
  auto it = f.misses.find(code + "|" + addr);
  // The entry may be gone if the map was cleared meanwhile. The count stops at zero, so a stray
  // call cannot earn extra tries.
  if (it != f.misses.end() && it->second > 0) it->second--;
}

// When reading this peer last failed, as noted by readPeer or readFar; the zero time if no failure
// is noted or the fleet is not up. Those two do not remove the note when a later read succeeds, so
// it is a time to compare and not a flag.
Time Server::failedAt(const std::string& fp) {
  std::shared_ptr<fleetState> f = fleetReady();
  if (!f) return Time();
  std::lock_guard<std::mutex> lock(f->mu);
  auto it = f->failed.find(fp);
  return it == f->failed.end() ? Time() : it->second;
}

// Runs every text in the facts through cleanText, since a peer wrote them and they get stored and
// shown. A new text field in Facts must be added here as well.
void cleanFacts(Facts& facts) {
  auto clean = [](std::string& text) { text = cleanText(text, kPeerText); };
  facts.name = cleanText(facts.name, 63);
  clean(facts.fingerprint);
  clean(facts.version);
  for (FactModule& m : facts.modules) {
    clean(m.id);
    clean(m.name);
  }
  clean(facts.status.level);
  clean(facts.status.title);
  for (std::string& problem : facts.status.problems) clean(problem);
  for (std::string& feature : facts.features) clean(feature);
  if (facts.release) {
    clean(facts.release->version);
    clean(facts.release->arch);
    clean(facts.release->sha256);
  }
}

// Turns a peer's answer into cleaned facts. On false, out is left as it was.
bool parseFacts(const std::string& body, Facts& out) {
  Facts facts;
  // The size is tested first, so an oversized body is never parsed.
  if (body.size() > kMostFacts || !base::json::Unmarshal(body, facts).ok()) return false;
  cleanFacts(facts);
  out = std::move(facts);
  return true;
}

// Compares by the JSON text of both sides. A stored record that is empty or unreadable counts as
// different, which makes the caller publish a change.
bool sameFacts(const std::string& stored, const Facts& now) {
  if (stored.empty()) return false;
  Facts old;
  if (!base::json::Unmarshal(stored, old).ok()) return false;
  Facts fresh = now;
  // The time of the answer is new in every reading and would make any two differ.
  old.at = Time();
  fresh.at = Time();
  Result<std::string> a = base::json::Marshal(old), b = base::json::Marshal(fresh);
  return a.ok() && b.ok() && *a == *b;
}

std::shared_ptr<readWave> Server::startPeerReads(const Context& ctx, fleetState& f, bool force) {
  auto wave = std::make_shared<readWave>();
  Result<std::vector<store::Peer>> peers = seenPeers(*this, ctx);
  if (!peers.ok()) return wave;
  const Time t = now();
  std::vector<store::Peer> due;
  for (const store::Peer& p : *peers) {
    // A peer that was never read has a zero FactsAt and is always due.
    if (!force && !p.FactsAt.IsZero() && t.Sub(p.FactsAt) < kFreshFacts) continue;
    std::lock_guard<std::mutex> lock(f.mu);
    // Even a forced call leaves out a peer that another wave is reading, and does not wait for
    // that read.
    if (!f.reading.insert(p.Fingerprint).second) continue;
    due.push_back(p);
  }
  // Set before the first task starts, because a quick task counts itself off through done() right
  // away.
  wave->left = static_cast<int>(due.size());
  // The tasks use f by reference and hold this pointer to keep it alive, which works because f is
  // the state that fleetReady returns.
  std::shared_ptr<fleetState> keep = fleetReady();
  for (const store::Peer& p : due) {
    tasks_.Go([this, ctx, keep, &f, p, wave] {
      readPeer(ctx, f, p);
      {
        // The mark goes before done(), so whoever wakes from the wait can start a new read of this
        // peer at once.
        std::lock_guard<std::mutex> lock(f.mu);
        f.reading.erase(p.Fingerprint);
      }
      wave->done();
    });
  }
  return wave;
}

void Server::readPeers(const Context& ctx, fleetState& f, bool force) { startPeerReads(ctx, f, force)->wait(); }

// Asks one peer for its facts at each known address until one gives a valid answer, then stores
// it. A peer seen only through another machine goes to readFar. If no address works, the time of
// failure is noted for failedAt.
void Server::readPeer(const Context& ctx, fleetState& f, const store::Peer& p) {
  if (!p.Via.empty()) return readFar(*this, ctx, f, p);
  std::vector<std::string> addrs = peerAddresses(f, p);
  // The relay route goes last, and is left out if it is already the recorded address.
  for (const relay::Peer& z : relayZevras()) {
    if (z.fingerprint == p.Fingerprint && "relay:" + z.name != p.Address) addrs.push_back("relay:" + z.name);
  }
  // However many addresses it is announced at, one read ends in time.
  base::context::Scoped reaching(base::context::WithTimeout(ctx, kReachWithin));
  for (const std::string& addr : addrs) {
    if (reaching.ctx().Done()) break;
    auto [limited, cancel] = base::context::WithTimeout(reaching, kReadWithin);
    Result<fleetConn> c = dialFleet(limited, f, addr, p.Fingerprint);
    std::string body;
    Facts facts;
    // Each step runs only if the one before it worked. An answer that does not parse is treated
    // like silence, and the next address gets its turn.
    bool read = c.ok() && fleetDo(limited, *c, "GET", "/fleet/v1/facts", std::nullopt, &body).ok() &&
                parseFacts(body, facts);
    cancel();
    if (!read) continue;
    std::string moved;
    // Stays empty when the recorded address answered; otherwise the store is told the new one.
    if (addr != p.Address) {
      cfg_.Logger.Printf("fleet: %s answered at %s, and is recorded there", p.Name, addr);
      moved = addr;
    }
    std::string name = facts.name;
    // The name can be empty after cleaning, and the record needs something to show.
    if (name.empty()) name = "a zevra";
    // Stored under a background context, so an answer that arrived just before the limit is still
    // recorded.
    Result<std::string> text = base::json::Marshal(facts);
    const Time t = now();
    (void)cfg_.Store->PeerSeen(base::context::Background(), p.Fingerprint, name, moved, text.ok() ? *text : "", t);
    // Judged by the record as it was before this read, since p is the copy taken when the wave
    // began.
    const bool online = !p.LastSeen.IsZero() && t.Sub(p.LastSeen) < kOnline;
    if (!moved.empty() || !online || !sameFacts(p.Facts, facts)) fleetChanged();
    return;
  }
  std::lock_guard<std::mutex> lock(f.mu);
  f.failed[p.Fingerprint] = now();
}

}  // namespace zevra::api
