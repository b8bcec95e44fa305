// The account-sharing record that paired machines exchange, and the merge
// of another machine's record into this one. The merge takes whole
// accounts and roles by their version stamps; fields are never mixed.
#include <algorithm>
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/rbac/rbac.h"
#include "internal/store/internal.h"
#include "internal/store/sharing_internal.h"
#include "internal/store/store.h"

namespace zevra::base::json {

// Written like any list of names, left out when empty; read so that a list
// never sent stays apart from an empty one.
template <>
struct Codec<store::RoleNames> {
  static void Encode(Encoder& e, const store::RoleNames& v) { Codec<std::vector<std::string>>::Encode(e, v.names); }
  static Error Decode(Decoder& d, store::RoleNames& v) {
    if (d.Peek() == Decoder::Kind::kNull) {
      d.Skip();
      v = store::RoleNames{};
      return Error();
    }
    ZEVRA_RETURN_IF_ERROR(Codec<std::vector<std::string>>::Decode(d, v.names));
    v.sent = true;
    return Error();
  }
  static bool Empty(const store::RoleNames& v) { return v.names.empty(); }
  static std::string TypeName() { return "[]string"; }
};

}  // namespace zevra::base::json

namespace zevra::store {

using base::format::Errorf;
namespace json = base::json;
namespace sql = base::sqlite;
using json::kOmitEmpty;

// ---- the record's JSON form, which the other machine reads ----

void SharedAccount::JsonFields(json::Fields& f) {
  f("username", Username);
  f("deleted", Deleted, kOmitEmpty);
  f("display_name", DisplayName, kOmitEmpty);
  f("pw_hash", PwHash, kOmitEmpty);
  f("totp_secret", TOTPSecret, kOmitEmpty);
  f("nt_hash", NTHash, kOmitEmpty);
  f("totp_enabled", TOTPEnabled, kOmitEmpty);
  f("disabled", Disabled, kOmitEmpty);
  f("must_change", MustChange, kOmitEmpty);
  f("roles", Roles, kOmitEmpty);
  f("home", Home, kOmitEmpty);
  f("ssh_keys", SSHKeys, kOmitEmpty);
  f("ver", Ver);
  f("base", Base);
  f("updated", Updated, kOmitEmpty);
}

void SharedRole::JsonFields(json::Fields& f) {
  f("name", Name);
  f("description", Description, kOmitEmpty);
  f("builtin", Builtin, kOmitEmpty);
  f("grants", Grants);
  f("ver", Ver);
  f("base", Base);
}

void AccountSet::JsonFields(json::Fields& f) {
  f("accounts", Accounts);
  f("roles", Roles);
}

void Change::JsonFields(json::Fields& f) {
  f("kind", Kind);
  f("name", Name);
  f("what", What);
  f("by", By);
  f("at", At);
}

// ---- small rules ----

std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool jsonEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return sameJSON(a, b);
}

bool sameRole(const SharedRole& a, const SharedRole& b) {
  return a.Description == b.Description && sortedCopy(a.Grants) == sortedCopy(b.Grants);
}

bool sameAccount(const SharedAccount& a, const SharedAccount& b, bool with_home) {
  if (a.Deleted || b.Deleted) return a.Deleted && b.Deleted;
  if (a.DisplayName != b.DisplayName || a.PwHash != b.PwHash || a.TOTPSecret != b.TOTPSecret) return false;
  if (a.TOTPEnabled != b.TOTPEnabled || a.Disabled != b.Disabled || a.MustChange != b.MustChange) return false;
  if (sortedCopy(a.Roles.names) != sortedCopy(b.Roles.names)) return false;
  // An empty key list and none at all are the same account: a machine
  // keeps no record where the other keeps an empty one.
  static const std::vector<std::string> kNoKeys;
  if (a.SSHKeys.value_or(kNoKeys) != b.SSHKeys.value_or(kNoKeys)) return false;
  if (!with_home) return true;
  return jsonEqual(a.Home.view(), b.Home.view()) && a.NTHash == b.NTHash;
}

