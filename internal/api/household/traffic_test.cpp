// Traffic history: rates from stored rows, the one-second ring, the
// kernel's counters and the history route.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"

namespace zevra::api {
namespace {

store::TrafficSample row(int64_t at, int64_t in, int64_t out) { return {base::time::Unix(at), in, out}; }

TEST(RatesFromHistory, PairsOfNeighbours) {
  struct tc {
    const char* what;
    std::vector<store::TrafficSample> rows;
    std::vector<tracePoint> want;
  } cases[] = {
      {"none", {}, {}},
      {"one row", {row(0, 1, 1)}, {}},
      {"60 s apart", {row(1000, 6000, 0), row(1060, 66000, 600)}, {{1060, 1000, 10}}},
      {"rounded toward zero", {row(0, 0, 0), row(3, 10, 11)}, {{3, 3, 3}}},
      {"a counter went back", {row(0, 100, 100), row(60, 50, 200), row(120, 650, 800)}, {{120, 10, 10}}},
      {"the sent counter went back", {row(0, 100, 100), row(60, 200, 50)}, {}},
      {"equal times", {row(60, 0, 0), row(60, 600, 600)}, {}},
      {"a gap spans the missed minute", {row(0, 0, 0), row(120, 1200, 0)}, {{120, 10, 0}}},
  };
  // In the "60 s apart" case 66000 - 6000 is 60000 bytes, over 60 seconds 1000 a second, and 600 /
  // 60 is 10. The point carries the later row's time, 1060.
  for (const tc& c : cases) EXPECT_EQ(ratesFromHistory(c.rows), c.want) << c.what;
}

netCounters one(uint64_t in, uint64_t out) { return {{"eth0", {in, out}}}; }

TEST(TrafficRing, FirstReadingNothingThenOneSampleEachAndTwoMinutesKept) {
  trafficRing ring;
  const Time t0 = base::time::Unix(1000);
  ring.sampleWith(one(0, 0), t0);
  EXPECT_TRUE(ring.Recent("eth0").empty());
  // 500 and 1000 bytes in half a second must double to 1000 and 2000, which shows that the rate is
  // divided by the real gap and not by a fixed second.
  ring.sampleWith(one(500, 1000), t0.Add(base::time::kSecond / 2));
  std::vector<trafficSample> got = ring.Recent("eth0");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].in, 1000);
  EXPECT_EQ(got[0].out, 2000);
  // A counter that goes back, and an equal time, give nothing.
  ring.sampleWith(one(100, 2000), t0.Add(base::time::kSecond));
  ring.sampleWith(one(200, 3000), t0.Add(base::time::kSecond));
  EXPECT_EQ(ring.Recent("eth0").size(), 1u);
  // A new interface starts one reading later; one that left keeps its list.
  ring.sampleWith({{"wg0", {0, 0}}}, t0.Add(2 * base::time::kSecond));
  EXPECT_TRUE(ring.Recent("wg0").empty());
  EXPECT_EQ(ring.Recent("eth0").size(), 1u);
  EXPECT_TRUE(ring.Recent("nope").empty());

  trafficRing steady;
  // 201 readings give 200 rates, at 5001 to 5200, more than the ring may keep.
  for (int i = 0; i <= 200; ++i) steady.sampleWith(one(i * 10, i * 20), base::time::Unix(5000 + i));
  got = steady.Recent("eth0");
  // From 5080 to 5200 with both ends counted makes 121.
  ASSERT_EQ(got.size(), 121u);
  EXPECT_EQ(got.front().at, base::time::Unix(5200 - 120)) << "a sample exactly 120 s old stays";
  EXPECT_EQ(got.back().at, base::time::Unix(5200));
  EXPECT_EQ(got.back().in, 10);
}

TEST(ReadProcNetDev, AFixtureAndTheRealFile) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.File("proc/net"));
  // The eth0 line has no blank after its colon and holds the largest 64-bit value, which a signed
  // or floating type would spoil. The last three lines are too short, not a number and without a
  // colon; they must be skipped without an error.
  std::ofstream(dir.File("proc/net/dev"))
      << "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "    lo: 1234 10 0 0 0 0 0 0 1234 10 0 0 0 0 0 0\n"
         "  eth0:18446744073709551615 5 0 0 0 0 0 0 42 1 0 0 0 0 0 0\n"
         "  short: 1 2 3\n"
         "  bad: x 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
         "no colon here\n";
  auto [got, err] = readProcNetDev(dir.Path());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, (netCounters{{"lo", {1234, 1234}}, {"eth0", {18446744073709551615ull, 42}}}));

  // A missing file has to be reported as an error, so that it cannot pass for a system without
  // interfaces.
  auto [none, missing] = readProcNetDev(dir.File("nowhere"));
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(none.empty());

  // Reads the real proc file, so this part needs a Linux system to run on.
  auto [real, real_err] = readProcNetDev("/");
  ASSERT_TRUE(real_err.ok()) << real_err.message();
  EXPECT_EQ(real.count("lo"), 1u) << "every network namespace has a loopback interface";
}

class HistoryTest : public NetTest {};

TEST_F(HistoryTest, FineAndCoarseAnswers) {
  beginNet();
  EXPECT_EQ(call("GET", "/api/net-history", "", &ben_).code(), "missing_interface");
  // %20 decodes to a single blank, which is trimmed and then counts as missing.
  EXPECT_EQ(call("GET", "/api/net-history?interface=%20", "", &ben_).status, 400);

  // An interface that was never seen is no error: both lists are there and empty.
  EXPECT_EQ(call("GET", "/api/net-history?interface=eth9", "", &ben_).body,
            "{\"interface\":\"eth9\",\"retention_hours\":48,\"samples\":[],\"recent\":[]}\n");
  for (const char* span : {"Month", "month%20"}) {
    // Only the exact word month selects the coarse answer. Another case or a trailing blank gives
    // the fine one, which is told by its retention_hours.
    Answer a = call("GET", std::string("/api/net-history?interface=eth9&span=") + span, "", &ben_);
    EXPECT_TRUE(a.doc().as_object().contains("retention_hours")) << span;
  }
  EXPECT_EQ(call("GET", "/api/net-history?interface=eth9&span=month", "", &ben_).body,
            "{\"interface\":\"eth9\",\"span\":\"month\",\"retention_days\":30,\"buckets\":null}\n");

  // The minute sample stores what the network module counts.
  answer("/overview", R"({"interfaces":[{"name":"eth0","bytes_in":6000,"bytes_out":10},)"
                      R"({"name":"br0","bytes_in":1,"bytes_out":2}],"other":true})");
  // Runs one pass directly instead of waiting for a minute to go by.
  server_->sampleNetTraffic(ctx());
  std::vector<store::TrafficSample> rows = *store_->TrafficHistory(ctx(), "eth0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].BytesIn, 6000);
  EXPECT_EQ(net_->seen().back().Get("X-Zevra-User"), "housekeeping");
  // The blanks around the name are trimmed before it is looked up and sent back.
  Answer a = call("GET", "/api/net-history?interface=%20eth0%20", "", &ben_);
  EXPECT_EQ(a.doc().at("interface").as_string(), "eth0");

  // The body {} would decode well, so the status alone must stop the pass.
  answer("/overview", "{}", 503);
  server_->sampleNetTraffic(ctx());
  EXPECT_TRUE(log_.Has("traffic sample: net overview returned 503"));
}

}  // namespace
}  // namespace zevra::api
