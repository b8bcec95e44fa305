// Pairing and unpairing: the host shows a code, the joiner types it with
// the host's address, and the two prove to each other over one TLS
// connection that they know it before each stores the other's certificate.
#include "internal/api/fleet/fleet.h"
#include "internal/api/routes.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"

namespace zevra::api {

namespace {

namespace crypto = base::crypto;

// Covers the joiner's whole exchange: dialling the host and waiting for its reply share this one
// limit.
constexpr Duration kPairWithin = 15 * base::time::kSecond;
// Telling a peer that it was unpaired is a courtesy after the removal, so it gets less time than
// pairing does.
constexpr Duration kTellWithin = 5 * base::time::kSecond;

// share_with is the fingerprint of a paired machine; left empty, the code is one for pairing.
struct codeRequest {
  std::string share_with;
  void JsonFields(base::json::Fields& f) { f("share_with", share_with); }
};

struct codeAnswer {
  std::string code;
  Time expires;
  std::string name;
  std::string short_;
  std::string for_;
  void JsonFields(base::json::Fields& f) {
    f("code", code);
    f("expires", expires);
    f("name", name);
    f("short", short_);
    f("for", for_);
  }
};

// fingerprint is optional. When it is given, the certificate met at the address must match it or
// nothing is paired.
struct pairWith {
  std::string address;
  std::string fingerprint;
  std::string code;
  void JsonFields(base::json::Fields& f) {
    f("address", address, base::json::kRequired);
    f("fingerprint", fingerprint);
    f("code", code, base::json::kRequired);
  }
};

// What the joiner posts to the host. Its fingerprint is not a field, because the host takes that
// from the connection's certificate.
struct pairRequest {
  std::string name;
  std::string version;
  // The port the joiner listens on, which its outgoing connection does not reveal. Outside 1 to
  // 65535, the default 0 included, the host stores no address from it.
  int64_t port = 0;
  std::string proof;
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("version", version);
    f("port", port);
    f("proof", proof);
  }
};

// The host's answer. Its proof is what lets the joiner store the host, so a reply without a valid
// one pairs nothing on the joiner's side.
struct pairReply {
  std::string name;
  std::string version;
  std::string proof;
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("version", version);
    f("proof", proof);
  }
};

struct pairAnswer {
  bool ok = true;
  std::string name;
  std::string fingerprint;
  std::string short_;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("name", name);
    f("fingerprint", fingerprint);
    f("short", short_);
  }
};

// ok with told false means that the pairing is gone here while the peer did not confirm hearing of
// it.
struct unpairAnswer {
  bool ok = true;
  bool told = false;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("told", told);
  }
};

// The name for audit entries and records, or "-" when the request carries no signed-in user.
std::string userOf(const http::Request& r) {
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  return u ? u->Username : "-";
}

// Both sides pass the name the other declares through here before storing it, so a stored name is
// cleaned and never empty.
std::string peerName(std::string_view declared) {
  std::string n = cleanText(declared, 63);
  return n.empty() ? "a zevra" : n;
}

// The host part of a connection's remote address, or for a relayed one
// its whole "relay:" text.
std::string missAddress(const http::Request& r) {
  if (r.remote_addr.rfind("relay:", 0) == 0) return r.remote_addr;
  Result<base::net::HostPort> hp = base::net::SplitHostPort(r.remote_addr);
  return hp.ok() ? hp->host : r.remote_addr;
}

store::Moment moment(std::string text, std::string detail) {
  store::Moment m;
  m.Source = "core";
  m.Kind = "fleet";
  m.Level = "good";
  m.Text = std::move(text);
  m.Detail = std::move(detail);
  return m;
}

