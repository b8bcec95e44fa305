// The followers of the modules' event streams against stand-in modules
// that speak the event protocol: an epoch line, moments with numbers,
// cards, topics, heartbeats and resyncs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"
#include "internal/base/sync/sync.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

// Seven quick failures climb to 32 s and stay there. Two minutes is over the 60 s limit and gives
// 1 s again, the next quick one 2 s, and an attempt of exactly 60 s goes on to 4 s.
TEST(FollowBackoff, DoublesToThirtyTwoAndStartsAgainAfterALongStream) {
  followBackoff b(base::time::kSecond, 60 * base::time::kSecond);
  const Duration quick = 100 * base::time::kMillisecond;
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(b.after(quick) / base::time::kSecond);
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32}));
  EXPECT_EQ(b.after(2 * base::time::kMinute), base::time::kSecond);
  EXPECT_EQ(b.after(quick), 2 * base::time::kSecond);
  EXPECT_EQ(b.after(60 * base::time::kSecond), 4 * base::time::kSecond) << "exactly 60 s is not more than 60 s";
}

TEST(RouterFlipped, OnlyAChangeAfterTheFirstLook) {
  std::optional<bool> seen;
  // The first look finds the router on and still reports no flip, because seen was empty.
  EXPECT_FALSE(routerFlipped(seen, true));
  EXPECT_FALSE(routerFlipped(seen, true));
  EXPECT_TRUE(routerFlipped(seen, false));
  EXPECT_FALSE(routerFlipped(seen, false));
  EXPECT_TRUE(routerFlipped(seen, true));
}

TEST(EventsQuery, SinceAndWant) {
  resumePoint none;
  EXPECT_EQ(eventsQuery("net", none, false), "");
  EXPECT_EQ(eventsQuery("net", none, true), "want=conntrack");
  resumePoint at{"E1", 6, false};
  // The wish for connection events is passed on to "net" alone, so "vpn" gets only its resume
  // point.
  EXPECT_EQ(eventsQuery("vpn", at, true), "since=E1%3A6");
  EXPECT_EQ(eventsQuery("net", at, true), "since=E1%3A6&want=conntrack");
}

// A module program's event stream. Every stream opened first gets what
// replay gives for its query, then each line the test sends; a line
// "<end>" ends the stream. Lines go to the newest stream only: opening one
// ends the one before, whose reader may have gone without a word.
class EventStream {
 public:
  using Lines = base::sync::Channel<std::string>;
  explicit EventStream(std::function<std::vector<std::string>(const std::string& query)> replay)
      : replay_(std::move(replay)), life_(base::context::WithCancel(base::context::Background())) {}
  ~EventStream() { stop(); }
  // Ends the streams being served.
  void stop() { life_.second(); }

  void send(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    // Without an open stream, or when the newest one does not take the line, it is kept for the
    // next stream. A test may therefore send before the follower has connected.
    if (cur_ == nullptr || !cur_->TrySend(line)) pending_.push_back(line);
  }

  // The queries of the streams opened so far.
  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

  // Serves a request for "/events"; false for any other.
  bool serve(http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/events") return false;
    auto lines = std::make_shared<Lines>(256);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(r.url.raw_query);
      // Closing the older channel makes its handler's Recv come back empty, so that handler
      // returns instead of holding its connection.
      if (cur_ != nullptr) cur_->Close();
      cur_ = lines;
      // Done under the lock that send() takes, so lines sent earlier stay ahead of those sent from
      // now on.
      for (const std::string& l : pending_) (void)lines->TrySend(l);
      pending_.clear();
    }
    w.header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    // Replayed lines are written straight to the response, before the channel is read, so a line
    // the test sends always follows the replay.
    for (const std::string& l : replay_(r.url.raw_query)) (void)w.Write(l + "\n");
    (void)w.Flush();
    for (;;) {
      std::optional<std::string> l = lines->Recv(life_.first);
      // Nothing received means that stop() was called or that a newer stream closed this channel.
      if (!l || *l == "<end>") return true;
      if (!w.Write(*l + "\n").ok() || !w.Flush().ok()) return true;
    }
  }

 private:
  std::function<std::vector<std::string>(const std::string&)> replay_;
  std::pair<Context, base::context::CancelFunc> life_;
  std::mutex mu_;
  std::shared_ptr<Lines> cur_;
  std::vector<std::string> pending_;
  std::vector<std::string> queries_;
};

