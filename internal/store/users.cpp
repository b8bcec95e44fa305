// Accounts, their roles and the grants those roles carry.
#include <algorithm>
#include <set>
#include <string_view>

#include "internal/base/format/format.h"
#include "internal/secret/secret.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace sql = base::sqlite;

namespace {

// The account's fields of a row but the one its share password gives.
void scanPublic(const sql::Stmt& st, int at, User& u) {
  // Columns are read by position, counted from at, in the order kUserColumns lists them. A change
  // to that list has to be carried into scanPublic, scanAccount and scanUser together. Positions
  // 3, 4, 7 and 12 onwards are skipped here, as they hold the hashes, the TOTP secret and the
  // counters that scanUser picks up.
  u.ID = st.Int64(at);
  u.Username = st.Text(at + 1);
  u.DisplayName = st.Text(at + 2);
  u.TOTPEnabled = st.Int64(at + 5) == 1;
  u.Disabled = st.Int64(at + 6) == 1;
  // A stored 0 means no lock. The field then keeps its default instead of becoming the first
  // second of 1970.
  if (const int64_t locked = st.Int64(at + 8); locked > 0) u.LockedUntil = base::time::Unix(locked);
  u.CreatedAt = base::time::Unix(st.Int64(at + 9));
  u.UpdatedAt = base::time::Unix(st.Int64(at + 10));
  u.MustChangePassword = st.Int64(at + 11) == 1;
}

}  // namespace

// Reduces the share hash to whether there is one, so the hash itself does not travel with the
// User. Roles are left for the caller to fill in.
User scanAccount(const sql::Stmt& st, int at) {
  User u;
  scanPublic(st, at, u);
  u.SharePassword = !st.Text(at + 12).empty();
  return u;
}

// Reads the full record, hashes and TOTP secret included, for the store's own checks. The lock
// time is kept twice: as a Time in user and as the raw number in lockedUntil.
userRow scanUser(const sql::Stmt& st, int at) {
  userRow r;
  scanPublic(st, at, r.user);
  r.pwHash = st.Text(at + 3);
  r.totpSecret = st.Text(at + 4);
  r.failedLogin = st.Int64(at + 7);
  r.lockedUntil = st.Int64(at + 8);
  r.ntHash = st.Text(at + 12);
  r.user.SharePassword = !r.ntHash.empty();
  r.outsideFailed = st.Int64(at + 13);
  int64_t ol = st.Int64(at + 14);
  if (ol > 0) r.outsideLocked = ol;
  r.totpLastStep = st.Int64(at + 15);
  return r;
}

// cond becomes part of the SQL text, so it has to be a fixed condition with one placeholder, and
// the value goes in through arg. The first matching row is taken, and no row gives ErrNotFound.
// The roles in the result are not filled; getUser adds them.
Result<userRow> Store::userWhere(Conn& c, std::string_view cond, const sql::Value& arg) {
  std::string q = std::string("SELECT ") + kUserColumns + " FROM users WHERE " + std::string(cond);
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c.Query(q, {arg}));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound;
  return scanUser(st);
}

Result<userRow> Store::userByName(const Context& ctx, const std::string& username) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return userWhere(*c, "username = ?", username);
}

Result<std::vector<std::string>> Store::rolesOf(Conn& c, int64_t user_id) {
  return column(c,
                "SELECT r.name FROM roles r JOIN user_roles ur ON ur.role_id = r.id "
                "WHERE ur.user_id = ? ORDER BY r.name",
                sql::Values(user_id));
}

// Both queries run on the connection the caller holds, so no second one is taken from the pool.
Result<User> Store::getUser(Conn& c, int64_t user_id) {
  ZEVRA_ASSIGN_OR_RETURN(userRow r, userWhere(c, "id = ?", user_id));
  ZEVRA_ASSIGN_OR_RETURN(r.user.Roles, rolesOf(c, user_id));
  return r.user;
}

Result<User> Store::GetUser(const Context& ctx, int64_t user_id) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return getUser(*c, user_id);
}

// One query reads the accounts and one more per account reads its roles, all on a single lease: 50
// accounts make 51 queries.
Result<std::vector<User>> Store::ListUsers(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  std::vector<User> users;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st,
                           c->Query(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      users.push_back(scanAccount(st));
    }
  }
  // The rows are closed before the follow-up queries.
  for (User& u : users) {
    ZEVRA_ASSIGN_OR_RETURN(u.Roles, rolesOf(*c, u.ID));
  }
  return users;
}

