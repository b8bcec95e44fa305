// Paired phones. A phone keeps a token of its own and exchanges it for an
// ordinary session; only the token's fingerprint is kept here.
#include "internal/base/format/utf8.h"
#include "internal/secret/secret.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

// One UTF-8 character at s[i] and its length: a broken sequence is one
// byte of U+FFFD, as Go reads it.
uint32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  base::format::Rune r = base::format::DecodeRune(s.substr(i));
  *len = r.size;
  return r.rune;
}

// White space as Unicode counts it.
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // The range takes in U+2000 to U+200A; the zero-width space U+200B is outside it and counts
      // as part of a word.
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Appends r as UTF-8, choosing one to four bytes by its size. U+00E9 takes two: 0xc0 | 3 gives
// 0xc3, then 0x80 | 0x29 gives 0xa9. It does not check r, which must be a code point such as
// decodeRune gives.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// The column order is a contract with scanPhone, which reads by position. Callers append their own
// WHERE, and the inner join drops a phone whose user row is gone.
constexpr const char* kPhoneColumns =
    "SELECT p.id, p.user_id, u.username, p.name, p.created_at, p.last_seen, p.last_addr, p.second_factor "
    "FROM phones p JOIN users u ON u.id = p.user_id";

// Reads id, user_id, username, name, created_at, last_seen and last_addr,
// and second_factor when the query has it.
store::Phone scanPhone(const sql::Stmt& st) {
  store::Phone p;
  p.ID = st.Int64(0);
  p.UserID = st.Int64(1);
  p.Username = st.Text(2);
  p.Name = st.Text(3);
  p.CreatedAt = base::time::Unix(st.Int64(4));
  p.LastSeen = base::time::Unix(st.Int64(5));
  p.LastAddr = st.Text(6);
  p.SecondFactor = st.ColumnCount() > 7 && st.Int64(7) == 1;
  return p;
}

}  // namespace

// Gives a name that is never empty: "  My \t phone " becomes "My phone", and white space alone
// becomes "Phone".
std::string CleanPhoneName(std::string_view name) {
  // 1. The words, joined by single blanks.
  std::string joined;
  size_t runes = 0;
  bool in_word = false;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    uint32_t r = decodeRune(name, i, &len);
    if (isSpace(r)) {
      in_word = false;
    } else {
      // The blank is added when a later word starts, not when one ends, so white space at either
      // end leaves nothing behind. It counts towards the 64.
      if (!in_word && !joined.empty()) {
        joined.push_back(' ');
        runes++;
      }
      in_word = true;
      joined.append(name.substr(i, len));
      runes++;
    }
    i += len;
  }
  // 2. At most 64 characters.
  if (runes > 64) {
    std::string cut;
    size_t i = 0;
    // Cuts by characters, not bytes, so no sequence is split. Since runes is above 64, the 64
    // reads stay inside joined.
    for (size_t n = 0; n < 64; n++) {
      size_t len;
      appendRune(cut, decodeRune(joined, i, &len));
      i += len;
    }
    joined = std::move(cut);
  }
  // 3. Something to call it by.
  if (joined.empty()) return "Phone";
  return joined;
}

// Checks, counts and inserts in one transaction and commits last, so a refusal on the way stores
// nothing. The result carries the plain token, which cannot be read back later because the table
// holds its fingerprint.
Result<NewPhone> Store::CreatePhone(const Context& ctx, int64_t user_id, const std::string& name, const std::string& addr) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT disabled FROM users WHERE id = ?", sql::Values(user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    // An unknown user is told apart from one that is switched off, and both are reported before
    // the limit is looked at.
    if (!row) return ErrNotFound;
    if (st.Int64(0) == 1) return ErrAccountOff;
  }
  {
    // Counted inside the immediate transaction, so two pairings at once
    // cannot together pass the limit.
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT COUNT(*) FROM phones WHERE user_id = ?", sql::Values(user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row && st.Int64(0) >= kMaxPhones) return ErrTooManyPhones;
  }
  ZEVRA_ASSIGN_OR_RETURN(std::string token, secret::Token(32));
  NewPhone out;
  store::Phone& p = out.phone;
  p.UserID = user_id;
  p.Name = CleanPhoneName(name);
  const int64_t t = nowSec();
  p.CreatedAt = base::time::Unix(t);
  p.LastSeen = p.CreatedAt;
  p.LastAddr = addr;
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult ins,
                         tx.Exec("INSERT INTO phones (user_id, name, token_fp, created_at, last_seen, last_addr) "
                                 "VALUES (?, ?, ?, ?, ?, ?)",
                                 sql::Values(user_id, p.Name, secret::Fingerprint(token), t, t, addr)));
  p.ID = ins.last_insert_id;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT username FROM users WHERE id = ?", sql::Values(user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) p.Username = st.Text(0);
  }
  ZEVRA_RETURN_IF_ERROR(tx.Commit());
  // Handed over only after the commit succeeded, so a caller never holds a token that was not
  // stored.
  out.token = std::move(token);
  return out;
}