// Makes a code, stores it with its purpose and its maker, and returns it formatted for reading
// aloud or typing. The store gets the unformatted code, which is what the joiner's Normalize leads
// back to.
void handleFleetCode(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoFleet);
  Result<std::string> code = fleet::NewCode();
  if (!code.ok()) return httpx::Fail(w, http::kStatusInternalServerError, "code_failed", "A code could not be made.");
  codeRequest req;
  // The body is optional: a POST without one makes a plain pairing code. When decoding fails the
  // handler just returns, leaving the answer to DecodeJSON.
  if (r.content_length > 0 && !httpx::DecodeJSON(w, r, req)) return;
  // The purpose keeps the two kinds of code apart: handleFleetPair accepts a code stored as "pair"
  // and refuses one stored with "share:".
  std::string purpose = "pair", for_name;
  if (!req.share_with.empty()) {
    Result<store::Peer> p = s.cfg().Store->Peer(r.ctx(), req.share_with);
    if (!p.ok()) {
      return httpx::Fail(w, http::kStatusNotFound, "not_paired", "This zevra is not paired with that one.");
    }
    // Uses the fingerprint from the stored peer, not the text of the request. handleFleet later
    // splits this string to show whom the code is for.
    purpose = "share:" + p->Fingerprint;
    for_name = p->Name;
  }
  Result<Time> expires = s.cfg().Store->PutCodeFor(r.ctx(), *code, userOf(r), purpose, s.now());
  if (!expires.ok()) {
    return httpx::Fail(w, http::kStatusInternalServerError, "code_failed", "A code could not be made.");
  }
  store::AuditEntry e = s.entryOf(r, "core.fleet.code", "ok");
  e.Detail = for_name.empty() ? "a pairing code, valid ten minutes"
                              : "a code to share accounts with " + for_name + ", valid ten minutes";
  s.audit(r.ctx(), e);
  s.fleetChanged();
  httpx::JSON(w, http::kStatusOK,
              codeAnswer{fleet::Format(*code), expires->UTC(), f->name, fleet::Short(f->id.Fingerprint), for_name});
}

// Needs no fleet state, since it touches the store alone. The removal runs on the Background
// context, so a browser that leaves does not stop it.
void handleFleetCodeEnd(Server& s, http::ResponseWriter& w, http::Request& r) {
  // A code that stays in the store stays valid, so a removal that fails is
  // said, not passed off as done.
  if (Error err = s.cfg().Store->EndCode(base::context::Background()); !err.ok()) {
    store::AuditEntry e = s.entryOf(r, "core.fleet.code", "error");
    e.Detail = "the pairing code could not be taken away: " + err.message();
    s.audit(r.ctx(), e);
    return httpx::Fail(w, http::kStatusInternalServerError, "code_failed", "The code could not be taken away.");
  }
  store::AuditEntry e = s.entryOf(r, "core.fleet.code", "ok");
  e.Detail = "the pairing code was taken away";
  s.audit(r.ctx(), e);
  s.fleetChanged();
  httpx::JSON(w, http::kStatusOK, okAnswer{});
}

