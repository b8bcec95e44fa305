// Far-end blocks through the real routes, with a broker that keeps block
// records and a network module that knows the names' addresses.
#include <string>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"

namespace zevra::api {
namespace {

namespace proto = broker::proto;

proto::Response ok(const std::string& result) {
  proto::Response r;
  r.OK = true;
  r.Result = json::Raw(result);
  return r;
}

// Runs the server against a broker whose block state is the text in state_, which each test
// replaces as it needs.
class BlocksTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Reads state_ at the time of the call, so setState also takes effect after the server has
    // started. The mutex keeps a handler on another thread from reading the text while a test
    // replaces it.
    broker_->on("core.block.state", [this](const proto::Request&) {
      std::lock_guard<std::mutex> lock(stateMu_);
      return ok(state_);
    });
    // This canned answer does not change state_. A test that expects learning after a block must
    // put the block into the state itself.
    broker_->result("core.block.set", R"({"ok":true})");
    broker_->result("core.block.learn", R"({"ok":true})");
    beginNet();
  }

  void setState(const std::string& s) {
    std::lock_guard<std::mutex> lock(stateMu_);
    state_ = s;
  }

  Answer post(const std::string& body) { return call("POST", "/api/connections/block", body, &anna_); }

  std::mutex stateMu_;
  std::string state_ = R"({"available":true,"blocked":[]})";
};

std::string addrList(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + std::string("\"10.0.0.") + std::to_string(i) + "\"";
  return out + "]";
}

// Follows one name block through its effects: the broker call, the audit entry, the moment and the
// learning call.
TEST_F(BlocksTest, BlockingANameSendsItCleanAuditsTellsAndLearnsAtOnce) {
  ASSERT_TRUE(store_->RecordDevicesSeen(ctx(), {"aa:bb:cc:00:00:01"}, {}, {}, {{"aa:bb:cc:00:00:01", "Telly"}}).ok());
  // The block is in the state beforehand because learnBlocks reads it back after the set call.
  // With an empty state it would find no name and teach nothing.
  setState(R"({"available":true,"blocked":[{"mac":"aa:bb:cc:00:00:01","key":"name:media.example.test",)"
           R"("addrs":[],"at":"2026-12-14T12:00:00Z","by":"anna"}]})");
  // Eighty addresses are 16 more than one learning call takes, so the cut has to happen.
  answer("/names", R"({"names":{"media.example.test":)" + addrList(80) + "}}");

  // Outer spaces and capitals in both fields check that they are normalised before they leave for
  // the broker.
  Answer a = post(R"({"mac":"  AA:BB:CC:00:00:01 ","key":" Name:Media.Example.TEST ","addr":"10.0.0.80"})");
  EXPECT_EQ(problem(a), "");

  std::vector<proto::Request> set = broker_->receivedOf("core.block.set");
  ASSERT_EQ(set.size(), 1u);
  // Compares the whole text, so it also pins the order of the fields and that undo is not passed
  // on.
  EXPECT_EQ(set[0].Args.text(), R"({"mac":"aa:bb:cc:00:00:01","key":"name:media.example.test","addr":"10.0.0.80"})");
  // The call carries the signed-in user, not the server's own actor used for state and learning.
  EXPECT_EQ(set[0].Actor.User, "anna");

  std::vector<store::AuditEntry> audit = auditOf("core.connections.block");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Result, "ok");
  EXPECT_EQ(audit[0].Target, "aa:bb:cc:00:00:01");
  EXPECT_EQ(audit[0].Detail, "name:media.example.test");

  std::vector<store::Moment> ms = moments();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Text, "Blocked media.example.test for Telly");
  EXPECT_EQ(ms[0].Detail, "by Anna Admin");
  EXPECT_EQ(ms[0].Link, "m/net");

  // The name's last 64 of its 80 addresses were taught before the answer.
  std::vector<proto::Request> learn = broker_->receivedOf("core.block.learn");
  ASSERT_EQ(learn.size(), 1u);
  json::Value args = *json::Parse(learn[0].Args.view());
  EXPECT_EQ(args.at("key").as_string(), "name:media.example.test");
  ASSERT_EQ(args.at("addrs").as_array().size(), 64u);
  // The first 16 of the 80 are dropped, so the list starts at the seventeenth, 10.0.0.17.
  EXPECT_EQ(args.at("addrs").as_array()[0].as_string(), "10.0.0.17");
  EXPECT_EQ(asked("/names"), std::vector<std::string>{"/names?name=media.example.test"});
}

TEST_F(BlocksTest, AnAddressBlockLearnsNothingAndOneNameIsTaughtOncePerPass) {
  Answer a = post(R"({"mac":"aa:bb:cc:00:00:02","key":"addr:192.0.2.7","addr":"192.0.2.7"})");
  EXPECT_EQ(problem(a), "");
  // No sighting was recorded for this device, so its MAC takes the place of a label.
  EXPECT_EQ(moments().at(0).Text, "Blocked 192.0.2.7 for aa:bb:cc:00:00:02");
  EXPECT_EQ(broker_->countOf("core.block.learn"), 0u);

  // Two devices share a.test, one of them also blocks an address, and a third blocks b.test. That
  // makes two names to ask about from four records.
  setState(R"({"available":true,"blocked":[)"
           R"({"mac":"aa:00:00:00:00:01","key":"name:a.test","addrs":[],"at":"","by":"anna"},)"
           R"({"mac":"aa:00:00:00:00:02","key":"name:a.test","addrs":[],"at":"","by":"anna"},)"
           R"({"mac":"aa:00:00:00:00:02","key":"addr:192.0.2.7","addrs":[],"at":"","by":"anna"},)"
           R"({"mac":"aa:00:00:00:00:03","key":"name:b.test","addrs":[],"at":"","by":"anna"}]})");
  answer("/names", R"({"names":{"a.test":["192.0.2.1"],"b.test":[]}})");
  // The empty key asks for a pass over all blocked names, unlike the pass after a block, which is
  // limited to its own key.
  learnBlocks(*server_, ctx(), "");
  EXPECT_EQ(asked("/names"), std::vector<std::string>{"/names?name=a.test&name=b.test"});
  std::vector<proto::Request> learn = broker_->receivedOf("core.block.learn");
  ASSERT_EQ(learn.size(), 1u);  // b.test has no address yet
  EXPECT_EQ(learn[0].Args.text(), R"({"key":"name:a.test","addrs":["192.0.2.1"]})");
}

