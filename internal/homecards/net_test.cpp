/*
 * Pins the network cards by comparing their whole JSON text, and drives the two samplers through
 * short runs of calls. Each card goes through one helper that validates it before marshalling, so
 * a card can fail even when its text matches. In the sampler tests the order of calls matters,
 * since a call changes what the next one returns.
 */
#include "internal/homecards/net.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::homecards {
namespace {

// EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a value;
// the text is still compared after a failed validation.
std::string json(const cards::Card& c) {
  EXPECT_TRUE(c.Validate().ok()) << c.Validate().message();
  return base::json::Marshal(c).value();
}

TEST(NetCards, Connections) {
  struct Case {
    const char* name;
    int64_t count, limit;
    std::string problem;
    std::vector<double> spark;
    std::string want;
  };
  // The bar is the share in percent, capped at 100, while the note keeps the real share: 240000 of
  // 262144 gives 91.552734375 and "91.6%", 1200 of 1000 gives 100 and "120.0%". A limit of 0 gives
  // a bar of 0, and a single spark point is left out.
  const std::vector<Case> cases = {
      {"a sliver of a big table", 300, 262144, "", {1},
       R"({"type":"number","level":"good","note":"under 1%","number":{"value":300,"format":"count",)"
       R"("caption":"active now · of 262,144","bar":1}})"},
      {"nearly full", 240000, 262144, "", {1, 2},
       R"({"type":"number","level":"bad","msg":"the connection table is nearly full","note":"91.6%",)"
       R"("number":{"value":240000,"format":"count","caption":"active now · of 262,144",)"
       R"("bar":91.552734375,"hot":true,"spark":[1,2]}})"},
      {"empty table", 0, 1000, "", {},
       R"({"type":"number","level":"good","note":"under 1%","number":{"value":0,"format":"count",)"
       R"("caption":"active now · of 1,000","bar":0}})"},
      {"over the limit", 1200, 1000, "", {},
       R"({"type":"number","level":"bad","msg":"the connection table is nearly full","note":"120.0%",)"
       R"("number":{"value":1200,"format":"count","caption":"active now · of 1,000","bar":100,"hot":true}})"},
      {"no limit read", 5, 0, "", {},
       R"({"type":"number","level":"good","note":"under 1%","number":{"value":5,"format":"count",)"
       R"("caption":"active now · of 0","bar":0}})"},
      {"problem", 10, 100, "not reporting", {1, 2, 3},
       R"({"type":"number","level":"good","number":{"value":null,"format":"count","caption":"not reporting",)"
       R"("bar":0}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(Connections(c.count, c.limit, c.problem, c.spark)), c.want) << c.name;
}

TEST(NetCards, Internet) {
  EXPECT_EQ(json(Internet(true, "192.168.1.1:53", "ignored")),
            R"({"type":"status","level":"good","status":{"text":"Reaching 192.168.1.1:53"}})");
  EXPECT_EQ(json(Internet(false, "192.168.1.1:53", "connection refused")),
            R"({"type":"status","level":"bad","msg":"cannot reach 192.168.1.1:53","status":)"
            R"({"text":"Cannot reach 192.168.1.1:53","detail":"connection refused"}})");
  // With neither target nor detail the wording turns general and the detail member is left out.
  EXPECT_EQ(json(Internet(false, "", "")),
            R"({"type":"status","level":"bad","msg":"no route out","status":{"text":"No route out"}})");
}

TEST(NetCards, Traffic) {
  // An empty wan and an empty choices list drop their members, while "values" stays as an empty
  // object.
  EXPECT_EQ(json(Traffic(1.5, {}, "", {})),
            R"({"type":"chart","level":"good","chart":{"unit":"bps","series":["download","upload"],"at":1.5,)"
            R"("values":{}}})");
  EXPECT_EQ(json(Traffic(2, {{"eth0", {100, 20}}}, "eth0", {"eth0", "eth1"})),
            R"({"type":"chart","level":"good","chart":{"unit":"bps","series":["download","upload"],"at":2,)"
            R"("values":{"eth0":[100,20]},"default":"eth0","choices":["eth0","eth1"]}})");
}

TEST(NetCards, SparkKeeps) {
  Spark s;
  s.Keep = 3;
  s.Add(1);
  s.Add(2);
  s.Add(3);
  EXPECT_EQ(s.Add(4), (std::vector<double>{2, 3, 4}));
  Spark d;  // 40 by default
  std::vector<double> got;
  // 0 to 44 go in and 40 are kept, so 0 to 4 fall away and 5 is the oldest left.
  for (int i = 0; i < 45; ++i) got = d.Add(i);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), 5);
}

TEST(NetCards, RatesNeedTwoCloseReadings) {
  Rates r;
  EXPECT_TRUE(r.Sample({{"eth0", {1000, 10}}}, 100).empty());  // first sight
  auto got = r.Sample({{"eth0", {5000, 30}}}, 102);
  ASSERT_EQ(got.count("eth0"), 1u);
  // Over 2 s: (5000 - 1000) / 2 = 2000 and (30 - 10) / 2 = 10.
  EXPECT_EQ(got["eth0"], (std::pair<double, double>{2000, 10}));
  EXPECT_TRUE(r.Sample({{"eth0", {9000, 40}}}, 108).empty());  // 6 s later
  EXPECT_TRUE(r.Sample({{"eth0", {10, 40}}}, 109).empty());    // the counter went down
  // The reading at 109 gave no rate but still became the one to compare with: 20 is above its 10,
  // though far below the 9000 before it.
  EXPECT_EQ(r.Sample({{"eth0", {20, 50}}}, 110).size(), 1u);
  // A name that left is forgotten, so its return starts afresh.
  EXPECT_TRUE(r.Sample({{"eth1", {1, 1}}}, 111).empty());
  // The last eth0 reading was only 2 s ago and both counters rose, so a remembered one would give
  // a rate here.
  EXPECT_TRUE(r.Sample({{"eth0", {30, 60}}}, 112).empty());
}

}  // namespace
}  // namespace zevra::homecards