bool validGrant(std::string_view g) {
  // Patterns that the matcher takes but no grant list of this system
  // would hold: long ones, and ones with white space that would not
  // survive a round through a form or a log line.
  return rbac::Valid(g) && g.size() < 200 && g.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::string aheadWhat(const Stamp& v) {
  return "it was made at " + base::time::UnixMilli(v.At).UTC().Format("2 Jan 2006, 15:04") +
         " UTC by that zevra's clock, which is further ahead of this one's than a day";
}

namespace {

// A stored key list, or none when the text is not a list of texts: such a
// record would tell the other machine something nobody set.
std::optional<std::vector<std::string>> keysOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimSpace(*text);
  if (t.empty() || t[0] != '[') return std::nullopt;
  Result<std::vector<std::string>> keys = json::Decode<std::vector<std::string>>(t);
  if (!keys.ok()) return std::nullopt;
  return *keys;
}

Change change(std::string kind, std::string name, std::string what, const Stamp& v) {
  return Change{std::move(kind), std::move(name), std::move(what), v.By, v.At};
}

}  // namespace

// ---- reading the record ----

Result<AccountSet> Store::accountsFrom(Conn& q) {
  AccountSet out;
  std::vector<int64_t> ids;
  {
    ZEVRA_ASSIGN_OR_RETURN(
        sql::Stmt st,
        q.Query("SELECT u.id, u.username, u.display_name, u.pw_hash, u.totp_secret, u.totp_enabled, u.disabled, "
                "u.must_change_pw, u.ssh_keys, u.ver_at, u.ver_by, u.base_at, u.base_by, u.updated_at, u.nt_hash, "
                "COALESCE(p.body, '') FROM users u "
                "LEFT JOIN user_prefs p ON p.user_id = u.id AND p.scope = 'core' ORDER BY u.username"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      SharedAccount a;
      ids.push_back(st.Int64(0));
      a.Username = st.Text(1);
      a.DisplayName = st.Text(2);
      a.PwHash = st.Text(3);
      a.TOTPSecret = st.Text(4);
      a.TOTPEnabled = st.Int64(5) == 1;
      a.Disabled = st.Int64(6) == 1;
      a.MustChange = st.Int64(7) == 1;
      a.SSHKeys = keysOf(st.OptText(8));
      a.Ver = Stamp{st.Int64(9), st.Text(10)};
      a.Base = Stamp{st.Int64(11), st.Text(12)};
      a.Updated = st.Int64(13);
      a.NTHash = st.Text(14);
      if (std::optional<std::string> home = homeOf(st.Bytes(15))) a.Home = json::Raw(std::move(*home));
      out.Accounts.push_back(std::move(a));
    }
  }
  // The rows are closed before the follow-up queries.
  for (size_t i = 0; i < ids.size(); i++) {
    ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> roles, rolesOf(q, ids[i]));
    out.Accounts[i].Roles = RoleNames{sortedCopy(std::move(roles)), true};
  }
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, q.Query("SELECT username, ver_at, ver_by, base_at, base_by "
                                                 "FROM account_tombstones ORDER BY username"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      SharedAccount a;
      a.Username = st.Text(0);
      a.Deleted = true;
      a.Ver = Stamp{st.Int64(1), st.Text(2)};
      a.Base = Stamp{st.Int64(3), st.Text(4)};
      out.Accounts.push_back(std::move(a));
    }
  }
  std::vector<int64_t> role_ids;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, q.Query("SELECT id, name, description, builtin, ver_at, ver_by, base_at, "
                                                 "base_by FROM roles ORDER BY name"));
    for (;;) {
      ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      SharedRole r;
      role_ids.push_back(st.Int64(0));
      r.Name = st.Text(1);
      r.Description = st.Text(2);
      r.Builtin = st.Int64(3) == 1;
      r.Ver = Stamp{st.Int64(4), st.Text(5)};
      r.Base = Stamp{st.Int64(6), st.Text(7)};
      out.Roles.push_back(std::move(r));
    }
  }
  for (size_t i = 0; i < role_ids.size(); i++) {
    ZEVRA_ASSIGN_OR_RETURN(out.Roles[i].Grants,
                           column(q, "SELECT pattern FROM role_grants WHERE role_id = ? ORDER BY pattern",
                                  sql::Values(role_ids[i])));
  }
  return out;
}

Result<AccountSet> Store::Accounts(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return accountsFrom(*c);
}

// ---- the administrator guard ----

