// The second factor: a time-based one-time code a user adds to their
// account, confirmed with its first code, removed with a code of their own
// or by an administrator.
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/qr/qr.h"
#include "internal/secret/secret.h"

namespace zevra::api {

namespace json = base::json;

namespace {

// How long a key that was shown but not confirmed stays usable. The check is a strict after, so a
// code sent exactly ten minutes later is still looked at.
constexpr Duration kPendingFor = 10 * base::time::kMinute;

// Shared by the confirmation and by the removal of one's own second factor. A body without the
// code is refused while decoding, before any code is checked or audited.
struct codeRequest {
  std::string code;
  void JsonFields(json::Fields& f) { f("code", code, json::kRequired); }
};

// The same secret is sent in two forms: key is split into groups for typing by hand, while uri and
// the QR rows made from it hold it unbroken.
struct beginReply {
  std::string key;
  std::string uri;
  std::vector<std::string> qr;
  std::string issuer;
  std::string account;
  void JsonFields(json::Fields& f) {
    f("key", key);
    f("uri", uri);
    f("qr", qr);
    f("issuer", issuer);
    f("account", account);
  }
};

// Answers a code a session typed that was refused, and audits it: a
// session may not guess at the account's second factor unseen. While the
// lock of the session's side is on, every code gets the same answer, right
// or wrong; the answers never say how many tries are left.
void codeRefused(Server& s, http::ResponseWriter& w, const http::Request& r, const store::User& u, const Error& why,
                 const std::string& doing, const std::string& wrong) {
  if (base::errors::Is(why, store::ErrAccountLocked)) {
    auditAdmin(s, r, "core.user.totp", u.Username, "denied",
               "code to " + doing + " not checked: locked after wrong codes");
    httpx::FailHint(w, http::kStatusTooManyRequests, "locked", "Too many wrong codes: no code is checked for a while.",
                    "Try again in a quarter of an hour.");
    return;
  }
  auditAdmin(s, r, "core.user.totp", u.Username, "denied", "wrong code to " + doing);
  httpx::Fail(w, http::kStatusBadRequest, "totp_invalid", wrong);
}

// Changes nothing in the account: the new key waits in memory, and only handleTOTPConfirm writes
// it to the store. Beginning and walking away therefore leaves sign-in as it was.
void handleTOTPBegin(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  if (u->TOTPEnabled) {
    httpx::Fail(w, http::kStatusConflict, "already", "This account has a second factor already.");
    return;
  }
  Result<std::string> key = secret::NewTOTPSecret();
  if (!key.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "A key could not be made.");
    return;
  }
  beginReply reply;
  reply.issuer = totpIssuer(s);
  reply.account = u->Username;
  reply.uri = secret::TOTPURI(reply.issuer, u->Username, *key);
  Result<qr::Code> code = qr::Encode(reply.uri);
  if (!code.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Its QR code could not be made.");
    return;
  }
  reply.qr = code->Rows();
  reply.key = groupKey(*key);
  // Done last, so a failure to make the key or the QR code leaves an earlier waiting key in place.
  // The ungrouped key is kept, since codes are checked against that form.
  s.totpSetups().put(u->ID, *key, s.now().Add(kPendingFor));
  httpx::JSON(w, http::kStatusOK, reply);
}

void handleTOTPConfirm(Server& s, http::ResponseWriter& w, http::Request& r) {
  codeRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  std::optional<Server::totpPending> pending = s.totpSetups().get(u->ID);
  const Time now = s.now();
  // A key past its time is refused but stays in the map until the next begin overwrites it.
  // Without a waiting key the answer is the same, also after a successful confirmation.
  if (!pending || now.After(pending->until)) {
    httpx::Fail(w, http::kStatusConflict, "expired", "That key is no longer waiting; start again.");
    return;
  }
  // The key was made for this session and shown to it alone: a code
  // checked against it guesses nothing the account holds, so it neither
  // counts toward the sign-in lock nor waits for it.
  const secret::TOTPMatch step = secret::CheckTOTPStep(pending->secret, req.code, now);
  if (!step.ok) {
    auditAdmin(s, r, "core.user.totp", u->Username, "denied", "wrong code to set up a second factor");
    httpx::Fail(w, http::kStatusBadRequest, "totp_invalid",
                "That code is not right. Try the next one your authenticator shows.");
    return;
  }
  // The waiting key is dropped only after it is stored, so a failed write can be tried again with
  // the same key. The step of the code is noted after enrolment, so that this code cannot be used
  // again to sign in.
  if (Error err = s.cfg().Store->EnrolTOTP(r.ctx(), u->ID, pending->secret); !err.ok()) {
    s.cfg().Logger.Printf("enrol second factor of %s: %v", u->Username, err);
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "It could not be kept.");
    return;
  }
  (void)s.cfg().Store->NoteTOTPStep(r.ctx(), u->ID, step.step);
  s.totpSetups().drop(u->ID);
  // This session has just proved the second factor, so it is marked as having passed it. The
  // session in the request is const, hence the copy.
  if (std::shared_ptr<const store::Session> session = httpx::Session(r.ctx())) {
    store::Session mark = *session;
    (void)s.cfg().Store->MarkSecondFactor(r.ctx(), mark);
  }
  auditAdmin(s, r, "core.user.totp", u->Username, "ok", "set up a second factor");
  httpx::JSON(w, http::kStatusOK, okBody{});
}