// A module program with an event stream on its own socket.
class EventModule : public EventStream {
 public:
  EventModule(const std::string& socket, std::function<std::vector<std::string>(const std::string& query)> replay)
      : EventStream(std::move(replay)), module_(socket, [this](http::ResponseWriter& w, http::Request& r) {
          // Paths other than "/events" get 404. The base class is built before module_, so serve()
          // is ready when the first request arrives.
          if (!serve(w, r)) w.WriteHeader(404);
        }) {}
  ~EventModule() {
    // Handlers sit in Recv for as long as a stream is open; ending the streams first lets them
    // return before the module itself is stopped.
    stop();
    module_.stop();
  }
  std::vector<http::Header> seen() { return module_.seen(); }

 private:
  standin::Module module_;
};

// Builds one event line stamped with kMonday. The text goes in unescaped, so it must not hold
// quotes or backslashes.
std::string moment(int seq, const std::string& text) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"moment":{"at":)" + std::to_string(kMonday.UnixMilli()) +
         R"(,"kind":"peer","level":"good","text":")" + text + R"(","detail":"d"}})";
}

// A test declares its modules, then calls follow() to start the server, turn() to switch modules
// on, and start() to run the followers. Reconciling every 50 ms and a backoff unit of 20 ms keep
// the waits short.
class FollowersTest : public NetTest {
 protected:
  void follow(const std::function<void(Config&)>& more = {}) {
    beginNet([this, more](Config& c) {
      c.Watch.Reconcile = 50 * base::time::kMillisecond;
      c.Watch.BackoffUnit = 20 * base::time::kMillisecond;
      c.Watch.PresenceSoon = 200 * base::time::kMillisecond;
      // Followers nudge from their own tasks while the test reads the list, so both sides take
      // nudgeMu_.
      c.OnNudge = [this](const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> lock(nudgeMu_);
        nudges_.push_back(keys);
      };
      if (more) more(c);
    });
  }

  // Switches modules on or off and marks the daemons as answering.
  void turn(std::vector<std::pair<std::string, bool>> states) {
    // A follower needs a module that is both available and enabled: the recheck looks for the
    // daemons, the states below switch them on.
    registry_->Recheck();
    std::vector<modreg::State> list;
    for (auto& [id, on] : states) {
      modreg::State st;
      st.ID = id;
      st.Enabled = on;
      list.push_back(st);
    }
    registry_->SetStates(list);
  }

  // Runs FollowEvents on a thread of its own, because it returns only when life_ is called. The
  // name hides the inherited start() that takes a configuration; begin() in the base class still
  // reaches that one.
  void start() {
    auto [c, cancel] = base::context::WithCancel(base::context::Background());
    life_ = cancel;
    following_ = std::thread([this, c = c] { server_->FollowEvents(c); });
  }

  void TearDown() override {
    // The followers' loop must end and be joined before the base class takes the server down. A
    // test that never called start() has an empty life_ and no thread.
    if (life_) life_();
    if (following_.joinable()) following_.join();
    if (netEvents_) netEvents_->stop();
    NetTest::TearDown();
  }

  bool followed(const std::string& id) {
    eventsState& st = server_->events();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.followers.count(id) > 0;
  }

  std::vector<std::vector<std::string>> nudges() {
    std::lock_guard<std::mutex> lock(nudgeMu_);
    return nudges_;
  }

  // Keeps the order of moments(), which the tests rely on as newest first.
  std::vector<store::Moment> from(const std::string& source) {
    std::vector<store::Moment> out;
    for (store::Moment& m : moments()) {
      if (m.Source == source) out.push_back(std::move(m));
    }
    return out;
  }

  base::context::CancelFunc life_;
  std::thread following_;
  std::unique_ptr<EventStream> netEvents_;
  std::mutex nudgeMu_;
  std::vector<std::vector<std::string>> nudges_;
};