Result<rbac::Set> Store::GrantsOf(const Context& ctx, int64_t user_id) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return grantsOn(*c, user_id);
}

// Made distinct here rather than in SQL, so that the session lookup, which
// reads them in the same statement as the session, gives the same order.
Result<rbac::Set> grantsOn(sql::Conn& c, int64_t user_id) {
  // A pattern granted by two of the account's roles comes back twice and is dropped to its first
  // occurrence below. An account without roles yields an empty list and so a set built from no
  // patterns.
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> patterns,
                         column(c,
                                "SELECT g.pattern FROM role_grants g JOIN user_roles ur ON ur.role_id = g.role_id "
                                "WHERE ur.user_id = ?",
                                sql::Values(user_id)));
  return rbac::New(distinctInOrder(std::move(patterns)));
}

// Reads a list written as length, colon, bytes, one item after another. The length is what ends an
// item, so an item may itself hold colons: 5:admin3:a:b gives admin and a:b. Empty text is an
// empty list, while 0: is a list of one empty item. One malformed item fails the whole list.
Result<std::vector<std::string>> countedList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t colon = text.find(':');
    size_t n = 0;
    // One to nine digits are accepted, so n stays below 1,000,000,000 and the sum in the loop
    // cannot overflow.
    bool ok = colon != std::string_view::npos && colon > 0 && colon <= 9;
    for (size_t i = 0; ok && i < colon; i++) {
      if (text[i] < '0' || text[i] > '9') ok = false;
      n = n * 10 + static_cast<size_t>(text[i] - '0');
    }
    // ok is tested first because colon may be npos. Once it is a real position, the subtraction
    // cannot go below zero, and comparing the remaining bytes with n keeps an item from reaching
    // past the end of the text.
    if (!ok || text.size() - colon - 1 < n) return Errorf("store: a list read back is malformed");
    out.emplace_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n);
  }
  return out;
}

// Keeps the first of equal items and the order of the rest: b, a, b becomes b, a. Both branches
// give the same result and differ only in how they look for an earlier occurrence.
std::vector<std::string> distinctInOrder(std::vector<std::string> items) {
  // The views are of out's items, which never move: out is reserved whole.
  std::vector<std::string> out;
  out.reserve(items.size());
  // A short list, as most accounts' are (every signed-in request reads
  // one), is searched as it grows, sparing the set its nodes.
  constexpr size_t kShort = 8;
  if (items.size() <= kShort) {
    for (std::string& s : items) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
  }
  std::set<std::string_view> seen;
  for (std::string& s : items) {
    if (seen.count(s) != 0) continue;
    out.push_back(std::move(s));
    // The view has to be of the string now in out. s has been moved from, so a view of it would no
    // longer show the item.
    seen.insert(out.back());
  }
  return out;
}

// Replaces the whole role list inside the caller's transaction. An unknown name returns an error
// after the old roles are already deleted, so the caller must then leave without committing, which
// brings them back. Neither the last-admin rule nor the version stamp is handled here; an empty
// list leaves the account without roles.
Error Store::setRolesTx(Tx& tx, int64_t user_id, const std::vector<std::string>& roles) {
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM user_roles WHERE user_id = ?", sql::Values(user_id)).error());
  for (const std::string& name : roles) {
    int64_t role_id = 0;
    {
      ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT id FROM roles WHERE name = ?", sql::Values(name)));
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Errorf("store: no such role %q", name);
      role_id = st.Int64(0);
    }
    // A role named twice in the list is not an error.
    ZEVRA_RETURN_IF_ERROR(
        tx.Exec("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?, ?)", sql::Values(user_id, role_id))
            .error());
  }
  return Error();
}

// Counts the admin roles held by enabled accounts as the transaction now sees them, so it has to
// run after the change it judges and before the commit. With one enabled admin, disabling that
// account makes the count 0, and the returned ErrLastAdmin stops the caller from committing.
Error Store::assertAdminRemainsTx(Tx& tx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT COUNT(*) FROM user_roles ur "
                                                "JOIN roles r ON r.id = ur.role_id "
                                                "JOIN users u ON u.id = ur.user_id "
                                                "WHERE r.name = 'admin' AND u.disabled = 0"));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row || st.Int64(0) == 0) return ErrLastAdmin;
  return Error();
}

