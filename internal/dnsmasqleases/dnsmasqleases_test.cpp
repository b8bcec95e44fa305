/*
 * Checks Parse through the JSON its leases marshal to, and ByMAC on a list that Parse itself
 * produced. Comparing whole strings pins field values, omitted empty fields, key order and lease
 * order at once. The input is text literals, so no lease file is needed.
 */
#include "internal/dnsmasqleases/dnsmasqleases.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::dnsmasqleases {
namespace {

// A marshalling error comes back as its message, so it shows up in the failed comparison.
std::string js(const std::vector<Lease>& v) {
  auto t = base::json::Marshal(v);
  return t.ok() ? *t : t.error().message();
}

TEST(Parse, Lines) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the leases as JSON
  };
  // In the row with skipped lines, the first has four fields where five are needed, "soon" is no
  // number, and the last is kept with its sixth field, "extra", ignored.
  const std::vector<Case> cases = {
      {"empty", "", "[]"},
      {"duid line and blanks only", "duid 00:01:00:01:2c\n\n  \n", "[]"},
      {"ipv4 with a star client id", "86400 AA:BB:CC:DD:EE:FF 192.168.1.20 laptop *\n",
       R"([{"address":"192.168.1.20","mac":"aa:bb:cc:dd:ee:ff","hostname":"laptop","ends":"1970-01-02T00:00:00Z"}])"},
      {"never ends, sorts first", "100 aa:00:00:00:00:01 10.0.0.2 * *\r\n0 aa:00:00:00:00:02 10.0.0.3 * 01:aa\r\n",
       R"([{"address":"10.0.0.3","mac":"aa:00:00:00:00:02","client_id":"01:aa","ends":"1970-01-01T00:00:00Z"},)"
       R"({"address":"10.0.0.2","mac":"aa:00:00:00:00:01","ends":"1970-01-01T00:01:40Z"}])"},
      {"ipv6 keeps its IAID and has no MAC", "50 2345678 fd00::15 phone 00:03:00:01\n",
       R"([{"address":"fd00::15","iaid":"2345678","hostname":"phone","client_id":"00:03:00:01","ends":"1970-01-01T00:00:50Z"}])"},
      {"short line and word expiry skipped, later lines read",
       "10 aa:bb:cc:dd:ee:01 10.0.0.1 x\nsoon aa:bb:cc:dd:ee:02 10.0.0.2 x *\n+20 aa:bb:cc:dd:ee:03 10.0.0.3 x * extra\n",
       R"([{"address":"10.0.0.3","mac":"aa:bb:cc:dd:ee:03","hostname":"x","ends":"1970-01-01T00:00:20Z"}])"},
      {"equal ends by address text", "5 aa:00:00:00:00:09 192.168.1.9 * *\n5 aa:00:00:00:00:10 192.168.1.10 * *\n",
       R"([{"address":"192.168.1.10","mac":"aa:00:00:00:00:10","ends":"1970-01-01T00:00:05Z"},)"
       R"({"address":"192.168.1.9","mac":"aa:00:00:00:00:09","ends":"1970-01-01T00:00:05Z"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(js(Parse(c.text)), c.want) << c.name;
}

TEST(ByMAC, LatestEndWinsAndLaterOnATie) {
  std::vector<Lease> leases = Parse(
      "300 AA:BB:CC:DD:EE:FF 10.0.0.5 old *\n"
      "200 aa:bb:cc:dd:ee:ff 10.0.0.6 older *\n"
      "400 11:22:33:44:55:66 10.0.0.8 first *\n"
      "400 11:22:33:44:55:66 10.0.0.9 second *\n"
      "900 1234 fd00::1 v6 *\n");
  std::map<std::string, Lease> by = ByMAC(leases);
  // The lookups below use operator[], which would insert an empty lease for a missing key, so the
  // size is checked first.
  ASSERT_EQ(by.size(), 2u) << "upper and lower case are one client; the IPv6 lease is left out";
  EXPECT_EQ(by["aa:bb:cc:dd:ee:ff"].Hostname, "old");
  EXPECT_EQ(by["11:22:33:44:55:66"].Hostname, "second");
}

}  // namespace
}  // namespace zevra::dnsmasqleases
