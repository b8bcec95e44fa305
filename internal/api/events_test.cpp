/*
 * Tests the event stream from the text helpers up to live connections. The helpers are called
 * directly, while the EventsTest cases open real HTTP streams to the fixture's server and publish
 * through its hub. A Stream gathers the bytes as they come, and a test waits for the text it
 * expects instead of sleeping. The "retry: 3000" line is the usual mark to wait for before
 * publishing: the handler writes it after it has subscribed, so what is published next reaches the
 * stream.
 */
#include "internal/api/events.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An open event stream, read as the browser reads it.
class Stream {
 public:
  // Do returns with the body still open, so the events are read later through until. Extra headers
  // are set after the cookie.
  Stream(http::Client& web, const std::string& url, const Browser& b,
         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::NewRequest(base::context::Background(), "GET", url);
    EXPECT_TRUE(req.ok());
    req->header.Set("Cookie", "zevra_session=" + b.cookie);
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = web.Do(*req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    if (resp.ok()) resp_ = std::move(*resp);
  }
  // Closing the body is how a test plays a browser that goes away.
  ~Stream() { (void)resp_.body.Close(); }

  int status() const { return resp_.status_code; }
  const http::Header& header() const { return resp_.header; }

  // Reads until want has arrived (or the stream ended) and gives all read.
  const std::string& until(std::string_view want) {
    char buf[4096];
    // Searches all that was read so far, so text that has already arrived returns without another
    // read, and text split between two reads is still found. There is no time limit here: if want
    // does not come and the stream stays open, this blocks. rest() asks for a zero byte, which the
    // events do not contain, and so reads on to the end.
    while (got_.find(want) == std::string::npos) {
      auto n = resp_.body.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got_.append(buf, *n);
    }
    return got_;
  }
  // Reads to the end of the stream.
  const std::string& rest() { return until(std::string(1, '\0')); }

 private:
  http::Response resp_;
  std::string got_;
};

// Every case starts with a running server and a signed-in admin. The order in SetUp matters: the
// user is made in the store that the base class opens, and signing in needs the server to be
// listening.
class EventsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    user("admin", "pw-admin-1234");
    start();
    admin_ = signIn("admin", "pw-admin-1234");
  }
  std::string url(const std::string& query) { return "http://" + addr_ + "/api/events" + query; }

  Browser admin_;
};

