/*
 * Tests the speed measurement from start to recorded result, against a loopback web server and a
 * fake clock. The service holds its answers back until the test names the next phase, and the
 * request counters tell the test when the streams have finished with the previous one. Moving the
 * clock only between those two points puts every download byte in a known window, so the download
 * speed comes out exact. The tests also check that sharing is off meanwhile, and what is reported
 * when the service refuses, stays silent, or the result cannot be stored.
 */
#include <climits>
#include <condition_variable>

#include "internal/base/json/value.h"
#include "internal/broker/shaping/fixture_test.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::shaping {
namespace {

namespace http = base::http;
using base::context::Background;
using base::time::kMillisecond;
using base::time::kSecond;
using ::testing::HasSubstr;

std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// A speed-test service on loopback whose answers the test releases step by
// step, so that what arrives falls into a known window of the fake clock.
class SpeedService {
 public:
  // Lets go of handlers still waiting, those for INT_MAX included, before web_ is destroyed; the
  // server could otherwise be left with handlers that do not return.
  ~SpeedService() {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = INT_MAX;
    cv_.notify_all();
  }

  std::string URL() const { return web_.URL(""); }
  int Gets() {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_;
  }
  int Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  void Phase(int p) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = p;
    cv_.notify_all();
  }

  // Both switches are read by the handlers without the lock, so a test sets them before it starts
  // measuring.
  int down_status = 200;
  bool silent = false;

 private:
  // Until the test reaches phase p, or the client went away.
  void await(int p, http::Request& r) {
    // Waits in steps of 20 ms because a client that goes away does not notify cv_; its context has
    // to be looked at again and again.
    std::unique_lock<std::mutex> lock(mu_);
    while (phase_ < p && !r.ctx().Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  void send(http::ResponseWriter& w, size_t n) {
    w.header().Set("Content-Length", std::to_string(n));
    (void)w.Write(std::string(n, 'z'));
  }
  void handle(http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/__down") {
      int n = 0;
      {
        // The lock is given back before await, which takes it itself.
        std::lock_guard<std::mutex> lock(mu_);
        n = ++gets_;
      }
      // This is the size measure.cpp asks for in kTransferBytes; the two have to change together.
      if (r.url.Query().Get("bytes") != "25000000") return http::WriteError(w, "bad size", 400);
      if (down_status != 200) return http::WriteError(w, "Not Found", down_status);
      if (silent) return await(INT_MAX, r);
      // Four requests in the warm-up, four after it, and four that wait
      // for the window to close.
      if (n <= 4) {
        await(1, r);
        return send(w, 1000);
      }
      if (n <= 8) {
        await(2, r);
        return send(w, 250000);
      }
      return await(INT_MAX, r);
    }
    if (r.url.path == "/__up" && r.method == "POST") {
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        n = ++posts_;
      }
      // The body is left unread until phase 3, so the first four uploads cannot finish during the
      // warm-up. The later ones are held until the client gives up at the end of the window.
      await(n <= 4 ? 3 : INT_MAX, r);
      std::string buf(64 * 1024, '\0');
      while (r.body.Read(buf.data(), buf.size()).ok()) {
      }
      return w.WriteHeader(200);
    }
    http::NotFound(w, r);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int gets_ = 0;
  int posts_ = 0;
  int phase_ = 0;
  // Declared last, so that the counters, lock and condition its handler uses are built before the
  // server and outlive it.
  testsupport::LoopbackWeb web_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

class MeasureTest : public ShapingTest {
 public:
  // Sets no MeasureFor, so the constructor's default of 10 s applies; the clock steps in Through
  // rely on it.
  std::shared_ptr<Shaping> Measuring(ShapingConfig c) {
    c.SpeedTest = service_.URL();
    return std::make_shared<Shaping>(std::move(c));
  }
  // Gives an empty value while there is no measurement to report.
  json::Value Record(Shaping& s) {
    json::Value st = s.State(Background());
    return st.as_object().contains("measure") ? st.at("measure") : json::Value();
  }
  // Waits for the record's step and gives the record.
  json::Value AwaitStep(Shaping& s, const std::string& step) {
    json::Value r;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      r = Record(s);
      return r.is_object() && r.at("step") == json::Value(step.c_str());
    })) << text(r);
    return r;
  }
  // Leads both directions through their windows: each direction runs 10 s
  // of the fake clock; only what arrives after its first 2 s counts.
  void Through(Shaping& s) {
    // Four requests mean all four streams are under way, so the start of the window has been taken
    // from the clock.
    ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Gets() == 4; })) << service_.Gets();
    service_.Phase(1);  // 4 x 1000 bytes in the warm-up
    // A stream asks again only after reading its last answer to the end, so eight requests prove
    // the first 4000 bytes arrived before the clock moves, and are not counted.
    ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Gets() == 8; }));
    clock_.Advance(2 * kSecond);
    service_.Phase(2);  // 4 x 250000 bytes after it
    ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Gets() == 12; }));
    // Closes the window at 10 s. Counted are 4 x 250000 bytes over the 8 s after the warm-up:
    // 1000000 x 8 / 1000 / 8 = 1000 kbit/s.
    clock_.Advance(8 * kSecond);
    json::Value up = AwaitStep(s, "upload");
    EXPECT_EQ(text(up), R"({"step":"upload","down_kbit":1000})");
    ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Posts() == 4; })) << service_.Posts();
    clock_.Advance(2 * kSecond);
    service_.Phase(3);
    // Eight uploads mean the first four were sent and answered inside the counted window.
    ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Posts() == 8; }));
    clock_.Advance(8 * kSecond);
  }

  SpeedService service_;
};

