// Peer cards on the Home page: what is taken from a peer's line, the
// status card, and a follower that turns "Not answering" when its peer
// falls silent.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using testing::HasSubstr;

// One line from beta is fed to peerHeard: five catalogue entries and four cards go in. Two entries
// come out, in the order they were sent. The chart, the entry of module core and the one with
// upper-case letters in its key are dropped.
TEST(PeerHome, WhatIsTakenFromALine) {
  Machine m("alpha");
  std::shared_ptr<fleetState> f = m.server().fleetReady();
  store::Peer p;
  p.Fingerprint = std::string(64, 'd');
  p.Name = "beta";
  {
    // The lock is given back at the end of this block, before peerHeard runs on the same state.
    std::lock_guard<std::mutex> lock(f->peerHome.mu);
    // A callable that does nothing stands in for a follower, so the peer is listed as followed
    // though no connection runs.
    f->peerHome.followers[p.Fingerprint] = [] {};
  }
  // The same row is put under "rows" and under "more", so the check for actions below covers both
  // places.
  const std::string row = R"({"name":"x","key":"r1","actions":[{"label":"Stop","post":"/api/modules/net/stop","perm":"net.write"}]})";
  const std::string list = R"({"type":"list","level":"good","list":{"rows":[)" + row + R"(],"more":[)" + row + "]}}";
  peerHeard(m.server(), *f,
            R"({"catalog":[)"
            R"({"key":"net/list","module":"net","id":"list","type":"list","title":"List","perm":"net.access"},)"
            R"({"key":"net/chart","module":"net","id":"chart","type":"chart","title":"Chart","perm":"net.access"},)"
            R"({"key":"core/changes","module":"core","id":"changes","type":"list","title":"C","perm":"core.audit.read"},)"
            R"({"key":"Net/Upper","module":"net","id":"Upper","type":"list","title":"U","perm":"net.access"},)"
            R"({"key":"net/bad","module":"net","id":"bad","type":"status","title":"Bad","perm":"net.access"}],)"
            R"("cards":{"net/list":)" + list +
                R"(,"net/chart":{"type":"chart"},"net/bad":{"type":"status","level":"bad","msg":"Disk full","status":{"text":"x"}},)"
                R"("net/other":{"type":"status","level":"good","status":{"text":"y"}}}})",
            p);
  std::lock_guard<std::mutex> lock(f->peerHome.mu);
  const peerView& v = f->peerHome.views.at(p.Fingerprint);
  EXPECT_EQ(v.state, "online");
  std::vector<std::string> keys;
  for (const homeEntry& e : v.catalog) keys.push_back(e.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"net/list", "net/bad"}));
  // The chart's card goes with its entry, and net/other goes because the catalogue does not name
  // it.
  ASSERT_EQ(v.cards.size(), 2u);
  EXPECT_THAT(v.cards.at("net/list"), testing::Not(HasSubstr("actions"))) << "neither in rows nor under more";
  EXPECT_THAT(v.cards.at("net/list"), HasSubstr(R"("more":[{"name":"x")"));
  // The key under which the card waits is built from the first 16 characters of the fingerprint,
  // not all 64.
  EXPECT_EQ(v.pending.count("peer:" + std::string(16, 'd') + "/net/list"), 1u);

  // The summary follows the worst card: net/list is good and net/bad is bad, so the level is bad.
  // The text of that card is prefixed with the peer's name.
  cards::Card status = summaryCard("beta", v.state, &v, std::nullopt, Time());
  EXPECT_EQ(status.Level, "bad");
  EXPECT_EQ(status.Status->Text, "One thing needs attention");
  EXPECT_EQ(status.Msg, "beta: Disk full");
}

// Checks how problems are counted in titles, and what stands in for a card without a message.
TEST(PeerHome, StatusTitles) {
  FactStatus ten{"good", "", {}};
  for (int i = 0; i < 10; ++i) ten.problems.push_back("p" + std::to_string(i));
  FactStatus st = withTitle(ten);
  // Ten problems go in and the title says 8, so the count stops at eight.
  EXPECT_EQ(st.title, "8 things need attention");
  peerView v;
  v.state = "online";
  cards::Card bad;
  bad.Type = "status";
  bad.Level = "bad";
  bad.Status = cards::Status{"x", ""};
  for (int i = 0; i < 10; ++i) {
    bad.Msg = "p" + std::to_string(i);
    v.cards["m/c" + std::to_string(i)] = *json::Marshal(bad);
  }
  cards::Card c = summaryCard("box", "online", &v, std::nullopt, Time());
  // The same cap holds for cards: one problem is named and seven are counted, which makes eight of
  // the ten.
  EXPECT_THAT(c.Msg, testing::EndsWith(" (and 7 more)"));
  // Without a message the card's key is shown in its place, both in the detail and in the
  // summary's message.
  bad.Msg = "";
  v.cards = {{"m/a", *json::Marshal(bad)}, {"m/b", *json::Marshal(bad)}};
  c = summaryCard("box", "online", &v, std::nullopt, Time());
  EXPECT_EQ(c.Status->Text, "2 things need attention");
  EXPECT_EQ(c.Status->Detail, "m/a · m/b");
  EXPECT_EQ(c.Msg, "box: m/a (and 1 more)");

  // With no view, the card is built from the state and the last known status, whose title moves to
  // the detail.
  c = summaryCard("box", "checking", nullptr, FactStatus{"good", "Everything is working", {}}, Time());
  EXPECT_EQ(c.Status->Text, "Checking");
  EXPECT_EQ(c.Status->Detail, "Last said: Everything is working");
}

