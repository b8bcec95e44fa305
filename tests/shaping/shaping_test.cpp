// zevra-brokerd's line sharing, speed measurement and usage counters in a
// machine of the test's own: the broker runs in development mode inside the
// test's network namespace with a LAN and a WAN port, nft and ip for real,
// tc a recording stand-in (this kernel has no cake), and a speed-test
// service of the test's own on the namespace's loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace http = base::http;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
// Compact JSON, so replies are compared as whole strings and the order of members counts; a value
// that can't be marshalled gives "".
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// Answers slowly, so that ten seconds per direction stay light on a busy
// machine: a chunk every few milliseconds until the client stops.
void speedTest(http::ResponseWriter& w, http::Request& r) {
  // One chunk per 20 ms pause caps a connection at 65536 * 8 / 0.02, about 26 Mbit/s, in either
  // direction.
  std::string chunk(64 * 1024, 'z');
  if (r.url.path == "/__down") {
    // The length only echoes what the client asked for: the loop below counts no bytes and ends
    // when the request's context is done or a write fails.
    w.header().Set("Content-Length", r.url.Query().Get("bytes"));
    while (!r.ctx().Done() && w.Write(chunk).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (r.url.path == "/__up") {
    while (r.body.Read(chunk.data(), chunk.size()).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return w.WriteHeader(200);
  }
  http::NotFound(w, r);
}

class ShapingE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    ASSERT_TRUE(tree_.AddPort("wan0", "192.0.2.2/24"));
    tree_.Answer("tc", "qdisc", 0, "qdisc cake 8001: root refcnt 2 bandwidth 9Mbit diffserv4");
    // The kernel's default range: no group may send echoes.
    std::ofstream(tree_.Path("ping_group_range")) << "1\t0\n";
    // Made inside the namespace so that it listens on the loopback the broker sees; the broker's
    // configuration below needs its URL, so it must exist first.
    const std::string why = tree_.Namespace().Within([&] { web_ = std::make_unique<testsupport::LoopbackWeb>(speedTest); });
    ASSERT_EQ(why, "");
    const std::string conf = tree_.BrokerConf(
        "lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n"
        "tc_path = " + tree_.StandinDir() + "/tc\n"
        "speedtest_url = " + web_->URL("") + "\n"
        "ping_group_range = " + tree_.Path("ping_group_range") + "\n");
    broker_ = tree_.StartBroker(conf, {"0:core", "root:net"});
    // Calls made before the socket is listening would fail, so every test body starts only after
    // this line is in the log.
    ASSERT_TRUE(testsupport::WaitForInFile(tree_.BrokerLog(), "listening on", testsupport::Match::kSubstring).found)
        << read(tree_.BrokerLog());
  }
  // googletest runs this even after SetUp skipped or failed, when there may be no broker yet.
  void TearDown() override {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait();
    }
  }
  // Each call uses a fresh client with a 20 second limit. A refusal sent as {"ok":false} is still
  // a value here; only a failed call gives an error.
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args) {
    broker::Client client(tree_.BrokerSocket(), 20 * base::time::kSecond);
    broker::proto::Actor actor;
    actor.User = "e2e";
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, actor);
    if (!err.ok()) return err;
    return out;
  }
  // Folds replies and error messages into one string, so an expectation reads the same whichever
  // way the broker refuses.
  std::string Answer(const std::string& verb, const std::string& args) {
    auto got = Call(verb, args);
    return got.ok() ? text(*got) : got.error().message();
  }
  std::string Calls() { return read(tree_.StandinLog()); }

  // Declared first and so destroyed last: the web service and the broker live inside this tree.
  testsupport::NetTree tree_{"zshe"};
  std::unique_ptr<testsupport::LoopbackWeb> web_;
  std::unique_ptr<testsupport::Child> broker_;
};

