// The administrators' account routes: the accounts, their roles and the
// audit trail. A change here also keeps the administrators' Linux logins in
// step (ssh.cpp) before it answers.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/accounts/accounts.h"
#include "internal/api/routes.h"
#include "internal/base/sqlite/sqlite.h"
#include "internal/secret/secret.h"

namespace zevra::api {

namespace json = base::json;
using base::errors::Is;

namespace {

// Only the username and password must be present. Missing roles pass the decoding and are refused
// by the handler, which can then explain why a role is needed.
struct createUserRequest {
  std::string username;
  std::string display_name;
  std::string password;
  std::vector<std::string> roles;
  void JsonFields(json::Fields& f) {
    f("username", username, json::kRequired);
    f("display_name", display_name);
    f("password", password, json::kRequired);
    f("roles", roles);
  }
};

struct setPasswordRequest {
  std::string password;
  void JsonFields(json::Fields& f) { f("password", password, json::kRequired); }
};

struct setNameRequest {
  std::string display_name;
  void JsonFields(json::Fields& f) { f("display_name", display_name, json::kRequired); }
};

// The field must be present but may be an empty list; whether that is allowed is left to the
// store's SetRoles.
struct setRolesRequest {
  std::vector<std::string> roles;
  void JsonFields(json::Fields& f) { f("roles", roles, json::kRequired); }
};

// Required, because a body without the field would otherwise read as false and switch a disabled
// account back on.
struct setDisabledRequest {
  bool disabled = false;
  void JsonFields(json::Fields& f) { f("disabled", disabled, json::kRequired); }
};

// A new account as the page reads it, and linux_password when its Linux
// login did not take the password.
struct madeReply {
  store::User user;
  std::string linux_password;
  // Writes the account's own fields straight into the same object, so the page reads a new account
  // in the same shape as a listed one, with one optional field more.
  void JsonFields(json::Fields& f) {
    user.JsonFields(f);
    f("linux_password", linux_password, json::kOmitEmpty);
  }
};

struct usersReply {
  std::vector<store::User> users;
  void JsonFields(json::Fields& f) { f("users", users); }
};

struct rolesReply {
  std::vector<store::Role> roles;
  void JsonFields(json::Fields& f) { f("roles", roles); }
};

// When more is true, the page can ask again with before set to the id of the last entry it got.
struct auditReply {
  std::vector<store::AuditEntry> entries;
  bool more = false;
  void JsonFields(json::Fields& f) {
    f("entries", entries);
    f("more", more);
  }
};

constexpr const char* kLastAdminHint = "Give another account the admin role first.";

// Used for audit details: admin and operator become "admin, operator", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void handleListUsers(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(r.ctx());
  if (!users.ok()) {
    s.cfg().Logger.Printf("list users: %v", users.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read the account list.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, usersReply{std::move(*users)});
}

void handleGetUser(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  httpx::JSON(w, http::kStatusOK, *u);
}

// Everything that can be refused is checked before CreateUser writes anything. Once the account
// exists the answer is 201 whatever goes wrong afterwards, because an error would invite the page
// to create it again.
void handleCreateUser(Server& s, http::ResponseWriter& w, http::Request& r) {
  createUserRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  if (!store::ValidUsername(req.username)) {
    httpx::FailHint(w, http::kStatusBadRequest, "bad_username", "That username is not usable.",
                    "Use 2 to 32 characters: lowercase letters, digits, underscore and hyphen, starting with a "
                    "letter or underscore.");
    return;
  }
  // Asked separately from the duplicate check of CreateUser, so that the answer can say what kind
  // of account holds the name and where to remove it.
  if (s.cfg().Store->ShareAccountExists(r.ctx(), req.username)) {
    httpx::FailHint(w, http::kStatusConflict, "duplicate",
                    "A share-only account on this device is called " + req.username + ".",
                    "Choose another name, or remove that account on the NAS page first.");
    return;
  }
  if (req.roles.empty()) {
    httpx::FailHint(w, http::kStatusBadRequest, "no_roles", "Give the account at least one role.",
                    "An account with no roles can sign in but do nothing.");
    return;
  }
  // The refusal is already written when this returns false, so nothing more may be sent.
  if (!newPasswordFits(s, w, req.password)) return;
  Result<int64_t> id =
      s.cfg().Store->CreateUser(r.ctx(), req.username, req.display_name, req.password, req.roles);
  if (!id.ok()) {
    // A taken name is an ordinary slip and is not audited; other failures of the store are
    // recorded as errors before the answer goes out.
    if (Is(id.error(), store::ErrDuplicate)) {
      httpx::Fail(w, http::kStatusConflict, "duplicate", "That username is already taken.");
      return;
    }
    auditAdmin(s, r, "core.user.create", req.username, "error", id.error().message());
    failAccountChange(w, id.error(), "rejected");
    return;
  }
  // Recorded before the account is read back, so the trail has the creation even if that read
  // fails.
  auditAdmin(s, r, "core.user.create", req.username, "ok", "roles: " + joined(req.roles));

  Result<store::User> made = s.cfg().Store->GetUser(r.ctx(), *id);
  // The reconcile comes before the password so that the Linux login is there to receive it. Both
  // use a background context instead of the request's, so they do not end with the request.
  s.sshReconcile(base::context::Background());
  if (made.ok()) {
    madeReply reply{*made, ""};
    if (!s.sshNewPassword(base::context::Background(), *made, req.password)) {
      reply.linux_password = kLinuxPasswordNotChanged;
    }
    httpx::JSON(w, http::kStatusCreated, reply);
    return;
  }
  // The account exists: the page is told so with what it asked for,
  // rather than being invited to create it again.
  s.cfg().Logger.Printf("read back new account %s: %v", req.username, made.error());
  store::User asked;
  asked.ID = *id;
  asked.Username = req.username;
  asked.DisplayName = req.display_name;
  asked.Roles = req.roles;
  httpx::JSON(w, http::kStatusCreated, asked);
}

void handleSetPassword(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  setPasswordRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  // Looked up before the password is judged, so an unknown id gives 404 whatever the password. The
  // username is needed for the audit entries too.
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (!newPasswordFits(s, w, req.password)) return;
  // A reset is mostly for an account someone else holds: whatever signed
  // in with the old password, or was paired with it, ends with it. An
  // administrator resetting their own account keeps the session doing it.
  std::string keep;
  // Keep stays empty when the account is someone else's, and then no session is spared. Resetting
  // one's own account puts the fingerprint of the current session here.
  if (std::shared_ptr<const store::User> me = httpx::User(r.ctx()); me && me->ID == *id) {
    if (std::shared_ptr<const store::Session> session = httpx::Session(r.ctx())) keep = session->TokenFP;
  }
  Result<store::Ended> ended = s.cfg().Store->SetPasswordEnding(r.ctx(), *id, req.password, keep);
  if (!ended.ok()) {
    failAccountChange(w, ended.error(), "rejected");
    return;
  }
  auditAdmin(s, r, "core.user.password", u->Username, "ok", "reset by administrator");
  auditEnded(s, r, u->Username, *ended, "its password was reset by an administrator");
  // The copy in u dates from before the change, so the account is read again and the SSH side
  // works from what the store holds now.
  Result<store::User> fresh = s.cfg().Store->GetUser(r.ctx(), *id);
  passwordSetBody answer;
  if (fresh.ok() && !s.sshNewPassword(base::context::Background(), *fresh, req.password)) {
    answer.linux_password = kLinuxPasswordNotChanged;
  }
  httpx::JSON(w, http::kStatusOK, answer);
}

void handleSetDisplayName(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  setNameRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (Error err = s.cfg().Store->SetDisplayName(r.ctx(), *id, req.display_name); !err.ok()) {
    failAccountChange(w, err, "rejected");
    return;
  }
  auditAdmin(s, r, "core.user.rename", u->Username, "ok", "display name changed");
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleSetRoles(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  setRolesRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  if (Error err = s.cfg().Store->SetRoles(r.ctx(), *id, req.roles); !err.ok()) {
    // Only the store can tell whether another administrator is left, so the refusal arrives as an
    // error after the attempt. It is a conflict with the present state, hence 409, and the hint
    // says how to get past it.
    if (Is(err, store::ErrLastAdmin)) {
      httpx::FailHint(w, http::kStatusConflict, "last_admin", "That change would leave the zevra with no administrator.",
                      kLastAdminHint);
    } else {
      failAccountChange(w, err, "rejected");
    }
    return;
  }
  auditAdmin(s, r, "core.user.roles", u->Username, "ok", joined(req.roles));
  // Gaining or losing the admin role decides whether the account should have a Linux login, so
  // this runs before the page is told that the change is done.
  s.sshReconcile(base::context::Background());
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleSetDisabled(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  setDisabledRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  Result<store::Ended> ended = s.cfg().Store->SetDisabled(r.ctx(), *id, req.disabled);
  if (!ended.ok()) {
    const Error& err = ended.error();
    if (Is(err, store::ErrLastAdmin)) {
      httpx::FailHint(w, http::kStatusConflict, "last_admin", "That change would leave the zevra with no administrator.",
                      kLastAdminHint);
    } else {
      s.cfg().Logger.Printf("set disabled %s: %v", u->Username, err);
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not change that account.");
    }
    return;
  }
  auditAdmin(s, r, "core.user.disabled", u->Username, "ok", req.disabled ? "disabled" : "enabled");
  // Called for switching on as well as off. It writes nothing when no session or phone was ended,
  // so the wording about switching off appears only when something was.
  auditEnded(s, r, u->Username, *ended, "the account was switched off");
  s.sshReconcile(base::context::Background());
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleDeleteUser(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::optional<int64_t> id = pathID(w, r);
  if (!id) return;
  // Checked before the lookup and apart from the last-administrator rule: even with other
  // administrators left, nobody deletes the account they are using.
  if (std::shared_ptr<const store::User> me = httpx::User(r.ctx()); me && me->ID == *id) {
    httpx::FailHint(w, http::kStatusConflict, "self_delete", "You cannot delete the account you are signed in with.",
                    "Sign in as another administrator to remove it.");
    return;
  }
  // Read before the deletion because the audit entries and log lines below need the username,
  // which cannot be looked up afterwards.
  std::optional<store::User> u = lookUpAccount(s, w, r, *id);
  if (!u) return;
  Result<store::Ended> ended = s.cfg().Store->DeleteUser(r.ctx(), *id);
  if (!ended.ok()) {
    const Error& err = ended.error();
    if (Is(err, store::ErrLastAdmin)) {
      httpx::FailHint(w, http::kStatusConflict, "last_admin", "That would leave the zevra with no administrator.",
                      kLastAdminHint);
    } else {
      s.cfg().Logger.Printf("delete user %s: %v", u->Username, err);
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not remove that account.");
    }
    return;
  }
  auditAdmin(s, r, "core.user.delete", u->Username, "ok", "");
  auditEnded(s, r, u->Username, *ended, "the account was deleted");
  // Must follow the deletion, so that the reconcile sees the accounts as they are without this
  // one.
  s.sshReconcile(base::context::Background());
  httpx::JSON(w, http::kStatusOK, okBody{});
}

void handleListRoles(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::Role>> roles = s.cfg().Store->ListRoles(r.ctx());
  if (!roles.ok()) {
    s.cfg().Logger.Printf("list roles: %v", roles.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read the role list.");
    return;
  }
  httpx::JSON(w, http::kStatusOK, rolesReply{std::move(*roles)});
}

// Lists one page of the trail. The filters come from the query string and narrow the search
// further when combined with before, which continues from an earlier page.
void handleAudit(Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  store::AuditQuery query;
  query.Actor = q.Get("actor");
  query.Action = q.Get("action");
  query.Text = trimSpace(q.Get("q"));
  // A value that is missing, not a number, zero or negative is ignored rather than refused, so the
  // listing starts from its default place.
  if (std::optional<int64_t> before = parseInt64(q.Get("before")); before && *before > 0) query.Before = *before;
  if (std::optional<int64_t> limit = parseInt64(q.Get("limit"))) {
    // Clamped before the cast to int: 4294967297 would otherwise wrap to 1 on common platforms,
    // while here it becomes INT_MAX.
    query.Limit = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, *limit)));
  }
  Result<std::vector<store::AuditEntry>> page = s.cfg().Store->ListAudit(r.ctx(), query);
  if (!page.ok()) {
    s.cfg().Logger.Printf("list audit: %v", page.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read the audit trail.");
    return;
  }
  auditReply reply;
  reply.entries = std::move(*page);
  // Only a full page can have something after it. With a limit of 50 and 50 entries, one more
  // entry is asked for beyond the last id; with 49 the second query is saved and more stays false.
  if (query.Limit > 0 && reply.entries.size() == static_cast<size_t>(query.Limit)) {
    store::AuditQuery next = query;
    next.Before = reply.entries.back().ID;
    next.Limit = 1;
    Result<std::vector<store::AuditEntry>> beyond = s.cfg().Store->ListAudit(r.ctx(), next);
    // If this extra query fails, the page already read is still sent, merely without the promise
    // of more.
    reply.more = beyond.ok() && !beyond->empty();
  }
  httpx::JSON(w, http::kStatusOK, reply);
}

}  // namespace

// Reads a whole number strictly, with an optional sign and nothing around it: +42 gives 42, while
// an empty text, a lone minus, +-5 or a number with a space gives nothing. The sign is taken off
// by hand because std::from_chars does not accept a leading plus.
std::optional<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value still fits.
  std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // Digits alone can still be too large: 9223372036854775808 is one past the range, so from_chars
  // reports an error and the result is empty instead of a wrapped number.
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return v;
}

// Both ends are inclusive positions, hence the plus one: two spaces, ab and a space give b = 2 and
// e = 3, so two characters are kept. Text of nothing but white space gives an empty string.
std::string trimSpace(std::string_view s) {
  const char* kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Turns the id in the path into a positive number or writes the 400 itself, so a caller that gets
// nothing back must just return. Zero and negative ids never reach the store.
std::optional<int64_t> pathID(http::ResponseWriter& w, const http::Request& r) {
  std::optional<int64_t> id = parseInt64(r.PathValue("id"));
  if (!id || *id <= 0) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_id", "That is not a valid account id.");
    return std::nullopt;
  }
  return id;
}

// An empty result means that the answer has been sent. A missing account is a plain 404 and is not
// logged; any other failure is logged with its cause, while the page gets only a general message.
std::optional<store::User> lookUpAccount(Server& s, http::ResponseWriter& w, const http::Request& r, int64_t id) {
  Result<store::User> u = s.cfg().Store->GetUser(r.ctx(), id);
  if (u.ok()) return std::move(*u);
  if (Is(u.error(), store::ErrNotFound)) {
    httpx::Fail(w, http::kStatusNotFound, "not_found", "No such account.");
  } else {
    s.cfg().Logger.Printf("read account %d: %v", id, u.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not read that account.");
  }
  return std::nullopt;
}

// Compares without regard to the case of ASCII letters: if the first password were abc, then ABC
// and aBc would match too. The lengths are compared first, so one index serves both texts.
bool isFirstPassword(const Server& s, std::string_view password) {
  const std::string& first = s.cfg().FirstPassword;
  if (password.size() != first.size()) return false;
  for (size_t i = 0; i < first.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(password[i]) != lower(first[i])) return false;
  }
  return true;
}

// Returns the reason a password is refused, or an empty string when it may be used. The general
// rules come first, so their message wins when both checks would fail.
std::string newPasswordFault(const Server& s, std::string_view password) {
  if (std::string fault = secret::NewPasswordFault(password); !fault.empty()) return fault;
  if (isFirstPassword(s, password)) return "That is the password every zevra ships with; choose another.";
  return "";
}

bool newPasswordFits(Server& s, http::ResponseWriter& w, std::string_view password) {
  const std::string fault = newPasswordFault(s, password);
  if (fault.empty()) return true;
  httpx::Fail(w, http::kStatusBadRequest, "weak_password", fault);
  return false;
}

// Writes one entry for everything that a change ended, and none if it ended nothing. Ended phones
// are also announced through the hub, so that listeners can refresh. The hub may be null, and a
// failed announcement is ignored because the change itself is already made.
void auditEnded(Server& s, const http::Request& r, const std::string& username, const store::Ended& ended,
                const std::string& why) {
  if (ended.sessions == 0 && ended.phones == 0) return;
  auditAdmin(s, r, "core.session.end", username, "ok", endedText(ended) + ": " + why);
  if (ended.phones > 0 && s.cfg().Hub != nullptr) (void)s.cfg().Hub->Publish("core.fleet", "changed", json::Raw("{}"));
}

void failAccountChange(http::ResponseWriter& w, const Error& err, std::string_view user_code,
                       std::string_view prefix) {
  // A failure of the database (its disk full, read-only, failing) is the
  // server's, never the request's.
  if (base::errors::As<base::sqlite::Code>(err) != nullptr && !base::sqlite::IsConstraint(err)) {
    // A broken constraint does not come here: it is caused by the values sent and gets the 400
    // below. Among the real database failures a full disk has its own code and 503, since it can
    // pass once space is freed; the others give 500.
    if (base::sqlite::IsCode(err, SQLITE_FULL)) {
      httpx::Fail(w, http::kStatusServiceUnavailable, "storage_full",
                  "The change was not made: the disk that holds the accounts is full.");
    } else {
      httpx::Fail(w, http::kStatusInternalServerError, "store", "The change was not made: " + err.message());
    }
    return;
  }
  httpx::Fail(w, http::kStatusBadRequest, user_code, std::string(prefix) + err.message());
}

// The request supplies the actor through entryOf, and only the target and detail are added here.
// The strings are taken by value and moved on, so callers can pass literals or temporaries freely.
void auditAdmin(Server& s, const http::Request& r, std::string action, std::string target, std::string result,
                std::string detail) {
  store::AuditEntry e = s.entryOf(r, std::move(action), std::move(result));
  e.Target = std::move(target);
  e.Detail = std::move(detail);
  s.audit(r.ctx(), std::move(e));
}

// Reading accounts and roles needs core.user.read, changing accounts needs core.user.write, and
// the audit trail has a permission of its own. The SSH, second factor, phone, share and preference
// routes are added to the same router, so this one call registers them as well.
void accountRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/users", s.authed("core.user.read", on(s, handleListUsers)));
  mux.Handle("POST /api/users", s.authed("core.user.write", on(s, handleCreateUser)));
  mux.Handle("GET /api/users/{id}", s.authed("core.user.read", on(s, handleGetUser)));
  mux.Handle("POST /api/users/{id}/password", s.authed("core.user.write", on(s, handleSetPassword)));
  mux.Handle("POST /api/users/{id}/name", s.authed("core.user.write", on(s, handleSetDisplayName)));
  mux.Handle("POST /api/users/{id}/roles", s.authed("core.user.write", on(s, handleSetRoles)));
  mux.Handle("POST /api/users/{id}/disabled", s.authed("core.user.write", on(s, handleSetDisabled)));
  mux.Handle("DELETE /api/users/{id}", s.authed("core.user.write", on(s, handleDeleteUser)));
  mux.Handle("GET /api/roles", s.authed("core.user.read", on(s, handleListRoles)));
  mux.Handle("GET /api/audit", s.authed("core.audit.read", on(s, handleAudit)));
  sshRoutes(mux, s);
  totpRoutes(mux, s);
  phoneRoutes(mux, s);
  shareRoutes(mux, s);
  prefRoutes(mux, s);
}

}  // namespace zevra::api
