// Traffic readings and their five-minute roll-ups.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;

// 12:00 UTC on the fixture's first day: a bucket start.
constexpr int64_t kNoon = kStart + 12 * 3600;
constexpr int64_t kDay = 86400;

struct Reading {
  int64_t at;  // seconds after noon
  int64_t in;
  int64_t out;
};

// Tests write readings straight into net_traffic, run the roll-up for a chosen moment and compare
// the stored buckets as text. Times are seconds from kNoon, which is a bucket start, so 300 is the
// bucket of 12:05 and negative values lie before noon.
class TrafficTest : public RecordsTest {
 public:
  // Goes around RecordTraffic, which stamps the store's clock and prunes old rows, so a test can
  // place a reading at whatever time it needs. Rows with equal times are paired in the order they
  // are put, because the roll-up breaks ties by id.
  void Put(const std::string& iface, const Reading& r) {
    Exec("INSERT INTO net_traffic (ts, interface, bytes_in, bytes_out) VALUES (?, ?, ?, ?)",
         {kNoon + r.at, iface, r.in, r.out});
  }
  // Each bucket as "start-after-noon in_avg out_avg in_peak out_peak".
  std::vector<std::string> Buckets(const std::string& iface) {
    sql::Conn c = Raw();
    Result<sql::Stmt> st = c.Query(
        "SELECT ts, in_avg, out_avg, in_peak, out_peak FROM net_traffic_5m WHERE interface = ? ORDER BY ts",
        sql::Values(iface));
    EXPECT_TRUE(st.ok());
    std::vector<std::string> out;
    while (st.ok() && st->Step().value_or(false)) {
      char buf[160];
      // Six significant digits hide the rounding of the divisions, so averages and peaks can be
      // compared as exact strings.
      std::snprintf(buf, sizeof buf, "%lld %.6g %.6g %.6g %.6g", static_cast<long long>(st->Int64(0) - kNoon),
                    st->Double(1), st->Double(2), st->Double(3), st->Double(4));
      out.push_back(buf);
    }
    return out;
  }
  // The moment is passed in rather than read from the fixture's clock. It is cut down to a bucket
  // start: 420 becomes 300, so a reading at 300 or later waits, while 600 stays 600.
  Error RollUp(int64_t at) { return S().RollUpTraffic(ctx_, base::time::Unix(kNoon + at)); }
};

TEST_F(TrafficTest, ReadingSequencesAndTheirBuckets) {
  // A pair belongs to the bucket its later reading falls in. In the reset case the pairs give
  // 60000/60 = 1000 and 6000/60 = 100 bytes per second in, hence average 550 and peak 1000. In the
  // unweighted case the rates are 100 over 60 s and 5 over 120 s, hence 52.5, where weighting by
  // time would give about 36.7.
  struct {
    const char* what;
    std::vector<Reading> readings;
    int64_t now;
    std::vector<std::string> want;
  } cases[] = {
      {"1000 to 61000 bytes in 60 s", {{60, 1000, 0}, {120, 61000, 0}}, 600, {"0 1000 0 1000 0"}},
      {"12:04:30 to 12:05:30 counts into 12:05", {{270, 0, 0}, {330, 6000, 600}}, 600, {"300 100 10 100 10"}},
      {"a reset skips exactly its pair",
       {{0, 1000, 1000}, {60, 61000, 1000}, {120, 500, 1000}, {180, 6500, 1600}},
       600,
       {"0 550 5 1000 10"}},
      {"two readings in one second are no pair",
       {{0, 0, 0}, {60, 600, 0}, {60, 1200, 0}, {120, 4200, 0}},
       600,
       {"0 30 0 50 0"}},
      {"in grew but out fell: skipped both ways", {{0, 0, 100}, {60, 600, 50}, {120, 1200, 110}}, 600, {"0 10 1 10 1"}},
      {"the average is of the pair rates, not weighted by time",
       {{0, 0, 0}, {60, 6000, 0}, {180, 6600, 0}},
       600,
       {"0 52.5 0 100 0"}},
      {"at 12:07 the five minutes from 12:05 are still running",
       {{60, 0, 0}, {120, 600, 0}, {300, 1200, 0}, {360, 1800, 0}},
       420,
       {"0 10 0 10 0"}},
      {"from the oldest reading on, bucket by bucket",
       {{-600, 0, 0}, {-300, 3000, 300}, {0, 6000, 600}, {300, 36000, 900}},
       900,
       {"-300 10 1 10 1", "0 10 1 10 1", "300 100 1 100 1"}},
      {"one reading is no pair", {{60, 1000, 0}}, 600, {}},
      {"counters near the top of their range",
       {{0, INT64_MAX - 600000, 0}, {60, INT64_MAX, 60}},
       600,
       {"0 10000 1 10000 1"}},
  };
  for (const auto& c : cases) {
    // The cases share one database. A bucket left by an earlier case would also move the point
    // from which the roll-up starts reading, since that is the newest stored bucket.
    Exec("DELETE FROM net_traffic");
    Exec("DELETE FROM net_traffic_5m");
    for (const Reading& r : c.readings) Put("eth0", r);
    ASSERT_TRUE(RollUp(c.now).ok()) << c.what;
    EXPECT_EQ(Buckets("eth0"), c.want) << c.what;
  }
}

