// Sign-in with lockout counted apart at home and from outside, and the
// sessions a sign-in opens. Sessions are kept under their token's
// fingerprint only.
#include <algorithm>

#include "internal/secret/secret.h"
#include "internal/store/internal.h"
#include "internal/store/session_cache.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

const std::string& dummyHash() {
  static const std::string kHash = [] {
    Result<std::string> h = secret::NewHash("zevra placeholder password, never anybody's");
    return h.ok() ? *h : std::string();
  }();
  return kHash;
}

void Store::checkDummy(const std::string& password) { (void)checkPassword(password, dummyHash()); }

bool Store::checkPassword(const std::string& password, const std::string& hash) {
  std::function<void(bool)> f;
  {
    std::lock_guard<std::mutex> lk(shareMu);
    f = passChecked;
  }
  if (f) f(&hash == &dummyHash());
  return secret::CheckPass(password, hash).ok();
}

namespace {

// One statement computes the new counter and the lock together, so
// concurrent failures cannot pass the threshold without locking.
std::string failSQL(const char* counter, const char* lock) {
  return std::string("UPDATE users SET ") + counter + " = " + counter + " + 1, " + lock + " = CASE WHEN " + counter +
         " + 1 >= ? THEN ? ELSE 0 END WHERE id = ?";
}

}  // namespace

void Store::noteFailed(const Context& ctx, int64_t user_id, bool outside, int64_t now) {
  (void)exec(ctx,
             outside ? failSQL("outside_failed_logins", "outside_locked_until")
                     : failSQL("failed_logins", "locked_until"),
             sql::Values(kLockAfter, now + kLockSeconds, user_id));
}

// The lock times are whole seconds; a lock "lies after now" while its
// second has not begun.
bool lockedNow(const userRow& r, bool outside, int64_t now_ms) {
  return outside ? (r.outsideLocked && *r.outsideLocked * 1000 > now_ms)
                 : (r.lockedUntil > 0 && r.lockedUntil * 1000 > now_ms);
}

Result<User> Store::AuthenticateFrom(const Context& ctx, const std::string& username, const std::string& password,
                                     const std::string& code, bool outside) {
  const Time t = now();
  const int64_t now_ms = t.UnixMilli();
  const int64_t now = t.Unix();
  Result<userRow> got = userByName(ctx, username);
  if (!got.ok()) {
    if (base::errors::Is(got.error(), ErrNotFound)) {
      checkDummy(password);
      return ErrBadCredentials;
    }
    return got.error();
  }
  const userRow& r = *got;
  const int64_t id = r.user.ID;
  if (r.user.Disabled) {
    checkDummy(password);
    return ErrAccountOff;
  }
  // A locked side checks no password against the account's own hash: an
  // answer that differed for the right one would let a guesser go on
  // through the lock. Every attempt costs the one check an unknown name
  // costs, and nothing refused while locked counts.
  if (lockedNow(r, outside, now_ms)) {
    checkDummy(password);
    const int64_t ends = outside ? r.outsideLocked.value_or(0) : r.lockedUntil;
    return Error::WithPayload(ErrAccountLocked.message(), LockEnds{base::time::Unix(ends)}, ErrAccountLocked);
  }
  auto fail = [&] { noteFailed(ctx, id, outside, now); };
  if (!checkPassword(password, r.pwHash)) {
    fail();
    return ErrBadCredentials;
  }
  if (r.user.TOTPEnabled) {
    if (code.empty()) return ErrTOTPRequired;
    secret::TOTPMatch m = secret::CheckTOTPStep(r.totpSecret, code, t);
    TOTPEvent wrong{r.user.Username, 0, true, outside, t};
    if (!m.ok) {
      fail();
      sayTOTP(wrong);
      return ErrTOTPInvalid;
    }
    if (!useTOTPStep(ctx, id, m.step)) {
      fail();
      sayTOTP(wrong);
      return ErrTOTPUsed;
    }
    sayTOTP(TOTPEvent{r.user.Username, m.step, false, outside, t});
  }
  (void)exec(ctx, outside ? "UPDATE users SET outside_failed_logins = 0, outside_locked_until = 0 WHERE id = ?"
                     : "UPDATE users SET failed_logins = 0, locked_until = 0 WHERE id = ?",
             sql::Values(id));
  // Fills in the share password of an account whose NT hash was never
  // kept or did not travel with it.
  if (secret::NTHash(password) != r.ntHash) (void)NoteSharePassword(ctx, id, password);
  return GetUser(ctx, id);
}