// The joiner's side of pairing: dial the address, prove knowledge of the code over that
// connection, check the host's proof in return, and store the host last. Any earlier failure
// leaves nothing stored here.
void handleFleetPairWith(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return httpx::Fail(w, http::kStatusServiceUnavailable, "no_fleet", kNoFleet);
  pairWith req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const std::string code = fleet::Normalize(req.code);
  // Counted after Normalize: R3TB-H8NC-4P is twelve characters as typed and ten without its
  // dashes.
  if (code.size() != 10) {
    return httpx::Fail(w, http::kStatusBadRequest, "bad_code", "A pairing code is ten characters, like R3TB-H8NC-4P.");
  }
  // Two forms of address are accepted: "relay:" with a valid name, or a host with a port. The
  // variable hp, declared in the else-if, is still in scope in the branch after it, which checks
  // the port.
  if (req.address.rfind("relay:", 0) == 0) {
    if (!relay::ValidName(req.address.substr(6))) {
      return httpx::Fail(w, http::kStatusBadRequest, "bad_address", "Which zevra? Its name is not one.");
    }
  } else if (Result<base::net::HostPort> hp = base::net::SplitHostPort(req.address); !hp.ok()) {
    return httpx::Fail(w, http::kStatusBadRequest, "bad_address", "Which zevra? Its address is missing.");
  } else if (!base::net::ParsePort(hp->port)) {
    return httpx::Fail(w, http::kStatusBadRequest, "bad_address",
                       "Which zevra? Its port is not one: a port is a number from 1 to 65535.");
  }
  const std::string user = userOf(r);
  // From here on a failure is written to the audit log as well as answered. The checks above
  // answer only, as no other machine has been contacted yet.
  auto fail = [&](int status, const std::string& c, const std::string& message) {
    store::AuditEntry e = s.entryOf(r, "core.fleet.pair", "error");
    e.Target = req.address;
    e.Detail = message;
    s.audit(r.ctx(), e);
    httpx::Fail(w, status, c, message);
  };
  auto [ctx, cancel] = base::context::WithTimeout(r.ctx(), kPairWithin);
  // The function has many early returns; the destructor cancels the context on each of them.
  struct cancelOnExit {
    base::context::CancelFunc c;
    ~cancelOnExit() { c(); }
  } done{cancel};
  // The empty fingerprint leaves the host's key open, since it is not stored yet. The checks below
  // decide from the certificate who answered.
  Result<fleetConn> conn = s.dialFleet(ctx, *f, req.address, "");
  if (!conn.ok()) {
    return fail(http::kStatusBadGateway, "unreachable", "That zevra could not be reached: " + conn.error().message());
  }
  const std::string host_fp = fleet::Fingerprint(conn->cert);
  const std::string own_fp = f->id.Fingerprint;
  if (host_fp == own_fp) {
    (void)conn->conn.Close();
    return fail(http::kStatusConflict, "self", "That is this zevra.");
  }
  // Catches an address that now leads to another machine than the one the user picked, before any
  // proof made from the code is sent.
  if (!req.fingerprint.empty() && req.fingerprint != host_fp) {
    (void)conn->conn.Close();
    return fail(http::kStatusConflict, "different_key",
                "The zevra at that address is not the one announced there. Nothing was paired.");
  }
  Result<std::string> exported = fleet::Exporter(*conn->conn.TLS());
  if (!exported.ok()) {
    (void)conn->conn.Close();
    return fail(http::kStatusBadGateway, "tls", "The connection could not be used to pair.");
  }
  // The key mixes the code with keying material exported from this TLS session. Both ends of one
  // connection derive the same key, while a proof copied to another connection does not fit there.
  const std::string key = fleet::PairKey(code, *exported);
  // The label says which side is proving, so the joiner's proof cannot be sent back as the host's.
  // The fingerprints go joiner first and host second here, in handleFleetPair and in both checks;
  // swapping them on one side would make pairing fail.
  pairRequest out{f->name, s.cfg().Version, f->port,
                  crypto::Base64Encode(fleet::Proof(key, fleet::kJoinerLabel, own_fp, host_fp))};
  Result<std::string> body = base::json::Marshal(out);
  std::string answer;
  // A failed encoding and a failed request end in the same err, so one check covers both. The
  // host's refusal of a wrong code also arrives this way.
  Error err = body.ok() ? s.fleetDo(ctx, *conn, "POST", "/fleet/v1/pair", *body, &answer) : body.error();
  if (!err.ok()) return fail(http::kStatusForbidden, "refused", err.message());
  pairReply reply;
  // Starts as empty bytes, so a reply that does not parse reaches CheckProof with an empty proof
  // and needs no branch of its own.
  Result<crypto::Bytes> host_proof = crypto::Bytes();
  if (base::json::Unmarshal(answer, reply).ok()) host_proof = crypto::Base64Decode(reply.proof);
  if (!host_proof.ok() || !fleet::CheckProof(key, fleet::kHostLabel, own_fp, host_fp, *host_proof)) {
    return fail(http::kStatusForbidden, "not_proved", "That zevra did not prove it knows the code. Nothing was paired.");
  }
  // The certificate comes from the connection and not from the reply; the reply supplies the name
  // alone.
  store::Peer p;
  p.Fingerprint = host_fp;
  p.Cert = conn->cert.Der();
  p.Name = peerName(reply.name);
  p.Address = req.address;
  p.PairedBy = user;
  p.PairedAt = s.now();
  // The host stored its side before it replied, so this write uses the Background context: a
  // browser that leaves now should not leave the pairing half recorded.
  if (!s.cfg().Store->PutPeer(base::context::Background(), p).ok()) {
    return fail(http::kStatusInternalServerError, "store", "The pairing could not be recorded here.");
  }
  const std::string short_fp = fleet::Short(host_fp);
  store::AuditEntry e = s.entryOf(r, "core.fleet.pair", "ok");
  e.Target = p.Name;
  e.Detail = "paired with " + p.Name + " at " + req.address + " (" + short_fp + ")";
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), moment("Paired with " + p.Name, "by " + user + " · " + short_fp));
  s.fleetChanged();
  throughKick(*f);
  // Fetches the new peer's facts without holding up the answer. The record is read again from the
  // store, so a pairing already removed by then is not contacted.
  s.tasks().Go([&s, f, host_fp] {
    Result<store::Peer> stored = s.cfg().Store->Peer(base::context::Background(), host_fp);
    if (stored.ok()) s.readPeer(base::context::Background(), *f, *stored);
  });
  httpx::JSON(w, http::kStatusOK, pairAnswer{true, p.Name, host_fp, short_fp});
}

