/*
 * Drives a StandinBroker through real socket connections and checks both sides of an exchange: the
 * response the caller reads and the request the broker kept. The fixture gives each test its own
 * directory, socket and listening broker. The tests cover scripted and default answers, a restart,
 * errors with arguments and actor, and a delayed answer cut short by stop().
 */
#include "internal/testsupport/standin_broker.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"
#include "internal/base/net/net.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::testsupport {
namespace {

namespace proto = broker::proto;

class StandinBrokerTest : public ::testing::Test {
 protected:
  // A failed dial is recorded and yields an empty Conn, because ASSERT_TRUE cannot be used in a
  // function that returns a value.
  base::net::Conn dial() {
    auto c = base::net::Dial("unix", sock_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : base::net::Conn();
  }
  // Blocks until the response arrives, so it does not suit a verb whose answer is held back.
  static proto::Response call(base::net::Conn& c, const std::string& id, const std::string& verb) {
    proto::Request req;
    req.ID = id;
    req.Verb = verb;
    req.Actor.User = "admin";
    proto::Response resp;
    EXPECT_TRUE(proto::WriteFrame(c, req).ok());
    EXPECT_TRUE(proto::ReadFrame(c, resp).ok());
    return resp;
  }

  // Order matters: broker_ listens on sock_, which is built from dir_, and destruction in reverse
  // stops the broker before its directory is removed.
  TempDir dir_{"zevra-standin"};
  const std::string sock_ = dir_.File("broker.sock");
  StandinBroker broker_{sock_};
};

TEST_F(StandinBrokerTest, AnswersAsToldAndRecords) {
  broker_.result("core.hostname.get", R"({"hostname":"box"})");
  broker_.on("core.fail", [](const proto::Request&) {
    proto::Response r;
    r.ID = "ignored";
    r.Error = proto::Error{"EINVAL", "bad"};
    return r;
  });
  base::net::Conn c = dial();

  proto::Response r = call(c, "1", "core.hostname.get");
  EXPECT_EQ(r.ID, "1");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Result.text(), R"({"hostname":"box"})");

  r = call(c, "2", "core.fail");
  EXPECT_EQ(r.ID, "2") << "the answer carries the request's ID whatever the handler put in";
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code, "EINVAL");

  r = call(c, "3", "core.ping");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Result.text(), R"({"pong":true,"broker":"1.179.0","os":"linux","actor":"admin"})");

  r = call(c, "4", "core.nothing");
  EXPECT_FALSE(r.OK);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code, "ENOVERB");
  EXPECT_EQ(r.Error->Message, "no such verb: core.nothing");

  // The failed and the unknown verb count too; no wait is needed because serve() records a request
  // before answering it.
  ASSERT_EQ(broker_.received().size(), 4u);
  ASSERT_EQ(broker_.receivedOf("core.ping").size(), 1u);
  EXPECT_EQ(broker_.receivedOf("core.ping")[0].ID, "3");
}

// A caller that keeps an idle connection open does not hold stop() up, and
// the broker serves again after start().
TEST_F(StandinBrokerTest, StopsUnderAnIdleCallerAndStartsAgain) {
  std::vector<base::net::Conn> idle;
  // Each of these leaves a worker blocked in ReadFrame, which stop() has to end by closing the
  // connection.
  for (int i = 0; i < 8; ++i) idle.push_back(dial());
  base::net::Conn c = dial();
  EXPECT_TRUE(call(c, "1", "core.ping").OK);
  broker_.stop();
  proto::Response resp;
  EXPECT_FALSE(proto::ReadFrame(c, resp).ok()) << "the connection was closed";

  broker_.start();
  base::net::Conn again = dial();
  EXPECT_TRUE(call(again, "2", "core.ping").OK);
  // One ping before stop() and one after: the record outlives a restart, and the idle connections
  // sent no frame.
  EXPECT_EQ(broker_.received().size(), 2u);
}

// Scripted errors come back as the broker's own; the arguments are kept as
// the bytes sent and the actor whole, since module tests assert on both.
TEST_F(StandinBrokerTest, ScriptedErrorAndRawArgumentsAndActor) {
  broker_.fail("dns.conf.commit", "EFAILED", "another change waits");
  base::net::Conn c = dial();
  proto::Request req;
  req.ID = "1";
  req.Verb = "dns.conf.commit";
  req.Args = base::json::Raw(R"([1, {"a":2}])");
  req.Actor = proto::Actor{"ann", 42, "", "10.0.0.2", "rid"};
  ASSERT_TRUE(proto::WriteFrame(c, req).ok());
  proto::Response resp;
  ASSERT_TRUE(proto::ReadFrame(c, resp).ok());
  ASSERT_TRUE(resp.Error.has_value());
  EXPECT_EQ(resp.Error->String(), "EFAILED: another change waits");

  std::vector<proto::Request> got = broker_.receivedOf("dns.conf.commit");
  ASSERT_EQ(got.size(), 1u);
  // The space sent after the comma is not expected back, so the comparison is against the compact
  // text.
  EXPECT_EQ(got[0].Args.text(), R"([1,{"a":2}])");
  EXPECT_EQ(got[0].Actor, req.Actor);
}

// A delayed answer is held back, and stop() ends the hold at once instead
// of sending it, so a test that stops mid-call never waits the delay out.
TEST_F(StandinBrokerTest, DelayHoldsTheAnswerUntilStop) {
  broker_.result("wifi.state", "{}");
  // An hour, so the test can only end soon if stop() cuts the hold short.
  broker_.delay("wifi.state", std::chrono::hours(1));
  base::net::Conn c = dial();
  proto::Request req;
  req.ID = "1";
  req.Verb = "wifi.state";
  ASSERT_TRUE(proto::WriteFrame(c, req).ok());
  // serve() records the request and enters the delay under one hold of mu_, so a count of 1 means
  // the answer is already being held.
  ASSERT_TRUE(WaitFor([&] { return broker_.countOf("wifi.state") == 1; }));
  broker_.stop();
  proto::Response resp;
  EXPECT_FALSE(proto::ReadFrame(c, resp).ok()) << "no answer was sent";
}

}  // namespace
}  // namespace zevra::testsupport