TEST(ParseChannels, SplitsTrimsAndDropsRepeats) {
  struct {
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"core.heartbeat", {"core.heartbeat"}},
      {"core.heartbeat,core.heartbeat, core.audit", {"core.heartbeat", "core.audit"}},
      {"\tb.x ,a.x,b.x,", {"b.x", "a.x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChannels(c.raw), c.want) << c.raw;
}

// The recorder joins all writes into one text, so the comparison covers the blank line that ends
// each block as well as the id line, which is there for 7 and missing for 0.
TEST(WriteEvent, OneBlockPerEvent) {
  struct recorder : http::ResponseWriter {
    http::Header h;
    std::string body;
    http::Header& header() override { return h; }
    void WriteHeader(int) override {}
    Result<size_t> Write(std::string_view d) override {
      body += d;
      return d.size();
    }
  };
  recorder w;
  writeEvent(w, 7, "core.audit", std::map<std::string, int>{{"a", 1}});
  writeEvent(w, 0, "ready", std::vector<int>{1, 2});
  writeEventEncoded(w, 0, "x", "one\ntwo");
  EXPECT_EQ(w.body,
            "id: 7\nevent: core.audit\ndata: {\"a\":1}\n\n"
            "event: ready\ndata: [1,2]\n\n"
            "event: x\ndata: one\ndata: two\n\n");
}

TEST_F(EventsTest, RefusalsAndReady) {
  // An operator may watch the heartbeat but not the audit trail.
  user("op", "pw-op-1234", {"operator"});
  Browser op_ = signIn("op", "pw-op-1234");
  struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400,
       R"({"error":{"code":"no_channels","message":"Name at least one channel to watch.","hint":"Try /api/events?ch=core.heartbeat"}})"},
      {"?ch=,%20,", 400,
       R"({"error":{"code":"no_channels","message":"Name at least one channel to watch.","hint":"Try /api/events?ch=core.heartbeat"}})"},
      {"?ch=nope.x,core.audit", 403,
       R"j({"error":{"code":"no_channels","message":"None of those channels are available to you.","hint":"nope.x (no such channel), core.audit (needs core.audit.read)"}})j"},
  };
  for (const auto& c : cases) {
    // call reads the body to its end, which works here because each of these requests is refused.
    // A granted one would stay open, so those below use Stream.
    Answer a = call("GET", "/api/events" + c.query, "", &op_);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body + "\n") << c.query;
  }

  // Only the first "ch" of the query is read, so core.pending is neither subscribed nor refused.
  // The repeated heartbeat is listed once, and %20 is trimmed away.
  Stream some(web_, url("?ch=core.heartbeat,core.heartbeat,%20core.audit&ch=core.pending"), op_);
  EXPECT_EQ(some.status(), 200);
  EXPECT_EQ(some.header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(some.header().Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(some.header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(some.until("retry: 3000\n\n"),
            "event: ready\ndata: {\"subscribed\":[\"core.heartbeat\"],\"refused\":[\"core.audit (needs "
            "core.audit.read)\"],\"heartbeat\":15}\n\nretry: 3000\n\n");

  // With every channel granted, refused must be null and not an empty list.
  Stream all(web_, url("?ch=core.heartbeat,core.audit"), admin_);
  EXPECT_EQ(all.until("retry: 3000\n\n"),
            "event: ready\ndata: {\"subscribed\":[\"core.heartbeat\",\"core.audit\"],\"refused\":null,"
            "\"heartbeat\":15}\n\nretry: 3000\n\n");
}

TEST_F(EventsTest, ReplayAfterTheLastIDSeenInIDOrder) {
  // A subscription of the test's own, to learn which ids the hub gives out, since the replay is
  // asked for by id.
  auto mine = hub_.Subscribe({"core.heartbeat", "core.modules"});
  ASSERT_TRUE(mine.ok());
  std::vector<std::string> id;  // the hub's ids of what we publish, as text
  // The channels take turns, so id[0], id[2] and id[4] are heartbeats and id[1], id[3] and id[5]
  // are module events.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", i).ok());
    ASSERT_TRUE(hub_.Publish("core.modules", "changed", i).ok());
  }
  while (auto ev = (*mine)->Events().TryRecv()) id.push_back(std::to_string((*ev)->ID));
  // Must hold before going on, as the indexes up to 5 are used below.
  ASSERT_EQ(id.size(), 6u);
  // The first two lines of an event's block. The line break after the id keeps 1 from matching 12.
  auto block = [&](size_t i, const std::string& ch) { return "id: " + id[i] + "\nevent: " + ch + "\n"; };
  // core.modules keeps only its latest event; the heartbeats are all kept.
  {
    // The spaces around the id must not make it unreadable. After id[0] the replay holds id[2],
    // id[4] and id[5]; id[1] and id[3] were replaced by later module events.
    Stream s(web_, url("?ch=core.modules,core.heartbeat"), admin_, {{"Last-Event-ID", " " + id[0] + " "}});
    // Waits for the data of the newest event, which comes last, so the whole replay has been read
    // when the checks start.
    const std::string& got = s.until("data: {\"id\":" + id[5] + ",");
    // Every replayed id above the last one seen, one order across both
    // channels.
    size_t a = got.find(block(2, "core.heartbeat"));
    size_t b = got.find(block(4, "core.heartbeat"));
    size_t c = got.find(block(5, "core.modules"));
    ASSERT_NE(a, std::string::npos) << got;
    ASSERT_NE(b, std::string::npos) << got;
    ASSERT_NE(c, std::string::npos) << got;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_THAT(got, Not(HasSubstr(block(0, "core.heartbeat"))));
    EXPECT_THAT(got, Not(HasSubstr(block(3, "core.modules"))));
  }
  // A stream cut after the first replayed event resumes from it and loses
  // nothing of the other channel.
  {
    // No header this time, so "since" decides. id[2] counts as seen, which leaves id[4] and id[5].
    Stream s(web_, url("?ch=core.modules,core.heartbeat&since=" + id[2]), admin_);
    const std::string& got = s.until("data: {\"id\":" + id[5] + ",");
    EXPECT_THAT(got, HasSubstr(block(4, "core.heartbeat") + "data: {\"id\":" + id[4] +
                               ",\"channel\":\"core.heartbeat\",\"type\":\"tick\","));
    EXPECT_THAT(got, HasSubstr(block(5, "core.modules")));
    EXPECT_THAT(got, Not(HasSubstr(block(2, "core.heartbeat"))));
  }
  // An unreadable header replays nothing, even beside a "since".
  {
    Stream s(web_, url("?ch=core.heartbeat&since=" + id[0]), admin_, {{"Last-Event-ID", "x1"}});
    (void)s.until("retry: 3000\n\n");
    // A live event as an end mark. A replay would have been written before it, so once 9 is here,
    // a missing id[2] shows that nothing was replayed.
    ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", 9).ok());
    const std::string& got = s.until("\"data\":9}");
    EXPECT_THAT(got, HasSubstr("\"data\":9}"));
    EXPECT_THAT(got, Not(HasSubstr(block(2, "core.heartbeat"))));
  }
}

TEST_F(EventsTest, GapOnALossyChannelAndClosedOnALosslessOne) {
  // The hub's subscription for this stream is the one made after ours.
  Stream lossy(web_, url("?ch=core.pending"), admin_);
  (void)lossy.until("retry: 3000\n\n");
  Stream lossless(web_, url("?ch=core.audit"), admin_);
  (void)lossless.until("retry: 3000\n\n");
  // Neither browser reads while far more than a queue's worth goes out, so
  // each handler blocks in its write once the socket buffers are full.
  std::string big(16384, 'x');
  // 2000 events of 16384 bytes are over 32 million bytes for each channel, meant to be more than
  // the socket buffers and the queue hold together.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(hub_.Publish("core.pending", "changed", big).ok());
    ASSERT_TRUE(hub_.Publish("core.audit", "entry", big).ok());
  }
  // Reading to the end works because the handler returns after "closed". The lossy stream stays
  // open, so below it is read just up to its gap; the number lost depends on buffer sizes and is
  // not checked.
  EXPECT_THAT(lossless.rest(),
              HasSubstr("event: closed\ndata: {\"reason\":\"subscriber fell behind on a lossless channel\"}\n\n"));
  EXPECT_THAT(lossy.until("event: gap\ndata: {\"core.pending\":"), HasSubstr("event: gap\ndata: {\"core.pending\":"));
}

