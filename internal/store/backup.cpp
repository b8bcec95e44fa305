// The accounts part of a backup: who can sign in, with which password,
// second factor and roles. A restore replaces the accounts as a whole and
// takes them as they are, without the last-administrator rule: the restore
// around it can be undone, and the backup is what the owner asked for.
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace json = base::json;
namespace sql = base::sqlite;
using json::kOmitEmpty;

// Accounts are matched by username, since a record carries no id. Export reads the user rows and
// then the roles of each over one connection. Restore first checks the whole list, then works in a
// single transaction: it updates the accounts that exist, inserts the others, sets the roles of
// both, and deletes the accounts the backup does not name. An error on the way returns before
// commitTouched, so the restore takes effect as a whole or not at all.
void BackupUser::JsonFields(json::Fields& f) {
  f("username", Username);
  f("display_name", DisplayName, kOmitEmpty);
  f("pw_hash", PwHash);
  f("totp_secret", TOTPSecret, kOmitEmpty);
  f("totp_enabled", TOTPEnabled);
  f("disabled", Disabled);
  f("roles", Roles);
  f("nt_hash", NTHash, kOmitEmpty);
}

Result<std::vector<BackupUser>> Store::ExportUsersForBackup(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  std::vector<BackupUser> out;
  // Runs parallel to out: ids[i] is the row that out[i] came from. The id serves only to look up
  // the roles and does not go into the record.
  std::vector<int64_t> ids;
  {
    // The braces end the statement before rolesOf uses the same connection.
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT id, username, display_name, pw_hash, totp_secret, "
                                                  "totp_enabled, disabled, nt_hash FROM users ORDER BY id"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ids.push_back(st.Int64(0));
      BackupUser u;
      u.Username = st.Text(1);
      u.DisplayName = st.Text(2);
      u.PwHash = st.Text(3);
      u.TOTPSecret = st.Text(4);
      u.TOTPEnabled = st.Int64(5) == 1;
      u.Disabled = st.Int64(6) == 1;
      u.NTHash = st.Text(7);
      out.push_back(std::move(u));
    }
  }
  for (size_t i = 0; i < ids.size(); i++) {
    ZEVRA_ASSIGN_OR_RETURN(out[i].Roles, rolesOf(*c, ids[i]));
  }
  return out;
}

Error Store::ReplaceUsersFromBackup(const Context& ctx, const std::vector<BackupUser>& users, const std::string& keep) {
  if (users.empty()) {
    return base::errors::New("the backup contains no accounts; restoring it would leave no way to sign in");
  }
  // Every record is looked at before anything is written.
  for (const BackupUser& u : users) {
    if (u.Username.empty() || u.PwHash.empty()) {
      return Errorf("an account in the backup has no username or no password, so it could never be signed in to: %q",
                    u.Username);
    }
  }
  // From here on every failure returns without reaching commitTouched, so rows already written for
  // earlier records do not stay.
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  std::vector<std::pair<int64_t, std::string>> existing;
  // The password hashes as they were before the restore, to tell a changed password from one that
  // stays.
  std::map<int64_t, std::string> hash_of;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT id, username, pw_hash FROM users ORDER BY id"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      existing.emplace_back(st.Int64(0), st.Text(1));
      hash_of[st.Int64(0)] = st.Text(2);
    }
  }
  // Filled once, before any write, and not extended by the inserts below. A new name that the
  // backup holds twice is therefore inserted twice, and the second insert fails on the unique
  // username.
  std::map<std::string, int64_t> id_of;
  for (const auto& [id, name] : existing) id_of.emplace(name, id);

  std::map<std::string, bool> restored;
  for (const BackupUser& u : users) {
    restored[u.Username] = true;
    const int64_t now = nowSec();
    int64_t id = 0;
    auto it = id_of.find(u.Username);
    if (it != id_of.end()) {
      id = it->second;
      // A password put back is a new one to whatever the one it replaces
      // opened: those sessions and phones end (all but the session doing
      // the restore), and the Linux password is out of step with it.
      const bool new_password = hash_of[id] != u.PwHash;
      // Columns not named here, such as created_at, must_change_pw and ssh_keys, keep their
      // values. The arguments follow the order of the placeholders: the fields, then new_password
      // for the CASE, then verArgs for kBump, then the id.
      Error err =
          tx.Exec(std::string("UPDATE users SET display_name = ?, pw_hash = ?, nt_hash = ?, totp_secret = ?, "
                              "totp_enabled = ?, disabled = ?, updated_at = ?, "
                              "linux_pw = CASE WHEN ? THEN 1 ELSE linux_pw END, ") +
                      kBump + " WHERE id = ?",
                  join(sql::Values(u.DisplayName, u.PwHash, ntOf(u.NTHash), u.TOTPSecret, u.TOTPEnabled, u.Disabled,
                                   now, new_password),
                       join(verArgs(), sql::Values(id))))
              .error();
      // A disabled account loses its phones even when its password stays the same. Each step runs
      // only if the one before it succeeded.
      if (err.ok() && u.Disabled) err = deletePhonesTx(tx, "user_id = ?", id);
      if (err.ok() && new_password) err = endSignInsTx(tx, id, keep).error();
      if (!err.ok()) return Errorf("restoring %q: %w", u.Username, err);
    } else {
      // For a name that was deleted earlier, the base is the version of its tombstone, so the new
      // row counts as later than the deletion.
      Result<std::pair<Stamp, Stamp>> stamps = newVersionTx(tx, u.Username);
      if (!stamps.ok()) return Errorf("restoring %q: %w", u.Username, stamps.error());
      const auto& [ver, base] = *stamps;
      Result<sql::ExecResult> ins =
          tx.Exec("INSERT INTO users (username, display_name, pw_hash, nt_hash, totp_secret, totp_enabled, disabled, "
                  "created_at, updated_at, ver_at, ver_by, base_at, base_by, linux_pw) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 2)",
                  sql::Values(u.Username, u.DisplayName, u.PwHash, ntOf(u.NTHash), u.TOTPSecret, u.TOTPEnabled,
                              u.Disabled, now, now, ver.At, ver.By, base.At, base.By));
      if (!ins.ok()) return Errorf("restoring %q: %w", u.Username, ins.error());
      id = ins->last_insert_id;
    }
    // Runs after the row exists, because a new account has its id only from the insert. One
    // unknown role fails the whole restore.
    if (Error err = setRolesTx(tx, id, u.Roles); !err.ok()) return Errorf("restoring the roles of %q: %w", u.Username, err);
  }

  for (const auto& [id, name] : existing) {
    if (restored.count(name) > 0) continue;
    // The account is buried while its row is still there; the row itself goes last, after the
    // sessions, phones and roles that refer to it. The first error skips the remaining deletes.
    Error err = buryTx(tx, id);
    for (const char* q : {"DELETE FROM sessions WHERE user_id = ?", "DELETE FROM phones WHERE user_id = ?",
                          "DELETE FROM user_roles WHERE user_id = ?", "DELETE FROM users WHERE id = ?"}) {
      if (!err.ok()) break;
      err = tx.Exec(q, sql::Values(id)).error();
    }
    if (!err.ok()) return Errorf("removing %q: %w", name, err);
  }
  return commitTouched(tx);
}

}  // namespace zevra::store
