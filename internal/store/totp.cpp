// Second factor records: the TOTP secret, whether it is on, and the step of
// the last code accepted, so that each code is good once.
#include "internal/secret/secret.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

Error Store::EnrolTOTP(const Context& ctx, int64_t user_id, const std::string& secret) {
  Error err = exec(ctx, std::string("UPDATE users SET totp_secret = ?, totp_enabled = 1, totp_last_step = 0, "
                               "updated_at = ?, ") +
                       kBump + " WHERE id = ?",
                   join(sql::Values(secret, nowSec()), join(verArgs(), sql::Values(user_id))))
                  .error();
  touch(err);
  return err;
}

Error Store::RemoveTOTP(const Context& ctx, int64_t user_id) {
  // One transaction: a failure half-way must not leave sessions or phones
  // counted as proved by a factor that no longer exists.
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec(std::string("UPDATE users SET totp_secret = '', totp_enabled = 0, "
                                            "totp_last_step = 0, updated_at = ?, ") +
                                    kBump + " WHERE id = ?",
                                join(sql::Values(nowSec()), join(verArgs(), sql::Values(user_id))))
                            .error());
  ZEVRA_RETURN_IF_ERROR(tx.Exec("UPDATE sessions SET second_factor = 0 WHERE user_id = ?", sql::Values(user_id)).error());
  ZEVRA_RETURN_IF_ERROR(tx.Exec("UPDATE phones SET second_factor = 0 WHERE user_id = ?", sql::Values(user_id)).error());
  return commitTouched(tx);
}

bool Store::useTOTPStep(const Context& ctx, int64_t user_id, int64_t step) {
  // One conditional statement, so two sign-ins with the same code at the
  // same moment cannot both spend it.
  Result<sql::ExecResult> r = exec(ctx, "UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?",
                                   sql::Values(step, user_id, step));
  return r.ok() && r->rows_affected == 1;
}

bool Store::NoteTOTPStep(const Context& ctx, int64_t user_id, int64_t step) { return useTOTPStep(ctx, user_id, step); }

// A code typed in a signed-in session is a guess at the account's second
// factor like one typed at sign-in: it counts on the side the session is
// on, and a locked side checks no code at all, so that its answer tells a
// right code from a wrong one to nobody.
Result<userRow> Store::codeCheckFor(const Context& ctx, int64_t user_id, bool outside, Time now) {
  userRow r;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
    ZEVRA_ASSIGN_OR_RETURN(r, userWhere(*c, "id = ?", user_id));
  }
  if (lockedNow(r, outside, now.UnixMilli())) return ErrAccountLocked;
  return r;
}

Error Store::CheckUserTOTP(const Context& ctx, int64_t user_id, const std::string& code, bool outside) {
  const Time t = now();
  ZEVRA_ASSIGN_OR_RETURN(userRow r, codeCheckFor(ctx, user_id, outside, t));
  if (!r.user.TOTPEnabled || r.totpSecret.empty()) return ErrNotFound;
  secret::TOTPMatch m = secret::CheckTOTPStep(r.totpSecret, code, t);
  const Error wrong = !m.ok ? ErrTOTPInvalid : !useTOTPStep(ctx, user_id, m.step) ? ErrTOTPUsed : Error();
  if (!wrong.ok()) {
    noteFailed(ctx, user_id, outside, t.Unix());
    sayTOTP(TOTPEvent{r.user.Username, 0, true, outside, t});
    return wrong;
  }
  sayTOTP(TOTPEvent{r.user.Username, m.step, false, outside, t});
  return Error();
}

bool Store::TOTPElsewhere(const Context& ctx, const TOTPEvent& ev) {
  Result<userRow> r = userByName(ctx, ev.Username);
  if (!r.ok() || !r->user.TOTPEnabled) return false;
  if (ev.Wrong) {
    // The lock a remote wrong code may cause counts from its arrival here.
    noteFailed(ctx, r->user.ID, ev.Outside, nowSec());
    return true;
  }
  if (ev.Step > 0) (void)useTOTPStep(ctx, r->user.ID, ev.Step);
  return true;
}

}  // namespace zevra::store
