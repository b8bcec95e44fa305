// Share logins: the NT hash of every account's password, and share-only
// accounts that open the file shares but cannot sign in here.
#include "internal/base/format/format.h"
#include "internal/secret/secret.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace sql = base::sqlite;

namespace {

constexpr size_t kMaxShareName = 28;
constexpr size_t kMaxNote = 80;

// Accepts 2 to 28 bytes of ASCII: "a1" and "nas_2" pass, while "a", "A1" and "1a" do not. The size
// test comes first, so s[0] is there to read.
bool validShareName(std::string_view s) {
  if (s.size() < 2 || s.size() > kMaxShareName) return false;
  if (!(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Counts UTF-8 characters by the length each lead byte announces. A sequence that is cut short or
// lacks a continuation byte counts one byte at a time, so broken input still moves forward and is
// never read past its end: C3 A9 counts as 1, but E2 82 alone counts as 2.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    i += ok ? len : 1;
    n++;
  }
  return n;
}

// Passwords are never trimmed: blanks in them count. A share password is
// chosen now, so it keeps the rule of every new password.
Error checkSharePassword(const std::string& password) {
  // Length is counted in characters, not bytes, so eight two-byte letters count as 8 and not 16.
  // Both refusals wrap ErrWeakPassword, which lets a caller tell a poor password from a database
  // failure.
  if (password.empty() || runeCount(password) < static_cast<size_t>(secret::MinPasswordRunes)) {
    return Errorf("%w: a password is needed", secret::ErrWeakPassword);
  }
  if (std::string fault = secret::NewPasswordFault(password); !fault.empty()) {
    return Errorf("%w: %s", secret::ErrWeakPassword, fault);
  }
  return Error();
}

Error noteTooLong() { return base::errors::New("the description is 80 characters at most"); }

}  // namespace

// Text that is not a valid hash comes back as an empty string, not as an error.
std::string ntOf(std::string_view s) { return secret::ValidNTHash(s) ? std::string(s) : std::string(); }

Result<std::vector<ShareAccount>> Store::ListShareAccounts(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  // The hash is left out of this list; ShareAccountLogins is the call that returns it.
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT name, note, created_at, updated_at FROM share_accounts "
                                                "ORDER BY name"));
  std::vector<ShareAccount> out;
  for (;;) {
    // A failed step returns its error and drops the rows gathered so far, so a caller never takes
    // part of the list for the whole.
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(ShareAccount{st.Text(0), st.Text(1), base::time::Unix(st.Int64(2)).UTC(),
                               base::time::Unix(st.Int64(3)).UTC()});
  }
  return out;
}

namespace {

// Columns are read by position, so a query passed in must select the name first and the hash
// second.
Result<std::vector<ShareLogin>> readLogins(sql::Stmt& st) {
  std::vector<ShareLogin> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(ShareLogin{st.Text(0), st.Text(1)});
  }
  return out;
}

}  // namespace

Result<std::vector<ShareLogin>> Store::ShareAccountLogins(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT name, nt_hash FROM share_accounts ORDER BY name"));
  return readLogins(st);
}

// A database failure also gives false, so false alone does not prove that the name is free.
bool Store::ShareAccountExists(const Context& ctx, const std::string& name) {
  Result<sql::Lease> c = pool_->Acquire(ctx);
  if (!c.ok()) return false;
  Result<sql::Stmt> st = (*c)->Query("SELECT COUNT(*) FROM share_accounts WHERE name = ?", sql::Values(name));
  if (!st.ok()) return false;
  Result<bool> row = st->Step();
  return row.ok() && *row && st->Int64(0) > 0;
}

