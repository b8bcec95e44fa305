/*
 * Checks the hub's JSON text, query parsing, replay, overflow handling and want callbacks, first
 * in memory and then through a real server. The in-memory tests publish from the test's side while
 * a Stream runs Hub::Serve on its own thread, writing into a Recorder whose text is polled with
 * WaitFor. They take the epoch line as the sign that a stream is registered, so they wait for it
 * before relying on live events, and their line counts include it. The last fixture swaps the
 * Recorder for a Unix-socket server.
 */
#include "internal/modevents/modevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::modevents {
namespace {

namespace http = base::http;
namespace context = base::context;
using testsupport::WaitFor;

// The default time is 1 rather than 0 because Publish stamps a zero time with the clock, which
// would make the expected line unpredictable.
std::shared_ptr<Moment> moment(std::string text, int64_t at = 1) {
  auto m = std::make_shared<Moment>();
  m->at = at;
  m->kind = "link";
  m->level = "warn";
  m->text = std::move(text);
  return m;
}

// Publish numbers moments itself, so seq matters just where the event goes straight to Marshal or
// where a test shows that it is overwritten.
Event momentEv(std::shared_ptr<Moment> m, int64_t seq = 0) {
  Event ev;
  ev.moment = std::move(m);
  ev.seq = seq;
  return ev;
}
Event cardsEv(std::vector<std::string> cards) {
  Event ev;
  ev.cards = std::move(cards);
  return ev;
}
Event topicsEv(std::vector<std::string> topics) {
  Event ev;
  ev.topics = std::move(topics);
  return ev;
}

// Counts from 1 so that on a fresh hub the text "m3" goes with seq 3, the pairing momentLine
// relies on.
void publishMoments(Hub& hub, int n) {
  for (int i = 1; i <= n; ++i) hub.Publish(momentEv(moment("m" + std::to_string(i))));
}

// A response writer that keeps what was written, and can be made to hang
// in Write as a reader that stopped reading makes the server hang.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first status wins; a later call changes nothing.
  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ == 0) status_ = status;
  }
  base::errors::Result<size_t> Write(std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (status_ == 0) status_ = 200;
    // The wait releases mu_, so Body() and Lines() still work while a writer hangs here. The text
    // is appended after the wait, so a stalled line stays invisible until Stall(false).
    cv_.wait(lock, [&] { return !stalled_; });
    body_.append(data);
    return data.size();
  }
  void Stall(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  // Returns complete lines without their newline. Text after the last newline is left out until
  // its own newline arrives: "a\nb" gives just "a".
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string b = Body();
    size_t at = 0;
    for (size_t nl; (nl = b.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(b.substr(at, nl - at));
    return out;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  int status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  // Not guarded by mu_; the replay test reads it after the body lines have arrived.
  http::Header header_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  int status_ = 0;
  bool stalled_ = false;
};

// One stream served on a thread of its own until stop() or the end of the
// test.
class Stream {
 public:
  // The thread keeps a reference to hub, so the hub must outlive the Stream. The request and the
  // stop context are stored before the thread starts because Serve uses both.
  Stream(Hub& hub, const std::string& target) {
    auto req = http::NewRequest(context::Background(), "GET", "http://module" + target);
    EXPECT_TRUE(req.ok());
    req_ = std::move(*req);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    stop_ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this, &hub] {
      hub.Serve(rec, req_, stop_ctx_);
      done = true;
    });
  }
  ~Stream() { stop(); }
  // Cancelling comes first, then the stall is lifted, because a thread hanging in Write cannot
  // return to notice the cancellation and join would wait for it without end. A test may call this
  // before the destructor does; the joinable check makes the second join a no-op.
  void stop() {
    cancel_();
    rec.Stall(false);
    if (thread_.joinable()) thread_.join();
  }
  Recorder rec;
  std::atomic<bool> done{false};

 private:
  http::Request req_;
  context::Context stop_ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
};

// Matches what publishMoments produces: at 1, text "m" plus the number, and no detail member
// because it is empty. momentLine(2) ends in "text":"m2"},"seq":2}.
std::string momentLine(int64_t seq) {
  return R"({"moment":{"at":1,"kind":"link","level":"warn","text":"m)" + std::to_string(seq) +
         R"("},"seq":)" + std::to_string(seq) + "}";
}