// Removes the pairing here first and tells the peer afterwards. The copy in p is read before the
// removal because the name, address and fingerprint are still needed once the record is gone.
void handleFleetUnpairWith(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string fp = r.PathValue("fp");
  Result<store::Peer> p = s.cfg().Store->Peer(r.ctx(), fp);
  if (!p.ok()) return httpx::Fail(w, http::kStatusNotFound, "not_paired", "This zevra is not paired with that one.");
  // A pairing that stays in the store keeps its access, so a removal that
  // fails is said, and the peer is not told of what was not done.
  store::PeerGone gone = s.cfg().Store->DeletePeer(base::context::Background(), fp);
  // An error counts as failure only when no record was removed. If one existed and was deleted,
  // the unpairing goes on even when err is set.
  if (!gone.existed && !gone.err.ok()) {
    store::AuditEntry e = s.entryOf(r, "core.fleet.unpair", "error");
    e.Target = p->Name;
    e.Detail = "the pairing could not be removed: " + gone.err.message();
    s.audit(r.ctx(), e);
    return httpx::Fail(w, http::kStatusInternalServerError, "unpair_failed",
                       "The pairing could not be removed here; " + p->Name + " was not told.");
  }
  std::shared_ptr<fleetState> f = s.fleetReady();
  // Its streams and management connection end before it is told.
  if (f) {
    endPeerStreams(*f, fp);
    forgetPeerProxy(*f, fp);
  }
  bool told = false;
  // Without fleet state or a stored address there is no way to tell the peer; the removal stands
  // and told stays false.
  if (f && !p->Address.empty()) {
    auto [ctx, cancel] = base::context::WithTimeout(r.ctx(), kTellWithin);
    Result<fleetConn> c = s.dialFleet(ctx, *f, p->Address, p->Fingerprint);
    // The peer must be both reached and answer without error to count as told. Dialling with the
    // stored fingerprint keeps the message from going to another machine at that address.
    told = c.ok() && s.fleetDo(ctx, *c, "POST", "/fleet/v1/unpair", std::string("{}"), nullptr).ok();
    cancel();
  }
  const std::string user = userOf(r);
  store::AuditEntry e = s.entryOf(r, "core.fleet.unpair", "ok");
  e.Target = p->Name;
  e.Detail = told ? "revoked; " + p->Name + " was told"
                  : "revoked; " + p->Name + " could not be reached, and keeps its side until it is revoked there";
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), moment("No longer paired with " + p->Name, "by " + user));
  s.fleetChanged();
  if (f) throughKick(*f);
  httpx::JSON(w, http::kStatusOK, unpairAnswer{true, told});
}

// Answers at once, also without fleet state; what the look finds shows when the page is loaded
// again. readPeers gets true here, where the page passes false.
void handleFleetLook(Server& s, http::ResponseWriter& w, http::Request&) {
  if (std::shared_ptr<fleetState> f = s.fleetReady()) {
    f->mdns->Query();
    s.tasks().Go([&s, f] { s.readPeers(base::context::Background(), *f, true); });
  }
  httpx::JSON(w, http::kStatusOK, okAnswer{});
}

}  // namespace

