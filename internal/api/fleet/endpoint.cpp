// The fleet endpoint: requests that name the fleet's server name in their
// TLS handshake get the machine's identity certificate, must present their
// own, and reach the "/fleet/v1/" routes only, each behind a guard that pins
// the caller's certificate to the stored one.
#include <algorithm>

#include "internal/api/fleet/fleet.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/base/tls/tls.h"
#include "internal/httpx/router.h"

namespace zevra::api {

namespace {

// guardWith stores the caller's record under this key and peerOf reads it back.
inline const base::context::Key<store::Peer> peerCtxKey("fleet peer");

constexpr int64_t kSmallBody = 64 * 1024;
// The accounts route takes larger bodies than the others; FleetHandler chooses between the two by
// path.
constexpr int64_t kAccountsBody = 4 * 1024 * 1024;

// A body that fails once more than limit bytes were read from it.
class limitedBody : public http::BodyReader {
 public:
  // left_ is the number of bytes still allowed. It drops below zero only once the body has run
  // over.
  limitedBody(http::Body inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  Result<size_t> Read(char* buf, size_t len) override {
    // Once over, every further read fails the same way.
    if (left_ < 0) return http::ErrBodyTooLarge;
    // Asks for one byte more than is allowed, which tells a body that ends at the limit from one
    // that goes on. With 10 bytes left, 11 are asked for: getting 10 leaves 0 and passes, getting
    // 11 leaves -1 and fails.
    size_t want = std::min<size_t>(len, static_cast<size_t>(left_) + 1);
    ZEVRA_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf, want));
    left_ -= static_cast<int64_t>(n);
    if (left_ < 0) return http::ErrBodyTooLarge;
    return n;
  }
  Error Close() override { return inner_.Close(); }

 private:
  http::Body inner_;
  int64_t left_;
};

// The Unicode white space cleanText trims from both ends, including the no-break and ideographic
// spaces that an ASCII test would miss.
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

using Guarded = void (*)(Server&, http::ResponseWriter&, http::Request&);
using GuardedFn = std::function<void(Server&, http::ResponseWriter&, http::Request&)>;

// The guard of routes for paired machines only (pin), or also for
// machines seen through a paired one (sees).
http::Handler guardWith(Server& s, bool or_seen, GuardedFn h) {
  return [&s, or_seen, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    const char* refusal = or_seen ? "not seen" : "not paired";
    // Read without a check: FleetHandler has already refused requests without TLS or without a
    // client certificate. A route mounted elsewhere would need that check first.
    const base::crypto::Certificate& leaf = r.tls->peer_certificates.front();
    const std::string fp = fleet::Fingerprint(leaf);
    Result<store::Peer> p = s.cfg().Store->Peer(r.ctx(), fp);
    // Tried only on the looser routes: a machine not paired here may still be known through a
    // paired one.
    if (!p.ok() && or_seen) p = s.cfg().Store->ThroughPeer(r.ctx(), fp);
    // The fingerprint only finds the record; the whole certificate decides,
    // so a key re-certified since the pairing is refused until it pairs again.
    if (!p.ok() || p->Cert != leaf.Der()) {
      // An unknown key and a changed certificate get the same answer.
      fleetRefuse(w, http::kStatusForbidden, refusal);
      return;
    }
    // The handler gets a request whose context holds the matched record, so it need not look the
    // caller up again.
    http::Request inner = r.WithContext(base::context::WithValue(r.ctx(), peerCtxKey, *p));
    h(s, w, inner);
  };
}

// Wraps a plain function. The handler keeps a reference to s, so the server must outlive it.
http::Handler guard(Server& s, bool or_seen, Guarded h) { return guardWith(s, or_seen, h); }

}  // namespace

