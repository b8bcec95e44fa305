// Per-account settings of the web page. Bodies are opaque JSON, except the
// Home member of the 'core' body, which travels with the account.
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace sql = base::sqlite;

namespace {

// Counted in bytes: a body of exactly 16384 is taken, one of 16385 is refused.
constexpr size_t kMaxPrefsBytes = 16384;

Error badScope(const std::string& scope) { return Errorf("store: %q is not a valid preference scope", scope); }

// A body kept before bytes that are not UTF-8 were refused: each such byte
// as \ufffd, as the JSON encoder writes one. Such bytes can only stand
// inside the strings of a valid text, so it stays valid JSON.
std::string validText(std::string body) {
  if (base::format::ValidUTF8(body)) return body;
  std::string out;
  // One bad byte becomes six characters, so each adds five; the 16 to spare hold three before the
  // string has to grow.
  out.reserve(body.size() + 16);
  std::string_view rest = body;
  while (!rest.empty()) {
    const base::format::Rune r = base::format::DecodeRune(rest);
    if (base::format::IsInvalid(r)) {
      out += "\\ufffd";
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

// Three outcomes: an error, an empty optional when nothing is stored, or the body. The text comes
// back as it was given unless it holds bytes that are not UTF-8.
Result<std::optional<std::string>> Store::GetPrefs(const Context& ctx, int64_t user_id, const std::string& scope) {
  if (!ValidPrefScope(scope)) return badScope(scope);
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT body FROM user_prefs WHERE user_id = ? AND scope = ?",
                                                sql::Values(user_id, scope)));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(validText(st.Bytes(0)));
}

// Tells whether writing body, or deleting when it is nullopt, would change the Home member. It
// compares with the stored row, so it must run before the write in the same transaction.
Result<bool> Store::homeChangesTx(Tx& tx, int64_t user_id, const std::string& scope,
                                  const std::optional<std::string>& body) {
  if (scope != "core") return false;
  std::string stored;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT body FROM user_prefs WHERE user_id = ? AND scope = 'core'",
                                                  sql::Values(user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    // No row leaves stored empty, which counts as having no home, just as an empty body does.
    if (row) stored = st.Bytes(0);
  }
  std::optional<std::string> was = homeOf(stored);
  std::optional<std::string> now = homeOf(body.value_or(std::string()));
  if (!was && !now) return false;
  if (!was || !now) return true;
  // Compared as JSON, not as text: {"a":1,"b":[1,2]} and { "b": [1, 2.0], "a": 1 } are the same
  // home.
  return !sameJSON(*was, *now);
}

// Ends the caller's transaction either way. A changed home also moves the user's version and runs
// the hook for changed accounts; other settings commit quietly.
Error Store::finishPrefsTx(Tx& tx, int64_t user_id, bool home_changed) {
  if (!home_changed) return tx.Commit();
  ZEVRA_RETURN_IF_ERROR(bumpUserTx(tx, user_id));
  return commitTouched(tx);
}

// The checks run before the transaction starts, and their order decides the message: 20000 blanks
// under the scope "Net" are refused for the scope.
Error Store::SetPrefs(const Context& ctx, int64_t user_id, const std::string& scope, const std::string& body) {
  if (!ValidPrefScope(scope)) return badScope(scope);
  if (body.size() > kMaxPrefsBytes) return Errorf("store: preferences are larger than %d bytes", kMaxPrefsBytes);
  if (!validJSON(body)) return base::errors::New("store: preferences must be valid JSON");
  // A separate test, since a text can pass as JSON with such bytes inside its strings.
  if (!base::format::ValidUTF8(body)) return base::errors::New("store: preferences must be text in UTF-8");
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_ASSIGN_OR_RETURN(bool changed, homeChangesTx(tx, user_id, scope, body));
  ZEVRA_RETURN_IF_ERROR(tx.Exec("INSERT INTO user_prefs (user_id, scope, body, updated_at) VALUES (?, ?, ?, ?) "
                                "ON CONFLICT(user_id, scope) DO UPDATE SET body = excluded.body, "
                                "updated_at = excluded.updated_at",
                                sql::Values(user_id, scope, body, nowSec()))
                            .error());
  return finishPrefsTx(tx, user_id, changed);
}

// Deleting what is not there succeeds. The home is compared with nothing, so removing a 'core'
// body that had one moves the version.
Error Store::DeletePrefs(const Context& ctx, int64_t user_id, const std::string& scope) {
  if (!ValidPrefScope(scope)) return badScope(scope);
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_ASSIGN_OR_RETURN(bool changed, homeChangesTx(tx, user_id, scope, std::nullopt));
  ZEVRA_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM user_prefs WHERE user_id = ? AND scope = ?", sql::Values(user_id, scope)).error());
  return finishPrefsTx(tx, user_id, changed);
}

}  // namespace zevra::store
