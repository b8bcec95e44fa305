// Before two machines start sharing accounts, the same name may stand for
// different content on each. These are the clashes a person settles one by
// one; the settling writes a stamp that makes the choice win on both sides
// at the next ordinary merge.
#include <algorithm>
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/store/internal.h"
#include "internal/store/sharing_internal.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace json = base::json;
namespace sql = base::sqlite;

namespace {

// How far ahead of this machine's clock a settling stamp may go. It is
// kept well inside what a merge takes from another machine.
constexpr int64_t kChosenBoundMs = 12 * 3600 * 1000;

using Summary = std::map<std::string, json::Raw>;

template <class T>
json::Raw raw(const T& v) {
  // Texts, numbers, flags, lists of texts and times always encode.
  return json::ToRaw(v).value_or(json::Raw("null"));
}

json::Raw summaryText(const Summary& s) { return raw(s); }

// Neither summary shows a hash, a secret, the must-change mark or the Home
// member: the person choosing sees only what tells two copies apart.
json::Raw roleSummary(const SharedRole& r) {
  return summaryText({{"description", raw(r.Description)}, {"grants", raw(r.Grants)}});
}

json::Raw accountSummary(const SharedAccount& a) {
  if (a.Deleted) {
    return summaryText({{"deleted", raw(true)}, {"updated", raw(base::time::UnixMilli(a.Ver.At).UTC())}});
  }
  Summary s{
      {"display_name", raw(a.DisplayName)},
      {"roles", a.Roles.sent ? raw(a.Roles.names) : json::Raw("null")},
      {"two_factor", raw(a.TOTPEnabled)},
      {"disabled", raw(a.Disabled)},
  };
  if (a.SSHKeys) s["ssh_keys"] = raw(static_cast<int64_t>(a.SSHKeys->size()));
  if (a.Updated > 0) s["updated"] = raw(base::time::Unix(a.Updated).UTC());
  return summaryText(s);
}

std::optional<Stamp> versionIn(const AccountSet& set, bool role, const std::string& name) {
  if (role) {
    for (const SharedRole& r : set.Roles) {
      if (r.Name == name) return r.Ver;
    }
  } else {
    for (const SharedAccount& a : set.Accounts) {
      if (a.Username == name) return a.Ver;
    }
  }
  return std::nullopt;
}

}  // namespace

void Clash::JsonFields(json::Fields& f) {
  f("kind", Kind);
  f("name", Name);
  f("here", Here);
  f("there", There);
}

std::vector<Clash> Clashes(const AccountSet& here, const AccountSet& there) {
  std::vector<Clash> out;
  std::map<std::string, const SharedRole*> their_roles;
  for (const SharedRole& r : there.Roles) their_roles.emplace(r.Name, &r);
  for (const SharedRole& mine : here.Roles) {
    auto it = their_roles.find(mine.Name);
    if (it == their_roles.end()) continue;
    const SharedRole& theirs = *it->second;
    if (sameRole(mine, theirs)) continue;
    // Built-in roles nobody ever changed differ only by the release each
    // machine was set up with.
    if (mine.Builtin && theirs.Builtin && mine.Ver.At <= 0 && theirs.Ver.At <= 0) continue;
    out.push_back(Clash{"role", mine.Name, roleSummary(mine), roleSummary(theirs)});
  }
  std::map<std::string, const SharedAccount*> their_accounts;
  for (const SharedAccount& a : there.Accounts) their_accounts.emplace(a.Username, &a);
  for (const SharedAccount& mine : here.Accounts) {
    auto it = their_accounts.find(mine.Username);
    if (it == their_accounts.end()) continue;
    const SharedAccount& theirs = *it->second;
    if (mine.Deleted && theirs.Deleted) continue;
    if (sameAccount(mine, theirs, false)) continue;
    out.push_back(Clash{"account", mine.Username, accountSummary(mine), accountSummary(theirs)});
  }
  return out;
}

Stamp Store::chosenStamp(const std::vector<Stamp>& vs) {
  const int64_t now = nowMs();
  int64_t at = now;
  for (const Stamp& v : vs) {
    if (v.At >= at) at = v.At + 1;
  }
  return Stamp{std::min(at, now + kChosenBoundMs), Origin()};
}

