/*
 * Checks the scrub on fixed inputs and drives the peer watcher pass by pass against a scripted
 * broker and a hand-set clock. Each watcher test sets the broker's answers, calls Pass and reads
 * the published events through lines(), which also empties the list. The order of passes matters,
 * because each good one becomes the baseline for the next.
 */
#include "internal/vpnmod/vpnmod.h"

#include <gtest/gtest.h>

#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::vpnmod {
namespace {

using base::time::kSecond;

TEST(Scrub, KeysGoNumbersStay) {
  // The expected texts are compared byte for byte, so key order and number spelling count. 1.10
  // must keep its last zero, and 18446744073709551615 would be rounded if it passed through a
  // double. A key line with no value stays as it is, and "config" is left alone, unlike "body".
  struct {
    std::string in, want;
  } cases[] = {
      {R"({"z":1,"model":{"private_key":"K","peers":[{"preshared_key":"P","name":"a"},"plain"],"listen_port":51820},)"
       R"("config":"[Interface]\nPrivateKey = kept"})",
       R"({"config":"[Interface]\nPrivateKey = kept","model":{"listen_port":51820,"peers":[{"name":"a"},"plain"]},"z":1})"},
      {R"({"body":"[Interface]\n  privatekey\t=  abc def\nPresharedKey =\nAddress = 10.0.0.1/24"})",
       R"({"body":"[Interface]\n  privatekey\t=  (kept on the zevra)\nPresharedKey =\nAddress = 10.0.0.1/24"})"},
      {R"({"n":18446744073709551615,"f":1.10,"big":123456789012345678901234567890,"o":{"b":2,"a":[{"d":1,"c":2}]}})",
       R"({"big":123456789012345678901234567890,"f":1.10,"n":18446744073709551615,"o":{"a":[{"c":2,"d":1}],"b":2}})"},
      {R"({"model":"text","body":3})", R"({"body":3,"model":"text"})"},
      {R"([1,{"b":1,"a":2}])", R"([1,{"a":2,"b":1}])"},
      {"", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(json::Raw(c.in)).text(), c.want) << c.in;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.result("vpn.conf.model", R"({"model":{"peers":[{"public_key":"KEY-PHONE","name":"Phone"},)"
                                    R"({"public_key":"KEY-LAPTOP","name":"Laptop"}]}})");
  }
  // The state with the phone's last handshake at the given time.
  void state(bool up, const std::string& phone) {
    // Only the phone appears in the state. The laptop is known from the model but has no
    // handshake, so no test expects a line about it.
    broker.result("vpn.state", std::string(R"({"up":)") + (up ? "true" : "false") +
                                   R"(,"interface":{"peers":[{"public_key":"KEY-PHONE","last_handshake":")" + phone +
                                   R"("}]}})");
  }
  // Emptying the list means each check sees only what was published since the last one.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(modevents::Marshal(ev));
    events.clear();
    return out;
  }

  testsupport::TempDir dir{"zevra-vpnwatch"};
  // Members are built in this order: the broker must exist before the client that uses its socket,
  // and events and now before the watcher whose callbacks refer to them.
  testsupport::StandinBroker broker{dir.File("broker.sock")};
  std::unique_ptr<broker::Client> client = broker::NewClient(dir.File("broker.sock"), 5 * kSecond);
  std::vector<modevents::Event> events;
  base::time::Time now = base::time::Unix(1767225600).UTC();  // 2026-01-01T00:00:00Z
  // The clock callback reads now at each pass, so a test moves time by assigning to it.
  Watcher w{client.get(), [this](modevents::Event ev) { events.push_back(std::move(ev)); }, [this] { return now; }};
  base::context::Context ctx;
};

TEST_F(WatcherTest, APeerLeavesAtThreeHundredSeconds) {
  state(true, "2025-12-31T23:57:10Z");  // 170 s old
  w.Pass(ctx);
  EXPECT_TRUE(lines().empty()) << "the first pass only sets the baseline";
  // The handshake is already 170 s old at the starting time, so adding at - 170 makes it exactly
  // at seconds old: 200 moves the clock by 30 s, 299 by 129 s.
  for (auto at : {200, 299}) {
    now = base::time::Unix(1767225600 + at - 170).UTC();
    w.Pass(ctx);
    EXPECT_TRUE(lines().empty()) << "still on at " << at << " s";
  }
  // 130 s after the start the handshake is 300 s old, and the peer counts as gone from that second
  // on.
  now = base::time::Unix(1767225600 + 300 - 170).UTC();
  w.Pass(ctx);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"moment":{"at":0,"kind":"peer","level":"good","text":"Phone is no longer on the VPN"}})",
                         R"({"cards":["vpn"]})"}));
  auto calls = broker.receivedOf("vpn.state");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Actor.User, "activity");
  EXPECT_EQ(calls[0].Actor.UserID, 0);
}

TEST_F(WatcherTest, DownComesFirstAndFailuresKeepTheBaseline) {
  state(true, "2025-12-31T23:59:50Z");
  w.Pass(ctx);
  // A newer handshake from a peer that is already on is not a change.
  state(true, "2025-12-31T23:59:55Z");
  w.Pass(ctx);
  EXPECT_TRUE(lines().empty());

  // A failed read between two good passes: nothing, and no new baseline.
  broker.fail("vpn.state", "EUNAVAIL", "broker unreachable");
  w.Pass(ctx);
  EXPECT_TRUE(lines().empty());
  // The tunnel goes down after the failed pass, so these events can only come from comparing with
  // the baseline set before it.
  state(false, "2025-12-31T23:59:55Z");
  w.Pass(ctx);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"moment":{"at":0,"kind":"peer","level":"bad","text":"The VPN tunnel went down"}})",
                         R"({"moment":{"at":0,"kind":"peer","level":"good","text":"Phone is no longer on the VPN"}})",
                         R"({"cards":["vpn"]})"}));

  // No tunnel set up (an unreadable one included) drops the baseline: the
  // next tunnel is only a baseline again.
  broker.result("vpn.conf.model", R"({"unavailable":"the stored tunnel could not be read"})");
  w.Pass(ctx);
  broker.result("vpn.conf.model", R"({"model":{"peers":[{"public_key":"KEY-PHONE","name":"Phone"}]}})");
  state(true, "2025-12-31T23:59:59Z");
  w.Pass(ctx);
  EXPECT_TRUE(lines().empty());
  // With the new baseline in place, going down gives three events again: the tunnel, the phone and
  // the card refresh.
  state(false, "2025-12-31T23:59:59Z");
  w.Pass(ctx);
  EXPECT_EQ(lines().size(), 3u);
}

}  // namespace
}  // namespace zevra::vpnmod
