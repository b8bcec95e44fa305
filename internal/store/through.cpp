// Machines seen through paired machines: what each paired machine told, how
// far away each machine is, and what a machine seen this way said when it
// last answered here directly. An introduction lives only as long as the
// chain of pairings that made it.
#include "internal/store/internal.h"
#include "internal/store/records_bits.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

Error Store::SetThrough(const Context& ctx, const std::string& via, const std::vector<store::Through>& list) {
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  ZEVRA_RETURN_IF_ERROR(tx.Exec("DELETE FROM fleet_through WHERE via = ?", sql::Values(via)).error());
  {
    // A machine named twice keeps the later entry's facts and the shorter
    // way.
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt ins,
                           tx.conn().Prepare("INSERT INTO fleet_through (fingerprint, via, cert, name, address, hops) "
                                             "VALUES (?, ?, ?, ?, ?, ?) "
                                             "ON CONFLICT(fingerprint, via) DO UPDATE SET cert = excluded.cert, "
                                             "name = excluded.name, address = excluded.address, "
                                             "hops = MIN(hops, excluded.hops)"));
    for (const store::Through& t : list) {
      // Seen from here, one more than from the telling machine. The list
      // comes unchecked, so the count wraps rather than overflows.
      int64_t hops = static_cast<int64_t>(static_cast<uint64_t>(t.Hops) + 1);
      ins.Reset();
      ZEVRA_RETURN_IF_ERROR(ins.BindAll(sql::Values(t.Fingerprint, via, sql::Blob{t.Cert}, t.Name, t.Address, hops)));
      ZEVRA_RETURN_IF_ERROR(ins.Run());
    }
  }
  ZEVRA_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM fleet_far WHERE fingerprint NOT IN (SELECT fingerprint FROM fleet_through)").error());
  return tx.Commit();
}

Result<std::vector<store::Peer>> Store::ThroughPeers(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  // The join drops tellings of machines no longer paired; machines paired
  // here are met directly and are not listed twice.
  ZEVRA_ASSIGN_OR_RETURN(
      sql::Stmt st,
      c->Query("SELECT t.fingerprint, t.cert, t.name, t.address, t.hops, t.via, p.name, "
               "COALESCE(f.address, ''), COALESCE(f.last_seen, 0), COALESCE(f.facts, ''), COALESCE(f.facts_at, 0) "
               "FROM fleet_through t JOIN fleet_peers p ON p.fingerprint = t.via "
               "LEFT JOIN fleet_far f ON f.fingerprint = t.fingerprint "
               "WHERE t.fingerprint NOT IN (SELECT fingerprint FROM fleet_peers) "
               "ORDER BY t.fingerprint, t.hops, p.name, t.via"));
  std::vector<store::Peer> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    // The first row of a machine is its nearest way.
    if (!out.empty() && out.back().Fingerprint == st.Text(0)) continue;
    store::Peer p;
    p.Fingerprint = st.Text(0);
    p.Cert = st.Bytes(1);
    p.Name = st.Text(2);
    std::string far_addr = st.Text(7);
    p.Address = far_addr.empty() ? st.Text(3) : far_addr;
    p.Hops = st.Int64(4);
    p.Via = st.Text(5);
    p.ViaName = st.Text(6);
    p.LastSeen = utcOrZero(st.Int64(8));
    p.Facts = st.Text(9);
    p.FactsAt = utcOrZero(st.Int64(10));
    p.Share = "see";
    out.push_back(std::move(p));
  }
  return out;
}

Result<store::Peer> Store::ThroughPeer(const Context& ctx, const std::string& fp) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Peer> list, ThroughPeers(ctx));
  for (store::Peer& p : list) {
    if (p.Fingerprint == fp) return std::move(p);
  }
  return ErrNoPeer;
}

Error Store::FarSeen(const Context& ctx, const std::string& fp, const std::string& address, const std::string& facts,
                     Time at) {
  int64_t sec = at.Unix();
  return exec(ctx,
              "INSERT INTO fleet_far (fingerprint, address, last_seen, facts, facts_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(fingerprint) DO UPDATE SET last_seen = excluded.last_seen, facts = excluded.facts, "
              "facts_at = excluded.facts_at, address = COALESCE(NULLIF(excluded.address, ''), address)",
              sql::Values(fp, address, sec, facts, sec))
      .error();
}

}  // namespace zevra::store