TEST(Marshal, MembersInOrderEachLeftOutWhenEmpty) {
  auto m = moment("<a> & b \xff", 5);
  m->detail = "d";
  Event ev = momentEv(m, 3);
  ev.epoch = "e";
  ev.cards = {"internet"};
  ev.topics = {"neighbours"};
  ev.resync = true;
  EXPECT_EQ(Marshal(ev),
            R"({"epoch":"e","cards":["internet"],"topics":["neighbours"],"moment":{"at":5,"kind":"link",)"
            R"("level":"warn","text":"\u003ca\u003e \u0026 b \ufffd","detail":"d"},"seq":3,"resync":true})");
  EXPECT_TRUE(base::json::Validate(Marshal(ev)).ok());
  // An event with nothing set is "{}", the same text the keep-alive tests count.
  EXPECT_EQ(Marshal(Event{}), "{}");
  EXPECT_EQ(Marshal(topicsEv({"leases"})), R"({"topics":["leases"]})");
}

// The last colon splits epoch from number, so "a:b:9" gives "a:b" and 9. Without a colon or
// without an epoch nothing is kept; a number that does not parse becomes 0, and one too large is
// capped at INT64_MAX.
TEST(Parse, SinceAndWants) {
  struct Case {
    std::string since, epoch;
    int64_t seq;
  } cases[] = {
      {"", "", 0},
      {"abc", "", 0},
      {":5", "", 0},
      {"e:7", "e", 7},
      {"a:b:9", "a:b", 9},
      {"e:x", "e", 0},
      {"e:", "e", 0},
      {"e:99999999999999999999", "e", INT64_MAX},
  };
  for (const Case& c : cases) {
    Since s = ParseSince(c.since);
    EXPECT_EQ(s.epoch, c.epoch) << c.since;
    EXPECT_EQ(s.seq, c.seq) << c.since;
  }
  // Names are trimmed, empty ones are skipped, and 32 characters is the longest accepted: the
  // 33-character name disappears from the result.
  const std::string w33(33, 'w'), w32(32, 'w');
  EXPECT_EQ(ParseWants(" conntrack , ,x," + w33 + "," + w32), (std::vector<std::string>{"conntrack", "x", w32}));
  EXPECT_TRUE(ParseWants("").empty());
}