Error Store::KeepTheirs(const Context& ctx, const AccountSet& there, const std::string& kind, const std::string& name) {
  const bool role = kind == "role";
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_ASSIGN_OR_RETURN(const AccountSet here, accountsFrom(tx.conn()));
  const Stamp ours = versionIn(here, role, name).value_or(Stamp{});
  std::optional<Stamp> theirs = versionIn(there, role, name);
  if (!theirs) return Errorf("the other zevra has no %s %q", kind, name);
  const Stamp chosen = chosenStamp({ours, *theirs});
  if (role) {
    for (const SharedRole& sent : there.Roles) {
      if (sent.Name != name) continue;
      SharedRole r = sent;
      r.Base = ours;
      r.Ver = chosen;
      if (Error err = item(tx, [&] { return applyRoleTx(tx, r); }); !err.ok()) return Errorf("the role %s: %w", name, err);
    }
  } else {
    for (const SharedAccount& sent : there.Accounts) {
      if (sent.Username != name) continue;
      SharedAccount a = sent;
      a.Base = ours;
      a.Ver = chosen;
      if (Error err = item(tx, [&] { return applyAccountTx(tx, a); }); !err.ok()) return Errorf("%s: %w", name, err);
    }
  }
  return commitTouched(tx);
}

Error Store::KeepOurs(const Context& ctx, const AccountSet& there, const std::string& kind, const std::string& name) {
  const bool role = kind == "role";
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_ASSIGN_OR_RETURN(const AccountSet here, accountsFrom(tx.conn()));
  std::optional<Stamp> ours = versionIn(here, role, name);
  if (!ours) return Errorf("this zevra has no %s %q", kind, name);
  const Stamp theirs = versionIn(there, role, name).value_or(Stamp{});
  const Stamp chosen = chosenStamp({*ours, theirs});
  const char* q = "UPDATE users SET base_at = ver_at, base_by = ver_by, ver_at = ?, ver_by = ? WHERE username = ?";
  if (role) {
    q = "UPDATE roles SET base_at = ver_at, base_by = ver_by, ver_at = ?, ver_by = ? WHERE name = ?";
  } else {
    auto it = std::find_if(here.Accounts.begin(), here.Accounts.end(),
                           [&](const SharedAccount& a) { return a.Username == name; });
    if (it->Deleted) {
      q = "UPDATE account_tombstones SET base_at = ver_at, base_by = ver_by, ver_at = ?, ver_by = ? "
          "WHERE username = ?";
    }
  }
  ZEVRA_RETURN_IF_ERROR(tx.Exec(q, sql::Values(chosen.At, chosen.By, name)).error());
  return commitTouched(tx);
}

Healed Store::HealClock(const Context& ctx) {
  const int64_t now = nowMs();
  const int64_t limit = now + kAheadLimitMs;
  const std::string origin = Origin();
  // Only these constant names are ever joined into the statements.
  static constexpr const char* kTables[] = {"users", "roles", "account_tombstones"};
  Healed out;
  for (const char* table : kTables) {
    // Each statement stands alone: a repair cut short keeps what it did,
    // and the next run finishes it.
    Result<sql::ExecResult> own =
        exec(ctx, std::string("UPDATE ") + table + " SET ver_at = ? WHERE ver_by = ? AND ver_at > ?",
             sql::Values(now, origin, limit));
    if (!own.ok()) {
      out.err = own.error();
      return out;
    }
    out.versions += own->rows_affected;
    Result<sql::ExecResult> bases =
        exec(ctx, std::string("UPDATE ") + table + " SET base_at = 0, base_by = '' WHERE base_at > ?",
             sql::Values(limit));
    if (!bases.ok()) {
      out.err = bases.error();
      return out;
    }
  }
  if (out.versions > 0) touch(Error());
  return out;
}

Error Store::SetPeerShare(const Context& ctx, const std::string& fp, const std::string& share) {
  if (share != "see" && share != "accounts") return Errorf("store: %q is not a way to share", share);
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r,
                         exec(ctx, "UPDATE fleet_peers SET share = ? WHERE fingerprint = ?", sql::Values(share, fp)));
  if (r.rows_affected == 0) return ErrNoPeer;
  return Error();
}

}  // namespace zevra::store
