/*
 * Drives the module's routes through a fake broker and checks status, body and what the broker
 * received. One test covers the overview under different grants and with the broker failing or
 * absent; the other covers the size limit and the grant on actions. Canned results must be set
 * before the request that uses them.
 */
#include "internal/containersmod/containersmod.h"

#include <gtest/gtest.h>

#include "internal/moduleframe/routes_test.h"

namespace zevra::containersmod {
namespace {

class Containers : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  void SetUp() override { Routes(router, env); }
};

TEST_F(Containers, OverviewSaysWhatTheCallerMayDo) {
  broker.result("containers.state", R"({"podman":"4.3.1","containers":[{"name":"zevra-a","memory":1}]})");
  struct Case {
    std::string grants;
    int status;
    std::string body;
  };
  // The two cases differ only in the grant: the wildcard also covers containers.manage, so
  // can_manage turns true.
  for (const Case& c : std::vector<Case>{
           // The top level's members are sorted; what is inside stays as it came.
           {"containers.access", 200,
            R"({"can_manage":false,"containers":[{"name":"zevra-a","memory":1}],"podman":"4.3.1"})"
            "\n"},
           {"containers.*", 200,
            R"({"can_manage":true,"containers":[{"name":"zevra-a","memory":1}],"podman":"4.3.1"})"
            "\n"},
       }) {
    testsupport::Recorder w = get("/overview", c.grants);
    EXPECT_EQ(w.status, c.status) << c.grants;
    EXPECT_EQ(w.body, c.body) << c.grants;
  }
  EXPECT_EQ(get("/overview", "apps.access").status, 403);
  EXPECT_EQ(broker.receivedOf("containers.state").back().Actor.User, "ann");

  broker.fail("containers.state", "EUNAVAIL", "broker unreachable: gone");
  EXPECT_EQ(get("/overview", "containers.access").body, "{\"unavailable\":\"EUNAVAIL: broker unreachable: gone\"}\n");
  // Comes last, since the broker's own failure has to be tested while there still is one.
  noBroker();
  EXPECT_EQ(get("/overview", "containers.access").body, "{\"unavailable\":\"the privileged helper is not running\"}\n");
}

TEST_F(Containers, AnActionIsForwardedWithinItsLimit) {
  broker.result("containers.action", R"({"ok":true})");
  // Pads a valid JSON body to exactly n bytes. The head is 44 bytes and the closing quote and
  // brace 2, so 4096 needs 4050 x's. An n below 46 would wrap the count.
  auto sized = [](size_t n) {
    const std::string head = R"({"name":"zevra-a","action":"restart","pad":")";
    return head + std::string(n - head.size() - 2, 'x') + "\"}";
  };
  const std::string fits = sized(4096);
  ASSERT_EQ(fits.size(), 4096u);
  EXPECT_EQ(post("/action", "containers.manage", fits).body, "{\"ok\":true}\n");
  EXPECT_EQ(broker.receivedOf("containers.action").back().Args.text(), fits);
  // Taken before the two refused posts, so the last check proves that neither reached the broker.
  const size_t calls = broker.countOf("containers.action");
  EXPECT_EQ(post("/action", "containers.manage", sized(4097)).status, 400);
  EXPECT_EQ(post("/action", "containers.access", fits).status, 403);
  EXPECT_EQ(broker.countOf("containers.action"), calls);
}

}  // namespace
}  // namespace zevra::containersmod