Result<User> Store::Authenticate(const Context& ctx, const std::string& username, const std::string& password, const std::string& code) {
  return AuthenticateFrom(ctx, username, password, code, false);
}

Result<Session> Store::CreatePhoneSession(const Context& ctx, int64_t user_id, int64_t phone_id, Duration lifetime,
                                          const std::string& remote_addr, const std::string& user_agent) {
  ZEVRA_ASSIGN_OR_RETURN(std::string token, secret::Token(32));
  ZEVRA_ASSIGN_OR_RETURN(std::string csrf, secret::Token(32));
  Session s;
  s.Token = token;
  s.CSRF = csrf;
  s.TokenFP = secret::Fingerprint(token);
  s.UserID = user_id;
  const Time t = now();
  const Time expires = t.Add(lifetime);
  s.CreatedAt = base::time::Unix(t.Unix());
  s.LastSeen = s.CreatedAt;
  s.ExpiresAt = base::time::Unix(expires.Unix());
  s.RemoteAddr = remote_addr;
  s.UserAgent = user_agent;
  s.PhoneID = phone_id;
  std::optional<int64_t> phone;  // NULL for a browser's session
  if (phone_id != 0) phone = phone_id;
  ZEVRA_RETURN_IF_ERROR(
      exec(ctx, "INSERT INTO sessions (token_fp, csrf_token, user_id, created_at, last_seen, expires_at, remote_addr, "
           "user_agent, phone_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           sql::Values(s.TokenFP, s.CSRF, user_id, t.Unix(), t.Unix(), expires.Unix(), remote_addr, user_agent, phone))
          .error());
  return s;
}

namespace {

// The session, its account, the account's roles and its grants in one
// statement: every signed-in request comes here, and each statement is a
// read transaction of its own, with its locks. The lists travel as
// countedList texts; the roles are sorted and the grants made distinct
// here, as the queries of rolesOf and grantsOn give them. With no account
// row the user columns are null.
const std::string& sessionSQL() {
  static const std::string kSQL =
      "SELECT u.*, s.token_fp, s.csrf_token, s.user_id, s.created_at, s.last_seen, s.expires_at, s.remote_addr, "
      "s.user_agent, s.phone_id, s.second_factor, "
      "(SELECT group_concat(length(CAST(r.name AS BLOB)) || ':' || r.name, '') "
      "FROM roles r JOIN user_roles ur ON ur.role_id = r.id WHERE ur.user_id = s.user_id), "
      "(SELECT group_concat(length(CAST(g.pattern AS BLOB)) || ':' || g.pattern, '') "
      "FROM role_grants g JOIN user_roles ur ON ur.role_id = g.role_id WHERE ur.user_id = s.user_id) "
      "FROM sessions s LEFT JOIN (SELECT " +
      std::string(kUserColumns) + " FROM users) u ON u.id = s.user_id WHERE s.token_fp = ?";
  return kSQL;
}
constexpr int kSessionAt = 16;  // the first session column, after the user's
constexpr int kRolesAt = kSessionAt + 10;
constexpr int kGrantsAt = kRolesAt + 1;

}  // namespace

Error Store::readSession(Conn& c, const std::string& fp, SessionUser& out, bool& has_user) {
  Session& s = out.session;
  s.TokenFP = fp;
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c.Query(sessionSQL(), sql::Values(fp)));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound;
  s.CSRF = st.Text(kSessionAt + 1);
  s.UserID = st.Int64(kSessionAt + 2);
  s.CreatedAt = base::time::Unix(st.Int64(kSessionAt + 3));
  s.LastSeen = base::time::Unix(st.Int64(kSessionAt + 4));
  s.ExpiresAt = base::time::Unix(st.Int64(kSessionAt + 5));
  s.RemoteAddr = st.Text(kSessionAt + 6);
  s.UserAgent = st.Text(kSessionAt + 7);
  s.PhoneID = st.OptInt64(kSessionAt + 8).value_or(0);
  s.SecondFactor = st.Int64(kSessionAt + 9) == 1;
  has_user = !st.IsNull(0);
  if (has_user) {
    out.user = scanAccount(st, 0);
    ZEVRA_ASSIGN_OR_RETURN(out.user.Roles, countedList(st.Text(kRolesAt)));
    std::sort(out.user.Roles.begin(), out.user.Roles.end());
    // A list that does not read leaves the grants null, for the caller
    // to read again and report.
    if (Result<std::vector<std::string>> g = countedList(st.Text(kGrantsAt)); g.ok()) {
      out.grants = rbac::New(distinctInOrder(std::move(*g)));
    }
  }
  return Error();
}

