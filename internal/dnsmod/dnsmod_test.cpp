/*
 * Drives the module's routes through the fixture's router, with log and lease files in a temporary
 * directory and a scripted broker. The bodies are compared as text, so key order and left-out
 * fields count too.
 */
#include "internal/dnsmod/dnsmod.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/moduleframe/routes_test.h"

namespace zevra::dnsmod {
namespace {

class DNS : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  // The options have to be set before Routes, which copies both paths while building its shared
  // state. The files themselves can be written later, as the tests do.
  void SetUp() override {
    env.options["dnsmasq-log"] = dir.File("dnsmasq.log");
    env.options["leases"] = dir.File("leases");
    Routes(router, env);
  }
};

TEST_F(DNS, TodayNamesTheAskingDevicesFromTheirLatestLease) {
  std::ofstream(dir.File("dnsmasq.log")) << "Dec 16 06:25:01 dnsmasq[77]: query[A] ads.example from 192.168.1.20\n"
                                            "Dec 16 06:25:01 dnsmasq[77]: config ads.example is NXDOMAIN\n"
                                            "Dec 16 06:25:03 dnsmasq[77]: query[A] news.example from 192.168.1.20\n"
                                            "Dec 16 06:25:04 dnsmasq[77]: query[A] news.example from 192.168.1.30\n";
  // Two devices held 192.168.1.20; the lease that ends last names it.
  std::ofstream(dir.File("leases")) << "900 aa:00:00:00:00:02 192.168.1.20 laptop *\n"
                                       "100 aa:00:00:00:00:01 192.168.1.20 old-phone *\n";
  testsupport::Recorder w = get("/today", "dns.access");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("questions":3,"blocked":1,"top_blocked":[{"name":"ads.example","n":1,"by":[)"
                        R"({"client":"192.168.1.20","name":"laptop","mac":"aa:00:00:00:00:02","n":1}]}])"),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find(R"("asking":[{"client":"192.168.1.20","name":"laptop","mac":"aa:00:00:00:00:02","n":2},)"
                        R"({"client":"192.168.1.30","n":1}])"),
            std::string::npos)
      << w.body;

  ::unlink(dir.File("dnsmasq.log").c_str());
  EXPECT_NE(get("/today", "dns.access").body.find(R"("unavailable":"the resolver's log could not be read: )"),
            std::string::npos);
}

TEST_F(DNS, SettingsGatherTheModelTheDefaultsAndWhatIsPending) {
  broker.result("dns.conf.model", R"({"model":{"interface":"br0"},"no_lan":false})");
  // A failed call for the defaults must cost no more than a null in the answer.
  broker.fail("dns.conf.default", "EFAILED", "no interface");
  broker.result("dns.conf.pending", R"({"pending":{"id":7}})");
  EXPECT_EQ(get("/settings", "dns.access").body,
            R"({"model":{"interface":"br0"},"defaults":null,"pending":{"id":7},"no_lan":false})"
            "\n");
  // The stored entries the rendering passes over reach the page.
  broker.result("dns.conf.model", R"({"model":{"interface":"br0"},"problems":["local_names[0].name: why"]})");
  EXPECT_EQ(get("/settings", "dns.access").body,
            R"({"model":{"interface":"br0"},"defaults":null,"pending":{"id":7},"no_lan":null,)"
            R"("problems":["local_names[0].name: why"]})"
            "\n");
  // Without the model nothing else is shown, although the pending reply set above still stands.
  broker.fail("dns.conf.model", "EFAILED", "store unreadable");
  EXPECT_EQ(get("/settings", "dns.access").body, "{\"unavailable\":\"EFAILED: store unreadable\"}\n");
  noBroker();
  EXPECT_EQ(get("/settings", "dns.access").body, "{\"unavailable\":\"no broker connection\"}\n");
}

}  // namespace
}  // namespace zevra::dnsmod