// The warm-up is 2 s in every case. 3125000 bytes in 7 s are 25000 kbit over 5 s, so 5000.
// Fractions are cut off, not rounded: 999 bytes give 0.999, so 0, and 8000 kbit over 8.5 s give
// 941.
TEST(MeasureSpeed, CountsOnlyAfterTheWarmUp) {
  struct Case {
    uint64_t bytes;
    base::time::Duration elapsed;
    int64_t want;
  };
  const Case cases[] = {
      {1000000, 10 * kSecond, 1000},
      {1000000, 2 * kSecond, 8000000},  // no time after the warm-up: 1 ms
      {999, 10 * kSecond, 0},
      {3125000, 7 * kSecond, 5000},
      {1000000, 10 * kSecond + 500 * kMillisecond, 941},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kbitPerSecond(c.bytes, c.elapsed, 2 * kSecond), c.want) << c.bytes << " in " << c.elapsed.String();
  }
}

TEST_F(MeasureTest, MeasuresBothDirectionsWithSharingOffMeanwhile) {
  auto s = Measuring(Config());
  ASSERT_EQ(s->Set(Background(), true, 50000, 10000), "");
  ASSERT_TRUE(HasTable());
  ASSERT_EQ(s->Measure("alice"), "");
  EXPECT_EQ(s->Measure("bob"), "the line is being measured already");
  EXPECT_EQ(text(Record(*s)), R"({"step":"download","started":"2026-01-01T00:00:00Z"})");
  // Sharing is taken off before the first download starts, so once requests are in, the table must
  // be gone.
  ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Gets() == 4; }));
  EXPECT_FALSE(HasTable());
  EXPECT_FALSE(HasIFB());
  // A switch meanwhile is stored; the queues wait for the end.
  EXPECT_EQ(s->Set(Background(), true, 0, 0), "");
  EXPECT_FALSE(HasTable());
  Through(*s);
  json::Value done = AwaitStep(*s, "done");
  EXPECT_EQ(done.at("down_kbit"), json::Value(1000)) << text(done);
  // Upload bytes count when the sending side takes them, and how many it buffers during the
  // warm-up varies, so no exact speed is expected.
  const int64_t up = done.at("up_kbit").as_int64();
  EXPECT_GT(up, 0);
  EXPECT_EQ(service_.Posts(), 8);
  EXPECT_THAT(Settings(), HasSubstr(R"("down_kbit": 1000)"));
  // Two windows of 10 s after the fake clock's start.
  EXPECT_THAT(Settings(), HasSubstr(R"("measured": "2026-01-01T00:00:20Z")"));
  EXPECT_THAT(log_.Text(), HasSubstr("the line measured by alice: 1000 kbit/s down, " + std::to_string(up) +
                                     " kbit/s up"));
  // Sharing is back, at the measured speeds.
  ASSERT_TRUE(testsupport::WaitFor([&] { return HasTable(); }));
  // 900 is 90 percent of the measured 1000, which shows that the 50000 set at the beginning was
  // replaced.
  EXPECT_THAT(TcCalls(), testing::Contains("tc qdisc replace dev zevraifb root cake bandwidth 900kbit diffserv4 "
                                           "dual-dsthost nat ingress"));
  // The measuring flag is free again. This run is still going when the test ends, and the
  // destructor cancels it.
  EXPECT_EQ(s->Measure("carol"), "");
}

TEST_F(MeasureTest, ARefusedDownloadFailsWithoutAnUpload) {
  service_.down_status = 404;
  auto s = Measuring(Config());
  ASSERT_EQ(s->Measure("alice"), "");
  json::Value failed = AwaitStep(*s, "failed");
  EXPECT_EQ(text(failed),
            R"({"step":"failed","problem":"the line could not be measured: the speed-test server answered 404 Not Found"})");
  EXPECT_EQ(service_.Posts(), 0);
  EXPECT_EQ(Settings(), "<none>");
}

TEST_F(MeasureTest, ASilentServiceGivesNothingCameThrough) {
  service_.silent = true;
  auto s = Measuring(Config());
  ASSERT_EQ(s->Measure("alice"), "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Gets() == 4; }));
  // Ends the window with the requests unanswered. The streams take that as the window closing, not
  // as an error, which leaves the message for zero bytes.
  clock_.Advance(10 * kSecond);
  json::Value failed = AwaitStep(*s, "failed");
  EXPECT_EQ(failed.at("problem"), json::Value("the line could not be measured: nothing came through"));
  EXPECT_EQ(service_.Posts(), 0);
}

TEST_F(MeasureTest, SpeedsThatCannotBeRecordedAreAFailure) {
  // A plain file where a directory is needed makes every write below it fail, whoever runs the
  // test.
  ASSERT_EQ(testsupport::Sh("touch '" + tree_.Path("file") + "'"), 0);
  ShapingConfig c = Config();
  c.StateDir = tree_.Path("file/fw");
  auto s = Measuring(c);
  ASSERT_EQ(s->Measure("alice"), "");
  Through(*s);
  json::Value failed = AwaitStep(*s, "failed");
  EXPECT_THAT(failed.at("problem").as_string().c_str(),
              HasSubstr("the line was measured at 1000 kbit/s down and "));
  EXPECT_THAT(failed.at("problem").as_string().c_str(), HasSubstr("and the speeds could not be recorded: "));
  EXPECT_THAT(log_.Text(), HasSubstr("WARNING: sharing the line: the measured speeds could not be recorded: "));
  EXPECT_THAT(log_.Text(), testing::Not(HasSubstr("the line measured by")));
}

}  // namespace
}  // namespace zevra::broker::shaping