bool Store::fullControlHeldTx(Tx& tx) {
  Result<sql::Stmt> st = tx.Query(
      "SELECT 1 FROM role_grants g JOIN user_roles ur ON ur.role_id = g.role_id "
      "JOIN users u ON u.id = ur.user_id WHERE g.pattern = '**' AND u.disabled = 0 LIMIT 1");
  if (!st.ok()) return false;
  Result<bool> row = st->Step();
  return row.ok() && *row;
}

bool Store::adminKeptTx(Tx& tx) { return assertAdminRemainsTx(tx).ok() && fullControlHeldTx(tx); }

Error Store::item(Tx& tx, const std::function<Error()>& f) {
  // A machine without an administrator before the item is not held to
  // keeping one: the first accounts of a new machine come this way.
  const bool had = adminKeptTx(tx);
  ZEVRA_RETURN_IF_ERROR(tx.Exec("SAVEPOINT item").error());
  Error err = f();
  if (err.ok() && had && !adminKeptTx(tx)) {
    err = Error::Wrap("it would leave no administrator here", ErrLastAdmin);
  }
  if (!err.ok()) {
    (void)tx.Exec("ROLLBACK TO item");
    (void)tx.Exec("RELEASE item");
    return err;
  }
  return tx.Exec("RELEASE item").error();
}

// ---- applying one role or account ----

Error Store::applyRoleTx(Tx& tx, const SharedRole& r) {
  std::optional<int64_t> id;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT id FROM roles WHERE name = ?", sql::Values(r.Name)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) id = st.Int64(0);
  }
  if (!id) {
    // A role made by sharing is never built in, whatever the other side
    // says: built-in roles come only with this machine's own schema.
    ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult ins,
                           tx.Exec("INSERT INTO roles (name, description, builtin, ver_at, ver_by, base_at, base_by) "
                                   "VALUES (?, ?, 0, ?, ?, ?, ?)",
                                   sql::Values(r.Name, r.Description, r.Ver.At, r.Ver.By, r.Base.At, r.Base.By)));
    id = ins.last_insert_id;
  } else {
    ZEVRA_RETURN_IF_ERROR(tx.Exec("UPDATE roles SET description = ?, ver_at = ?, ver_by = ?, base_at = ?, base_by = ? "
                                  "WHERE id = ?",
                                  sql::Values(r.Description, r.Ver.At, r.Ver.By, r.Base.At, r.Base.By, *id))
                              .error());
  }
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM role_grants WHERE role_id = ?", sql::Values(*id)).error());
  for (const std::string& g : r.Grants) {
    if (!validGrant(g)) continue;
    ZEVRA_RETURN_IF_ERROR(
        tx.Exec("INSERT OR IGNORE INTO role_grants (role_id, pattern) VALUES (?, ?)", sql::Values(*id, g)).error());
  }
  return Error();
}

