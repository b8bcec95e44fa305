// Paired phones: a phone trades the token it got at pairing for a session
// of its own, and its owner (or whoever may pair phones) lists and revokes
// them. The activity feed reads the audit details below word for word.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/base/json/time_codec.h"

namespace zevra::api {

namespace json = base::json;

namespace {

constexpr const char* kPhoneRateLimited = "phone: rate limited";
constexpr const char* kPhoneNotPaired = "phone: not paired";
// The phone's name follows: a phone called "kitchen" is audited as "phone: kitchen", and a refusal
// from outside adds its reason after the name.
constexpr const char* kPhoneLogin = "phone: ";
constexpr const char* kPhoneRevoked = "revoked ";

struct phoneSessionRequest {
  std::string token;
  void JsonFields(json::Fields& f) { f("token", token, json::kRequired); }
};

struct phoneRowBody {
  int64_t id = 0;
  std::string name;
  std::string username;
  Time created_at;
  Time last_seen;
  std::string last_addr;
  // Named with an underscore because this is a keyword; the JSON key is plain "this".
  bool this_ = false;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("name", name);
    f("username", username);
    f("created_at", created_at);
    f("last_seen", last_seen);
    f("last_addr", last_addr);
    f("this", this_);
  }
};

struct phonesReply {
  std::vector<phoneRowBody> phones;
  void JsonFields(json::Fields& f) { f("phones", phones); }
};

// session_phone is 0 when the caller's session belongs to no phone; the test for 0 keeps such a
// session from marking a row as its own.
phoneRowBody phoneRow(int64_t session_phone, const store::Phone& p) {
  return phoneRowBody{p.ID, p.Name, p.Username, p.CreatedAt.UTC(), p.LastSeen.UTC(), p.LastAddr,
                      session_phone != 0 && session_phone == p.ID};
}

// For refusals where no account has been established: whatever actor entryOf filled in is cleared,
// so the entry blames nobody.
void refusedLogin(Server& s, const http::Request& r, std::string detail) {
  store::AuditEntry e = s.entryOf(r, "core.session.login", "denied");
  e.Actor.clear();
  e.ActorID.reset();
  e.Detail = std::move(detail);
  s.auditOutside(r.ctx(), std::move(e));
}

// Goes from the cheapest refusal to the session: rate limit, origin, body, token, second factor. A
// step that fails writes its answer and returns, so that a request gets exactly one.
void handlePhoneSession(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string addr = s.clientIP(r);
  // Asked before the body is read, so that a request over the limit costs no database lookup.
  if (!s.logins().allow(addr, s.now())) {
    refusedLogin(s, r, kPhoneRateLimited);
    httpx::FailHint(w, http::kStatusTooManyRequests, "rate_limited", "Too many sign-in attempts from this address.",
                    "Wait a minute before trying again.");
    return;
  }
  // signInFromThisSite and DecodeJSON have already answered when they give false, so nothing more
  // is written here.
  if (!signInFromThisSite(s, w, r)) return;
  phoneSessionRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const bool outside = s.fromOutside(r);
  Result<store::PhoneUser> found = s.cfg().Store->PhoneByToken(r.ctx(), req.token);
  if (!found.ok()) {
    if (base::errors::Is(found.error(), store::ErrNotFound)) {
      refusedLogin(s, r, kPhoneNotPaired);
      // Reported only for an unknown token from outside; a failure of the store is not the
      // caller's doing and does not count.
      if (outside) s.relayFailed(addr);
      httpx::FailHint(w, http::kStatusUnauthorized, "phone_not_paired", "This phone is no longer paired with this zevra.",
                      "Sign in again to pair it.");
    } else {
      s.cfg().Logger.Printf("phone lookup: %v", found.error());
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not check this phone.");
    }
    return;
  }
  store::Phone& phone = found->phone;
  const store::User& user = found->user;
  // The token is right here, but a phone paired without a second factor may not sign in from
  // outside. The account is known by now, so the audit entry names it, unlike those of
  // refusedLogin.
  if (outside && !phone.SecondFactor) {
    store::AuditEntry e = s.entryOf(r, "core.session.login", "denied", user);
    e.Detail = kPhoneLogin + phone.Name + ", from outside, paired without a second factor";
    s.auditOutside(r.ctx(), std::move(e));
    httpx::Fail(w, http::kStatusForbidden, "second_factor_needed",
                "From outside, signing in needs a second factor. Set one up on your account at home (or through your "
                "VPN), then sign in here with it.");
    return;
  }
  // Cuts the header to its first 200 bytes; a shorter or missing one is taken as it is.
  std::string agent = r.header.Get("User-Agent").substr(0, 200);
  Result<store::Session> session =
      s.cfg().Store->CreatePhoneSession(r.ctx(), user.ID, phone.ID, s.cfg().SessionTTL, addr, agent);
  if (!session.ok()) {
    s.cfg().Logger.Printf("create phone session: %v", session.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not start a session.");
    return;
  }
  // The session inherits the second factor the phone was paired with. The result is dropped, so a
  // failure to mark it does not stop the sign-in.
  if (phone.SecondFactor) (void)s.cfg().Store->MarkSecondFactor(r.ctx(), *session);
  s.cfg().Store->NotePhoneSeen(r.ctx(), phone.ID, addr);
  // Must come before sessionReply, because the cookie travels in the headers and those go out
  // ahead of the body.
  s.setSessionCookie(w, *session);
  store::AuditEntry e = s.entryOf(r, "core.session.login", "ok", user);
  e.Detail = kPhoneLogin + phone.Name;
  s.audit(r.ctx(), std::move(e));
  // The empty token is left out of the JSON, so the phone is not sent its token again. If the
  // encoding fails, the reply goes out with an empty phone.
  Result<json::Raw> pj = json::ToRaw(pairedPhone{phone.ID, phone.Name, ""});
  sessionReply(s, w, user, *session, pj.ok() ? *pj : json::Raw());
}

// 0 when the request carries no session, which phoneRow takes as "no phone".
int64_t sessionPhone(const http::Request& r) {
  std::shared_ptr<const store::Session> session = httpx::Session(r.ctx());
  return session ? session->PhoneID : 0;
}

void handlePhones(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  const bool all = httpx::Grants(r.ctx()).Can("core.fleet.read");
  // An account id of 0 asks for everyone's phones, which needs core.fleet.read; without it the
  // list is limited to the caller's own.
  Result<std::vector<store::Phone>> phones = s.cfg().Store->Phones(r.ctx(), all ? 0 : u->ID);
  if (!phones.ok()) {
    s.cfg().Logger.Printf("list phones: %v", phones.error());
    httpx::Fail(w, http::kStatusInternalServerError, "phones_failed", "The phones could not be read.");
    return;
  }
  phonesReply reply;
  const int64_t own = sessionPhone(r);
  for (const store::Phone& p : *phones) reply.phones.push_back(phoneRow(own, p));
  httpx::JSON(w, http::kStatusOK, reply);
}

void handlePhoneRevoke(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = parseInt64(r.PathValue("id"));
  // parseInt64 accepts a sign, so "0" and "-3" parse and have to be refused here.
  if (!id || *id <= 0) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_id", "That is not a valid phone id.");
    return;
  }
  Result<store::Phone> phone = s.cfg().Store->Phone(r.ctx(), *id);
  if (!phone.ok()) {
    if (base::errors::Is(phone.error(), store::ErrNotFound)) {
      httpx::Fail(w, http::kStatusNotFound, "not_found", "No such phone.");
    } else {
      s.cfg().Logger.Printf("phone %d: %v", *id, phone.error());
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "The phone could not be read.");
    }
    return;
  }
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  // An owner needs no grant for a phone of their own; for someone else's core.fleet.pair is
  // required, and the refusal is reported through denied.
  if (phone->UserID != u->ID && !httpx::Grants(r.ctx()).Can("core.fleet.pair")) {
    s.denied(r.ctx(), r, "core.fleet.pair");
    httpx::FailHint(w, http::kStatusForbidden, "forbidden", "Your account may revoke only its own phones.",
                    "Required permission: core.fleet.pair");
    return;
  }
  if (Error err = s.cfg().Store->DeletePhone(r.ctx(), phone->ID); !err.ok()) {
    s.cfg().Logger.Printf("revoke phone %d: %v", phone->ID, err);
    httpx::Fail(w, http::kStatusInternalServerError, "revoke_failed", "The phone could not be revoked.");
    return;
  }
  // phone is the copy read before the deletion, so its name and owner are still at hand for the
  // entry.
  auditAdmin(s, r, "core.phone.revoke", phone->Username, "ok", kPhoneRevoked + phone->Name);
  // The event carries no details, only that something changed. Its result is dropped, since the
  // phone is already deleted whether or not the event gets out.
  if (s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.fleet", "changed", json::Raw("{}"));
  httpx::JSON(w, http::kStatusOK, okBody{});
}

}  // namespace

void phoneRoutes(httpx::Router& mux, Server& s) {
  // Not wrapped in authed, since the phone has only its token and no session yet. The other two
  // need a signed-in user but name no permission, because the handlers weigh ownership against
  // grants themselves.
  mux.Handle("POST /api/session/device", on(s, handlePhoneSession));
  mux.Handle("GET /api/phones", s.authed("", on(s, handlePhones)));
  mux.Handle("DELETE /api/phones/{id}", s.authed("", on(s, handlePhoneRevoke)));
}

}  // namespace zevra::api