TEST(Hub, EpochIsBase36Nanoseconds) {
  EXPECT_EQ(Base36(0), "0");
  EXPECT_EQ(Base36(35), "z");
  EXPECT_EQ(Base36(36), "10");
  Hub hub;
  // Twelve base-36 digits hold values from 36^11 (about 1.3e17) to just under 36^12 (about
  // 4.7e18). Present-day nanoseconds since 1970, above 1.6e18, fall in that range.
  EXPECT_EQ(hub.Epoch().size(), 12u);
  EXPECT_EQ(hub.Epoch().find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

// A number counts just together with this hub's epoch: then moments after it are replayed, so ":1"
// gives 2 and 3. With another epoch, or text that does not parse, the whole kept list comes, since
// numbers from another run say nothing about this one.
TEST(Hub, ReplayFollowsSince) {
  Hub hub;
  publishMoments(hub, 3);
  struct Case {
    std::string since;
    std::vector<int64_t> replayed;
  } cases[] = {
      {"", {1, 2, 3}},
      {hub.Epoch() + ":3", {}},
      {hub.Epoch() + ":1", {2, 3}},
      {"otherepoch:3", {1, 2, 3}},
      {"nocolon", {1, 2, 3}},
      {":3", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Stream s(hub, "/events?since=" + http::QueryEscape(c.since));
    std::vector<std::string> want = {R"({"epoch":")" + hub.Epoch() + R"("})"};
    for (int64_t seq : c.replayed) want.push_back(momentLine(seq));
    // A card line published after the replay marks its end.
    ASSERT_TRUE(WaitFor([&] { return s.rec.Lines().size() >= want.size(); })) << c.since;
    hub.Publish(cardsEv({"marker"}));
    ASSERT_TRUE(WaitFor([&] { return s.rec.Has(R"({"cards":["marker"]})"); })) << c.since;
    std::vector<std::string> got = s.rec.Lines();
    // Takes off the marker line. Cards are not replayed, so a marker from one case does not turn
    // up in the next, although the cases share a hub.
    got.pop_back();
    EXPECT_EQ(got, want) << c.since;
    EXPECT_EQ(s.rec.status(), 200);
    EXPECT_EQ(s.rec.header_.Get("Content-Type"), "application/x-ndjson");
  }
}

// One moment more than kKept pushes out seq 1. The 65 lines are the epoch line and 64 moments, so
// lines[1] holds seq 2 and lines[64] holds seq 65.
TEST(Hub, KeepsTheNewest64Moments) {
  Hub hub;
  publishMoments(hub, 65);
  Stream s(hub, "/events");
  ASSERT_TRUE(WaitFor([&] { return s.rec.Lines().size() == 65; }));
  std::vector<std::string> lines = s.rec.Lines();
  EXPECT_EQ(lines[1], momentLine(2));
  EXPECT_EQ(lines[64], momentLine(65));
}

TEST(Hub, StampsMomentsWithoutTimeAndOverwritesSeq) {
  Hub hub;
  auto unstamped = moment("a", 0);
  hub.Publish(momentEv(unstamped, 99));
  // The hub shares the Moment with the test, so the stamp shows through this pointer. The bound is
  // in milliseconds; a time stamped in seconds would fall far below it.
  EXPECT_GT(unstamped->at, 1600000000000);
  auto stamped = moment("b", 42);
  hub.Publish(momentEv(stamped));
  EXPECT_EQ(stamped->at, 42);
  Stream s(hub, "/events?since=x:0");
  ASSERT_TRUE(WaitFor([&] { return s.rec.Lines().size() == 3; }));
  EXPECT_NE(s.rec.Lines()[1].find(R"("seq":1)"), std::string::npos);
  EXPECT_NE(s.rec.Lines()[2].find(R"("seq":2)"), std::string::npos);
}

TEST(Hub, StalledReaderGetsResyncOthersDoNot) {
  Hub hub;
  Stream slow(hub, "/events");
  Stream fast(hub, "/events");
  ASSERT_TRUE(WaitFor([&] { return slow.rec.Lines().size() == 1 && fast.rec.Lines().size() == 1; }));
  slow.rec.Stall(true);
  // 306 events: the slow reader takes one and hangs writing it, 256 fill its queue, and the other
  // 49 are lost to it.
  const int n = static_cast<int>(Hub::kQueue) + 50;
  for (int i = 1; i <= n; ++i) {
    hub.Publish(topicsEv({"t" + std::to_string(i)}));
    // The fast reader keeps up, so it never loses one.
    ASSERT_TRUE(WaitFor([&] { return fast.rec.Lines().size() == static_cast<size_t>(i) + 1; }));
  }
  slow.rec.Stall(false);
  // The first topic, the resync line and the full queue.
  ASSERT_TRUE(WaitFor([&] { return slow.rec.Lines().size() == 3 + Hub::kQueue; }));
  // One more event after the queue has drained brings the total to 260 lines: epoch, t1, resync,
  // 256 queued topics and this one. It shows that the reader goes on normally after a loss.
  hub.Publish(topicsEv({"after"}));
  ASSERT_TRUE(WaitFor([&] { return slow.rec.Has(R"({"topics":["after"]})"); }));
  std::vector<std::string> lines = slow.rec.Lines();
  auto resync = std::find(lines.begin(), lines.end(), R"({"resync":true})");
  ASSERT_NE(resync, lines.end()) << slow.rec.Body();
  EXPECT_EQ(lines.size(), 4 + Hub::kQueue);
  // It comes right before an event, never last.
  ASSERT_NE(resync + 1, lines.end());
  EXPECT_EQ(resync - lines.begin(), 2);
  EXPECT_FALSE(fast.rec.Has(R"({"resync":true})"));
}

TEST(Hub, KeepAlivesOnTheInjectedPeriod) {
  Hub hub;
  // Set before the stream opens, because SetKeepAlive writes the period without taking the hub's
  // lock.
  hub.SetKeepAlive(std::chrono::milliseconds(10));
  Stream s(hub, "/events");
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> l = s.rec.Lines();
    return std::count(l.begin(), l.end(), "{}") >= 3;
  }));
}

TEST(Hub, StopEndsStreamsAndReleasesWants) {
  Hub hub;
  std::vector<bool> calls;
  std::mutex mu;
  hub.OnWant("conntrack", [&](bool on) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(on);
  });
  // One character over the limit of ParseWants, so the stream's wish for it is dropped and its
  // function must stay uncalled although it is registered.
  const std::string long_name(33, 'c');
  bool long_called = false;
  hub.OnWant(long_name, [&](bool) { long_called = true; });

  auto a = std::make_unique<Stream>(hub, "/events?want=conntrack," + long_name);
  ASSERT_TRUE(WaitFor([&] { return a->rec.Lines().size() == 1; }));
  auto b = std::make_unique<Stream>(hub, "/events?want=conntrack");
  ASSERT_TRUE(WaitFor([&] { return b->rec.Lines().size() == 1; }));
  EXPECT_EQ(hub.Wanted("conntrack"), 2);
  // The count goes from 2 to 1, so the function hears nothing; just the steps 0 to 1 and 1 to 0
  // are reported.
  a->stop();
  EXPECT_TRUE(a->done);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(calls, std::vector<bool>{true});
  }
  b->stop();
  // No waiting is needed: stop() joins the thread, so Serve has already returned and given up its
  // want.
  EXPECT_EQ(hub.Wanted("conntrack"), 0);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(long_called);
}

