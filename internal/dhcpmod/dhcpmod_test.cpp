/*
 * Tests the pool arithmetic on its own and the overview through the router. The Overview fixture
 * sets up a maker registry and the lease file's path, then registers the routes; each test writes
 * its leases and sets the broker's answers before it asks for the page.
 */
#include "internal/dhcpmod/dhcpmod.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "internal/moduleframe/routes_test.h"

namespace zevra::dhcpmod {
namespace {

using testsupport::Recorder;

// The rows include a pool of one address, one whose end lies before its start, one that crosses a
// byte, mapped spellings and ends that are not IPv4. The last row's size, 4294967296, would wrap
// to 0 in 32 bits.
TEST(Pool, SizeAndMembership) {
  struct Case {
    std::string from, to, addr;
    int64_t size;
    bool in;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.100", "192.168.1.199", "192.168.1.150", 100, true},
           {"192.168.1.100", "192.168.1.100", "192.168.1.100", 1, true},
           {"192.168.1.100", "192.168.1.99", "192.168.1.100", 0, false},
           {"192.168.0.250", "192.168.1.9", "192.168.1.0", 16, true},  // across a byte
           {"::ffff:10.0.0.1", "10.0.0.10", "::ffff:10.0.0.10", 10, true},
           {"10.0.0.1", "10.0.0.10", "10.0.0.11", 10, false},
           {"10.0.0.1", "fd00::9", "10.0.0.2", 0, false},
           {"", "10.0.0.10", "10.0.0.2", 0, false},
           {"0.0.0.0", "255.255.255.255", "255.255.255.255", 4294967296, true},
       }) {
    EXPECT_EQ(poolSize(c.from, c.to), c.size) << c.from << ".." << c.to;
    EXPECT_EQ(inPool(c.addr, c.from, c.to), c.in) << c.addr << " in " << c.from << ".." << c.to;
  }
}

// The routes over a stand-in broker, a lease file and a maker registry of
// the test's own.
class Overview : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  // Only the registry is created. The devices directory stays absent, so what is known of a device
  // comes from its address and its lease.
  void SetUp() override {
    std::filesystem::create_directories(dir.File("ieee"));
    std::ofstream(dir.File("ieee/oui.csv")) << "Registry,Assignment,Organization Name,Organization Address\n"
                                               "MA-L,00AABB,Acme Networks,Somewhere\n";
    id_.OUIDir = dir.File("ieee");
    id_.SeenDir = dir.File("devices");
    env.options["leases"] = dir.File("leases");
    Routes(router, env, &id_);
  }
  // Fetches the page and returns it parsed. An unusable body fails the test and yields an empty
  // object, so that no failed result is dereferenced.
  json::Object overview() {
    Recorder w = get("/overview", "dhcp.access");
    EXPECT_EQ(w.status, 200);
    auto v = json::Parse(w.body);
    EXPECT_TRUE(v.ok() && v->is_object()) << w.body;
    return v.ok() && v->is_object() ? v->as_object() : json::Object();
  }

  devid::Identifier id_;
};

// The first address has the private bit, the second a registered prefix, the third neither. The
// fourth line is an IPv6 lease, which the expected list leaves out.
TEST_F(Overview, EveryLeaseCarriesWhatIsKnownOfItsDevice) {
  std::ofstream(dir.File("leases")) << "300 02:11:22:33:44:55 192.168.1.20 phone *\n"
                                       "300 00:aa:bb:01:02:03 192.168.1.30 printer *\n"
                                       "300 00:12:34:56:78:9a 192.168.1.40 * *\n"
                                       "300 1234 fd00::2 v6 *\n";
  broker.result("dns.conf.model", R"({"model":{"interface":"br0","dhcp_from":"192.168.1.2","dhcp_to":"192.168.1.35"}})");
  json::Object o = overview();
  // From .2 to .35 there are 35 - 2 + 1 = 34 addresses; .20 and .30 lie among them, .40 does not.
  EXPECT_EQ(o["size"].as_int64(), 34);
  EXPECT_EQ(o["in_use"].as_int64(), 2);
  EXPECT_EQ(o["outside"].as_int64(), 1);
  std::vector<std::string> devices;
  for (const auto& l : o["leases"].as_array()) {
    const json::Object& lease = l.as_object();
    auto d = lease.find("device");
    // A dash stands for a lease without a "device" member, which differs from one with an empty
    // device.
    devices.push_back(std::string(lease.at("address").as_string()) + " " +
                      (d == lease.end() ? "-" : boost::json::serialize(d->value())));
  }
  EXPECT_EQ(devices, (std::vector<std::string>{R"(192.168.1.20 {"private_mac":true})",
                                               R"(192.168.1.30 {"maker":"Acme Networks"})", "192.168.1.40 -"}));
  // The device follows the lease's own members.
  Recorder w = get("/overview", "dhcp.access");
  EXPECT_NE(w.body.find(R"("ends":)"), std::string::npos);
  // Compares positions in the raw text, as a lookup by key would not show the order of the
  // members.
  EXPECT_LT(w.body.find(R"("hostname":"phone")"), w.body.find(R"("device":{"private_mac":true})")) << w.body;
}

// Takes the settings' sources one after the other: the default model, then no model at all, then a
// failing store.
TEST_F(Overview, WhereTheModelComesFrom) {
  // No stored model: the default one, whose pool is read as text only.
  broker.result("dns.conf.model", R"({"model":null})");
  broker.result("dns.conf.default", R"({"model":{"dhcp_from":"10.0.0.1","dhcp_to":7,"lease_hours":12}})");
  json::Object o = overview();
  EXPECT_EQ(o["from"].as_string(), "10.0.0.1");
  EXPECT_EQ(o["to"].as_string(), "");
  EXPECT_EQ(o["size"].as_int64(), 0);
  EXPECT_EQ(o["lease_hours"].as_int64(), 12);
  EXPECT_TRUE(o["interface"].is_null());
  EXPECT_TRUE(o["leases"].as_array().empty()) << "no lease file is no lease";

  // The stored model is still null here, so the failing default leaves nothing to show. The
  // default's own error text does not appear in the answer.
  broker.fail("dns.conf.default", "EFAILED", "no interface");
  EXPECT_EQ(get("/overview", "dhcp.access").body,
            "{\"unavailable\":\"the zevra has no stored DHCP settings for this machine\"}\n");
  // When the first call fails its message is passed on, and the default model is not asked for.
  broker.fail("dns.conf.model", "EFAILED", "store unreadable");
  EXPECT_EQ(get("/overview", "dhcp.access").body, "{\"unavailable\":\"EFAILED: store unreadable\"}\n");
  // The right to the DNS module does not open this page.
  EXPECT_EQ(get("/overview", "dns.access").status, 403);
}

}  // namespace
}  // namespace zevra::dhcpmod
