// What the account areas (users.cpp, ssh.cpp and the pages beside them)
// share: reading an account id from the path, looking an account up with
// the answers the page expects, and the audit entry of a signed-in
// administrator's change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"
#include "internal/httpx/router.h"

namespace zevra::api {

// The answer of a change that went through.
struct okBody {
  bool ok = true;
  void JsonFields(base::json::Fields& f) { f("ok", ok); }
};

// What the answer of a password set here says when the account's Linux
// login (an administrator's SSH and sudo) did not take it.
inline constexpr const char* kLinuxPasswordNotChanged =
    "The Linux password (for SSH and sudo) was not changed: the broker did not take it. Once the broker answers, "
    "the old one is locked (SSH keys still log in), and the next sign-in here sets the new one.";

// The answer of a password set: ok, and linux_password when the Linux
// login did not take it.
struct passwordSetBody {
  bool ok = true;
  std::string linux_password;
  void JsonFields(base::json::Fields& f) {
    f("ok", ok);
    f("linux_password", linux_password, base::json::kOmitEmpty);
  }
};

// A paired phone as the phone is told of it; the token only at pairing.
struct pairedPhone {
  int64_t id = 0;
  std::string name;
  std::string token;
  void JsonFields(base::json::Fields& f) {
    f("id", id);
    f("name", name);
    f("token", token, base::json::kOmitEmpty);
  }
};

// What the answer of a sign-in or a "who am I" holds, encoded by
// EncodeSessionReply: the account (its JSON form, which leaves the
// password hashes out), its grants, the session's CSRF token and expiry,
// the server's facts, and for a phone the phone with the machine's
// addresses. The account, grants, token and version are the caller's,
// only pointed at.
struct SessionReplyBody {
  const store::User* user = nullptr;
  const std::vector<std::string>* grants = nullptr;
  const std::string* csrf = nullptr;
  Time expires_at;
  const std::string* version = nullptr;
  int64_t uptime = 0;
  bool dev = false;
  base::json::Raw phone;
  base::json::Raw addresses;
};
void EncodeSessionReply(base::json::Encoder& e, const SessionReplyBody& b);

// The answer of a sign-in: the account, its grants, the session's CSRF
// token and expiry, the server's facts, and for a phone the phone (raw
// JSON) with the machine's addresses (session_handlers.cpp). The grants
// are read from the store unless given (the guard's, for "who am I").
void sessionReply(Server& s, http::ResponseWriter& w, const store::User& user, const store::Session& session,
                  const base::json::Raw& phone, const rbac::Set* grants = nullptr);

// Whether a request to one of the two unsigned sign-in routes may be
// taken: a JSON body, and an Origin, when there is one, naming the host
// the request was sent to (the trusted proxy's forwarded host behind one),
// so that another site's page cannot sign a browser in to an account of
// its choosing. Answers the refusal otherwise (session_handlers.cpp).
bool signInFromThisSite(const Server& s, http::ResponseWriter& w, const http::Request& r);
// Whether origin (an Origin header's value) names host ("name" or
// "name:port", as a Host header gives it).
bool originNamesHost(std::string_view origin, std::string_view host);

// A signed base-10 64-bit integer: an optional sign, then digits only.
std::optional<int64_t> parseInt64(std::string_view text);
// text without the white space around it.
std::string trimSpace(std::string_view text);

// The path's account id, a positive integer; otherwise it answers 400
// "bad_id" and gives none.
std::optional<int64_t> pathID(http::ResponseWriter& w, const http::Request& r);
// The account of id; otherwise it answers 404 (no such account) or 500 and
// gives none.
std::optional<store::User> lookUpAccount(Server& s, http::ResponseWriter& w, const http::Request& r, int64_t id);
// One audit entry for the signed-in user's request; an empty detail is left out.
void auditAdmin(Server& s, const http::Request& r, std::string action, std::string target, std::string result,
                std::string detail);

// Why password may not become a new one, or "" when it may: the rule of
// every path that sets a password (an account's, a reset, one's own, a
// share-only account's): fewer than 8 characters, a control character, or
// the published first-sign-in password in any letter case. Passwords
// already kept are never looked at.
std::string newPasswordFault(const Server& s, std::string_view password);
// Answers 400 "weak_password" with the fault and gives false when password
// may not become an account's new one.
bool newPasswordFits(Server& s, http::ResponseWriter& w, std::string_view password);
// Whether password is the published first-sign-in password, in any letter case.
bool isFirstPassword(const Server& s, std::string_view password);
// Audits the sessions and phone pairings of username that a change of the
// account ended (why), when it ended any.
void auditEnded(Server& s, const http::Request& r, const std::string& username, const store::Ended& ended,
                const std::string& why);

// Answers a change of an account that the store refused: 503 "storage_full"
// when the database's disk is full, 500 "store" for any other failure of
// the database itself, and otherwise (the request's own fault) 400 with
// code user_code and the text prefix + the failure.
void failAccountChange(http::ResponseWriter& w, const Error& err, std::string_view user_code,
                       std::string_view prefix = "");

// The routes of the pages beside the account administration, mounted by
// accountRoutes.
void sshRoutes(httpx::Router& mux, Server& s);   // ssh.cpp
void totpRoutes(httpx::Router& mux, Server& s);  // totp.cpp
void phoneRoutes(httpx::Router& mux, Server& s);  // phones.cpp
void shareRoutes(httpx::Router& mux, Server& s);  // shares.cpp
void prefRoutes(httpx::Router& mux, Server& s);   // prefs.cpp

// A second factor's key as people type it: groups of four, single blanks between.
std::string groupKey(std::string_view key);
// The name an authenticator lists the account under: the relay's name,
// else the host name, else "zevra".
std::string totpIssuer(const Server& s);

}  // namespace zevra::api

template <>
struct zevra::base::json::Codec<zevra::api::SessionReplyBody> {
  static void Encode(Encoder& e, const zevra::api::SessionReplyBody& b) { zevra::api::EncodeSessionReply(e, b); }
};