// Makes foreign text fit to store and show, in four passes: drop invalid UTF-8, trim white space
// at both ends, drop control characters, then cut to at most n bytes. The later passes walk rune
// by rune and depend on the first having left only valid UTF-8.
std::string cleanText(std::string_view text, size_t n) {
  std::string valid;
  while (!text.empty()) {
    base::format::Rune r = base::format::DecodeRune(text);
    if (!base::format::IsInvalid(r)) valid.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  std::string_view v = valid;
  while (!v.empty()) {
    base::format::Rune r = base::format::DecodeRune(v);
    if (!isSpace(r.rune)) break;
    v.remove_prefix(r.size);
  }
  while (!v.empty()) {
    // Steps back over continuation bytes to where the last rune starts. A trailing U+3000 is three
    // bytes long, so start moves back two and all three are removed.
    size_t start = v.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) start--;
    if (!isSpace(base::format::DecodeRune(v.substr(start)).rune)) break;
    v.remove_suffix(v.size() - start);
  }
  std::string out;
  while (!v.empty()) {
    base::format::Rune r = base::format::DecodeRune(v);
    // C0, DEL and C1 controls. Line breaks and tabs inside the text go too, with nothing in their
    // place: "a\nb" becomes "ab".
    bool control = r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F);
    if (!control) out.append(v.substr(0, r.size));
    v.remove_prefix(r.size);
  }
  if (out.size() > n) {
    // n counts bytes, and a cut must not split a rune. For "aéé" (5 bytes) and n = 4, byte 4 is
    // the tail of the second é, so the cut moves to 3 and "aé" is left.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

// Sends text that is already JSON, or a 500 if making it failed. The check comes before any header
// is written, while the status can still be chosen.
void writeJSONText(http::ResponseWriter& w, const Result<std::string>& text) {
  if (!text.ok()) {
    writeFleetErr(w, http::kStatusInternalServerError, "internal", "The answer could not be written.");
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(*text + "\n");
}

// Writes the error object from which fleetDo and fleetGet take their message. Changing its keys
// would leave callers with only the status line.
void writeFleetErr(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  struct body {
    struct inner {
      std::string code, message;
      void JsonFields(base::json::Fields& f) {
        f("code", code);
        f("message", message);
      }
    } error;
    void JsonFields(base::json::Fields& f) { f("error", error); }
  } b{{std::string(code), std::string(message)}};
  // If this fails the body is an empty object, and a fleet caller falls back to the status line.
  Result<std::string> text = base::json::Marshal(b);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write((text.ok() ? *text : std::string("{}")) + "\n");
}

// A plain-text refusal without an error code. Fleet clients find no JSON in it and report the
// status line instead.
void fleetRefuse(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// The record guardWith matched for this request. Handlers behind a guard use it without a null
// test; the pair route has no guard and so no record.
const store::Peer* peerOf(const http::Request& r) { return r.ctx().Value(peerCtxKey); }

void handleFleetFacts(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) {
    fleetRefuse(w, http::kStatusForbidden, "not here");
    return;
  }
  writeJSONOK(w, s.myFacts(r.ctx(), *f));
}

// Returns a copy of the given config that chooses per handshake. The callback asks for the fleet
// state each time, so this may be called before startFleet; until the state exists, handshakes
// naming the fleet fail while others are unaffected.
base::tls::ServerConfigPtr Server::FleetTLS(base::tls::ServerConfigPtr base) {
  auto cfg = std::make_shared<base::tls::ServerConfig>(*base);
  cfg->get_config_for_client = [this](const base::tls::ClientHelloInfo& hello) -> Result<base::tls::ServerConfigPtr> {
    // Any other name yields a null config and no error.
    if (hello.server_name != fleet::kServerName) return base::tls::ServerConfigPtr();
    std::shared_ptr<fleetState> f = fleetReady();
    if (!f) return base::errors::New("this zevra has no fleet identity");
    return f->tls;
  };
  return cfg;
}

// Builds the fleet's router and wraps next in a handler that decides by the TLS server name, not
// by the path, which of the two serves a request.
http::Handler Server::FleetHandler(http::Handler next) {
  auto mux = std::make_shared<httpx::Router>();
  Server& s = *this;
  // No guard here: a machine that wants to pair is not in the store yet and would be refused.
  mux->Handle("POST /fleet/v1/pair", [&s](http::ResponseWriter& w, http::Request& r) { handleFleetPair(s, w, r); });
  // Facts and cards are the two routes also open to machines seen through a paired one; the other
  // guarded routes need a pairing.
  mux->Handle("GET /fleet/v1/facts", guard(s, true, handleFleetFacts));
  mux->Handle("POST /fleet/v1/unpair", guard(s, false, handleFleetUnpair));
  mux->Handle("POST /fleet/v1/accounts", guard(s, false, handleFleetAccounts));
  mux->Handle("POST /fleet/v1/share/preview", guard(s, false, handleFleetSharePreview));
  mux->Handle("POST /fleet/v1/share", guard(s, false, handleFleetShare));
  mux->Handle("POST /fleet/v1/share/end", guard(s, false, handleFleetShareEnd));
  mux->Handle("GET /fleet/v1/release", guard(s, false, handleFleetRelease));
  mux->Handle("GET /fleet/v1/zevras", guard(s, false, handleFleetZevras));
  mux->Handle("POST /fleet/v1/zevras/changed", guard(s, false, handleFleetZevrasChanged));
  mux->Handle("GET /fleet/v1/via/{fp}/{what}", guard(s, false, handleFleetVia));
  mux->Handle("GET /fleet/v1/cards", guard(s, true, handleFleetCards));
  mux->Handle("POST /fleet/v1/totp", guard(s, false, handleFleetTOTP));
  // A copy for the proxy route, taken before next is moved into the returned handler below.
  auto routes = std::make_shared<http::Handler>(next);
  mux->Handle("/fleet/v1/proxy/", guardWith(s, false, [routes](Server& srv, http::ResponseWriter& w, http::Request& r) {
                handleFleetProxy(srv, w, r, *routes);
              }));
  return [this, mux, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const bool fleet_req = r.tls != nullptr && r.tls->server_name == fleet::kServerName;
    if (!fleet_req) {
      // Fleet paths asked for under another server name end here and never reach next.
      if (r.url.path.size() >= 7 && r.url.path.rfind("/fleet/", 0) == 0) {
        fleetRefuse(w, http::kStatusNotFound, "404 page not found");
        return;
      }
      next(w, r);
      return;
    }
    std::shared_ptr<fleetState> f = fleetReady();
    // These checks run ahead of all routes, and the handlers build on them: guardWith takes the
    // first certificate and handleFleetVia uses the fleet state without testing either.
    if (!f || r.tls->peer_certificates.empty() || onWAN(*f, r)) {
      fleetRefuse(w, http::kStatusForbidden, "not here");
      return;
    }
    // Proxied requests keep their body unwrapped. For the rest the limit works while the body is
    // read, so an oversized one shows up as a read error in the handler.
    if (r.url.path.rfind("/fleet/v1/proxy/", 0) != 0) {
      const int64_t limit = r.url.path == "/fleet/v1/accounts" ? kAccountsBody : kSmallBody;
      r.body = http::Body(std::make_shared<limitedBody>(r.body, limit));
    }
    mux->Serve(w, r);
  };
}

}  // namespace zevra::api
