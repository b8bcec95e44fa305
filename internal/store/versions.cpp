// Version stamps of accounts, tombstones of deleted ones, and SSH keys.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

// Returns the new account's stamp and the tombstone it replaces, or an empty Stamp when the name
// has none. With a tombstone at 1000, a clock at 900 gives 1001 and a clock at 1200 gives 1200.
// The tombstone is deleted in the same transaction, so it goes only if the caller's transaction
// commits.
Result<std::pair<Stamp, Stamp>> Store::newVersionTx(Tx& tx, const std::string& username) {
  int64_t now = nowMs();
  std::string by = Origin();
  std::optional<Stamp> tomb;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT ver_at, ver_by FROM account_tombstones WHERE username = ?",
                                                  sql::Values(username)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) tomb = Stamp{st.Int64(0), st.Text(1)};
  }
  if (!tomb) return std::make_pair(Stamp{now, by}, Stamp{});
  // The new account is a change made after the deletion, so it wins
  // against the deletion everywhere, whatever the clocks say.
  Stamp ver{tomb->At < now ? now : tomb->At + 1, by};
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM account_tombstones WHERE username = ?", sql::Values(username)).error());
  return std::make_pair(ver, *tomb);
}

// Copies the name and version out of the users row, so it must run while that row still exists;
// with no such row it inserts nothing. A row at 500 and a bound time of 400 give a tombstone at
// 501, with base_at keeping 500.
Error Store::buryTx(Tx& tx, int64_t user_id) {
  std::vector<sql::Value> args = verArgs();
  args.emplace_back(std::in_place_type<int64_t>, user_id);
  return tx
      .Exec("INSERT INTO account_tombstones (username, ver_at, ver_by, base_at, base_by) "
            "SELECT username, MAX(?, ver_at + 1), ?, ver_at, ver_by FROM users WHERE id = ? "
            "ON CONFLICT(username) DO UPDATE SET ver_at = excluded.ver_at, ver_by = excluded.ver_by, "
            "base_at = excluded.base_at, base_by = excluded.base_by",
            args)
      .error();
}

Error Store::SetSSHKeys(const Context& ctx, int64_t user_id, const std::optional<std::vector<std::string>>& keys) {
  // No value and an empty list are stored alike.
  std::string text = encodeStrings(keys.value_or(std::vector<std::string>{}));
  Error err = exec(ctx, std::string("UPDATE users SET ssh_keys = ?, ") + kBump + " WHERE id = ?",
                   join(sql::Values(text), join(verArgs(), sql::Values(user_id))))
                  .error();
  touch(err);
  return err;
}

// Fills in only a NULL column, so keys already set are kept, and unlike SetSSHKeys it does not
// bump the version.
Error Store::NoteSSHKeys(const Context& ctx, const std::string& username, const std::vector<std::string>& keys) {
  return exec(ctx, "UPDATE users SET ssh_keys = ? WHERE username = ? AND ssh_keys IS NULL",
              sql::Values(encodeStrings(keys), username))
      .error();
}

Result<std::vector<std::string>> Store::SSHKeysUnknown(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return column(*c, "SELECT username FROM users WHERE ssh_keys IS NULL ORDER BY username", {});
}

}  // namespace zevra::store
