// Paired machines and the codes that pair them. A peer is known by its key;
// its certificate is kept whole so every later connection can be pinned to
// it. The code lives here rather than in memory so that another program on
// this machine can show one too.
#include "internal/store/internal.h"
#include "internal/store/records_bits.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

constexpr int64_t kCodeSeconds = 10 * 60;
constexpr int64_t kCodeTries = 20;

int64_t secOrZero(const Time& t) { return t.IsZero() ? 0 : t.Unix(); }

constexpr const char* kPeerColumns =
    "fingerprint, cert, name, address, paired_at, paired_by, last_seen, facts, facts_at, share";

store::Peer scanPeer(const sql::Stmt& st) {
  store::Peer p;
  p.Fingerprint = st.Text(0);
  p.Cert = st.Bytes(1);
  p.Name = st.Text(2);
  p.Address = st.Text(3);
  p.PairedAt = base::time::Unix(st.Int64(4)).UTC();
  p.PairedBy = st.Text(5);
  p.LastSeen = utcOrZero(st.Int64(6));
  p.Facts = st.Text(7);
  p.FactsAt = utcOrZero(st.Int64(8));
  p.Share = st.Text(9);
  return p;
}

Result<std::vector<store::Peer>> readPeers(sql::Conn& c, std::string_view where, const std::vector<sql::Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c.Query(std::string("SELECT ") + kPeerColumns + " FROM fleet_peers" +
                                                   std::string(where) + " ORDER BY name, fingerprint",
                                               args));
  std::vector<store::Peer> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(scanPeer(st));
  }
  return out;
}

Result<std::string> codeColumn(sql::Conn& c, std::string_view col, const std::string& code) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> v,
                         column(c, std::string("SELECT ") + std::string(col) + " FROM fleet_codes WHERE code = ?",
                                sql::Values(code)));
  return v.empty() ? std::string() : v.front();
}

}  // namespace

// ---- peers ----

Error Store::PutPeer(const Context& ctx, const store::Peer& p) {
  int64_t paired_at = p.PairedAt.IsZero() ? nowSec() : p.PairedAt.Unix();
  // Pairing again starts over at "see": sharing accounts is agreed anew
  // for every pairing. What the peer last said stays until it says more.
  return exec(ctx,
              "INSERT INTO fleet_peers (fingerprint, cert, name, address, paired_at, paired_by, last_seen) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(fingerprint) DO UPDATE SET cert = excluded.cert, name = excluded.name, "
              "address = excluded.address, paired_at = excluded.paired_at, paired_by = excluded.paired_by, "
              "last_seen = excluded.last_seen, share = 'see'",
              sql::Values(p.Fingerprint, sql::Blob{p.Cert}, p.Name, p.Address, paired_at, p.PairedBy,
                          secOrZero(p.LastSeen)))
      .error();
}

Result<std::vector<store::Peer>> Store::Peers(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return readPeers(*c, "", {});
}

Result<store::Peer> Store::Peer(const Context& ctx, const std::string& fp) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  // The key's text comparison is by bytes: a fingerprint in other letter
  // case is another machine.
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Peer> list, readPeers(*c, " WHERE fingerprint = ?", sql::Values(fp)));
  if (list.empty()) return ErrNoPeer;
  return std::move(list.front());
}

PeerGone Store::DeletePeer(const Context& ctx, const std::string& fp) {
  PeerGone out;
  Result<sql::ExecResult> r = exec(ctx, "DELETE FROM fleet_peers WHERE fingerprint = ?", sql::Values(fp));
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.existed = r->rows_affected > 0;
  // Also when the pairing was already gone: a peer that unpaired may have
  // left its telling behind, and an introduction ends with its chain.
  out.err = SetThrough(ctx, fp, {});
  return out;
}

Error Store::PeerSeen(const Context& ctx, const std::string& fp, const std::string& name, const std::string& address,
                      const std::string& facts, Time at) {
  int64_t sec = at.Unix();
  return exec(ctx,
              "UPDATE fleet_peers SET last_seen = ?, facts_at = ?, facts = ?, "
              "name = COALESCE(NULLIF(?, ''), name), address = COALESCE(NULLIF(?, ''), address) "
              "WHERE fingerprint = ?",
              sql::Values(sec, sec, facts, name, address, fp))
      .error();
}

// ---- codes ----

Result<Time> Store::PutCodeFor(const Context& ctx, const std::string& code, const std::string& by,
                               const std::string& purpose, Time now) {
  // Cut down, never rounded up: a code lives a little less than ten
  // minutes, never more.
  Time expires = now.Add(kCodeSeconds * base::time::kSecond);
  expires = expires.Add(-base::time::Duration::FromNanoseconds(expires.Nanosecond()));
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM fleet_codes").error());
  ZEVRA_RETURN_IF_ERROR(tx.Exec("INSERT INTO fleet_codes (code, expires, tries, made_by, purpose) "
                                "VALUES (?, ?, ?, ?, ?)",
                                sql::Values(code, expires.Unix(), kCodeTries, by, purpose))
                            .error());
  ZEVRA_RETURN_IF_ERROR(tx.Commit());
  return expires;
}

Result<std::optional<PairingCode>> Store::CurrentCode(const Context& ctx, Time now) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT code, expires FROM fleet_codes WHERE expires > ? AND tries > 0 "
                                                "LIMIT 1",
                                                sql::Values(now.Unix())));
  ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<PairingCode>();
  return std::optional<PairingCode>(PairingCode{st.Text(0), base::time::Unix(st.Int64(1))});
}

std::string Store::CodePurpose(const Context& ctx, const std::string& code) {
  Result<sql::Lease> c = pool_->Acquire(ctx);
  if (!c.ok()) return std::string();
  return codeColumn(**c, "purpose", code).value_or(std::string());
}

std::string Store::CodeMadeBy(const Context& ctx, const std::string& code) {
  Result<sql::Lease> c = pool_->Acquire(ctx);
  if (!c.ok()) return std::string();
  return codeColumn(**c, "made_by", code).value_or(std::string());
}

Error Store::MissCode(const Context& ctx, const std::string& code) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec("UPDATE fleet_codes SET tries = tries - 1 WHERE code = ?", sql::Values(code)).error());
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM fleet_codes WHERE tries <= 0").error());
  return tx.Commit();
}

Result<bool> Store::SpendCode(const Context& ctx, const std::string& code) {
  ZEVRA_ASSIGN_OR_RETURN(base::sqlite::ExecResult r,
                         exec(ctx, "DELETE FROM fleet_codes WHERE code = ?", sql::Values(code)));
  return r.rows_affected > 0;
}

Error Store::EndCode(const Context& ctx) { return exec(ctx, "DELETE FROM fleet_codes", {}).error(); }

}  // namespace zevra::store
