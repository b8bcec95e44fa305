// Names people give to far ends the machine did not recognise. A name
// applies for every device, so a far end is keyed by what the machine knows
// it by: the name a device asked the resolver for, or else its address.

#include "internal/store/internal.h"
#include "internal/store/records_bits.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

constexpr size_t kMinKey = 6;  // a prefix and at least one byte after it
constexpr size_t kMaxKey = 300;
constexpr size_t kMaxFarName = 40;

bool validKey(std::string_view key) {
  bool prefixed = key.substr(0, 5) == "name:" || key.substr(0, 5) == "addr:";
  return prefixed && key.size() >= kMinKey && key.size() <= kMaxKey;
}

}  // namespace

Result<std::map<std::string, FarName>> Store::FarNames(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT key, name, set_by, set_at FROM far_names"));
  std::map<std::string, FarName> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    std::string key = st.Text(0);
    out[key] = FarName{key, st.Text(1), st.Text(2), base::time::Unix(st.Int64(3))};
  }
  return out;
}

Error Store::SetFarName(const Context& ctx, const std::string& raw_key, const std::string& raw_name,
                        const std::string& by, Time now) {
  std::string key = trimWhite(raw_key);
  std::string name = trimWhite(raw_name);
  if (!validKey(key)) return ErrFarName;
  if (name.empty()) return exec(ctx, "DELETE FROM far_names WHERE key = ?", sql::Values(key)).error();
  // A line break or tab would break the one-line views that show the name.
  if (codePoints(name) > kMaxFarName || name.find_first_of("\n\r\t") != std::string::npos) return ErrFarName;
  return exec(ctx,
              "INSERT INTO far_names (key, name, set_by, set_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET name = excluded.name, set_by = excluded.set_by, "
              "set_at = excluded.set_at",
              sql::Values(key, name, by, now.Unix()))
      .error();
}

}  // namespace zevra::store