Error Store::AddShareAccount(const Context& ctx, const std::string& raw_name, const std::string& raw_note, const std::string& password) {
  std::string name = trimSpace(raw_name);
  std::string note = trimSpace(raw_note);
  // The check runs on the trimmed name, which is also what gets stored: " bob " becomes "bob". The
  // calls that change or delete an account do not trim, so they need the name exactly as stored.
  if (!validShareName(name)) {
    return Errorf("a name is lower-case letters, digits, - and _, starting with a letter, 2 to %d long: %q is not",
                  kMaxShareName, name);
  }
  if (note.size() > kMaxNote) return noteTooLong();
  ZEVRA_RETURN_IF_ERROR(checkSharePassword(password));
  {
    // The inner block ends the statement and the lease before exec runs, so this call does not sit
    // on a pooled connection while it inserts. The lookup is needed because a unique constraint on
    // share_accounts cannot see names in users.
    ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT COUNT(*) FROM users WHERE username = ?", sql::Values(name)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row && st.Int64(0) > 0) {
      return Errorf("%w: a zevra account is called %s, and opens shares with its own password",
                    ErrShareAccountExists, name);
    }
  }
  int64_t now = nowSec();
  Result<sql::ExecResult> r =
      exec(ctx, "INSERT INTO share_accounts (name, note, nt_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
           sql::Values(name, note, secret::NTHash(password), now, now));
  if (!r.ok()) {
    // A name already taken is recognised by the word UNIQUE in SQLite's message, so rewording
    // errors on the way up would turn this case into a plain failure.
    if (r.error().message().find("UNIQUE") != std::string::npos) return ErrShareAccountExists;
    return r.error();
  }
  return Error();
}

Error Store::SetShareAccountPassword(const Context& ctx, const std::string& name, const std::string& password) {
  ZEVRA_RETURN_IF_ERROR(checkSharePassword(password));
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, exec(ctx, "UPDATE share_accounts SET nt_hash = ?, updated_at = ? WHERE name = ?",
                                                 sql::Values(secret::NTHash(password), nowSec(), name)));
  // SQLite counts the rows matched, even when the values stay the same, so zero means that no
  // account has this name.
  if (r.rows_affected == 0) return ErrShareAccountMissing;
  return Error();
}

Error Store::SetShareAccountNote(const Context& ctx, const std::string& name, const std::string& raw_note) {
  // A blank note trims to nothing and is accepted, which clears the description.
  std::string note = trimSpace(raw_note);
  if (note.size() > kMaxNote) return noteTooLong();
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, exec(ctx, "UPDATE share_accounts SET note = ?, updated_at = ? WHERE name = ?",
                                                 sql::Values(note, nowSec(), name)));
  if (r.rows_affected == 0) return ErrShareAccountMissing;
  return Error();
}

Error Store::DeleteShareAccount(const Context& ctx, const std::string& name) {
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, exec(ctx, "DELETE FROM share_accounts WHERE name = ?", sql::Values(name)));
  if (r.rows_affected == 0) return ErrShareAccountMissing;
  return Error();
}

// The hash is written only when it differs from the stored one, so noting the same password again
// changes no row and skips both kBump and touch. An unknown user_id also changes nothing and is
// not reported as an error.
Error Store::NoteSharePassword(const Context& ctx, int64_t user_id, const std::string& password) {
  std::string nt = secret::NTHash(password);
  // The values must follow the order of the placeholders: the new hash, then those of kBump from
  // verArgs, then the id and the hash again for the comparison.
  Result<sql::ExecResult> r =
      exec(ctx, std::string("UPDATE users SET nt_hash = ?, ") + kBump + " WHERE id = ? AND nt_hash <> ?",
           join(sql::Values(nt), join(verArgs(), sql::Values(user_id, nt))));
  if (!r.ok()) return r.error();
  if (r->rows_affected > 0) touch(Error());
  return Error();
}

// Lists the users whose own password opens shares now: not disabled, with a hash noted, with no
// password change due and no lock running. A lock ends at its own second: with locked_until at
// 1000, the user is left out at 999 and listed at 1000.
Result<std::vector<ShareLogin>> Store::ShareLogins(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  // The outside lock does not count: it keeps out the internet, not the shares.
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT username, nt_hash FROM users WHERE disabled = 0 "
                                                "AND nt_hash <> '' AND must_change_pw = 0 AND locked_until <= ? "
                                                "ORDER BY username",
                                                sql::Values(nowSec())));
  return readLogins(st);
}

}  // namespace zevra::store
