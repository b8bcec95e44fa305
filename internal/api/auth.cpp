// The session guard of every signed-in route, the CSRF check, the record of
// refused permissions and the one audit writer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/api/vouched.h"
#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"

namespace zevra::api {

using base::format::Format;

namespace {

// Sessions never slide past this age.
constexpr Duration kMaxSessionAge = 30 * 24 * base::time::kHour;
// A slide that gains less than this is not written.
constexpr Duration kSlideStep = 60 * base::time::kSecond;

const char* const kForbiddenMsg = "Your account does not have permission for that.";

}  // namespace

// Wraps h so that it runs only after the session, the CSRF token and the permission have passed,
// in that order. A step that fails has already answered the request. An empty perm asks for a
// signed-in user and nothing more.
http::Handler Server::authed(std::string perm, http::Handler h) {
  return [this, perm = std::move(perm), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    Context ctx;
    if (!resolveSession(w, r, &ctx)) return;
    if (!checkCSRF(w, r, ctx)) return;
    if (!perm.empty() && !httpx::Grants(ctx).Can(perm)) {
      denied(ctx, r, perm);
      httpx::FailHint(w, http::kStatusForbidden, "forbidden", kForbiddenMsg, "Required permission: " + perm);
      return;
    }
    // The object is named so that it lives until h returns; a temporary would be gone before the
    // call.
    httpx::ScopedContext inner(r, std::move(ctx));
    h(w, r);
  };
}

http::Handler Server::authedAny(std::vector<std::string> perms, http::Handler h) {
  // The empty perm makes authed check only session and CSRF, and the principal is in r's context
  // by the time this lambda reads the grants. With no perms listed the loop finds nothing, so
  // everyone is refused.
  return authed("", [this, perms = std::move(perms), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    rbac::Set grants = httpx::Grants(r.ctx());
    for (const std::string& p : perms) {
      if (grants.Can(p)) {
        h(w, r);
        return;
      }
    }
    std::string joined;
    for (const std::string& p : perms) joined += (joined.empty() ? "" : " or ") + p;
    denied(r.ctx(), r, perms.empty() ? std::string() : perms.front());
    httpx::FailHint(w, http::kStatusForbidden, "forbidden", kForbiddenMsg, "Required permission: " + joined);
  });
}

// Returns true with out holding user, session and grants, or writes the error answer itself and
// returns false, after which the caller must not write another.
bool Server::resolveSession(http::ResponseWriter& w, http::Request& r, Context* out) {
  // A request a sharing machine made for one of its users, vouched for
  // by the fleet endpoint behind its pin.
  if (const vouched* v = vouchedOf(r)) return resolveVouched(*this, w, r, *v, out);
  // Read in place: the token lives in the request's header.
  const std::optional<std::string_view> token = r.FirstCookie(cfg_.CookieName);
  if (!token || token->empty()) {
    httpx::Fail(w, http::kStatusUnauthorized, "no_session", "Sign in to continue.");
    return false;
  }
  Result<std::shared_ptr<const store::SessionUser>> found = cfg_.Store->LookupSession(r.ctx(), *token);
  if (!found.ok()) {
    // Only a session the store does not know costs the browser its cookie. Any other store error
    // leaves it, so that a passing failure does not sign the user out.
    if (base::errors::Is(found.error(), store::ErrNotFound)) {
      clearSessionCookie(w);
      httpx::Fail(w, http::kStatusUnauthorized, "no_session", "Your session has expired. Sign in again.");
    } else {
      cfg_.Logger.Printf("session lookup: %v", found.error());
      httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not verify your session.");
    }
    return false;
  }
  // The user and the session go into the context together: one block
  // holds both, and each pointer shares it. The record may be shared with
  // other requests: a session moved on gets a copy of its own.
  std::shared_ptr<const store::SessionUser> held = std::move(*found);
  if (std::optional<Time> slid = slideSession(w, r, held->session, *token)) {
    auto moved = std::make_shared<store::SessionUser>(*held);
    moved->session.ExpiresAt = *slid;
    held = std::move(moved);
  }
  const store::Session& session = held->session;
  if (fromOutside(r) && !session.SecondFactor) {
    httpx::Fail(w, http::kStatusUnauthorized, "second_factor_needed",
                "From outside, signing in needs a second factor. Set one up on your account at home (or "
                "through your VPN), then sign in here with it.");
    return false;
  }
  // Read with the session; asked again only when that read failed.
  Result<rbac::Set> grants = held->grants;
  if (grants->IsNull()) grants = cfg_.Store->GrantsOf(r.ctx(), held->user.ID);
  if (!grants.ok()) {
    cfg_.Logger.Printf("grant resolution: %v", grants.error());
    httpx::Fail(w, http::kStatusInternalServerError, "internal", "Could not resolve your permissions.");
    return false;
  }
  if (held->user.MustChangePassword) {
    std::string what = r.method + " " + r.url.path;
    // Reading the session, signing out and changing the password stay open; any other request,
    // even a read, is refused while the flag is set.
    if (what != "GET /api/session" && what != "DELETE /api/session" && what != "POST /api/session/password") {
      httpx::FailHint(w, http::kStatusForbidden, "password_change_required",
                      "Choose a new password before doing anything else.",
                      "This account still uses the password the zevra ships with.");
      return false;
    }
  }
  // The record's last use here hands its own reference on, so that the
  // count shared by every request of the session moves once less.
  const store::User* user = &held->user;
  const store::Session* kept_session = &held->session;
  // Both pointers share held's ownership through the aliasing constructor, so the record lives as
  // long as either is kept. This one copies held and must be built before the move below, which
  // leaves held empty.
  std::shared_ptr<const store::User> user_ref(held, user);
  *out = httpx::WithPrincipal(r.ctx(), std::move(user_ref),
                              std::shared_ptr<const store::Session>(std::move(held), kept_session), std::move(*grants));
  return true;
}

// Moves the expiry to a full SessionTTL from now, but no further than 30 days after the session
// was created: with a TTL of 7 days, a session 27 days old gets 3 more days, not 7. Returns the
// new expiry, or nullopt when the old one stands.
std::optional<Time> Server::slideSession(http::ResponseWriter& w, const http::Request& r, const store::Session& s,
                                         std::string_view token) {
  Time candidate = now().Add(cfg_.SessionTTL);
  Time limit = s.CreatedAt.Add(kMaxSessionAge);
  if (candidate.After(limit)) candidate = limit;
  // A candidate at or before the present expiry gives a zero or negative gain and stops here too,
  // so sliding never shortens a session.
  if (candidate.Sub(s.ExpiresAt) <= kSlideStep) return std::nullopt;
  // When the store fails, the request goes on with the old expiry, and no cookie is sent that
  // would outlast the stored session.
  if (!cfg_.Store->ExtendSession(r.ctx(), s.TokenFP, candidate).ok()) return std::nullopt;
  if (s.PhoneID != 0) return candidate;
  store::Session with_token = s;
  with_token.ExpiresAt = candidate;
  with_token.Token = std::string(token);
  setSessionCookie(w, with_token);
  return candidate;
}

void Server::setSessionCookie(http::ResponseWriter& w, const store::Session& s) {
  http::Cookie c;
  c.name = cfg_.CookieName;
  c.value = s.Token;
  c.path = "/";
  c.http_only = true;
  c.secure = cfg_.CookieSecure;
  c.same_site = http::SameSite::kStrict;
  c.expires = s.ExpiresAt;
  w.header().Add("Set-Cookie", c.String());
}

// Browsers match a cookie by name and path, so both must stay equal to what setSessionCookie
// writes, or the old cookie would remain.
void Server::clearSessionCookie(http::ResponseWriter& w) {
  http::Cookie c;
  c.name = cfg_.CookieName;
  c.path = "/";
  c.http_only = true;
  c.secure = cfg_.CookieSecure;
  c.same_site = http::SameSite::kStrict;
  c.max_age = -1;
  w.header().Add("Set-Cookie", c.String());
}

bool Server::checkCSRF(http::ResponseWriter& w, const http::Request& r, const Context& ctx) {
  if (readOnlyMethod(r.method)) return true;
  // A managing machine's request carries no browser of ours to forge it.
  if (vouchedOf(r) != nullptr) return true;
  std::shared_ptr<const store::Session> s = httpx::Session(ctx);
  std::string sent = r.header.Get("X-CSRF-Token");
  // Both tokens must be non-empty before they are compared, so a session without a token refuses
  // the request instead of matching a missing header.
  if (s != nullptr && !s->CSRF.empty() && !sent.empty() && s->CheckCSRF(sent)) return true;
  httpx::FailHint(w, http::kStatusForbidden, "csrf", "That request could not be verified.",
                  "Reload the page and try again.");
  return false;
}

store::AuditEntry Server::entryOf(const http::Request& r, std::string action, std::string result) const {
  store::AuditEntry e;
  e.Action = std::move(action);
  e.Result = std::move(result);
  e.RemoteAddr = clientIP(r);
  e.RequestID = httpx::RequestID(r.ctx());
  if (std::shared_ptr<const store::User> u = httpx::User(r.ctx())) {
    e.Actor = u->Username;
    e.ActorID = u->ID;
  }
  return e;
}

store::AuditEntry Server::entryOf(const http::Request& r, std::string action, std::string result,
                                  const store::User& user) const {
  store::AuditEntry e = entryOf(r, std::move(action), std::move(result));
  e.Actor = user.Username;
  e.ActorID = user.ID;
  return e;
}

void Server::denied(const Context& ctx, const http::Request& r, const std::string& perm) {
  // authed calls this before the principal is placed in r, so ctx is laid over the request for
  // entryOf to find the user.
  store::AuditEntry e = entryOf(r.WithContext(ctx), "core.access.denied", "denied");
  if (e.Actor.empty()) {
    e.Actor = "-";
    e.ActorID = 0;
  }
  e.Target = perm;
  e.Detail = r.method + " " + r.url.path;
  audit(ctx, std::move(e));
}

// Writes one entry to the store, then publishes it and passes it on. A failed write is logged and
// does not stop the rest: the entry then goes out with ID 0. A time already set is kept, so
// summaries stay stamped with the end of their round.
void Server::audit(const Context& ctx, store::AuditEntry e) {
  if (e.TS.IsZero()) e.TS = now();
  // entryOf takes the address from clientIP, which for a vouched request is v->addr, so such
  // entries gain the machine they came through. An entry that names another address keeps it.
  if (const vouched* v = vouchedIn(ctx); v != nullptr && (e.RemoteAddr.empty() || e.RemoteAddr == v->addr)) {
    e.RemoteAddr = "via " + v->via + " (" + v->addr + ")";
  }
  // The entry is kept even when the client has gone away meanwhile.
  Result<int64_t> id = cfg_.Store->AuditID(base::context::Background(), e);
  if (!id.ok()) {
    cfg_.Logger.Printf("AUDIT WRITE FAILED action=%q actor=%q: %v", e.Action, e.Actor, id.error());
    e.ID = 0;
  } else {
    e.ID = *id;
  }
  if (cfg_.Hub != nullptr) (void)cfg_.Hub->Publish("core.audit", "entry", e);
  auditNoted(ctx, e);
  nudgeHome({"core/changes"});
}

namespace {

// The end of the clock's minute that at lies in.
Time minuteEnd(Time at) {
  const int64_t sec = at.Unix();
  // The remainder is made non-negative for times before 1970: second 125 is 5 into its minute and
  // gives 180, second -5 is 55 in and gives 0. A time exactly on the minute, such as 120, gives
  // the next one, 180.
  const int64_t into = ((sec % 60) + 60) % 60;
  return base::time::Unix(sec - into + 60);
}

}  // namespace

// Audits an entry through the shared bound and returns whether it was written as it stands. The
// first call at or after a round's end closes that round, so held counts wait in memory until
// another call or flushOutsideAudit comes.
bool Server::auditOutside(const Context& ctx, store::AuditEntry e, std::string_view source) {
  const Time at = now();
  std::vector<store::AuditEntry> due;
  bool admitted = false;
  {
    // Only the counting is done under the lock; the store writes in audit come after it, so that a
    // slow write does not hold up other callers.
    std::lock_guard<std::mutex> lock(outside_.mu);
    if (outside_.ends.IsZero() || !at.Before(outside_.ends)) {
      if (!outside_.ends.IsZero()) due = outside_.bound.close(outside_.ends);
      outside_.ends = minuteEnd(at);
    }
    admitted = outside_.bound.admit(e, source.empty() ? auditSource(e.RemoteAddr) : std::string(source));
  }
  // The minute before goes first, so that the trail stays in order.
  for (store::AuditEntry& summary : due) audit(base::context::Background(), std::move(summary));
  if (admitted) audit(ctx, std::move(e));
  return admitted;
}

// Writes out held counts without waiting for a new entry. A round whose minute is over is closed
// and none is opened; one still running is summed up only when all is set, stamped now, and keeps
// its end.
void Server::flushOutsideAudit(bool all) {
  const Time at = now();
  std::vector<store::AuditEntry> due;
  {
    std::lock_guard<std::mutex> lock(outside_.mu);
    if (outside_.ends.IsZero()) return;
    if (!at.Before(outside_.ends)) {
      due = outside_.bound.close(outside_.ends);
      outside_.ends = Time();
    } else if (all) {
      due = outside_.bound.close(at);
    }
  }
  for (store::AuditEntry& summary : due) audit(base::context::Background(), std::move(summary));
}

std::string Server::clientIP(const http::Request& r) const {
  if (const vouched* v = vouchedOf(r)) return v->addr;
  return httpx::ClientIP(cfg_.Proxies, r);
}

bool readOnlyMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// Builds an action name from the module id and at most two path segments after it: for id files,
// /api/m/files/share/add/7 gives files.share.add. A path without the prefix is used whole, and one
// with nothing left gives files.request.
std::string moduleAction(std::string_view id, std::string_view path) {
  std::string prefix = "/api/m/" + std::string(id);
  std::string_view rest = path;
  size_t at = path.find(prefix);
  if (at != std::string_view::npos) rest = path.substr(at + prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::string(id) + ".request";
  std::vector<std::string_view> segs;
  while (segs.size() < 2) {
    size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out(id);
  out += '.';
  out += segs[0];
  if (segs.size() > 1) {
    out += '.';
    out += segs[1];
  }
  return out;
}

std::string itoa(int64_t v) {
  // Zero returns early because the digit loop would leave the text empty. For -120 the loop puts
  // 0, 2 and 1 in front in turn, and the sign goes on last.
  if (v == 0) return "0";
  bool neg = v < 0;
  // Work on the magnitude as unsigned, so the smallest value has one.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), static_cast<char>('0' + u % 10));
    u /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

bool isAdmin(const store::User& u) { return std::find(u.Roles.begin(), u.Roles.end(), "admin") != u.Roles.end(); }

}  // namespace zevra::api
