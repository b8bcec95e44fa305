// Traffic history in two tiers: the counters as read, once a minute, for 48
// hours; and five-minute buckets of bytes per second, average and peak, for
// 30 days. Counters cannot be kept in buckets, so the roll-up turns
// neighbouring readings into rates while both sides of every gap are still
// stored.
#include <map>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

constexpr int64_t kBucket = 300;
constexpr int64_t kFineKept = 48 * 3600;
constexpr int64_t kCoarseKept = 30 * 86400;

struct reading {
  int64_t ts = 0;
  int64_t in = 0;
  int64_t out = 0;
};

struct bucket {
  double sumIn = 0;
  double sumOut = 0;
  double peakIn = 0;
  double peakOut = 0;
  int64_t pairs = 0;
};

Result<std::vector<std::string>> trafficInterfaces(sql::Conn& c) {
  return column(c, "SELECT DISTINCT interface FROM net_traffic", {});
}

Result<std::vector<reading>> readings(sql::Conn& c, std::string_view query, const std::vector<sql::Value>& args) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c.Query(query, args));
  std::vector<reading> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(reading{st.Int64(0), st.Int64(1), st.Int64(2)});
  }
  return out;
}

// Counters only grow, so the difference is taken without a sign: it cannot
// overflow, whatever was stored.
double grown(int64_t from, int64_t to) {
  return static_cast<double>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
}

// Rolls one interface's finished readings, those before cutoff, into
// buckets. The newest stored bucket is computed again from its readings
// until a later one is stored; the reading just before it is taken as the
// first previous one, so the pair that crosses into it counts on every run
// and every run writes the same values.
Error rollUpInterface(sql::Tx& tx, const std::string& iface, int64_t cutoff) {
  int64_t since = 0;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, tx.Query("SELECT COALESCE(MAX(ts), 0) FROM net_traffic_5m WHERE interface = ?",
                                                  sql::Values(iface)));
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) since = st.Int64(0);
  }
  // Equal times keep the order they were recorded in, so a rerun pairs the
  // same neighbours.
  ZEVRA_ASSIGN_OR_RETURN(std::vector<reading> list,
                         readings(tx.conn(),
                                  "SELECT ts, bytes_in, bytes_out FROM net_traffic WHERE interface = ? AND ts < ? "
                                  "ORDER BY ts DESC, id DESC LIMIT 1",
                                  sql::Values(iface, since)));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<reading> rest,
                         readings(tx.conn(),
                                  "SELECT ts, bytes_in, bytes_out FROM net_traffic "
                                  "WHERE interface = ? AND ts >= ? AND ts < ? ORDER BY ts, id",
                                  sql::Values(iface, since, cutoff)));
  list.insert(list.end(), rest.begin(), rest.end());

  std::map<int64_t, bucket> buckets;
  for (size_t i = 1; i < list.size(); i++) {
    const reading& prev = list[i - 1];
    const reading& cur = list[i];
    // Same second, or a counter that went back (a reset after the
    // interface came back, or a reboot): no rate to tell.
    if (cur.ts - prev.ts <= 0 || cur.in < prev.in || cur.out < prev.out) continue;
    double secs = static_cast<double>(cur.ts - prev.ts);
    double rate_in = grown(prev.in, cur.in) / secs;
    double rate_out = grown(prev.out, cur.out) / secs;
    bucket& b = buckets[floorDiv(cur.ts, kBucket) * kBucket];
    b.sumIn += rate_in;
    b.sumOut += rate_out;
    if (rate_in > b.peakIn) b.peakIn = rate_in;
    if (rate_out > b.peakOut) b.peakOut = rate_out;
    b.pairs++;
  }
  if (buckets.empty()) return Error();
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt write, tx.conn().Prepare("INSERT OR REPLACE INTO net_traffic_5m "
                                                            "(ts, interface, in_avg, out_avg, in_peak, out_peak) "
                                                            "VALUES (?, ?, ?, ?, ?, ?)"));
  for (const auto& [start, b] : buckets) {
    double n = static_cast<double>(b.pairs);
    write.Reset();
    ZEVRA_RETURN_IF_ERROR(write.BindAll(sql::Values(start, iface, b.sumIn / n, b.sumOut / n, b.peakIn, b.peakOut)));
    ZEVRA_RETURN_IF_ERROR(write.Run());
  }
  return Error();
}

}  // namespace

Error Store::RecordTraffic(const Context& ctx, const std::string& iface, int64_t bytes_in, int64_t bytes_out) {
  int64_t now = nowSec();
  ZEVRA_RETURN_IF_ERROR(exec(ctx, "INSERT INTO net_traffic (ts, interface, bytes_in, bytes_out) VALUES (?, ?, ?, ?)",
                             sql::Values(now, iface, bytes_in, bytes_out))
                            .error());
  return exec(ctx, "DELETE FROM net_traffic WHERE interface = ? AND ts < ?", sql::Values(iface, now - kFineKept))
      .error();
}

Result<std::vector<TrafficSample>> Store::TrafficHistory(const Context& ctx, const std::string& iface) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<reading> list,
                         readings(*c,
                                  "SELECT ts, bytes_in, bytes_out FROM net_traffic WHERE interface = ? "
                                  "ORDER BY ts ASC",
                                  sql::Values(iface)));
  std::vector<TrafficSample> out;
  out.reserve(list.size());
  for (const reading& r : list) out.push_back(TrafficSample{base::time::Unix(r.ts), r.in, r.out});
  return out;
}

Error Store::RollUpTraffic(const Context& ctx, Time now) {
  int64_t sec = now.Unix();
  // The five minutes still running are left for a later run.
  int64_t cutoff = floorDiv(sec, kBucket) * kBucket;
  std::vector<std::string> ifaces;
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
    ZEVRA_ASSIGN_OR_RETURN(ifaces, trafficInterfaces(*c));
  }
  for (const std::string& iface : ifaces) {
    // Each interface's buckets are written together: a failed interface
    // leaves its buckets as they were, and the next run repairs the gap.
    ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
    ZEVRA_RETURN_IF_ERROR(rollUpInterface(tx, iface, cutoff));
    ZEVRA_RETURN_IF_ERROR(tx.Commit());
  }
  ZEVRA_RETURN_IF_ERROR(exec(ctx, "DELETE FROM net_traffic WHERE ts < ?", sql::Values(sec - kFineKept)).error());
  return exec(ctx, "DELETE FROM net_traffic_5m WHERE ts < ?", sql::Values(sec - kCoarseKept)).error();
}

Result<std::vector<CoarseSample>> Store::TrafficCoarse(const Context& ctx, const std::string& iface, Duration span) {
  int64_t since = now().Add(-span).Unix();
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT ts, in_avg, out_avg, in_peak, out_peak FROM net_traffic_5m "
                                                "WHERE interface = ? AND ts >= ? ORDER BY ts ASC",
                                                sql::Values(iface, since)));
  std::vector<CoarseSample> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(CoarseSample{base::time::Unix(st.Int64(0)).UTC(), st.Double(1), st.Double(2), st.Double(3),
                               st.Double(4)});
  }
  return out;
}

}  // namespace zevra::store