Error Store::applyAccountTx(Tx& tx, const SharedAccount& a, std::optional<Ended>* ended) {
  std::optional<int64_t> id;
  std::string old_hash;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st,
                           tx.Query("SELECT id, pw_hash FROM users WHERE username = ?", sql::Values(a.Username)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) {
      id = st.Int64(0);
      old_hash = st.Text(1);
    }
  }
  const bool existed = id.has_value();
  if (a.Deleted) {
    if (id) {
      // Phones go with the row, through the schema's cascade.
      for (const char* q : {"DELETE FROM sessions WHERE user_id = ?", "DELETE FROM user_roles WHERE user_id = ?",
                            "DELETE FROM user_prefs WHERE user_id = ?", "DELETE FROM users WHERE id = ?"}) {
        ZEVRA_RETURN_IF_ERROR(tx.Exec(q, sql::Values(*id)).error());
      }
    }
    return tx
        .Exec("INSERT INTO account_tombstones (username, ver_at, ver_by, base_at, base_by) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(username) DO UPDATE SET ver_at = excluded.ver_at, ver_by = excluded.ver_by, "
              "base_at = excluded.base_at, base_by = excluded.base_by",
              sql::Values(a.Username, a.Ver.At, a.Ver.By, a.Base.At, a.Base.By))
        .error();
  }
  if (a.PwHash.empty()) return base::errors::New("it has no password");
  std::optional<std::string> keys;
  if (a.SSHKeys) keys = encodeStrings(*a.SSHKeys);
  const int64_t now = nowSec();
  if (!id) {
    ZEVRA_ASSIGN_OR_RETURN(
        sql::ExecResult ins,
        tx.Exec("INSERT INTO users (username, display_name, pw_hash, totp_secret, totp_enabled, disabled, "
                "must_change_pw, nt_hash, ssh_keys, created_at, updated_at, ver_at, ver_by, base_at, base_by, "
                "linux_pw) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 2)",
                sql::Values(a.Username, a.DisplayName, a.PwHash, a.TOTPSecret, a.TOTPEnabled, a.Disabled,
                            a.MustChange, ntOf(a.NTHash), keys, now, now, a.Ver.At, a.Ver.By, a.Base.At,
                            a.Base.By)));
    id = ins.last_insert_id;
  } else {
    // An absent key list leaves the column as it is, and a sent [] leaves
    // an account without a key record still without one. A password
    // that arrives leaves the Linux one out of step.
    ZEVRA_RETURN_IF_ERROR(
        tx.Exec("UPDATE users SET display_name = ?, totp_secret = ?, totp_enabled = ?, disabled = ?, "
                "must_change_pw = ?, nt_hash = ?, "
                "ssh_keys = CASE WHEN ssh_keys IS NULL AND ? = '[]' THEN NULL ELSE COALESCE(?, ssh_keys) END, "
                "linux_pw = CASE WHEN pw_hash <> ? THEN 1 ELSE linux_pw END, pw_hash = ?, "
                "updated_at = ?, ver_at = ?, ver_by = ?, base_at = ?, base_by = ? WHERE id = ?",
                sql::Values(a.DisplayName, a.TOTPSecret, a.TOTPEnabled, a.Disabled, a.MustChange, ntOf(a.NTHash),
                            keys, keys, a.PwHash, a.PwHash, now, a.Ver.At, a.Ver.By, a.Base.At, a.Base.By, *id))
            .error());
  }
  ZEVRA_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM account_tombstones WHERE username = ?", sql::Values(a.Username)).error());
  // A new password ends what the old one opened here, as a change made
  // here does: the sessions and phones of whoever knew it.
  const bool new_password = existed && old_hash != a.PwHash;
  if (a.Disabled || new_password) {
    ZEVRA_ASSIGN_OR_RETURN(Ended gone, endSignInsTx(tx, *id, ""));
    if (new_password && ended != nullptr) *ended = gone;
  }
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM user_roles WHERE user_id = ?", sql::Values(*id)).error());
  for (const std::string& name : a.Roles.names) {
    ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult link,
                           tx.Exec("INSERT OR IGNORE INTO user_roles (user_id, role_id) "
                                   "SELECT ?, id FROM roles WHERE name = ?",
                                   sql::Values(*id, name)));
    if (link.rows_affected > 0) continue;
    // Nothing inserted: a name given twice, or a role this machine lacks.
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT COUNT(*) FROM roles WHERE name = ?", sql::Values(name)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row || st.Int64(0) == 0) return Errorf("its role %s is not on this zevra", name);
  }
  return setHomeTx(tx, *id, a.Home);
}

Error Store::setHomeTx(Tx& tx, int64_t user_id, const json::Raw& home) {
  std::string body;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT body FROM user_prefs WHERE user_id = ? AND scope = 'core'",
                                                  sql::Values(user_id)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) body = st.Bytes(0);
  }
  std::map<std::string, json::Raw> members;
  if (!body.empty() && !json::Unmarshal(body, members).ok()) members.clear();
  if (!home.empty()) {
    if (home.text().size() > kMaxHomeBytes || !validJSON(home.text())) return Error();
    members["home"] = home;
  } else {
    auto it = members.find("home");
    if (it == members.end()) return Error();
    members.erase(it);
  }
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(members));
  // The merge has set the account's version already; this write leaves it.
  return tx
      .Exec("INSERT INTO user_prefs (user_id, scope, body, updated_at) VALUES (?, 'core', ?, ?) "
            "ON CONFLICT(user_id, scope) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at",
            sql::Values(user_id, text, nowSec()))
      .error();
}

// ---- the merge ----