TEST_F(EventsTest, ShutdownSaysGoodbyeAndTheSubscriptionCloses) {
  Stream s(web_, url("?ch=core.heartbeat"), admin_);
  (void)s.until("retry: 3000\n\n");
  // TearDown calls this again, so it has to bear a second call.
  server_->OnShutdown();
  // Compares the whole stream, which also shows that nothing follows the closed event.
  EXPECT_EQ(s.rest(),
            "event: ready\ndata: {\"subscribed\":[\"core.heartbeat\"],\"refused\":null,\"heartbeat\":15}\n\n"
            "retry: 3000\n\n"
            "event: closed\ndata: {\"reason\":\"server shutting down\"}\n\n");
  // Only the fixture's own audit subscription is left.
  EXPECT_TRUE(testsupport::WaitFor([&] { return hub_.Listeners("core.heartbeat") == 0; }));
}

TEST_F(EventsTest, ABrowserThatGoesAwayWhileIdleEndsItsStream) {
  {
    Stream s(web_, url("?ch=core.heartbeat"), admin_);
    (void)s.until("retry: 3000\n\n");
    // Shows that the handler was subscribed, without which the wait for 0 below would prove
    // nothing.
    ASSERT_EQ(hub_.Listeners("core.heartbeat"), 1u);
  }
  // Drops connections the client may have kept for reuse. Nothing is published in this test, so
  // the handler sits in its wait and has to notice the leaving without a failed write.
  web_.CloseIdleConnections();
  EXPECT_TRUE(testsupport::WaitFor([&] { return hub_.Listeners("core.heartbeat") == 0; }));
}

TEST_F(EventsTest, HeartbeatKeepsItsSixKeys) {
  // Subscribed before the thread starts, so that the first tick cannot be missed.
  auto sub = hub_.Subscribe({"core.heartbeat"});
  ASSERT_TRUE(sub.ok());
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // PublishHeartbeat returns only when its context ends, hence the thread. The context is captured
  // by name because it comes from a structured binding.
  std::thread beat([&, ctx = ctx] { server_->PublishHeartbeat(ctx, 10 * base::time::kMillisecond); });
  std::optional<events::EventPtr> ev = (*sub)->Events().Recv();
  cancel();
  // Joined before the first ASSERT that follows: a failed one returns from the test, and
  // destroying a thread that is still joinable ends the program.
  beat.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Type, "tick");
  json::Value d = json::Parse((*ev)->Data.text()).value();
  std::vector<std::string> keys;
  for (const auto& kv : d.as_object()) keys.emplace_back(kv.key());
  // Compares the order too, so the fields must stay sorted by key.
  EXPECT_EQ(keys, (std::vector<std::string>{"goroutines", "heap_kb", "modules", "subscribers", "time", "uptime"}));
  // At least the test's own thread and the one that beats.
  EXPECT_GE(d.at("goroutines").as_int64(), 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps its own books, so mallinfo2 reads 0 there.
  EXPECT_GT(d.at("heap_kb").as_int64(), 0);
#endif
  EXPECT_EQ(d.at("subscribers").as_int64(), 2);  // ours and the fixture's
  std::string t(d.at("time").as_string());
  // The length of a time such as 2006-01-02T15:04:05Z, which leaves no room for fractions or an
  // offset.
  EXPECT_EQ(t.size(), 20u);
  EXPECT_EQ(t.back(), 'Z');
}

}  // namespace
}  // namespace zevra::api