TEST_F(FollowersTest, MomentsAreStoredOnceAndAGapReplaysFromTheResumePoint) {
  moduleManifest("vpn", R"(,"events":true,"permissions":[{"name":"vpn.access","summary":"VPN"}],)"
                        R"("cards":[{"id":"vpn","type":"status","title":"VPN","every":30,"perm":"vpn.access"}])");
  EventModule vpn(dir_.File("vpn.sock"), [](const std::string& query) -> std::vector<std::string> {
    // Number 5 is accepted because it is the first of the stream, 6 follows on, and 8 shows that 7
    // is missing.
    if (query.empty()) return {R"({"epoch":"E1"})", moment(5, "five"), moment(6, "six"), moment(8, "eight")};
    // The follower asks again after 6, so 7 and 8 arrive in order. Had 8 been stored at the first
    // sight of it, the query would say 8 and this replay would not be chosen.
    if (query == "since=E1%3A6") return {R"({"epoch":"E1"})", moment(7, "seven"), moment(8, "eight")};
    return {R"({"epoch":"E1"})", "{}"};
  });
  follow();
  turn({{"net", true}, {"vpn", true}});
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return from("vpn").size() == 4; }));
  std::vector<std::string> texts;
  for (const store::Moment& m : from("vpn")) texts.push_back(m.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"eight", "seven", "six", "five"}));
  // Exactly two streams: the gap reopens the stream once and the replay closes it.
  EXPECT_EQ(vpn.queries(), (std::vector<std::string>{"", "since=E1%3A6"}));
  const http::Header h = vpn.seen().at(0);
  EXPECT_EQ(h.Get("X-Zevra-User"), "activity");
  EXPECT_EQ(h.Get("X-Zevra-User-Id"), "0");
  EXPECT_EQ(h.Get("X-Zevra-Grants"), "vpn.access");
  EXPECT_EQ(from("vpn")[0].TS, kMonday);

  // A module restarted: its new epoch starts the numbers again.
  vpn.send(R"({"epoch":"E2","cards":["vpn"]})");
  // Number 1 is below the 8 reached in E1, yet it is stored, since the epoch line before it set
  // the count back to 0.
  vpn.send(moment(1, "one of E2"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return from("vpn").size() == 5; }));
  EXPECT_EQ(from("vpn")[0].Text, "one of E2");

  // A resync refreshes every card of the module and opens the stream again
  // from where it stands.
  vpn.send(R"({"resync":true})");
  ASSERT_TRUE(testsupport::WaitFor([&] { return vpn.queries().size() == 3; }));
  // The resync itself carries no number, so the resume point is still the one moment of E2.
  EXPECT_EQ(vpn.queries()[2], "since=E2%3A1");
  std::vector<std::vector<std::string>> seen = nudges();
  // This nudge comes from the line that named the card "vpn"; the next check finds the resync's,
  // which adds the two core cards.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::vector<std::string>{"vpn/vpn"}), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), (std::vector<std::string>{"core/clients", "core/busiest", "vpn/vpn"})),
            seen.end());
  // A gap and a resync both reopen the stream without a word in the log.
  EXPECT_FALSE(log_.Has("events from vpn"));
}

TEST_F(FollowersTest, SilenceEndsTheStreamAndIsLoggedOnce) {
  moduleManifest("vpn", R"(,"events":true)");
  // Each stream says one empty line and then stays silent, so the 100 ms quiet time set below ends
  // it.
  EventModule vpn(dir_.File("vpn.sock"), [](const std::string&) { return std::vector<std::string>{"{}"}; });
  follow([](Config& c) { c.Watch.Quiet = 100 * base::time::kMillisecond; });
  turn({{"net", true}, {"vpn", true}});
  start();
  // A third stream means that at least two have already ended in silence, which gives the log a
  // chance to repeat itself.
  ASSERT_TRUE(testsupport::WaitFor([&] { return vpn.queries().size() >= 3; }));
  EXPECT_EQ(log_.Count("events from vpn: no heartbeat; reconnecting"), 1);
  EXPECT_EQ(vpn.seen().at(0).Get("X-Zevra-Grants"), "vpn.access") << "no cards: the module's own grant";
}