TEST(PeerHome, AFollowerMarksASilentPeerNotAnswering) {
  base::time::FakeClock alpha_clock, beta_clock;
  // Two machines with a clock each: the test moves beta's clock alone, so for beta time passes
  // while alpha sends nothing.
  Machine alpha("alpha", false, false, [&](Config& c) { c.Clock = &alpha_clock; });
  Machine beta("beta", false, false, [&](Config& c) { c.Clock = &beta_clock; });
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  Server& b = beta.server();
  const std::string channel = b.ensureChannel(b.home(), "core.fleet.read");
  // The subscription is made before the tick, so a card published early is not missed.
  Result<std::shared_ptr<events::Sub>> sub = beta.hub().Subscribe({channel});
  ASSERT_TRUE(sub.ok());
  b.peerTick(base::context::Background());
  std::shared_ptr<fleetState> f = b.fleetReady();
  // The follower changes the views on another thread, so the state is read under the lock. A peer
  // without a view gives an empty string.
  auto state = [&] {
    std::lock_guard<std::mutex> lock(f->peerHome.mu);
    auto it = f->peerHome.views.find(alpha.fp());
    return it == f->peerHome.views.end() ? std::string() : it->second.state;
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return state() == "online"; }));
  // 45 s without a line; alpha's heartbeats wait on its own clock.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Steps of 5 s reach the 45 s after nine looks.
    beta_clock.Advance(5 * base::time::kSecond);
    return state() == "gone";
  }));
  const std::string status_key = "peer:" + alpha.fp().substr(0, 16) + "/zevra";
  std::string last;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    beta_clock.Advance(100 * base::time::kMillisecond);
    // The channel is emptied on each look and the newest status card is kept, so an earlier
    // "online" card does not end the wait.
    while (std::optional<events::EventPtr> ev = (*sub)->Events().TryRecv()) {
      json::Value v;
      if (json::Unmarshal((*ev)->Data.view(), v).ok() && v.at("cards").as_object().contains(status_key)) {
        last = *json::Marshal(v.at("cards").at(status_key));
      }
    }
    return last.find("Not answering") != std::string::npos;
  }));
  EXPECT_THAT(last, HasSubstr(R"("note":"not answering")"));
  EXPECT_THAT(last, HasSubstr("Last heard "));
  (*sub)->Close();

  // The Home page's catalogue has the status entry first.
  auto [entries, cards] = b.peerCatalog(base::context::Background());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Key, status_key);
  EXPECT_EQ(entries[0].Decl.Perm, "core.fleet.read");
  EXPECT_THAT(cards[status_key], HasSubstr("Not answering"));

  // And so does the Home itself, with the peer's card among the cards in
  // key order and the fleet's channel among the channels in name order.
  Answer home = beta.call("GET", "/api/home");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_THAT(home.body, HasSubstr(R"({"key":")" + status_key + R"(","module":"peer",)"));
  EXPECT_THAT(home.body, HasSubstr("\"" + status_key + "\":{\"type\":\"status\""));
  EXPECT_THAT(home.body, HasSubstr(R"("home.cards.core.audit.read","home.cards.core.fleet.read",)"));
  json::Value doc;
  ASSERT_TRUE(json::Unmarshal(home.body, doc).ok()) << home.body;
  std::vector<std::string> keys, channels;
  for (const auto& kv : doc.at("cards").as_object()) keys.emplace_back(kv.key());
  for (const json::Value& c : doc.at("channels").as_array()) channels.emplace_back(c.as_string());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << home.body;
  EXPECT_TRUE(std::is_sorted(channels.begin(), channels.end())) << home.body;
  // Looking at neighbours finds a channel listed twice only because the order was checked just
  // before.
  EXPECT_EQ(std::adjacent_find(channels.begin(), channels.end()), channels.end()) << home.body;
}

}  // namespace
}  // namespace zevra::api