// Removes the second factor of user, or answers why it could not.
bool removeTOTP(Server& s, http::ResponseWriter& w, const http::Request& r, const store::User& user) {
  // On failure the answer is already written and the caller must simply return. On success nothing
  // is written: the caller audits and answers, as the wording differs between the two removals.
  if (Error err = s.cfg().Store->RemoveTOTP(r.ctx(), user.ID); !err.ok()) {
    s.cfg().Logger.Printf("remove second factor of %s: %v", user.Username, err);
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "It could not be removed.");
    return false;
  }
  return true;
}

void handleTOTPRemoveOwn(Server& s, http::ResponseWriter& w, http::Request& r) {
  codeRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  if (!u->TOTPEnabled) {
    httpx::Fail(w, http::kStatusConflict, "none", "This account has no second factor.");
    return;
  }
  // The code is checked against the account's stored factor, so here wrong codes do count toward a
  // lock. The last argument tells the store which side the request comes from.
  if (Error err = s.cfg().Store->CheckUserTOTP(r.ctx(), u->ID, req.code, s.lockFromOutside(r)); !err.ok()) {
    codeRefused(s, w, r, *u, err, "remove the second factor",
                "That code is not right. Without the phone, an administrator can remove it.");
    return;
  }
  if (!removeTOTP(s, w, r, *u)) return;
  auditAdmin(s, r, "core.user.totp", u->Username, "ok", "removed their second factor");
  httpx::JSON(w, http::kStatusOK, okBody{});
}

// Asks for no code, which is the way out for someone who has lost their phone. The account comes
// from the path, not from the session.
void handleTOTPRemove(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (!u->TOTPEnabled) {
    httpx::Fail(w, http::kStatusConflict, "none", u->Username + " has no second factor.");
    return;
  }
  if (!removeTOTP(s, w, r, *u)) return;
  auditAdmin(s, r, "core.user.totp", u->Username, "ok", "second factor removed by an administrator");
  httpx::JSON(w, http::kStatusOK, okBody{});
}

}  // namespace

// There is one waiting key per user, not per session: a second begin replaces the first, and codes
// of the first key no longer fit.
void Server::totpSetupsMap::put(int64_t user_id, std::string secret, Time until) {
  std::lock_guard<std::mutex> lock(mu);
  m[user_id] = totpPending{std::move(secret), until};
}

// Returns a copy, so the caller can go on using it after the mutex is released. Whether it has
// expired is for the caller to check.
std::optional<Server::totpPending> Server::totpSetupsMap::get(int64_t user_id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = m.find(user_id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Dropping a user with no waiting key does nothing.
void Server::totpSetupsMap::drop(int64_t user_id) {
  std::lock_guard<std::mutex> lock(mu);
  m.erase(user_id);
}

// Groups are cut from the left and the last may be short: ABCDEF gives ABCD at index 0, then a
// space and EF at index 4. A key of 32 characters becomes 39 with its 7 spaces.
std::string groupKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i += 4) {
    if (i > 0) out += ' ';
    out += key.substr(i, 4);
  }
  return out;
}

// The name shown beside the account in the authenticator: the relay's name if one is set and not
// empty, then the host name, then a fixed word. It is therefore never empty.
std::string totpIssuer(const Server& s) {
  if (s.cfg().RelayName) {
    std::string name = s.cfg().RelayName();
    if (!name.empty()) return name;
  }
  // The array starts zeroed and gethostname is given one byte less than its size, so the text is
  // terminated even if the name is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "zevra";
}

// The session routes name no permission and act on the signed-in user; the route with an id
// reaches other accounts and so needs core.user.write.
void totpRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("POST /api/session/totp", s.authed("", on(s, handleTOTPBegin)));
  mux.Handle("POST /api/session/totp/confirm", s.authed("", on(s, handleTOTPConfirm)));
  mux.Handle("POST /api/session/totp/remove", s.authed("", on(s, handleTOTPRemoveOwn)));
  mux.Handle("POST /api/users/{id}/totp/remove", s.authed("core.user.write", on(s, handleTOTPRemove)));
}

}  // namespace zevra::api
