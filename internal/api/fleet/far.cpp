// Reaching a machine seen through others: first the machine itself at
// every address known for it, then through the paired peer it is seen
// through, which does the same in turn. A hop budget bounds how many
// machines forward one request; every connection is pinned to the key of
// the machine it reaches.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/base/format/format.h"

namespace zevra::api {

namespace {

// Limits connect and handshake at one address. It is shorter than dialFleet's own 10 seconds and
// so ends first.
constexpr Duration kDialWithin = 8 * base::time::kSecond;
// Limits only the wait for the answer's headers; a card stream may run on long after them.
constexpr Duration kHeaderWithin = 15 * base::time::kSecond;
// The whole of a far facts read, from the first dial to the last byte of the body.
constexpr Duration kReadFarWithin = 20 * base::time::kSecond;
// Renewed for each line, so it limits a stalled reader and not the length of the stream.
constexpr Duration kLineWrite = 30 * base::time::kSecond;
// The same span client.cpp uses for paired peers; both kinds should count as online by one rule.
constexpr Duration kOnline = 90 * base::time::kSecond;
constexpr size_t kErrorBody = 4096;
constexpr int64_t kMostRelayed = int64_t{1} << 40;
// Both the starting budget and its ceiling, so a header cannot raise it.
constexpr int64_t kFullBudget = 8;

}  // namespace

// How many more hops the caller allows, from 0 to 8. A missing or unreadable header means the full
// 8, "3" gives 3, "12" is cut to 8 and "-3" gives 0, which handleFleetVia refuses.
int hopBudget(const http::Request& r) {
  const std::string h = r.header.Get("X-Fleet-Hops");
  if (h.empty()) return kFullBudget;
  size_t at = 0;
  bool negative = false;
  if (h[0] == '-' || h[0] == '+') {
    negative = h[0] == '-';
    at = 1;
  }
  // A sign with nothing after it, or any character that is not a digit.
  if (at == h.size() || !std::all_of(h.begin() + static_cast<long>(at), h.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return kFullBudget;
  }
  if (negative) return 0;
  // Four or more digits are not parsed at all, so stoll never meets a number too large for it and
  // cannot throw.
  if (h.size() - at > 3) return kFullBudget;
  return static_cast<int>(std::min<int64_t>(std::stoll(h.substr(at)), kFullBudget));
}

// Sends a GET over c and, on a 200, returns the response still open, for bodies that are streamed.
// The caller must then call close(). On a failed send or any other status the connection is closed
// here and an error returned, with the status as payload if the peer answered.
Result<fleetResponse> fleetGet(const Context& ctx, fleetConn& c, const std::string& path,
                               const std::map<std::string, std::string>& headers) {
  auto client = std::make_shared<http::Client>();
  oneRequestOn(*client, c.conn);
  // There is no limit on the whole request as in fleetDo, since that would cut a stream short.
  client->response_header_timeout = kHeaderWithin;
  ZEVRA_ASSIGN_OR_RETURN(http::Request req,
                         http::NewRequest(ctx, "GET", std::string("https://") + fleet::kServerName + path, http::Body()));
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  Result<http::Response> resp = client->Do(req);
  if (!resp.ok()) {
    (void)c.conn.Close();
    return resp.error();
  }
  // The client travels along so that it lives as long as the body is being read. The address stays
  // empty until seenOpen fills it in.
  if (resp->status_code == http::kStatusOK) return fleetResponse{client, std::move(*resp), c.conn, ""};
  std::string got;
  char buf[kErrorBody];
  // Only the start of an error body is kept, enough for a message.
  while (got.size() < kErrorBody) {
    Result<size_t> n = resp->body.Read(buf, kErrorBody - got.size());
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  (void)resp->body.Close();
  (void)c.conn.Close();
  base::json::Value v;
  if (base::json::Unmarshal(got, v).ok() && v.is_object()) {
    const base::json::Value* e = v.get_object().if_contains("error");
    const base::json::Value* m = e != nullptr && e->is_object() ? e->get_object().if_contains("message") : nullptr;
    if (m != nullptr && m->is_string() && !m->get_string().empty()) {
      return Error::WithPayload(cleanText(std::string(m->get_string()), 200), fleetAnswered{resp->status_code});
    }
  }
  return Error::WithPayload(answeredText(resp->status), fleetAnswered{resp->status_code});
}

void fleetResponse::close() {
  (void)resp.body.Close();
  (void)conn.Close();
}

// Opens path on machine t: first directly at each address known for it, pinned to its own key,
// then through its via peer, pinned to that peer's key. budget is what the via peer may still
// spend, and for_fp names the machine that first asked, empty if that is this one. On success the
// caller must close the response.
Result<fleetResponse> seenOpen(Server& s, const Context& ctx, fleetState& f, const std::string& path, int budget,
                               const std::string& for_fp, const store::Peer& t) {
  std::vector<std::string> direct;
  // Every address here was told by another machine.
  auto add = [&](const std::string& a) {
    // Keeps the first mention of each address, so the order below is the order of dialling:
    // recorded address, mDNS, relay.
    if (toldDialable(f, a) && std::find(direct.begin(), direct.end(), a) == direct.end()) direct.push_back(a);
  };
  add(t.Address);
  for (const mdns::Found& found : f.mdns->Found()) {
    if (found.Fingerprint == t.Fingerprint) add(found.Addr);
  }
  for (const relay::Peer& z : s.relayZevras()) {
    if (z.fingerprint == t.Fingerprint) add("relay:" + z.name);
  }
  std::map<std::string, std::string> headers;
  // Sent only when asking for someone else; for itself this machine's client certificate already
  // says who asks.
  if (!for_fp.empty() && for_fp != f.id.Fingerprint) headers["X-Fleet-For"] = for_fp;
  Error last = base::errors::New("its address is not known");
  // The machine's own addresses are dialled within one limit, and its via
  // peer's within another, however many either is announced at.
  std::optional<base::context::Scoped> reaching;
  // Held in an optional so it can be replaced by a fresh limit for the via peer; tryAt uses
  // whichever is current.
  reaching.emplace(base::context::WithTimeout(ctx, kReachWithin));
  auto tryAt = [&](const std::string& addr, const std::string& pin, const std::string& p,
                   const std::map<std::string, std::string>& h) -> Result<fleetResponse> {
    if (reaching->ctx().Done()) return reaching->ctx().Err();
    auto [dialling, cancel] = base::context::WithTimeout(*reaching, kDialWithin);
    Result<fleetConn> c = s.dialFleet(dialling, f, addr, pin);
    // The dial limit ends here, and the request then runs on ctx. Tied to the dial's context, a
    // long stream would be cut off after 8 seconds.
    cancel();
    if (!c.ok()) return c.error();
    return fleetGet(ctx, *c, p, h);
  };
  for (const std::string& addr : direct) {
    Result<fleetResponse> got = tryAt(addr, t.Fingerprint, path, headers);
    if (got.ok()) {
      // Set only for a direct answer. An empty address tells readFar that the answer came through
      // another machine.
      got->addr = addr;
      return got;
    }
    last = got.error();
  }
  if (t.Via.empty()) return last;
  Result<store::Peer> v = s.cfg().Store->Peer(ctx, t.Via);
  if (!v.ok()) return last;
  // The prefix is 10 characters long: "/fleet/v1/facts" becomes "facts" and is asked for as
  // "/fleet/v1/via/", the fingerprint, then "/facts".
  const std::string rest = path.rfind("/fleet/v1/", 0) == 0 ? path.substr(10) : path;
  const std::string via_path = "/fleet/v1/via/" + t.Fingerprint + "/" + rest;
  headers["X-Fleet-Hops"] = std::to_string(budget);
  // The first hop puts its own fingerprint in, so machines further on know for whom the request is
  // made.
  if (for_fp.empty()) headers["X-Fleet-For"] = f.id.Fingerprint;
  // The via peer gets a full limit of its own, however long the direct tries took.
  reaching.emplace(base::context::WithTimeout(ctx, kReachWithin));
  for (const std::string& addr : peerAddresses(f, *v)) {
    Result<fleetResponse> got = tryAt(addr, v->Fingerprint, via_path, headers);
    if (got.ok()) return got;
    last = got.error();
  }
  return base::format::Errorf("not itself, nor through %s: %w", v->Name, last);
}

// Serves a paired machine that wants the facts or cards of one it cannot reach: finds that
// machine, opens it with seenOpen, which may go on through a further peer, and passes the answer
// back line by line.
void handleFleetVia(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  const store::Peer& asker = *peerOf(r);
  const std::string what = r.PathValue("what");
  // Nothing else can be fetched through a third machine.
  if (what != "facts" && what != "cards") return fleetRefuse(w, http::kStatusNotFound, "404 page not found");
  const int budget = hopBudget(r);
  // Ends chains of peers that are seen through each other. A request arriving with 1 is served
  // with 0 left: this machine may still reach the target itself, but the next one in line would
  // refuse.
  if (budget <= 0) return writeFleetErr(w, 508, "too_far", "That zevra is too far away.");
  const std::string fp = r.PathValue("fp");
  // Neither the asker nor this machine is a target to be reached through here.
  if (fp == asker.Fingerprint || fp == f->id.Fingerprint) {
    return writeFleetErr(w, http::kStatusBadRequest, "self", "Not through here.");
  }
  Result<store::Peer> t = seenPeer(s, r.ctx(), fp);
  if (!t.ok()) return writeFleetErr(w, http::kStatusNotFound, "not_seen", "This zevra does not see that one.");
  std::string for_fp = asker.Fingerprint;
  // Keeps the fingerprint an earlier hop set, so the first asker's survives the whole chain.
  // Without one the direct caller is taken as the asker.
  if (const std::string h = r.header.Get("X-Fleet-For"); h.size() == 64) for_fp = h;
  Result<fleetResponse> far = seenOpen(s, r.ctx(), *f, "/fleet/v1/" + what, budget - 1, for_fp, *t);
  if (!far.ok()) {
    return writeFleetErr(w, http::kStatusBadGateway, "unreachable",
                         t->Name + " could not be reached: " + far.error().message());
  }
  // Must be set before WriteHeader, after which headers no longer count.
  const std::string type = far->resp.header.Get("Content-Type");
  if (!type.empty()) w.header().Set("Content-Type", type);
  w.WriteHeader(http::kStatusOK);
  // Line by line, so a card stream's heartbeats pass through every hop.
  relayLines(
      r.ctx(), [&far](char* buf, size_t len) { return far->resp.body.Read(buf, len); },
      [&](std::string_view line) {
        (void)w.SetWriteDeadline(base::time::SystemClock().Steady() + kLineWrite);
        // Flushed line by line so that nothing waits in a buffer. A failed write or flush returns
        // false and stops the relaying.
        return w.Write(line).ok() && w.Flush().ok();
      });
  far->close();
}

// Copies lines from far to send until the asker is gone, the source ends or fails, send refuses,
// or the total reaches kMostRelayed.
void relayLines(const Context& asker, const base::fs::LineReader::Source& far,
                const std::function<bool(std::string_view)>& send) {
  base::fs::LineReader lines(
      [&](char* buf, size_t len) -> Result<size_t> {
        // Looked at before every read, so the copy also stops in the middle of a long line.
        if (asker.Done()) return asker.Err();
        return far(buf, len);
      },
      kMostStreamLine);
  int64_t relayed = 0;
  // The total is compared between lines, so the last line may carry it slightly over.
  while (!asker.Done() && relayed < kMostRelayed) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok() || asker.Done()) return;
    // Lines arrive without their newline, which is put back below and counted here: a 9-byte line
    // adds 10.
    relayed += static_cast<int64_t>(line->size()) + 1;
    line->push_back('\n');
    if (!send(*line)) return;
  }
}

// What readPeer does for paired machines, done for one seen through another: read the facts, store
// them, and publish a change or note the failure.
void readFar(Server& s, const Context& ctx, fleetState& f, const store::Peer& t) {
  auto [limited, cancel] = base::context::WithTimeout(ctx, kReadFarWithin);
  // Calls cancel on every way out, of which there are several.
  struct cancelling {
    base::context::CancelFunc c;
    ~cancelling() { c(); }
  } done{cancel};
  auto failed = [&] {
    std::lock_guard<std::mutex> lock(f.mu);
    f.failed[t.Fingerprint] = s.now();
  };
  Result<fleetResponse> far = seenOpen(s, limited, f, "/fleet/v1/facts", kFullBudget, "", t);
  if (!far.ok()) return failed();
  std::string body;
  char buf[16384];
  // Reads up to one byte more than allowed, so parseFacts sees that a body is too long instead of
  // getting a cut one.
  while (body.size() <= kMostFacts) {
    Result<size_t> n = far->resp.body.Read(buf, std::min(sizeof buf, kMostFacts + 1 - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  far->close();
  Facts facts;
  // The fingerprint must match because an answer through another machine comes over a connection
  // pinned to that machine's key, which proves nothing about whose facts they are.
  if (!parseFacts(body, facts) || facts.fingerprint != t.Fingerprint) return failed();
  const Time now = s.now();
  const bool online = !t.LastSeen.IsZero() && now.Sub(t.LastSeen) < kOnline;
  // Stored under a background context so that the read limit cannot stop the write. An empty
  // far->addr means no direct address worked this time.
  Result<std::string> text = base::json::Marshal(facts);
  (void)s.cfg().Store->FarSeen(base::context::Background(), t.Fingerprint, far->addr, text.ok() ? *text : "", now);
  if (!online || !sameFacts(t.Facts, facts)) s.fleetChanged();
}

}  // namespace zevra::api