Result<std::shared_ptr<const SessionUser>> Store::LookupSession(const Context& ctx, std::string_view token) {
  const Time t = now();
  std::shared_ptr<const SessionUser> out;
  // The row is found by its fingerprint, so the session keeps the one it
  // was looked up by rather than a copy of the column read back.
  std::string fp = sessions_->enabled() ? sessions_->FingerprintOf(token) : std::string();
  if (fp.empty()) fp = secret::Fingerprint(token);
  bool has_user = false;
  {
    // The connection goes back before any write, which takes one itself.
    ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
    // What was read before is answered again while nothing has been
    // committed since, here or by any other program; the count of changes
    // is taken before the read that a record kept is made of.
    std::optional<uint64_t> changes;
    if (sessions_->enabled()) {
      if (Result<bool> elsewhere = c->ChangedElsewhere(); elsewhere.ok()) {
        if (*elsewhere) sessions_->Changed();
        changes = sessions_->Changes();
        out = sessions_->Find(fp, *changes);
        has_user = out != nullptr;
      }
    }
    if (!has_user) {
      auto read = std::make_shared<SessionUser>();
      ZEVRA_RETURN_IF_ERROR(readSession(*c, fp, *read, has_user));
      out = std::move(read);
      // A list of grants that did not read is read again by the caller.
      if (changes && has_user && !out->grants.IsNull()) sessions_->Keep(fp, out, *changes, token);
    }
  }
  const Session& s = out->session;
  if (t.After(s.ExpiresAt)) {
    (void)exec(ctx, "DELETE FROM sessions WHERE token_fp = ?", sql::Values(fp));
    return ErrNotFound;
  }
  // What reading the account alone answers when its row is gone.
  if (!has_user) return ErrNotFound;
  if (out->user.Disabled) {
    (void)exec(ctx, "DELETE FROM sessions WHERE token_fp = ?", sql::Values(fp));
    return ErrNotFound;
  }
  // Written at most once a minute per session; the record keeps what was read.
  if (t.Sub(s.LastSeen) > base::time::kMinute) {
    (void)exec(ctx, "UPDATE sessions SET last_seen = ? WHERE token_fp = ?", sql::Values(t.Unix(), fp));
  }
  return out;
}

Error Store::ExtendSession(const Context& ctx, const std::string& token_fp, Time expires_at) {
  // Never shortens a session.
  const int64_t e = expires_at.Unix();
  return exec(ctx, "UPDATE sessions SET expires_at = ? WHERE token_fp = ? AND expires_at < ?",
              sql::Values(e, token_fp, e))
      .error();
}

Error Store::DeleteSession(const Context& ctx, const std::string& token) {
  return exec(ctx, "DELETE FROM sessions WHERE token_fp = ?", sql::Values(secret::Fingerprint(token))).error();
}

Result<int64_t> Store::PurgeExpiredSessions(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", sql::Values(nowSec())));
  return r.rows_affected;
}

Error Store::MarkSecondFactor(const Context& ctx, Session& session) {
  ZEVRA_RETURN_IF_ERROR(
      exec(ctx, "UPDATE sessions SET second_factor = 1 WHERE token_fp = ?", sql::Values(session.TokenFP)).error());
  session.SecondFactor = true;
  return Error();
}

bool Session::CheckCSRF(std::string_view submitted) const {
  if (submitted.empty() || CSRF.empty()) return false;
  return secret::EqualConst(submitted, CSRF);
}

}  // namespace zevra::store