TEST_F(TrafficTest, TheBucketBeingFilledKeepsThePairThatCrossesIntoIt) {
  // A reading every minute at half past, from 12:00:30. The pair that
  // crosses 12:05 is the fastest of its bucket.
  std::vector<int64_t> rates = {10, 20, 30, 40, 500, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
  int64_t in = 0;
  // Has to be called with k rising by one, because the counter in carries over from call to call.
  auto add = [&](size_t k) {  // the reading that ends pair k-1
    if (k > 0) in += rates[k - 1] * 60;
    Put("eth0", {30 + 60 * static_cast<int64_t>(k), in, 0});
  };
  for (size_t k = 0; k < 10; k++) add(k);  // up to 12:09:30

  ASSERT_TRUE(RollUp(600).ok());
  std::vector<std::string> first = Buckets("eth0");
  // The first bucket holds the rates 10 to 40, average 25. The second holds 500, 60, 70, 80 and
  // 90, which sum to 800 over five pairs, hence 160.
  EXPECT_THAT(first, ElementsAre("0 25 0 40 0", "300 160 0 500 0"));
  // This run starts at the stored bucket 300 and fetches the reading at 270 as its predecessor.
  // Without that reading the pair of rate 500 would be lost and the bucket would fall to average
  // 75, peak 90.
  ASSERT_TRUE(RollUp(600).ok());  // the same time again
  EXPECT_EQ(Buckets("eth0"), first);

  // A minute later the newest bucket is computed again from its own
  // readings, and still counts the pair that starts before it.
  add(10);
  // The cutoff is still 600, so the new reading at 630 is left out.
  ASSERT_TRUE(RollUp(660).ok());
  EXPECT_EQ(Buckets("eth0"), first);

  // Once the next bucket is stored, the pair crossing into that one
  // counts there on every run too.
  for (size_t k = 11; k < 16; k++) add(k);  // up to 12:15:30
  // The cutoff is 900, so the reading at 930 stays out and the bucket from 600 is closed with the
  // rates 100 to 140.
  ASSERT_TRUE(RollUp(960).ok());
  std::vector<std::string> later = Buckets("eth0");
  EXPECT_THAT(later, ElementsAre("0 25 0 40 0", "300 160 0 500 0", "600 120 0 140 0"));
  // Bucket 600 is now the one computed again, with the reading at 570 before it. Losing that pair
  // would raise the average from 120 to 125.
  ASSERT_TRUE(RollUp(1020).ok());
  EXPECT_EQ(Buckets("eth0"), later);
}

// Both interfaces have readings at the same seconds, and one grows only in, the other only out. A
// pair made across them would show up in a field expected to be 0.
TEST_F(TrafficTest, InterfacesAreRolledUpApart) {
  Put("eth0", {0, 0, 0});
  Put("eth0", {60, 600, 0});
  Put("wg0", {0, 0, 0});
  Put("wg0", {60, 0, 6000});
  ASSERT_TRUE(RollUp(300).ok());
  EXPECT_THAT(Buckets("eth0"), ElementsAre("0 10 0 10 0"));
  EXPECT_THAT(Buckets("wg0"), ElementsAre("0 0 100 0 100"));
}

TEST_F(TrafficTest, BothTiersArePruned) {
  // RecordTraffic takes its time from this clock, so its 48-hour limit falls exactly on the
  // reading at -2 * kDay. The comparison is strict: that reading stays and the one a second older
  // goes.
  clock_.SetWall(base::time::Unix(kNoon));
  Put("eth0", {-2 * kDay - 1, 0, 0});
  Put("eth0", {-2 * kDay, 0, 0});
  Put("wlan0", {-2 * kDay - 1, 0, 0});  // no longer sampled
  ASSERT_TRUE(S().RecordTraffic(ctx_, "eth0", 5, 6).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM net_traffic WHERE interface = 'eth0'"), 2);
  // RecordTraffic prunes just the interface it records. An interface that is no longer sampled
  // keeps its old rows until a roll-up prunes by time alone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM net_traffic WHERE interface = 'wlan0'"), 1);

  Exec("INSERT INTO net_traffic_5m (ts, interface, in_avg, out_avg, in_peak, out_peak) VALUES "
       "(?, 'eth0', 1, 1, 1, 1), (?, 'eth0', 2, 2, 2, 2)",
       {kNoon - 30 * kDay - 300, kNoon - 30 * kDay});
  // With the cutoff at noon no interface has two readings to pair, so this run writes no bucket
  // and the checks below see the pruning alone.
  ASSERT_TRUE(RollUp(0).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM net_traffic WHERE interface = 'wlan0'"), 0);
  EXPECT_EQ(Int("SELECT MIN(ts) FROM net_traffic") - kNoon, -2 * kDay);
  EXPECT_EQ(Int("SELECT MIN(ts) FROM net_traffic_5m") - kNoon, -30 * kDay);
}

TEST_F(TrafficTest, AFailedRollUpLeavesTheRestForTheNextRun) {
  Put("eth0", {-3 * kDay, 1000, 0});  // counted down since: no pair
  Put("eth0", {0, 0, 0});
  Put("eth0", {60, 600, 0});
  // The trigger makes the bucket insert fail inside the interface's transaction. RollUpTraffic
  // returns that error before it reaches its deletes, so even the three-day-old reading is still
  // there.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON net_traffic_5m BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(RollUp(300).message(), "refused");
  EXPECT_EQ(Count("net_traffic"), 3);  // the prunes wait too
  Exec("DROP TRIGGER refuse");
  ASSERT_TRUE(RollUp(300).ok());
  EXPECT_EQ(Count("net_traffic"), 2);
  EXPECT_THAT(Buckets("eth0"), ElementsAre("0 10 0 10 0"));
}

TEST_F(TrafficTest, HistoryIsTheReadingsOfOneInterfaceInTheLocalZone) {
  clock_.SetWall(base::time::Unix(kNoon));
  ASSERT_TRUE(S().RecordTraffic(ctx_, "eth0", 100, 10).ok());
  ASSERT_TRUE(S().RecordTraffic(ctx_, "wg0", 1, 1).ok());
  Advance(base::time::kMinute);
  ASSERT_TRUE(S().RecordTraffic(ctx_, "eth0", 200, 20).ok());
  Result<std::vector<TrafficSample>> h = S().TrafficHistory(ctx_, "eth0");
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].At.Unix(), kNoon);
  // TrafficHistory leaves its times in the local zone, while TrafficCoarse converts them to UTC.
  EXPECT_EQ((*h)[0].At.ZoneOffset(), kLocalOffset);
  EXPECT_EQ((*h)[1].At.Unix(), kNoon + 60);
  EXPECT_EQ((*h)[1].BytesIn, 200);
  EXPECT_EQ((*h)[1].BytesOut, 20);
  // An interface without readings is an empty list, not an error.
  EXPECT_TRUE(S().TrafficHistory(ctx_, "eth1")->empty());
}

TEST_F(TrafficTest, CoarseIsTheLastSpanOfBucketsInUTC) {
  clock_.SetWall(base::time::Unix(kNoon));
  {
    sql::Conn c = Raw();
    // One transaction for all 8928 rows, 31 days of 288 buckets, so that they cost a single
    // commit.
    ASSERT_TRUE(c.ExecScript("BEGIN").ok());
    for (int64_t ts = kNoon - 31 * kDay; ts < kNoon; ts += 300) {
      ASSERT_TRUE(c.Exec("INSERT INTO net_traffic_5m (ts, interface, in_avg, out_avg, in_peak, out_peak) "
                         "VALUES (?, 'eth0', 1.5, 2, 3, 4)",
                         sql::Values(ts))
                      .ok());
    }
    ASSERT_TRUE(c.ExecScript("COMMIT").ok());
  }
  Result<std::vector<CoarseSample>> month = S().TrafficCoarse(ctx_, "eth0", 30 * 24 * base::time::kHour);
  ASSERT_TRUE(month.ok()) << month.error().message();
  // 30 days of 288 buckets. The lower bound is inclusive, so the bucket starting exactly 30 days
  // back is counted.
  ASSERT_EQ(month->size(), 8640u);
  EXPECT_EQ(month->front().At.Unix(), kNoon - 30 * kDay);
  EXPECT_EQ(month->back().At.Unix(), kNoon - 300);
  EXPECT_EQ(month->back().At.ZoneOffset(), 0);
  EXPECT_EQ(JSON(month->back()),
            "{\"at\":\"2026-01-01T11:55:00Z\",\"in_avg\":1.5,\"out_avg\":2,\"in_peak\":3,\"out_peak\":4}");
  EXPECT_TRUE(S().TrafficCoarse(ctx_, "wg0", 30 * 24 * base::time::kHour)->empty());
}

}  // namespace
}  // namespace zevra::store
