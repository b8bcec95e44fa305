// Sign-in, "who am I", sign-out and the own password change.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/api/startup.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"
#include "internal/selfcert/selfcert.h"

namespace zevra::api {

namespace json = base::json;

namespace {

struct phoneRequest {
  std::string name;
  void JsonFields(json::Fields& f) { f("name", name); }
};

struct loginRequest {
  std::string username;
  std::string password;
  std::string totp;
  std::optional<phoneRequest> device;
  void JsonFields(json::Fields& f) {
    f("username", username, json::kRequired);
    f("password", password, json::kRequired);
    f("totp", totp);
    f("device", device);
  }
};

struct changePasswordRequest {
  std::string current;
  std::string next;
  void JsonFields(json::Fields& f) {
    f("current", current, json::kRequired);
    f("new", next, json::kRequired);
  }
};

}  // namespace

namespace {

// The answer up to the uptime's digits, and from them on: the uptime alone
// changes from one "who am I" of a session to the next. Written member by
// member with the keys as they stand, rather than through each record's
// member list: the same text, without a look-up and a quoting of every key
// on every "who am I".
void encodeUpToUptime(json::Encoder& e, const SessionReplyBody& b) {
  const store::User& u = *b.user;
  std::string& out = e.out();
  out += "{\"user\":{\"id\":";
  e.Int(u.ID);
  out += ",\"username\":";
  e.String(u.Username);
  out += ",\"display_name\":";
  e.String(u.DisplayName);
  out += ",\"totp_enabled\":";
  e.Bool(u.TOTPEnabled);
  out += ",\"disabled\":";
  e.Bool(u.Disabled);
  if (u.LockedUntil.has_value()) {
    out += ",\"locked_until\":";
    json::Codec<Time>::Encode(e, *u.LockedUntil);
  }
  out += ",\"must_change_password\":";
  e.Bool(u.MustChangePassword);
  out += ",\"share_password\":";
  e.Bool(u.SharePassword);
  out += ",\"created_at\":";
  json::Codec<Time>::Encode(e, u.CreatedAt);
  out += ",\"updated_at\":";
  json::Codec<Time>::Encode(e, u.UpdatedAt);
  out += ",\"roles\":";
  json::Codec<std::vector<std::string>>::Encode(e, u.Roles);
  out += "},\"grants\":";
  json::Codec<std::vector<std::string>>::Encode(e, *b.grants);
  out += ",\"csrf\":";
  e.String(*b.csrf);
  out += ",\"expires_at\":";
  json::Codec<Time>::Encode(e, b.expires_at);
  out += ",\"server\":{\"version\":";
  e.String(*b.version);
  out += ",\"uptime\":";
}

void encodeFromUptime(json::Encoder& e, const SessionReplyBody& b) {
  std::string& out = e.out();
  out += ",\"dev\":";
  e.Bool(b.dev);
  out += '}';
  if (!b.phone.empty()) {
    out += ",\"phone\":";
    json::Codec<json::Raw>::Encode(e, b.phone);
  }
  if (!b.addresses.empty()) {
    out += ",\"addresses\":";
    json::Codec<json::Raw>::Encode(e, b.addresses);
  }
  out += '}';
}

}  // namespace

void EncodeSessionReply(json::Encoder& e, const SessionReplyBody& b) {
  encodeUpToUptime(e, b);
  e.Int(b.uptime);
  encodeFromUptime(e, b);
}

namespace {

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// The machine's own addresses a phone is told to use: of the names its
// certificate covers, the IP addresses that are not loopback.
std::vector<std::string> phoneAddresses() {
  std::vector<std::string> out;
  for (const std::string& h : selfcert::LocalHosts()) {
    std::optional<base::net::IP> ip = base::net::IP::ParseWithZone(h);
    if (ip && !ip->IsLoopback()) out.push_back(h);
  }
  return out;
}

namespace {

// The answer of session, its account and grants, showing uptime.
SessionReplyBody replyBody(const Server& s, const store::User& user, const store::Session& session,
                           const rbac::Set& grants, int64_t uptime) {
  SessionReplyBody body;
  body.user = &user;
  body.grants = &grants.View();
  body.csrf = &session.CSRF;
  body.expires_at = session.ExpiresAt;
  body.version = &s.cfg().Version;
  body.uptime = uptime;
  body.dev = s.cfg().DevMode;
  return body;
}

}  // namespace

void sessionReply(Server& s, http::ResponseWriter& w, const store::User& user, const store::Session& session,
                  const json::Raw& phone, const rbac::Set* grants) {
  // The guard's grants are read in place; others are read from the store.
  rbac::Set read;
  if (grants == nullptr) {
    if (Result<rbac::Set> got = s.cfg().Store->GrantsOf(base::context::Background(), user.ID); got.ok()) read = *got;
    grants = &read;
  }
  SessionReplyBody body = replyBody(s, user, session, *grants, s.uptimeSeconds());
  if (!phone.empty()) {
    body.phone = phone;
    Result<json::Raw> addrs = json::ToRaw(phoneAddresses());
    if (addrs.ok()) body.addresses = *addrs;
  }
  httpx::JSON(w, http::kStatusOK, body);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host a request was sent to: the one a trusted proxy in front says
// the browser named, else the request's own.
std::string requestHost(const Server& s, const http::Request& r) {
  const std::string forwarded = r.header.Get("X-Forwarded-Host");
  if (!forwarded.empty()) {
    std::string peer = r.remote_addr;
    if (Result<base::net::HostPort> hp = base::net::SplitHostPort(peer); hp.ok()) peer = hp->host;
    // The proxy nearest to this server wrote the last one.
    if (s.cfg().Proxies.trusts(peer)) {
      return std::string(trimmed(std::string_view(forwarded).substr(forwarded.rfind(',') + 1)));
    }
  }
  return r.host;
}

}  // namespace

bool originNamesHost(std::string_view origin, std::string_view host) {
  Result<http::URL> o = http::ParseURL(trimmed(origin));
  if (!o.ok()) return false;
  const std::string scheme = lower(o->scheme);
  if ((scheme != "https" && scheme != "http") || o->host.empty() || o->has_userinfo || !o->raw_query.empty() ||
      (!o->path.empty() && o->path != "/")) {
    return false;
  }
  http::URL h;
  h.host = std::string(trimmed(host));
  if (h.host.empty()) return false;
  const std::string fallback = scheme == "https" ? "443" : "80";
  auto port = [&](const http::URL& u) { return u.Port().empty() ? fallback : u.Port(); };
  return lower(o->Hostname()) == lower(h.Hostname()) && port(*o) == port(h);
}

bool signInFromThisSite(const Server& s, http::ResponseWriter& w, const http::Request& r) {
  const std::string type = r.header.Get("Content-Type");
  if (lower(trimmed(std::string_view(type).substr(0, type.find(';')))) != "application/json") {
    httpx::FailHint(w, http::kStatusUnsupportedMediaType, "unsupported_media_type", "A sign-in is sent as JSON.",
                    "Send it with Content-Type: application/json.");
    return false;
  }
  if (r.header.Has("Origin") && !originNamesHost(r.header.Get("Origin"), requestHost(s, r))) {
    httpx::Fail(w, http::kStatusForbidden, "cross_origin", "A sign-in from another site's page is refused.");
    return false;
  }
  return true;
}

namespace {

// Every refused password gets this one answer, whatever the reason: an
// unknown name, a switched-off account, a wrong password, and any attempt
// while the account is locked, the right password too. Its hint covers the
// lock, so that the owner of a locked account does not doubt the password.
void badCredentials(http::ResponseWriter& w) {
  httpx::FailHint(w, http::kStatusUnauthorized, "bad_credentials", "That username and password do not match.",
                  "After five failed tries an account waits a quarter of an hour before it signs in again.");
}

// A signed-in person is told of their own account's lock, on the side
// their attempts count on, and when it opens.
void ownAccountLocked(http::ResponseWriter& w, const Error& cause, bool outside) {
  const store::LockEnds* ends = base::errors::As<store::LockEnds>(cause);
  const std::string when = ends != nullptr ? "; it opens again at " + ends->at.Local().Format("15:04") : "";
  if (outside) {
    httpx::FailHint(w, http::kStatusForbidden, "locked",
                    "From outside, this account is locked after repeated failed sign-ins" + when + ".",
                    "At home it is not locked.");
  } else {
    httpx::FailHint(w, http::kStatusForbidden, "locked",
                    "This account is locked after repeated failed sign-ins" + when + ".",
                    "An admin can reset the password sooner.");
  }
}

void loginFailed(Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& username,
                 const Error& cause, bool outside) {
  using base::errors::Is;
  std::string detail = "bad credentials";
  if (Is(cause, store::ErrAccountOff)) {
    detail = "account disabled";
  } else if (Is(cause, store::ErrAccountLocked)) {
    detail = "account locked";
  } else if (Is(cause, store::ErrTOTPRequired)) {
    detail = "second factor not supplied";
  } else if (Is(cause, store::ErrTOTPInvalid)) {
    detail = "second factor incorrect";
  } else if (Is(cause, store::ErrTOTPUsed)) {
    detail = "second factor code used again";
  }
  store::AuditEntry e = s.entryOf(r, "core.session.login", "denied");
  e.Actor = cut(username, 64);
  e.Detail = detail;
  s.auditOutside(r.ctx(), std::move(e));
  if (outside && !Is(cause, store::ErrTOTPRequired)) s.relayFailed(s.clientIP(r));

  if (Is(cause, store::ErrTOTPRequired)) {
    httpx::Fail(w, http::kStatusUnauthorized, "totp_required", "Enter the code from your authenticator.");
  } else if (Is(cause, store::ErrTOTPInvalid)) {
    httpx::Fail(w, http::kStatusUnauthorized, "totp_invalid", "That code is not right. Try the next one.");
  } else if (Is(cause, store::ErrTOTPUsed)) {
    httpx::Fail(w, http::kStatusUnauthorized, "totp_used",
                "That code has been used already. Wait for the next one your authenticator shows.");
  } else {
    badCredentials(w);
  }
}

void handleLogin(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string addr = s.clientIP(r);
  if (!s.logins().allow(addr, s.now())) {
    store::AuditEntry e = s.entryOf(r, "core.session.login", "denied");
    e.Detail = "rate limited";
    s.auditOutside(r.ctx(), std::move(e));
    httpx::FailHint(w, http::kStatusTooManyRequests, "rate_limited", "Too many sign-in attempts from this address.",
                    "Wait a minute before trying again.");
    return;
  }
  if (!signInFromThisSite(s, w, r)) return;
  loginRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  const bool outside = s.fromOutside(r);
  Result<store::User> auth =
      s.cfg().Store->AuthenticateFrom(r.ctx(), req.username, req.password, req.totp, s.lockFromOutside(r));
  if (!auth.ok()) {
    loginFailed(s, w, r, req.username, auth.error(), outside);
    return;
  }
  store::User user = std::move(*auth);
  if (outside && !user.TOTPEnabled) {
    store::AuditEntry e = s.entryOf(r, "core.session.login", "denied", user);
    e.Detail = "from outside, without a second factor";
    s.auditOutside(r.ctx(), std::move(e));
    // Answered as a wrong password: from the internet, a distinct answer
    // would tell the caller that the password was right.
    badCredentials(w);
    return;
  }
  // However the account came to hold the published password (created or
  // reset with it after start-up), it must choose another first.
  if (!user.MustChangePassword && req.password == s.cfg().FirstPassword) {
    store::Flagged flagged = s.cfg().Store->FlagPasswords(r.ctx(), {s.cfg().FirstPassword});
    if (!flagged.err.ok()) s.cfg().Logger.Printf("WARNING: could not check for the published password: %v", flagged.err);
    user.MustChangePassword = true;
  }

  std::optional<store::NewPhone> phone;
  if (req.device.has_value()) {
    Result<store::NewPhone> made = s.cfg().Store->CreatePhone(r.ctx(), user.ID, req.device->name, addr);
    if (!made.ok()) {
      if (base::errors::Is(made.error(), store::ErrAccountOff)) {
        badCredentials(w);
      } else if (base::errors::Is(made.error(), store::ErrTooManyPhones)) {
        httpx::FailHint(w, http::kStatusConflict, "too_many_phones", "This account has as many phones as it may.",
                        "Revoke one on the Zevras page, then sign in again.");
      } else {
        s.cfg().Logger.Printf("pair phone: %v", made.error());
        httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not pair this phone.");
      }
      return;
    }
    phone = std::move(*made);
    if (user.TOTPEnabled) (void)s.cfg().Store->MarkPhoneSecondFactor(r.ctx(), phone->phone);
  }

  std::string agent = cut(r.header.Get("User-Agent"), 200);
  Result<store::Session> session = s.cfg().Store->CreatePhoneSession(
      r.ctx(), user.ID, phone.has_value() ? phone->phone.ID : 0, s.cfg().SessionTTL, addr, agent);
  if (!session.ok()) {
    s.cfg().Logger.Printf("create session: %v", session.error());
    // The phone was paired for this session alone: kept, it would count
    // toward the account's limit with a token nobody ever received.
    if (phone.has_value()) {
      if (Error err = s.cfg().Store->DeletePhone(base::context::WithoutCancel(r.ctx()), phone->phone.ID); !err.ok()) {
        s.cfg().Logger.Printf("pair phone: could not take back %s: %v", phone->phone.Name, err);
      }
    }
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not start a session.");
    return;
  }
  if (user.TOTPEnabled) (void)s.cfg().Store->MarkSecondFactor(r.ctx(), *session);
  s.setSessionCookie(w, *session);

  s.audit(r.ctx(), s.entryOf(r, "core.session.login", "ok", user));

  s.sshPasswordSoon(user, req.password);

  json::Raw phone_json;
  if (phone.has_value()) {
    store::AuditEntry e = s.entryOf(r, "core.phone.pair", "ok", user);
    e.Target = user.Username;
    e.Detail = "paired " + phone->phone.Name;
    s.audit(r.ctx(), std::move(e));
    if (s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.fleet", "changed", json::Raw("{}"));
    Result<json::Raw> pj = json::ToRaw(pairedPhone{phone->phone.ID, phone->phone.Name, phone->token});
    if (pj.ok()) phone_json = *pj;
  }
  sessionReply(s, w, user, *session, phone_json);
}

// The last "who am I" answer a thread wrote and what it was written from,
// so that the next one of the same session writes that text again rather
// than encoding it afresh: from one to the next only the uptime moves, and
// it is written into the text in place. The account, session and grants
// are told apart by identity, each held here so that none can go and
// another take its place: a signed-in request's account and session are
// the store's record of them, and its grants a list, none of them changed
// once made (a change of any is read into a record of its own). The
// version and mode are compared as they are, and the local zone's
// generation too, as a zone read again shows the same times with another
// offset.
class whoamiText {
 public:
  // Whether line is the answer for these, but for the uptime.
  bool holds(const std::shared_ptr<const store::User>& user, const std::shared_ptr<const store::Session>& session,
             const rbac::Set& grants, const Server& s, uint64_t zone) const {
    return user_ == user && session_ == session && &grants_.View() == &grants.View() && zone_ == zone &&
           dev_ == s.cfg().DevMode && version_ == s.cfg().Version;
  }

  // Writes the answer for these afresh; false when it could not be encoded.
  bool write(std::shared_ptr<const store::User> user, std::shared_ptr<const store::Session> session,
             rbac::Set grants, const Server& s, uint64_t zone, int64_t uptime) {
    const SessionReplyBody body = replyBody(s, *user, *session, grants, uptime);
    json::Encoder e;
    e.out().swap(line_);
    e.out().clear();
    encodeUpToUptime(e, body);
    uptime_at_ = e.out().size();
    e.Int(uptime);
    uptime_len_ = e.out().size() - uptime_at_;
    encodeFromUptime(e, body);
    e.out() += '\n';
    line_.swap(e.out());
    if (!e.error().ok()) {
      forget();
      return false;
    }
    user_ = std::move(user);
    session_ = std::move(session);
    grants_ = std::move(grants);
    version_ = s.cfg().Version;
    dev_ = s.cfg().DevMode;
    zone_ = zone;
    uptime_ = uptime;
    return true;
  }

  // The answer with its line feed, showing uptime.
  std::string_view line(int64_t uptime) {
    if (uptime != uptime_) {
      json::Encoder e;
      e.Int(uptime);
      line_.replace(uptime_at_, uptime_len_, e.out());
      uptime_len_ = e.out().size();
      uptime_ = uptime;
    }
    return line_;
  }

 private:
  void forget() {
    user_.reset();
    session_.reset();
    grants_ = rbac::Set();
    line_.clear();
  }

  std::shared_ptr<const store::User> user_;
  std::shared_ptr<const store::Session> session_;
  rbac::Set grants_;
  std::string version_;
  bool dev_ = false;
  uint64_t zone_ = 0;
  int64_t uptime_ = 0;
  std::string line_;
  size_t uptime_at_ = 0;  // where the uptime's digits stand in line_
  size_t uptime_len_ = 0;
};

void handleWhoami(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  std::shared_ptr<const store::Session> session = httpx::Session(r.ctx());
  rbac::Set grants = httpx::Grants(r.ctx());
  thread_local whoamiText kept;
  const uint64_t zone = base::time::LocalZoneGeneration();
  const int64_t uptime = s.uptimeSeconds();
  if (!kept.holds(u, session, grants, s, zone) && !kept.write(u, session, grants, s, zone, uptime)) {
    sessionReply(s, w, *u, *session, json::Raw(), &grants);
    return;
  }
  httpx::JSONLine(w, http::kStatusOK, kept.line(uptime));
}

void handleLogout(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<http::Cookie> cookie = r.GetCookie(s.cfg().CookieName);
  if (cookie.ok() && !cookie->value.empty()) {
    // A session that could not be deleted still signs in whoever holds its
    // cookie: the browser keeps it to try again, and is told.
    if (Error err = s.cfg().Store->DeleteSession(base::context::WithoutCancel(r.ctx()), cookie->value); !err.ok()) {
      s.cfg().Logger.Printf("sign out: %v", err);
      store::AuditEntry e = s.entryOf(r, "core.session.logout", "error");
      e.Detail = err.message();
      s.audit(r.ctx(), std::move(e));
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not sign out; try again.");
      return;
    }
  }
  s.clearSessionCookie(w);
  s.audit(r.ctx(), s.entryOf(r, "core.session.logout", "ok"));
  httpx::JSON(w, http::kStatusOK, okAnswer{});
}

void handleChangeOwnPassword(Server& s, http::ResponseWriter& w, http::Request& r) {
  changePasswordRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::shared_ptr<const store::User> u = httpx::User(r.ctx());
  const bool lock_outside = s.lockFromOutside(r);
  Result<store::User> check = s.cfg().Store->AuthenticateFrom(r.ctx(), u->Username, req.current, "", lock_outside);
  if (base::errors::Is(check.error(), store::ErrAccountLocked)) return ownAccountLocked(w, check.error(), lock_outside);
  if (!check.ok() && !base::errors::Is(check.error(), store::ErrTOTPRequired)) {
    httpx::Fail(w, http::kStatusForbidden, "bad_credentials", "Your current password is not right.");
    return;
  }
  if (req.next == req.current || isFirstPassword(s, req.next)) {
    httpx::Fail(w, http::kStatusBadRequest, "same_password",
                "Choose a password other than the current one and the one the zevra ships with.");
    return;
  }
  if (!newPasswordFits(s, w, req.next)) return;
  // A new password ends what the old one opened: the account's other
  // sessions and phones (someone else may have known it, or, at a first
  // sign-in, it was the published one). The session making the change
  // stays, and so does its phone when it is a phone's.
  std::shared_ptr<const store::Session> session = httpx::Session(r.ctx());
  Result<store::Ended> ended =
      s.cfg().Store->SetPasswordEnding(r.ctx(), u->ID, req.next, session ? session->TokenFP : "");
  if (!ended.ok()) {
    failAccountChange(w, ended.error(), "weak_password", "That password was not accepted: ");
    return;
  }
  store::AuditEntry e = s.entryOf(r, "core.user.password", "ok");
  e.Target = u->Username;
  e.Detail = "changed own password";
  s.audit(r.ctx(), std::move(e));
  auditEnded(s, r, u->Username, *ended,
             u->MustChangePassword ? "the first sign-in's password was changed" : "its owner changed its password");
  Result<store::User> fresh = s.cfg().Store->GetUser(r.ctx(), u->ID);
  passwordSetBody answer;
  if (fresh.ok() && !s.sshNewPassword(base::context::Background(), *fresh, req.next)) {
    answer.linux_password = kLinuxPasswordNotChanged;
  }
  httpx::JSON(w, http::kStatusOK, answer);
}

}  // namespace

void sessionRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("POST /api/session", on(s, handleLogin));
  mux.Handle("GET /api/session", s.authed("", on(s, handleWhoami)));
  mux.Handle("DELETE /api/session", s.authed("", on(s, handleLogout)));
  mux.Handle("POST /api/session/password", s.authed("", on(s, handleChangeOwnPassword)));
}

}  // namespace zevra::api
