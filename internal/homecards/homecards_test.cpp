/*
 * Checks the resolver card in its three states against its whole JSON text, and the choice of
 * cards by the "ids" part of a request's address. Both tests are tables whose cases do not depend
 * on each other.
 */
#include "internal/homecards/homecards.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::homecards {
namespace {

TEST(DNS, ThreeStates) {
  struct Case {
    const char* name;
    int64_t queries;
    std::string problem;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not reporting", 0, "dnsmasq is not running",
       R"({"type":"number","level":"good","pill":{"text":"not reporting"},"number":{"value":null,"decimals":1,)"
       R"("unit":"%","caption":"figures unavailable","high_good":true,"figures":[{"label":"Queries","value":"-"},)"
       R"({"label":"Cache size","value":"-"}]}})"},
      {"nothing asked", 0, "",
       R"({"type":"number","level":"good","pill":{"text":"Answering","good":true},"number":{"value":null,)"
       R"("decimals":1,"unit":"%","caption":"nothing asked yet","high_good":true,"figures":[{"label":"Queries",)"
       R"("value":"0"},{"label":"Cache size","value":"1,500"}]}})"},
      {"answering", 4000, "",
       R"({"type":"number","level":"good","pill":{"text":"Answering","good":true},"number":{"value":75,)"
       R"("decimals":1,"unit":"%","caption":"answered from cache","bar":75,"high_good":true,"figures":[)"
       R"({"label":"Queries","value":"4,000"},{"label":"Cache size","value":"1,500"}]}})"},
  };
  for (const Case& c : cases) {
    // Every case gets the same cache size and hit rate, so the first two also show that the
    // builder holds them back: the first shows neither, the second only the size.
    cards::Card card = DNS(c.queries, 1500, c.problem, 75);
    EXPECT_TRUE(card.Validate().ok()) << c.name << ": " << card.Validate().message();
    auto got = base::json::Marshal(card);
    // The result is dereferenced next, which needs it to hold a value.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Wants, Ids) {
  struct Case {
    const char* target;
    bool want;
  };
  // Pieces are neither trimmed nor folded: "%20dns" decodes to a blank and "dns", which is not
  // "dns", and neither is "DNS".
  for (const Case& c : std::vector<Case>{{"/cards", true},
                                         {"/cards?ids=", true},
                                         {"/cards?ids=sys,net", false},
                                         {"/cards?ids=sys,dns", true},
                                         {"/cards?ids=DNS", false},
                                         {"/cards?ids=%20dns", false}}) {
    base::http::Request r;
    auto u = base::http::ParseURL(c.target);
    // A failed parse has to stop the test before the address is copied into the request.
    ASSERT_TRUE(u.ok());
    r.url = *u;
    EXPECT_EQ(Wants(r, "dns"), c.want) << c.target;
  }
}

}  // namespace
}  // namespace zevra::homecards