Result<MergeResult> Store::MergeAccounts(const Context& ctx, const AccountSet& in) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  // Every comparison is made against this machine's record as it stood
  // before the first item.
  ZEVRA_ASSIGN_OR_RETURN(const AccountSet here, accountsFrom(tx.conn()));
  std::map<std::string, const SharedRole*> my_roles;
  for (const SharedRole& r : here.Roles) my_roles.emplace(r.Name, &r);
  std::map<std::string, const SharedAccount*> my_accounts;
  for (const SharedAccount& a : here.Accounts) my_accounts.emplace(a.Username, &a);
  const int64_t limit = nowMs() + kAheadLimitMs;
  MergeResult res;

  // Roles first, so that the accounts that name them find them.
  for (const SharedRole& sent : in.Roles) {
    if (!ValidUsername(sent.Name)) continue;
    auto found = my_roles.find(sent.Name);
    const SharedRole* mine = found == my_roles.end() ? nullptr : found->second;
    if (mine && !sent.Ver.After(mine->Ver)) continue;
    SharedRole r = sent;
    if (r.Base.At > limit) r.Base = Stamp{};
    if (r.Ver.At > limit) {
      res.Refused.push_back(change("role", r.Name, aheadWhat(r.Ver), r.Ver));
      continue;
    }
    if (mine && sameRole(*mine, r)) continue;
    if (Error err = item(tx, [&] { return applyRoleTx(tx, r); }); !err.ok()) {
      res.Refused.push_back(change("role", r.Name, err.message(), r.Ver));
      continue;
    }
    res.Applied.push_back(change("role", r.Name, mine ? "changed" : "made", r.Ver));
    if (mine && mine->Ver.At > 0 && mine->Ver.After(r.Base)) {
      res.Dropped.push_back(change("role", r.Name, "changed", mine->Ver));
    }
  }

  for (const SharedAccount& sent : in.Accounts) {
    if (!ValidUsername(sent.Username)) continue;
    auto found = my_accounts.find(sent.Username);
    const SharedAccount* mine = found == my_accounts.end() ? nullptr : found->second;
    if (mine && !sent.Ver.After(mine->Ver)) continue;
    SharedAccount a = sent;
    if (a.Base.At > limit) a.Base = Stamp{};
    if (a.Ver.At > limit) {
      res.Refused.push_back(change("account", a.Username, aheadWhat(a.Ver), a.Ver));
      continue;
    }
    if (!mine && a.Deleted) {
      // The deletion of an account never seen here still travels on, and
      // keeps an older copy from elsewhere from bringing it back.
      ZEVRA_RETURN_IF_ERROR(tx.Exec("INSERT OR IGNORE INTO account_tombstones (username, ver_at, ver_by, base_at, "
                                    "base_by) VALUES (?, ?, ?, ?, ?)",
                                    sql::Values(a.Username, a.Ver.At, a.Ver.By, a.Base.At, a.Base.By))
                                .error());
      continue;
    }
    if (mine && sameAccount(*mine, a, true)) {
      // The same content under a newer stamp: take the stamp only, so the
      // two machines agree on the version without a rewrite.
      ZEVRA_RETURN_IF_ERROR(
          tx.Exec("UPDATE users SET ver_at = ?, ver_by = ?, base_at = ?, base_by = ? WHERE username = ?",
                  sql::Values(a.Ver.At, a.Ver.By, a.Base.At, a.Base.By, a.Username))
              .error());
      continue;
    }
    std::optional<Ended> ended;
    if (Error err = item(tx, [&] { return applyAccountTx(tx, a, &ended); }); !err.ok()) {
      res.Refused.push_back(change("account", a.Username, err.message(), a.Ver));
      continue;
    }
    if (ended) res.NewPasswords.push_back({a.Username, *ended});
    const char* what = a.Deleted ? "deleted" : (!mine || mine->Deleted) ? "made" : "changed";
    res.Applied.push_back(change("account", a.Username, what, a.Ver));
    if (mine && mine->Ver.At > 0 && mine->Ver.After(a.Base)) {
      res.Dropped.push_back(change("account", a.Username, mine->Deleted ? "deleted" : "changed", mine->Ver));
    }
    if (!a.Deleted && a.SSHKeys) {
      const bool had_record = mine && !mine->Deleted && mine->SSHKeys.has_value();
      if (had_record ? *mine->SSHKeys != *a.SSHKeys : !a.SSHKeys->empty()) res.KeysChanged.push_back(a.Username);
    }
  }

  Error err = tx.Commit();
  tx = Tx();  // the connection goes back before the hook runs
  if (!err.ok()) return err;
  if (!res.Applied.empty()) touch(Error());
  return res;
}

}  // namespace zevra::store