// The host's side of pairing. The order matters: find the waiting code, reserve a try, check the
// joiner's proof, spend the code, store the joiner, and only then answer with the host's own
// proof.
void handleFleetPair(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (!f) return fleetRefuse(w, http::kStatusForbidden, "not here");
  pairRequest req;
  Result<std::string> body = r.body.ReadAll();
  if (!body.ok() || !base::json::Unmarshal(*body, req).ok()) {
    return fleetRefuse(w, http::kStatusBadRequest, "bad request");
  }
  // Needs a TLS connection on which the client presented a certificate. That certificate is the
  // joiner's identity and is what gets stored.
  const base::crypto::Certificate& leaf = r.tls->peer_certificates.front();
  const std::string joiner_fp = fleet::Fingerprint(leaf);
  const std::string own_fp = f->id.Fingerprint;
  if (joiner_fp == own_fp) return fleetRefuse(w, http::kStatusConflict, "a zevra does not pair with itself");
  // The same words answer a missing code, a share code, used-up tries, a bad proof and a lost
  // race, so the caller cannot tell these apart.
  const std::string wrong = "That is not a code " + f->name + " is showing.";
  Result<std::optional<store::PairingCode>> current = s.cfg().Store->CurrentCode(r.ctx(), s.now());
  if (!current.ok() || !current->has_value() || s.cfg().Store->CodePurpose(r.ctx(), (*current)->Code) != "pair") {
    return writeFleetErr(w, http::kStatusForbidden, "wrong_code", wrong);
  }
  const std::string code = (*current)->Code;
  const std::string addr = missAddress(r);
  // The try is taken before the proof is checked, so attempts running at the same time are counted
  // too. A right proof gives it back below; a wrong one does not.
  if (!reserveTry(*f, code, addr)) return writeFleetErr(w, http::kStatusForbidden, "wrong_code", wrong);
  Result<std::string> exported = fleet::Exporter(*r.tls);
  Result<crypto::Bytes> proof = crypto::Base64Decode(req.proof);
  const std::string key = exported.ok() ? fleet::PairKey(code, *exported) : std::string();
  const std::string name = peerName(req.name);
  // A failed export or a proof that is not valid Base64 counts as a miss, just like a wrong code.
  // The miss is recorded on the Background context, so hanging up does not avoid it.
  if (!exported.ok() || !proof.ok() || !fleet::CheckProof(key, fleet::kJoinerLabel, joiner_fp, own_fp, *proof)) {
    (void)s.cfg().Store->MissCode(base::context::Background(), code);
    store::AuditEntry e;
    e.Actor = "-";
    e.Action = "core.fleet.pair";
    e.Target = name;
    e.Result = "denied";
    e.Detail = "the pairing code was wrong";
    e.RemoteAddr = addr;
    e.RequestID = httpx::RequestID(r.ctx());
    s.audit(r.ctx(), e);
    return writeFleetErr(w, http::kStatusForbidden, "wrong_code", wrong);
  }
  // Read before SpendCode, which deletes the code and with it the record of who made it. The maker
  // becomes PairedBy and the audit entry's actor.
  std::string maker = s.cfg().Store->CodeMadeBy(base::context::Background(), code);
  if (maker.empty()) maker = "-";
  giveBackTry(*f, code, addr);
  // The code is spent before the pairing is kept, and only the joiner
  // whose delete removed it pairs: the others that raced it with the same
  // code were answered as a second joiner is.
  Result<bool> spent = s.cfg().Store->SpendCode(base::context::Background(), code);
  // An error means the store failed; false means another joiner spent the code first.
  if (!spent.ok()) return fleetRefuse(w, http::kStatusInternalServerError, "could not record the pairing");
  if (!*spent) return writeFleetErr(w, http::kStatusForbidden, "wrong_code", wrong);
  store::Peer p;
  p.Fingerprint = joiner_fp;
  p.Cert = leaf.Der();
  p.Name = name;
  p.PairedBy = maker;
  p.PairedAt = s.now();
  // A relayed joiner keeps its whole "relay:" address. Otherwise the host part comes from the
  // connection and the port from the request: a connection from port 51514 that declares 8443 is
  // stored with 8443. With neither, the address stays empty and handleFleetUnpairWith has nowhere
  // to call.
  if (r.remote_addr.rfind("relay:", 0) == 0) {
    p.Address = r.remote_addr;
  } else if (req.port >= 1 && req.port <= 65535) {
    p.Address = base::net::JoinHostPort(addr, std::to_string(req.port));
  }
  // The code is already spent here, so after a failure the joiner needs a new one.
  if (!s.cfg().Store->PutPeer(base::context::Background(), p).ok()) {
    return fleetRefuse(w, http::kStatusInternalServerError, "could not record the pairing");
  }
  const std::string short_fp = fleet::Short(joiner_fp);
  store::AuditEntry e;
  e.Actor = maker;
  e.Action = "core.fleet.pair";
  e.Target = name;
  e.Result = "ok";
  e.Detail = "paired by this zevra's code, from " + name + " (" + short_fp + ")";
  e.RemoteAddr = addr;
  e.RequestID = httpx::RequestID(r.ctx());
  s.audit(r.ctx(), e);
  s.addMoment(r.ctx(), moment("Paired with " + name, "It typed this zevra's code · " + short_fp));
  s.fleetChanged();
  throughKick(*f);
  // Made with the same key and the same order of fingerprints as the joiner's proof, but with the
  // host's label. It is sent only to a joiner that has already proved it knows the code.
  writeJSONOK(w, pairReply{f->name, s.cfg().Version,
                           crypto::Base64Encode(fleet::Proof(key, fleet::kHostLabel, joiner_fp, own_fp))});
}