// For changes that write other tables, such as user_roles, and would otherwise leave the account's
// own row unstamped. The arguments of kBump come before the id because placeholders are filled in
// textual order.
Error Store::bumpUserTx(Tx& tx, int64_t user_id) {
  return tx.Exec(std::string("UPDATE users SET ") + kBump + " WHERE id = ?", join(verArgs(), sql::Values(user_id)))
      .error();
}

Result<int64_t> Store::CreateUser(const Context& ctx, const std::string& username, const std::string& display_name,
                                  const std::string& password, const std::vector<std::string>& roles) {
  if (!ValidUsername(username)) return Errorf("store: %q is not a valid username", username);
  // Both hashes are made before the transaction begins, so the slow password hash does not hold it
  // open.
  ZEVRA_ASSIGN_OR_RETURN(std::string hash, secret::NewHash(password));
  std::string nt = secret::NTHash(password);
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_ASSIGN_OR_RETURN(auto stamps, newVersionTx(tx, username));
  const auto& [ver, base] = stamps;
  int64_t now = nowSec();
  // linux_pw starts at 2, which LinuxPasswordOf reports as kLocked. A new account is therefore not
  // listed by LinuxPasswordsToLock.
  Result<sql::ExecResult> ins =
      tx.Exec("INSERT INTO users (username, display_name, pw_hash, nt_hash, created_at, updated_at, "
              "ver_at, ver_by, base_at, base_by, linux_pw) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 2)",
              sql::Values(username, display_name, hash, nt, now, now, ver.At, ver.By, base.At, base.By));
  if (!ins.ok()) {
    // A name already taken is noticed by the insert itself, not by a lookup beforehand, so there
    // is no gap in which another caller could take the name between the two.
    if (isUnique(ins.error())) return ErrDuplicate;
    return ins.error();
  }
  int64_t id = ins->last_insert_id;
  // An unknown role fails the creation as a whole: the account row is in the same transaction and
  // goes with it.
  ZEVRA_RETURN_IF_ERROR(setRolesTx(tx, id, roles));
  ZEVRA_RETURN_IF_ERROR(commitTouched(tx));
  return id;
}

Error Store::SetRoles(const Context& ctx, int64_t user_id, const std::vector<std::string>& roles) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(setRolesTx(tx, user_id, roles));
  // Has to follow setRolesTx. Taking the admin role from the sole enabled admin gives a count of
  // 0, and returning here keeps the old roles.
  ZEVRA_RETURN_IF_ERROR(assertAdminRemainsTx(tx));
  ZEVRA_RETURN_IF_ERROR(bumpUserTx(tx, user_id));
  return commitTouched(tx);
}

namespace {

// One statement: a new password lifts both locks and the must-change mark,
// and leaves the Linux password out of step until it is set too.
constexpr const char* kSetPasswordSQL =
    "UPDATE users SET pw_hash = ?, nt_hash = ?, failed_logins = 0, locked_until = 0, "
    "outside_failed_logins = 0, outside_locked_until = 0, must_change_pw = 0, linux_pw = 1, updated_at = ?, ";

}  // namespace

// Changes the password and leaves sessions and phones alone; SetPasswordEnding also ends them. The
// shared SQL ends in a comma, so kBump must be appended to it before the WHERE clause.
Error Store::SetPassword(const Context& ctx, int64_t user_id, const std::string& password) {
  ZEVRA_ASSIGN_OR_RETURN(std::string hash, secret::NewHash(password));
  std::string nt = secret::NTHash(password);
  Error err = exec(ctx, std::string(kSetPasswordSQL) + kBump + " WHERE id = ?",
                   join(sql::Values(hash, nt, nowSec()), join(verArgs(), sql::Values(user_id))))
                  .error();
  touch(err);
  return err;
}

// The new password and the end of the old sign-ins commit together, so a failure leaves both as
// they were. keep is the token_fp of the session that stays, usually meaningful for someone
// changing a password while signed in; an empty keep ends them all.
Result<Ended> Store::SetPasswordEnding(const Context& ctx, int64_t user_id, const std::string& password,
                                       const std::string& keep) {
  ZEVRA_ASSIGN_OR_RETURN(std::string hash, secret::NewHash(password));
  std::string nt = secret::NTHash(password);
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec(std::string(kSetPasswordSQL) + kBump + " WHERE id = ?",
                                join(sql::Values(hash, nt, nowSec()), join(verArgs(), sql::Values(user_id))))
                            .error());
  ZEVRA_ASSIGN_OR_RETURN(Ended ended, endSignInsTx(tx, user_id, keep));
  ZEVRA_RETURN_IF_ERROR(commitTouched(tx));
  return ended;
}