TEST_F(FollowersTest, ConnectionEventsReopenOnlyTheNetworkStream) {
  moduleManifest("vpn", R"(,"events":true)");
  EventModule vpn(dir_.File("vpn.sock"), [](const std::string&) { return std::vector<std::string>{"{}"}; });
  netEvents_ = std::make_unique<EventStream>([](const std::string&) { return std::vector<std::string>{"{}"}; });
  EventStream& net = *netEvents_;
  netManifest_ = R"(,"events":true)";
  // The network module's daemon belongs to the base fixture, so its stream is hooked into that
  // daemon instead of getting a socket of its own.
  netHook_ = [&net](http::ResponseWriter& w, http::Request& r) { return net.serve(w, r); };
  follow();
  turn({{"net", true}, {"vpn", true}});
  start();
  // Both first streams must be open before the switch; otherwise the wish could already be part of
  // the first query and no second stream would follow.
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.queries().size() == 1 && vpn.queries().size() == 1; }));
  server_->setWantConntrack(true);
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.queries().size() == 2; }));
  EXPECT_EQ(net.queries()[1], "want=conntrack");
  server_->setWantConntrack(false);
  ASSERT_TRUE(testsupport::WaitFor([&] { return net.queries().size() == 3; }));
  // The module never named an epoch, so there is no resume point, and with the wish gone the query
  // is empty.
  EXPECT_EQ(net.queries()[2], "");
  // The vpn follower holds no context for the wish, so neither change touches its stream.
  EXPECT_EQ(vpn.queries().size(), 1u);
  EXPECT_FALSE(log_.Has("events from"));
}

TEST_F(FollowersTest, NeighbourTopicsGiveOneSampleAndASwitchedOffModuleLosesItsFollower) {
  moduleManifest("vpn", R"(,"events":true)");
  EventModule vpn(dir_.File("vpn.sock"), [](const std::string&) {
    std::vector<std::string> lines = {R"({"epoch":"E1"})"};
    // Topics of other modules than the network's are not its business.
    for (int i = 0; i < 10; ++i) lines.push_back(R"({"topics":["neighbours"]})");
    return lines;
  });
  follow();
  answer("/clients", R"({"clients":[{"mac":"aa:00:00:00:00:01"}]})");
  turn({{"net", true}, {"vpn", true}});
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return followed("vpn") && vpn.queries().size() == 1; }));
  // The network module's own lines, handed to the follower's handling.
  modreg::Module net = *registry_->Get("net");
  resumePoint at;
  auto [c, cancel] = base::context::WithCancel(base::context::Background());
  // Ten topics in quick succession fall within the 200 ms of PresenceSoon and are gathered into
  // one sample.
  for (int i = 0; i < 10; ++i) {
    moduleEvent ev;
    ev.topics = {"neighbours"};
    EXPECT_TRUE(handleModuleEvent(*server_, c, net, at, ev));
  }
  // A stored device proves that the sample has run to its end, so the count after it is not taken
  // too early.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !store_->DevicesSeen(ctx())->empty(); }));
  EXPECT_EQ(asked("/clients").size(), 1u);
  cancel();

  turn({{"net", true}, {"vpn", false}});
  // Waits until the follower is gone; switching back on sooner could fall between two reconciles
  // and leave the old one running.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !followed("vpn"); }));
  turn({{"net", true}, {"vpn", true}});
  ASSERT_TRUE(testsupport::WaitFor([&] { return vpn.queries().size() == 2; }));
  EXPECT_EQ(vpn.queries()[1], "") << "a new follower starts with no resume point";
}

// The grant a stream is asked with must be the one the module's "/events"
// route checks, else the follower is refused for ever.
TEST(EventsGrant, TheShippedManifestsAskWithTheGrantTheirStreamsCheck) {
  const char* src = std::getenv("ZEVRA_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set (run through ctest)";
  // Kept by hand: a module that gains events needs its entry here, with the grant its own
  // "/events" route checks.
  const std::map<std::string, std::string> checked = {{"net", "net.access"}, {"vpn", "vpn.access"}};
  std::set<std::string> with_events;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(src) / "cmd")) {
    const std::filesystem::path file = entry.path() / "module.json";
    // Directories without a manifest are programs that are no modules.
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    modreg::Module m;
    // Only the manifest part of a module is read from the file, hence the cast to the base.
    ASSERT_TRUE(json::Unmarshal(text.str(), static_cast<modreg::Manifest&>(m)).ok()) << file;
    if (!m.Events) continue;
    with_events.insert(m.ID);
    // Stops the test here for an unknown module, since at() below would throw.
    ASSERT_EQ(checked.count(m.ID), 1u) << m.ID << " has events: add the grant its stream checks";
    EXPECT_EQ(eventsGrant(m), checked.at(m.ID));
  }
  // Fails when the loop found no manifests or a listed module lost its events; without it an empty
  // directory would pass.
  EXPECT_EQ(with_events, (std::set<std::string>{"net", "vpn"}));
}

}  // namespace
}  // namespace zevra::api
