// The home page's activity feed: moments kept for seven days, times in
// milliseconds.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {
// 604800 seconds times 1000 is 604,800,000, in the unit of the ts column, so PruneMoments can
// subtract it as it is.
constexpr int64_t kMomentsKeptMs = 604800LL * 1000;
}  // namespace

// Fills in defaults on its own copy of m and returns true when a row was added. A moment whose key
// is already stored gives false and no error, since the insert skips a conflict.
Result<bool> Store::AddMoment(const Context& ctx, Moment m) {
  if (m.TS.IsZero()) m.TS = now();
  if (m.Level.empty()) m.Level = "good";
  // SQLite lets NULLs repeat under a unique index, while two empty strings would clash and the
  // second moment would be lost.
  std::optional<std::string> dedupe;  // NULL for a moment that comes once
  if (!m.Dedupe.empty()) dedupe = m.Dedupe;
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r,
                         exec(ctx, "INSERT INTO activity (ts, source, kind, level, text, detail, link, dedupe) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                              sql::Values(m.TS.UnixMilli(), m.Source, m.Kind, m.Level, m.Text, m.Detail, m.Link,
                                          dedupe)));
  return r.rows_affected == 1;
}

// Newest first. before is a moment's id, and 0 or less starts at the newest; a limit of 0 or 201
// becomes 200.
Result<std::vector<Moment>> Store::ListMomentsBefore(const Context& ctx, int64_t before, int limit) {
  if (limit < 1 || limit > 200) limit = 200;
  std::string q = "SELECT id, ts, source, kind, level, text, detail, link FROM activity";
  std::vector<sql::Value> args;
  if (before > 0) {
    // Pairs, so moments of the same millisecond are neither repeated nor
    // skipped between pages.
    q += " WHERE (ts, id) < (SELECT ts, id FROM activity WHERE id = ?)";
    // If that moment has been pruned, the subquery finds no row, the comparison is NULL and the
    // page is empty.
    args.emplace_back(std::in_place_type<int64_t>, before);
  }
  q += " ORDER BY ts DESC, id DESC LIMIT ?";
  args.emplace_back(std::in_place_type<int64_t>, limit);
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query(q, args));
  std::vector<Moment> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    Moment m;
    m.ID = st.Int64(0);
    m.TS = base::time::UnixMilli(st.Int64(1)).UTC();
    m.Source = st.Text(2);
    m.Kind = st.Text(3);
    m.Level = st.Text(4);
    m.Text = st.Text(5);
    m.Detail = st.Text(6);
    m.Link = st.Text(7);
    out.push_back(std::move(m));
  }
  return out;
}

// The comparison is strict: a moment exactly as old as the limit stays, one a millisecond older
// goes.
Result<int64_t> Store::PruneMoments(const Context& ctx, Time now) {
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r,
                         exec(ctx, "DELETE FROM activity WHERE ts < ?", sql::Values(now.UnixMilli() - kMomentsKeptMs)));
  return r.rows_affected;
}

}  // namespace zevra::store