// Goes through the ways a request can change nothing, then a real unblock to show that the moment
// does appear when it should.
TEST_F(BlocksTest, RefusalsAndNoChangesAreAuditedWithoutAMoment) {
  // The first kind of refusal: the call itself fails, and the error's message becomes the problem.
  // In the audit detail it follows the key and a colon.
  broker_->fail("core.block.set", "EBADARGS", "addr: not an address");
  EXPECT_EQ(problem(post(R"({"mac":"aa:00:00:00:00:01","key":"name:a.test"})")), "addr: not an address");
  std::vector<store::AuditEntry> audit = auditOf("core.connections.block");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Result, "error");
  EXPECT_EQ(audit[0].Detail, "name:a.test: addr: not an address");

  // The second kind: the call succeeds, but its result says ok is false and carries the problem.
  broker_->result("core.block.set", R"({"ok":false,"problem":"the address is not the far end's"})");
  EXPECT_EQ(problem(post(R"({"mac":"aa:00:00:00:00:01","key":"addr:192.0.2.1","addr":"192.0.2.2"})")),
            "the address is not the far end's");

  // Lifting a block that was not there is a success for the caller and is audited, yet adds no
  // moment.
  broker_->result("core.block.clear", R"({"ok":true,"was_blocked":false})");
  EXPECT_EQ(problem(post(R"({"mac":"aa:00:00:00:00:01","key":"name:a.test","undo":true})")), "");
  EXPECT_EQ(auditOf("core.connections.unblock").size(), 1u);
  EXPECT_TRUE(moments().empty());

  broker_->result("core.block.clear", R"({"ok":true,"was_blocked":true})");
  EXPECT_EQ(problem(post(R"({"mac":"aa:00:00:00:00:01","key":"name:a.test","undo":true})")), "");
  // Index 1 is the second clear call, as the one with was_blocked false came first. The arguments
  // hold no address, since a block is lifted by MAC and key.
  EXPECT_EQ(broker_->receivedOf("core.block.clear")[1].Args.text(), R"({"mac":"aa:00:00:00:00:01","key":"name:a.test"})");
  EXPECT_EQ(momentTexts(), std::vector<std::string>{"Let aa:00:00:00:00:01 through to a.test again"});

  // An unknown field is refused while decoding, before anything is sent to the broker.
  Answer bad = post(R"({"mac":"aa:00:00:00:00:01","key":"name:a.test","extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "bad_request");
}

// The first row has a label, an owner and a given name. The second has none of them, so its device
// is the MAC, and person and given are missing from the JSON.
TEST_F(BlocksTest, TheListShowsLabelsOwnersAndGivenNames) {
  ASSERT_TRUE(store_->RecordDevicesSeen(ctx(), {"aa:00:00:00:00:01"}, {}, {}, {{"aa:00:00:00:00:01", "Telly"}}).ok());
  own("aa:00:00:00:00:01", person("Maria"));
  ASSERT_TRUE(store_->SetFarName(ctx(), "name:a.test", "Cartoons", "anna", kMonday).ok());
  setState(R"({"available":true,"blocked":[)"
           R"({"mac":"aa:00:00:00:00:01","key":"name:a.test","addrs":["192.0.2.1","192.0.2.2"],"at":"T","by":"anna"},)"
           R"({"mac":"aa:00:00:00:00:02","key":"addr:192.0.2.7","addrs":["192.0.2.7"],"at":"T","by":"ben"}]})");
  Answer a = call("GET", "/api/connections/blocks", "", &ben_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"available":true,"blocked":[)"
            R"({"mac":"aa:00:00:00:00:01","device":"Telly","person":"Maria","key":"name:a.test","what":"a.test",)"
            R"("given":"Cartoons","addrs":2,"at":"T","by":"anna"},)"
            R"({"mac":"aa:00:00:00:00:02","device":"aa:00:00:00:00:02","key":"addr:192.0.2.7","what":"192.0.2.7",)"
            R"("addrs":1,"at":"T","by":"ben"}]})"
            "\n");
}

// Has its own fixture because BlocksTest starts the server in SetUp, too early for a test that
// must take the broker out of the configuration first.
class NoBrokerBlocksTest : public NetTest {};

TEST_F(NoBrokerBlocksTest, WithoutABrokerNothingIsAvailable) {
  beginNet([](Config& c) { c.Broker = nullptr; });
  Answer a = call("GET", "/api/connections/blocks", "", &anna_);
  EXPECT_EQ(a.body, "{\"available\":false,\"blocked\":[]}\n");
  // The request cannot reach a broker but still runs to the audit step, so the attempt is recorded
  // with the result "error".
  EXPECT_EQ(problem(call("POST", "/api/connections/block", R"({"mac":"aa:00:00:00:00:01","key":"name:a.test"})", &anna_)),
            "the broker is not answering");
  std::vector<store::AuditEntry> audit = auditOf("core.connections.block");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Result, "error");
}

}  // namespace
}  // namespace zevra::api