// The steps build on each other: the speeds set early are what the state shows later, and the
// measurement comes last because it runs on in the background.
TEST_F(ShapingE2E, TheBrokerSharesMeasuresAndCountsTheLine) {
  // At start the net module's group (root's, 0) was admitted to echoes.
  EXPECT_EQ(read(tree_.Path("ping_group_range")), "0 0\n");
  EXPECT_THAT(read(tree_.Etc("sysctl.d/90-zevra-ping.conf")), HasSubstr("net.ipv4.ping_group_range = 0 0\n"));
  EXPECT_THAT(read(tree_.BrokerLog()),
              HasSubstr("net.ipv4.ping_group_range was 1 0: set to 0 0, the net module's group, for its echoes"));

  EXPECT_EQ(Answer("core.shaping.set", R"({"enabled":true})"),
            R"({"ok":false,"problem":"the line's speeds are needed first: measure them, or type them in"})");
  // The refused request must leave no saved settings behind.
  EXPECT_EQ(read(tree_.Db("zevra/fw_state_dir/shaping.json")), "<none>");
  EXPECT_THAT(Answer("core.shaping.set", R"({"enabled":true,"down_kbit":100000001})"),
              HasSubstr("a speed is between 0 and 100 Gbit/s, in kbit/s"));
  EXPECT_EQ(Answer("core.shaping.set", R"({"enabled":true,"down_kbit":50000,"up_kbit":10000})"), R"({"ok":true})");
  // Nine tenths of the given speed is shaped: 10000 up becomes 9000 on the WAN port, and 50000
  // down becomes 45000 on zevraifb.
  EXPECT_THAT(Calls(), HasSubstr("tc qdisc replace dev wan0 root cake bandwidth 9000kbit diffserv4 dual-srchost nat\n"));
  EXPECT_THAT(Calls(), HasSubstr("tc qdisc replace dev zevraifb root cake bandwidth 45000kbit diffserv4 dual-dsthost "
                                 "nat ingress\n"));
  std::string table;
  EXPECT_EQ(tree_.NftCmd("list table inet zevra_qos", &table), 0) << table;
  EXPECT_THAT(table, HasSubstr("set high"));

  EXPECT_EQ(Answer("core.shaping.priority", R"({"mac":"02:00:00:00:00:AA","boost_minutes":30})"), R"({"ok":true})");
  EXPECT_THAT(Answer("core.shaping.priority", R"({"mac":"02:00:00:00:00:AA","level":"medium"})"),
              HasSubstr("level: high, normal or low"));
  auto state = Call("core.shaping.state", "{}");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->at("applied"), json::Value(true)) << text(*state);
  EXPECT_EQ(state->at("shaped_up_kbit"), json::Value(9000));
  // The address was sent in capitals and is kept in lower case; the refused "medium" has left the
  // boost and its earlier level alone.
  EXPECT_EQ(state->at("devices").at("02:00:00:00:00:aa").at("was"), json::Value("normal")) << text(*state);
  EXPECT_TRUE(testsupport::WaitForInFile(tree_.BrokerAudit(), "boosted 02:00:00:00:00:aa for 30 minutes",
                                         testsupport::Match::kSubstring)
                  .found);

  auto usage = Call("core.usage.read", R"({"macs":["02:00:00:00:00:AA"]})");
  ASSERT_TRUE(usage.ok()) << usage.error().message();
  EXPECT_EQ(usage->at("available"), json::Value(true));
  // A device that has sent nothing is still listed, with zero counts, while an empty list of
  // addresses gives the zero time for "since".
  EXPECT_EQ(text(usage->at("devices")), R"({"02:00:00:00:00:aa":{"packets":0,"bytes":0}})");
  EXPECT_NE(usage->at("since"), json::Value("0001-01-01T00:00:00Z"));
  EXPECT_EQ(Answer("core.usage.read", R"({"macs":[]})"),
            R"({"available":true,"since":"0001-01-01T00:00:00Z","devices":{}})");

  EXPECT_THAT(Answer("core.shaping.measure", R"({"now":true})"), HasSubstr("takes no arguments"));
  EXPECT_EQ(Answer("core.shaping.measure", "{}"), R"({"ok":true})");
  // Relies on the first measurement still running, which its seconds of transfer in each direction
  // ensure.
  EXPECT_EQ(Answer("core.shaping.measure", "{}"), R"({"ok":false,"problem":"the line is being measured already"})");
  json::Value measure;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        auto s = Call("core.shaping.state", "");
        if (!s.ok()) return false;
        // Kept outside the lambda so that a timeout prints the last state seen and the checks
        // below can use it.
        measure = s->at("measure");
        // Either end stops the wait, so a failed measurement is reported at once by the assertion
        // below and not after 90 seconds.
        return measure.at("step") == json::Value("done") || measure.at("step") == json::Value("failed");
      },
      std::chrono::seconds(90)))
      << text(measure);
  ASSERT_EQ(measure.at("step"), json::Value("done")) << text(measure);
  // The figures depend on how busy the machine is, so only their being above zero is checked.
  EXPECT_GT(measure.at("down_kbit").as_int64(), 0);
  EXPECT_GT(measure.at("up_kbit").as_int64(), 0);
  // The name is the actor that Call sends with each request.
  EXPECT_THAT(read(tree_.BrokerLog()), HasSubstr("the line measured by e2e: "));
  EXPECT_THAT(read(tree_.Db("zevra/fw_state_dir/shaping.json")), HasSubstr(R"("measured": ")"));
}

}  // namespace