Result<Ended> Store::endSignInsTx(Tx& tx, int64_t user_id, const std::string& keep) {
  // Set only when keep names a session of this very account and that session has a phone. A
  // fingerprint belonging to another account finds no row here and protects no phone.
  std::optional<int64_t> keep_phone;
  if (!keep.empty()) {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT phone_id FROM sessions WHERE token_fp = ? AND user_id = ?",
                                                  sql::Values(keep, user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) keep_phone = st.OptInt64(0);
  }
  Ended out;
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult sessions, tx.Exec("DELETE FROM sessions WHERE user_id = ? AND token_fp <> ?",
                                                           sql::Values(user_id, keep)));
  out.sessions = sessions.rows_affected;
  // Their sessions went above, all but the one kept, whose phone stays.
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult phones, tx.Exec("DELETE FROM phones WHERE user_id = ? AND id <> ?",
                                                         sql::Values(user_id, keep_phone.value_or(0))));
  // The delete above is given 0 when there is no phone to keep. A null there would make the
  // comparison null for every row, and no phone would be deleted.
  out.phones = phones.rows_affected;
  return out;
}

// Marks accounts whose password is one of the candidates and returns their names. It works in
// three passes: read the accounts, check the hashes, write the marks. The marks are separate
// statements, so an error part-way comes back together with the names already marked.
Flagged Store::FlagPasswords(const Context& ctx, const std::vector<std::string>& candidates) {
  struct account {
    int64_t id;
    std::string username;
    std::string hash;
  };
  std::vector<account> accounts;
  {
    Result<sql::Lease> c = pool_->Acquire(ctx);
    if (!c.ok()) return Flagged{{}, c.error()};
    Result<sql::Stmt> st = (*c)->Query("SELECT id, username, pw_hash, must_change_pw FROM users ORDER BY id");
    if (!st.ok()) return Flagged{{}, st.error()};
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return Flagged{{}, row.error()};
      if (!*row) break;
      // An account that already carries the mark is left out, which saves its hash checks and a
      // needless new version stamp.
      if (st->Int64(3) == 1) continue;
      accounts.push_back({st->Int64(0), st->Text(1), st->Text(2)});
    }
  }
  // The checks are slow (a full hash each); they run with no connection held.
  std::vector<const account*> hits;
  for (const account& a : accounts) {
    for (const std::string& cand : candidates) {
      // An empty candidate is passed over without a hash check. The cost grows with both lists: 50
      // accounts and 4 candidates can take 200 checks.
      if (cand.empty()) continue;
      if (secret::CheckPass(cand, a.hash).ok()) {
        // The pointers stay valid because accounts is not changed after it has been read. One hit
        // is enough, so the remaining candidates are skipped.
        hits.push_back(&a);
        break;
      }
    }
  }
  Flagged out;
  for (const account* a : hits) {
    Error err = exec(ctx, std::string("UPDATE users SET must_change_pw = 1, updated_at = ?, ") + kBump + " WHERE id = ?",
                     join(sql::Values(nowSec()), join(verArgs(), sql::Values(a->id))))
                    .error();
    if (!err.ok()) {
      out.err = err;
      return out;
    }
    out.usernames.push_back(a->username);
  }
  if (!out.usernames.empty()) touch(Error());
  return out;
}

Error Store::SetDisplayName(const Context& ctx, int64_t user_id, const std::string& name) {
  Result<sql::ExecResult> r =
      exec(ctx, std::string("UPDATE users SET display_name = ?, updated_at = ?, ") + kBump + " WHERE id = ?",
           join(sql::Values(trimSpace(name), nowSec()), join(verArgs(), sql::Values(user_id))));
  if (!r.ok()) return r.error();
  // SQLite counts the rows an UPDATE matches, even if the values stay the same. Zero therefore
  // means there is no such account, and saving an unchanged name still succeeds.
  if (r->rows_affected == 0) return ErrNotFound;
  touch(Error());
  return Error();
}