// cond becomes part of the SQL text and must be fixed text from the code; only arg is bound. It
// may use the aliases p and u.
Result<store::Phone> Store::phoneWhere(const Context& ctx, std::string_view cond, const sql::Value& arg) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query(std::string(kPhoneColumns) + " WHERE " + std::string(cond), {arg}));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound;
  return scanPhone(st);
}

// Looks the phone up by fingerprint, then its user. An empty or unknown token and a disabled
// account give the same ErrNotFound, so the caller cannot tell which it was.
Result<PhoneUser> Store::PhoneByToken(const Context& ctx, const std::string& token) {
  if (token.empty()) return ErrNotFound;
  PhoneUser out;
  ZEVRA_ASSIGN_OR_RETURN(out.phone, phoneWhere(ctx, "p.token_fp = ?", secret::Fingerprint(token)));
  ZEVRA_ASSIGN_OR_RETURN(out.user, GetUser(ctx, out.phone.UserID));
  if (out.user.Disabled) return ErrNotFound;
  return out;
}

// Best effort: a failed write is dropped, so the caller's own work goes on.
void Store::NotePhoneSeen(const Context& ctx, int64_t phone_id, const std::string& addr) {
  (void)exec(ctx, "UPDATE phones SET last_seen = ?, last_addr = ? WHERE id = ?", sql::Values(nowSec(), addr, phone_id));
}

Result<store::Phone> Store::Phone(const Context& ctx, int64_t phone_id) { return phoneWhere(ctx, "p.id = ?", phone_id); }

// A user_id of 0 lists the phones of all accounts, sorted by username and then oldest pairing
// first.
Result<std::vector<store::Phone>> Store::Phones(const Context& ctx, int64_t user_id) {
  std::string q =
      "SELECT p.id, p.user_id, u.username, p.name, p.created_at, p.last_seen, p.last_addr "
      "FROM phones p JOIN users u ON u.id = p.user_id";
  std::vector<sql::Value> args;
  if (user_id != 0) {
    q += " WHERE p.user_id = ?";
    args = sql::Values(user_id);
  }
  q += " ORDER BY u.username, p.created_at";
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query(q, args));
  std::vector<store::Phone> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(scanPhone(st));
  }
  return out;
}

// Runs inside the caller's transaction, which the caller must commit. cond goes into both
// statements as text over the columns of phones, with one value bound for its single mark.
Error Store::deletePhonesTx(Tx& tx, std::string_view cond, int64_t arg) {
  std::string c(cond);
  // Sessions go first: they are found through the phones, and once those rows are gone the
  // subquery would match nothing.
  ZEVRA_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM sessions WHERE phone_id IN (SELECT id FROM phones WHERE " + c + ")", sql::Values(arg))
          .error());
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, tx.Exec("DELETE FROM phones WHERE " + c, sql::Values(arg)));
  // Only the deletion of one phone by id reports a miss. The text is compared exactly, so a
  // condition spelt otherwise succeeds even when it matches no rows.
  if (c == "id = ?" && r.rows_affected == 0) return ErrNotFound;
  return Error();
}

Error Store::DeletePhone(const Context& ctx, int64_t phone_id) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(deletePhonesTx(tx, "id = ?", phone_id));
  return tx.Commit();
}

Error Store::MarkPhoneSecondFactor(const Context& ctx, store::Phone& phone) {
  ZEVRA_RETURN_IF_ERROR(exec(ctx, "UPDATE phones SET second_factor = 1 WHERE id = ?", sql::Values(phone.ID)).error());
  // Set after the update succeeded, so the caller's copy does not claim what the table lacks.
  phone.SecondFactor = true;
  return Error();
}

}  // namespace zevra::store
