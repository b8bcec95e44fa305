// The firewall module against the stand-in broker, confined, inside a
// network namespace of the test's own where its real `ip` runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/modules/harness.h"

namespace zevra::modtest {
namespace {

// Runs the program directly instead of through Module, because here the process has to end by
// itself: Wait collects its status, and the exact output and the missing socket show that it gave
// up before listening.
TEST(FWModule, RefusesToStartWithoutABroker) {
  testsupport::TempDir dir("zevra-fw");
  testsupport::NetNamespace ns("zfw");
  testsupport::ChildOptions opts;
  if (ns.ok()) opts.netns = ns.Name();
  testsupport::Child c({bin("zevra-mod-fw-linux"), "-socket", dir.File("fw.sock")}, dir.File("out"), opts);
  int status = c.Wait();
  // WEXITSTATUS means something only after a normal exit, so a death by signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(c.Output(), "zevra-mod-fw-linux: -broker is required: this module makes no changes itself\n");
  EXPECT_NE(::access(dir.File("fw.sock").c_str(), F_OK), 0) << "it never listened";
}

TEST(FWModule, InterfacesOverviewAndTheBrokerGone) {
  Module m("zevra-mod-fw-linux", {}, true, {}, [](Module& mod) {
    if (!mod.ns_.ok()) return;
    std::string out;
    ASSERT_EQ(mod.ns_.Exec("ip link add va type veth peer name vb && ip link add br9 type bridge && "
                           "ip link set va up && ip link set br9 up && ip addr add 192.168.5.1/24 dev br9",
                           &out),
              0)
        << out;
  });
  m.broker_->result("fw.ruleset.live", R"({"ruleset":{"nftables":[]},"managed_table":"filter"})");
  m.broker_->result("fw.ruleset.model",
                    R"({"model":{"rules":[]},"mode":"router","automatic":[],"problems":["nat[0].in: say so"]})");
  m.broker_->result("fw.ruleset.render", R"({"ok":true,"body":"table inet filter {}"})");
  m.broker_->fail("fw.ruleset.confirm", "EFAILED", "no commit is awaiting confirmation");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  EXPECT_EQ(statusField(m.child_->pid(), "NoNewPrivs"), "1");
  EXPECT_EQ(m.child_->Output().find("WARNING"), std::string::npos) << m.child_->Output();

  HTTPReply r = m.Do("GET", "/interfaces", "fw.access");
  ASSERT_EQ(r.status, 200);
  if (m.ns_.ok()) {
    EXPECT_EQ(r.body, "{\"interfaces\":[]}\n") << "a veth pair, a bridge and lo are internal";
  }
  // A grant belonging to another area does not open this module's routes.
  EXPECT_EQ(m.Do("GET", "/interfaces", "net.access").status, 403);

  r = m.Do("GET", "/overview", "fw.access");
  // The whole body is compared, so key order counts too. The ruleset object inside the live reply
  // becomes "live", while managed_table moves up beside it.
  EXPECT_EQ(r.body,
            "{\"automatic\":[],\"hits\":null,\"live\":{\"nftables\":[]},\"managed_table\":\"filter\","
            "\"mode\":\"router\",\"model\":{\"rules\":[]},\"problems\":[\"nat[0].in: say so\"],\"unavailable\":null}\n");

  // A pointer to an empty string is passed as the body; leaving the argument out passes nullptr
  // instead.
  std::string empty, model = R"({"rules":[1]})";
  r = m.Do("POST", "/commit", "fw.ruleset.write", &empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Expected a JSON object."), std::string::npos);
  EXPECT_EQ(m.broker_->countOf("fw.ruleset.commit"), 0u);
  r = m.Do("POST", "/render", "fw.ruleset.write", &empty);
  EXPECT_NE(r.body.find("Expected a firewall model."), std::string::npos);
  r = m.Do("POST", "/render", "fw.ruleset.write", &model);
  EXPECT_EQ(r.body, "{\"ok\":true,\"body\":\"table inet filter {}\"}\n");
  auto renders = m.broker_->receivedOf("fw.ruleset.render");
  // The empty render above never reached the broker, so just the second one is counted. The size
  // must hold before renders[0] is read.
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_EQ(renders[0].Args.text(), model) << "the model itself, not wrapped";
  r = m.Do("POST", "/confirm", "fw.ruleset.write", &model);
  EXPECT_EQ(r.status, 200);
  // A refusal by the broker is still status 200: its code and message are joined into "error". A
  // missing grant, below, is 403.
  EXPECT_EQ(r.body, "{\"error\":\"EFAILED: no commit is awaiting confirmation\"}\n");
  EXPECT_EQ(m.Do("POST", "/confirm", "fw.access", &model).status, 403);

  // From here the module runs on without its broker. /pending has nothing else to answer with and
  // gives 503, while /overview still answers 200 with nulls and the reason.
  m.broker_->stop();
  r = m.Do("GET", "/pending", "fw.access");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("\"code\":\"broker_unavailable\""), std::string::npos) << r.body;
  r = m.Do("GET", "/overview", "fw.access");
  ASSERT_EQ(r.status, 200);
  json::Object o = parse(r.body).as_object();
  // The seven names in the loop and "unavailable" make eight: fields without data stay in the
  // reply as null.
  EXPECT_EQ(o.size(), 8u);
  for (const char* k : {"live", "model", "mode", "automatic", "problems", "hits", "managed_table"}) {
    EXPECT_TRUE(o[k].is_null()) << k;
  }
  EXPECT_NE(std::string(o["unavailable"].as_string()).find("EUNAVAIL: "), std::string::npos) << r.body;
  EXPECT_NE(m.child_->Output().find("fw.ruleset.pending: broker unavailable: EUNAVAIL"), std::string::npos);
}

}  // namespace
}  // namespace zevra::modtest