Result<Ended> Store::SetDisabled(const Context& ctx, int64_t user_id, bool disabled) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec(std::string("UPDATE users SET disabled = ?, updated_at = ?, ") + kBump + " WHERE id = ?",
                                join(sql::Values(disabled ? 1 : 0, nowSec()), join(verArgs(), sql::Values(user_id))))
                            .error());
  Ended ended;
  // Enabling an account ends nothing and cannot lower the number of admins, so both steps belong
  // to disabling. The row is updated first because the admin count reads the disabled column.
  if (disabled) {
    ZEVRA_ASSIGN_OR_RETURN(ended, endSignInsTx(tx, user_id, ""));
    ZEVRA_RETURN_IF_ERROR(assertAdminRemainsTx(tx));
  }
  ZEVRA_RETURN_IF_ERROR(commitTouched(tx));
  return ended;
}

Result<Ended> Store::DeleteUser(const Context& ctx, int64_t user_id) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(buryTx(tx, user_id));
  // Ended here rather than by the rows' cascade, so that they are counted.
  ZEVRA_ASSIGN_OR_RETURN(Ended ended, endSignInsTx(tx, user_id, ""));
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, tx.Exec("DELETE FROM users WHERE id = ?", sql::Values(user_id)));
  if (r.rows_affected == 0) return ErrNotFound;  // the rollback takes the tombstone too
  // Counted after the delete, so the removed account is no longer among the admins. If it was the
  // last one, the rollback brings back its row, sessions and phones and drops the tombstone.
  ZEVRA_RETURN_IF_ERROR(assertAdminRemainsTx(tx));
  ZEVRA_RETURN_IF_ERROR(commitTouched(tx));
  return ended;
}

Result<std::vector<Role>> Store::ListRoles(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  // The id is kept beside each role for the grants query below. The block closes the role rows
  // before the same connection is used for those queries.
  std::vector<std::pair<int64_t, Role>> roles;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT id, name, description, builtin FROM roles ORDER BY name"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      Role r;
      r.Name = st.Text(1);
      r.Description = st.Text(2);
      r.Builtin = st.Int64(3) == 1;
      roles.emplace_back(st.Int64(0), std::move(r));
    }
  }
  std::vector<Role> out;
  for (auto& [id, r] : roles) {
    // grantsOfRole
    ZEVRA_ASSIGN_OR_RETURN(r.Grants,
                           column(*c, "SELECT pattern FROM role_grants WHERE role_id = ? ORDER BY pattern",
                                  sql::Values(id)));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- the Linux password's step ----

Result<LinuxPassword> Store::LinuxPasswordOf(const Context& ctx, int64_t user_id) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT linux_pw FROM users WHERE id = ?", sql::Values(user_id)));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound;
  // A new account starts at 2, a password set here moves it to 1, and LinuxPasswordInStep moves it
  // to 0. LinuxPasswordLocked turns 1 into 2. Values other than 0 and 1 are reported as locked.
  switch (st.Int64(0)) {
    case 0:
      return LinuxPassword::kInStep;
    case 1:
      return LinuxPassword::kToLock;
    default:
      return LinuxPassword::kLocked;
  }
}

// Suppose a sign-in with the old password gets here after a new one was stored: its share hash no
// longer matches, no row changes and linux_pw stays 1. That outcome is not reported as an error.
// The update does not look at the current state, so it can lead from 2 straight to 0.
Error Store::LinuxPasswordInStep(const Context& ctx, int64_t user_id, const std::string& password) {
  // The share hash tells, at the cost of one MD4, whether password is still
  // the account's: a newer one may have come meanwhile, whose Linux copy is
  // still owed. Every password set here writes both hashes; one that came
  // without its share hash gets it at its first sign-in, before this.
  return exec(ctx, "UPDATE users SET linux_pw = 0 WHERE id = ? AND nt_hash = ?",
              sql::Values(user_id, secret::NTHash(password)))
      .error();
}

// Lists accounts in state 1 by username, which is also what LinuxPasswordLocked takes to record
// that the lock was done.
Result<std::vector<std::string>> Store::LinuxPasswordsToLock(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return column(*c, "SELECT username FROM users WHERE linux_pw = 1 ORDER BY username", {});
}

// Moves an account on only from state 1. If LinuxPasswordInStep has set 0 in the meantime, a late
// call changes nothing.
Error Store::LinuxPasswordLocked(const Context& ctx, const std::string& username) {
  return exec(ctx, "UPDATE users SET linux_pw = 2 WHERE username = ? AND linux_pw = 1", sql::Values(username))
      .error();
}

}  // namespace zevra::store