// Streams opening and closing at once on many threads: the function is
// told alternating values and is last told the truth.
TEST(Hub, WantCallsStaySoundUnderRacingStreams) {
  Hub hub;
  std::mutex mu;
  std::vector<bool> calls;
  hub.OnWant("conntrack", [&](bool on) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(on);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Stream s(hub, "/events?want=conntrack");
        // Waiting for a line makes sure the stream has registered its want before the destructor
        // ends it.
        ASSERT_TRUE(WaitFor([&] { return !s.rec.Lines().empty(); }));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(calls.empty());
  // How many calls there are depends on how the 160 streams overlap, so just the pattern is
  // checked: true at even places, false at odd ones, and false at the end once the threads have
  // joined.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0) << "call " << i;
  EXPECT_FALSE(calls.back());
}

// The stream over a real server on a Unix socket, read by our own client
// and by curl.
class HubOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_.File("mod.sock");
    auto l = http::Listen("unix", sock_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    stop_ = ctx;
    cancel_ = cancel;
    server_.handler = [this](http::ResponseWriter& w, http::Request& r) { hub_.Serve(w, r, stop_); };
    // Shorter than the client test's stream lasts, so that test fails if this time-out still
    // governs a stream.
    server_.write_timeout = std::chrono::seconds(1);
    listener_ = *l;
    thread_ = std::thread([this] { (void)server_.Serve(listener_); });
  }
  // Cancelling first lets handlers inside Hub::Serve return before the server is closed and its
  // thread joined. A test may have cancelled already.
  void TearDown() override {
    cancel_();
    (void)server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  testsupport::TempDir dir_{"modevents"};
  std::string sock_;
  Hub hub_;
  http::Server server_;
  http::ListenerPtr listener_;
  context::Context stop_;
  context::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(HubOverHTTP, OurClientReadsLinesAsTheyAreFlushed) {
  publishMoments(hub_, 2);
  hub_.SetKeepAlive(std::chrono::milliseconds(100));
  http::Client client;
  client.dial = http::UnixDialer(sock_);
  auto resp = client.Get(context::Background(), "http://module/events?since=" + hub_.Epoch() + ":1");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/x-ndjson");
  std::string got;
  // Collects the body in got while more() holds; false means a read failed or the stream ended
  // first.
  auto readWhile = [&](const std::function<bool()>& more) {
    char buf[4096];
    while (more()) {
      auto n = resp->body.Read(buf, sizeof buf);
      if (!n.ok()) return false;
      got.append(buf, *n);
    }
    return true;
  };
  auto readUntil = [&](const std::string& want) {
    return readWhile([&] { return got.find(want) == std::string::npos; });
  };
  ASSERT_TRUE(readUntil(momentLine(2) + "\n")) << got;
  // Compares everything up to the end of moment 2, so a replayed moment 1 or a stray line before
  // it would show.
  EXPECT_EQ(got.substr(0, got.find(momentLine(2)) + momentLine(2).size() + 1),
            R"({"epoch":")" + hub_.Epoch() + "\"}\n" + momentLine(2) + "\n");
  // Keep-alives well past the server's write time-out of 1 s: the stream
  // outlives it.
  auto keepalives = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = got.find("{}\n", at)) != std::string::npos; at += 3) ++n;
    return n;
  };
  // Fifteen keep-alives at 100 ms take about 1.5 s, past the 1 s write time-out.
  ASSERT_TRUE(readWhile([&] { return keepalives() < 15; })) << got;
  hub_.Publish(cardsEv({"internet", "traffic"}));
  ASSERT_TRUE(readUntil(R"({"cards":["internet","traffic"]})" "\n")) << got;
  cancel_();
  char buf[64];
  // Reads until the body reports an end or an error; the test would hang here if cancelling did
  // not end the stream.
  while (resp->body.Read(buf, sizeof buf).ok()) {
  }
}

TEST_F(HubOverHTTP, CurlReadsTheStream) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  hub_.Publish(momentEv(moment("m1")));
  // Without --no-buffer curl could hold lines back when writing to a pipe; --max-time bounds the
  // run if the stream does not end.
  std::string cmd = "curl -sS --no-buffer --max-time 30 --unix-socket '" + sock_ + "' 'http://module/events'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  testsupport::Seen seen = testsupport::WaitForInStream(fileno(p), momentLine(1));
  EXPECT_TRUE(seen.found) << seen.text;
  // Published after the moment was seen, because topics are not replayed and curl must be
  // connected to get this one.
  hub_.Publish(topicsEv({"leases"}));
  seen = testsupport::WaitForInStream(fileno(p), R"({"topics":["leases"]})");
  EXPECT_TRUE(seen.found) << seen.text;
  // Must come before pclose, which waits for curl to exit, and curl exits when the stream ends.
  cancel_();
  pclose(p);
}

}  // namespace
}  // namespace zevra::modevents