// The peer's side of revoking. Its streams and management connection are ended first, then the
// record is deleted; the peer is taken from the request, so it can remove no pairing but its own.
void handleFleetUnpair(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::Peer* p = peerOf(r);
  std::shared_ptr<fleetState> f = s.fleetReady();
  if (f) {
    endPeerStreams(*f, p->Fingerprint);
    forgetPeerProxy(*f, p->Fingerprint);
  }
  store::PeerGone gone = s.cfg().Store->DeletePeer(base::context::Background(), p->Fingerprint);
  store::AuditEntry e;
  e.Actor = "-";
  e.Action = "core.fleet.unpair";
  e.Target = p->Name;
  e.RemoteAddr = missAddress(r);
  e.RequestID = httpx::RequestID(r.ctx());
  // A pairing left in the store keeps its access: the peer hears the
  // failure, which it keeps as not told, and nothing says it is unpaired.
  if (!gone.existed && !gone.err.ok()) {
    e.Result = "error";
    e.Detail = p->Name + " revoked the pairing, but it could not be removed here: " + gone.err.message();
    s.audit(r.ctx(), e);
    return fleetRefuse(w, http::kStatusInternalServerError, "could not remove the pairing");
  }
  // If the record was already gone without an error, nothing is logged or announced, yet the
  // answer is still ok, so a repeated revoke does no harm.
  if (gone.existed) {
    e.Result = "ok";
    e.Detail = p->Name + " revoked the pairing";
    s.audit(r.ctx(), e);
    s.addMoment(r.ctx(), moment("No longer paired with " + p->Name, "It revoked the pairing"));
    s.fleetChanged();
    if (f) throughKick(*f);
  }
  writeJSONOK(w, okAnswer{});
}

// Registers the routes that users call, each behind a permission: reading the fleet, pairing and
// sharing, or administering upgrades. handleFleetPair and handleFleetUnpair, which other machines
// call, are not among them.
void fleetRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/fleet", s.authed("core.fleet.read", on(s, handleFleet)));
  mux.Handle("POST /api/fleet/look", s.authed("core.fleet.read", on(s, handleFleetLook)));
  mux.Handle("POST /api/fleet/code", s.authed("core.fleet.pair", on(s, handleFleetCode)));
  mux.Handle("DELETE /api/fleet/code", s.authed("core.fleet.pair", on(s, handleFleetCodeEnd)));
  mux.Handle("POST /api/fleet/pair", s.authed("core.fleet.pair", on(s, handleFleetPairWith)));
  mux.Handle("DELETE /api/fleet/peers/{fp}", s.authed("core.fleet.pair", on(s, handleFleetUnpairWith)));
  mux.Handle("POST /api/fleet/peers/{fp}/share/preview", s.authed("core.fleet.pair", on(s, handleSharePreview)));
  mux.Handle("POST /api/fleet/peers/{fp}/share", s.authed("core.fleet.pair", on(s, handleShare)));
  mux.Handle("DELETE /api/fleet/peers/{fp}/share", s.authed("core.fleet.pair", on(s, handleShareEnd)));
  mux.Handle("POST /api/upgrade/from-zevra", s.authed("zevra.admin", on(s, handleUpgradeFromZevra)));
  mux.Handle("/peer/{fp}/", s.authed("core.fleet.read", on(s, handlePeer)));
  mux.Handle("POST /api/upgrade/check", s.authed("zevra.admin", on(s, handleUpgradeCheck)));
  mux.Handle("POST /api/upgrade/site", s.authed("zevra.admin", on(s, handleUpgradeSite)));
}

}  // namespace zevra::api
