// zevra-api's audit trail. The table is append-only in the database itself.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

// Writes audit entries and reads them back newest first, with optional filters. ListAudit grows
// the SQL text and its argument list side by side, so each added ? needs its value pushed in the
// same order. Free text first goes through escapeLike, which puts a backslash before %, _ and the
// backslash itself so they match literally: 50% becomes 50\%.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The entry is a copy, so defaults filled in here do not reach the caller; the new row's id does.
Result<int64_t> Store::AuditID(const Context& ctx, AuditEntry e) {
  if (e.TS.IsZero()) e.TS = now();
  if (e.Tier.empty()) e.Tier = "api";
  if (e.Actor.empty()) e.Actor = "-";
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r,
                         exec(ctx, "INSERT INTO audit (ts, tier, actor, actor_id, action, target, result, detail, "
                              "remote_addr, request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              sql::Values(e.TS.Unix(), e.Tier, e.Actor, e.ActorID, e.Action, e.Target, e.Result, e.Detail,
                                          e.RemoteAddr, e.RequestID)));
  return r.last_insert_id;
}

Result<std::vector<AuditEntry>> Store::ListAudit(const Context& ctx, const AuditQuery& f) {
  // An out-of-range limit falls back to 100, not to the nearest bound: 501 gives 100.
  int limit = f.Limit < 1 || f.Limit > 500 ? 100 : f.Limit;
  // Only fixed clauses are added; every filter value is bound.
  std::string q =
      "SELECT id, ts, tier, actor, actor_id, action, target, result, detail, remote_addr, request_id "
      "FROM audit WHERE 1 = 1";
  std::vector<sql::Value> args;
  if (!f.Actor.empty()) {
    q += " AND actor = ?";
    args.push_back(f.Actor);
  }
  if (!f.Action.empty()) {
    q += " AND action = ?";
    args.push_back(f.Action);
  }
  if (!f.Text.empty()) {
    // SQLite's LIKE has no escape character unless ESCAPE names one.
    q += " AND (actor LIKE ? ESCAPE '\\' OR action LIKE ? ESCAPE '\\' OR target LIKE ? ESCAPE '\\' "
         "OR detail LIKE ? ESCAPE '\\')";
    std::string pattern = "%" + escapeLike(f.Text) + "%";
    for (int i = 0; i < 4; i++) args.push_back(pattern);
  }
  // Passing the last id of one page as Before gives the next page.
  if (f.Before > 0) {
    q += " AND id < ?";
    args.emplace_back(std::in_place_type<int64_t>, f.Before);
  }
  q += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(std::in_place_type<int64_t>, limit);
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query(q, args));
  std::vector<AuditEntry> out;
  for (;;) {
    // A failed step returns the error and drops the rows gathered so far.
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    AuditEntry e;
    // Column numbers follow the order of the SELECT list above.
    e.ID = st.Int64(0);
    e.TS = base::time::Unix(st.Int64(1));
    e.Tier = st.Text(2);
    e.Actor = st.Text(3);
    e.ActorID = st.OptInt64(4);
    e.Action = st.Text(5);
    e.Target = st.Text(6);
    e.Result = st.Text(7);
    e.Detail = st.Text(8);
    e.RemoteAddr = st.Text(9);
    e.RequestID = st.Text(10);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zevra::store
