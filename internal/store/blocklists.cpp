// What is known of each DNS blocklist: where it comes from, whether it is
// on, and how its downloads went. The names themselves live in a file the
// resolver reads, never here.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

// Both readers go through readBlocklists, which turns rows into records, with a NULL time becoming
// the zero Time here. The writers are single statements, so each one stands alone without a
// transaction. After a download the caller reports either RecordFetch, with its result or its
// error, or RecordUnchanged when the copy already held is still current. Those two keep the times,
// the last error, the name count and the validators consistent with each other.
Time utcOrNull(const std::optional<int64_t>& sec) { return sec ? base::time::Unix(*sec).UTC() : Time(); }

// The where text is appended right after the table name, so it must be empty or begin with a
// space; values belong in args. The column numbers below follow the order of the SELECT list, so a
// new column is best added at its end.
Result<std::vector<store::Blocklist>> readBlocklists(sql::Conn& c, std::string_view where,
                                                     const std::vector<sql::Value>& args) {
  // seq, not the time added: lists added in the same second keep their order.
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c.Query("SELECT id, name, url, enabled, last_try_ts, last_ok_ts, last_error, "
                                               "names, etag, modified, added_ts, skipped_lines FROM blocklists" +
                                                   std::string(where) + " ORDER BY seq",
                                               args));
  std::vector<store::Blocklist> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    store::Blocklist b;
    b.ID = st.Text(0);
    b.Name = st.Text(1);
    b.URL = st.Text(2);
    b.Enabled = st.Int64(3) == 1;
    b.LastTry = utcOrNull(st.OptInt64(4));
    b.LastOK = utcOrNull(st.OptInt64(5));
    b.LastError = st.Text(6);
    b.Names = st.Int64(7);
    b.ETag = st.Text(8);
    b.Modified = st.Text(9);
    b.Added = base::time::Unix(st.Int64(10)).UTC();
    b.SkippedLines = st.Int64(11);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

Result<std::vector<store::Blocklist>> Store::Blocklists(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  return readBlocklists(*c, "", {});
}

// The id must match exactly, including its case. No match gives ErrNoBlocklist, not an empty
// record.
Result<store::Blocklist> Store::Blocklist(const Context& ctx, const std::string& id) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<store::Blocklist> list, readBlocklists(*c, " WHERE id = ?", sql::Values(id)));
  if (list.empty()) return ErrNoBlocklist;
  // An id is unique in the table, so the list holds one record at most.
  return std::move(list.front());
}

// The times of the downloads are not set, so they read back as never. An id already present fails
// on the unique constraint and leaves the first record as it was.
Error Store::AddBlocklist(const Context& ctx, const std::string& id, const std::string& name, const std::string& url,
                          bool enabled) {
  return exec(ctx, "INSERT INTO blocklists (id, name, url, enabled, added_ts) VALUES (?, ?, ?, ?, ?)",
              sql::Values(id, name, url, enabled, nowSec()))
      .error();
}

// An unknown id matches no row and is not an error.
Error Store::SetBlocklistEnabled(const Context& ctx, const std::string& id, bool on) {
  return exec(ctx, "UPDATE blocklists SET enabled = ? WHERE id = ?", sql::Values(on, id)).error();
}

// Removing an id that is already gone succeeds as well, so a repeated call does no harm.
Error Store::RemoveBlocklist(const Context& ctx, const std::string& id) {
  return exec(ctx, "DELETE FROM blocklists WHERE id = ?", sql::Values(id)).error();
}

Error Store::RecordFetch(const Context& ctx, const std::string& id, int64_t names, const std::string& etag,
                         const std::string& modified, const Error& fetch_err, int64_t skipped_lines) {
  // One clock reading serves both times, so after a good download last_try_ts equals last_ok_ts.
  int64_t now = nowSec();
  if (!fetch_err.ok()) {
    // The names of the last good download are still loaded: its time,
    // count and validators stay.
    return exec(ctx, "UPDATE blocklists SET last_try_ts = ?, last_error = ? WHERE id = ?",
                sql::Values(now, fetch_err.message(), id))
        .error();
  }
  // A good download replaces the count, validators and skipped lines together and clears the error
  // of an earlier failure.
  return exec(ctx,
              "UPDATE blocklists SET last_try_ts = ?, last_ok_ts = ?, last_error = '', names = ?, etag = ?, "
              "modified = ?, skipped_lines = ? WHERE id = ?",
              sql::Values(now, now, names, etag, modified, skipped_lines, id))
      .error();
}

// Counts as a success, so both times move and the error is cleared. The count and validators stay,
// since the names already held are still the right ones.
Error Store::RecordUnchanged(const Context& ctx, const std::string& id) {
  int64_t now = nowSec();
  return exec(ctx, "UPDATE blocklists SET last_try_ts = ?, last_ok_ts = ?, last_error = '' WHERE id = ?",
              sql::Values(now, now, id))
      .error();
}

}  // namespace zevra::store
