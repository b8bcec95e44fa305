/*
 * Tests the health tick at several depths: the rules for telling problems as a plain function,
 * whole ticks of a Server, and name look-ups against small UDP servers on the loopback address.
 * The fixture gives each Server a clock that the test moves and a look-up that the test decides. A
 * test calls healthTick itself and reads the outcome from healthNow, the stored settings and the
 * stored moments. As the track lives in the store, a second Server over the same store plays a
 * restart. The look-up tests go round the Server and call lookUpWith and lookUpAt directly.
 */
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/dnsmasq.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::ElementsAre;

// Sets just the fields that healthMoments reads. Leaving out start makes a check that is neither
// told nor tracked.
healthCheck reading(std::string id, bool ok, std::string start = "", std::string end = "") {
  healthCheck c;
  c.ID = std::move(id);
  c.OK = ok;
  c.Level = ok ? "" : "warn";
  c.Start = std::move(start);
  c.End = std::move(end);
  return c;
}

// Tick 0 opens the problem, and the OK of tick 1 counts 1. Tick 2 fails, which clears the count
// but says nothing, as the problem is still open. Tick 3 counts 1 again, and tick 4 is the second
// OK in a row and tells the end.
TEST(HealthMoments, ABeginningOnceAndTheEndAtTheSecondOKInARow) {
  // load: not OK, OK, not OK, OK, OK. The cable has no texts and is never
  // tracked.
  const bool load[] = {false, true, false, true, true};
  const bool cable[] = {false, false, true, false, true};
  std::vector<std::string> said;
  healthTrack track;
  for (int i = 0; i < 5; ++i) {
    healthMomentsResult r = healthMoments(
        track, {reading("load", load[i], "busy", "calm"), reading("link:eth0", cable[i])});
    for (const store::Moment& m : r.said) said.push_back(std::to_string(i) + " " + m.Level + " " + m.Text);
    track = r.next;
  }
  EXPECT_THAT(said, ElementsAre("0 warn busy", "4 good calm"));
  EXPECT_TRUE(track.open.empty());
  // An id that no check carries any more is dropped without a word.
  track.open["disk:/gone"] = "back";
  EXPECT_TRUE(healthMoments(track, {}).said.empty());
  EXPECT_TRUE(healthMoments(track, {}).next.open.empty());
}

// A stand-in clock the test moves.
struct Clock {
  // Both methods take the lock, so a Server may read the time on another thread while the test
  // moves it.
  std::mutex mu;
  base::time::Time t = base::time::Unix(1'800'000'000, 0);
  base::time::Time now() {
    std::lock_guard<std::mutex> l(mu);
    return t;
  }
  void add(base::time::Duration d) {
    std::lock_guard<std::mutex> l(mu);
    t = t.Add(d);
  }
};

class HealthTickTest : public ApiTest {
 protected:
  std::vector<std::string> moments() {
    auto list = store_->ListMomentsBefore(base::context::Background(), 0, 50);
    std::vector<std::string> out;
    if (!list.ok()) return out;
    // The store lists the newest moment first; reading it backwards gives the order in which they
    // were told.
    for (auto it = list->rbegin(); it != list->rend(); ++it) out.push_back(it->Level + " " + it->Text);
    return out;
  }
  std::string setting(const std::string& k) { return store_->HouseholdGet(base::context::Background(), k).value(); }

  // A Server made from this looks up no real name: the look-up ignores its arguments and returns
  // what look returns. Broker stays unset, so a test that wants the audit check adds it. The clock
  // is reached through the fixture, which must outlive the Server.
  Config config(std::function<Error()> look) {
    Config cfg;
    cfg.Store = store_.get();
    cfg.Hub = &hub_;
    cfg.Modules = registry_.get();
    cfg.Logger = base::log::Logger::Discard();
    cfg.Now = [this] { return clock_.now(); };
    cfg.LookUp = [look](const Context&, const std::string&, const std::string&) { return look(); };
    return cfg;
  }

  Clock clock_;
};

TEST_F(HealthTickTest, AProblemOpenBeforeARestartIsNotAnnouncedAgainAndItsEndIsTold) {
  start();
  const Context ctx = base::context::Background();
  std::atomic<bool> fail{true};
  auto look = [&fail] { return fail ? Error::New("no answer") : Error(); };
  EXPECT_TRUE(server_->healthNow().empty());
  EXPECT_EQ(healthCard(server_->healthNow()).List->Empty, "Not looked at yet.");
  {
    Server first(config(look));
    first.healthTick(ctx);
    // One failed look-up is not yet a problem, so the track is still empty; the second failure in
    // a row opens it.
    EXPECT_EQ(setting("health.track"), R"({"open":{},"fine":{}})");
    first.healthTick(ctx);
    std::vector<healthCheck> now = first.healthNow();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2].Figure, "no answer, 2 times in a row, asking this machine's resolver");
  }
  EXPECT_THAT(moments(), ElementsAre("bad DNS isn't answering"));
  // The new Server counts failures from 0, so its first tick still finds DNS fine and gives the
  // open problem its first OK. The second tick is the second failure: it clears that OK and says
  // nothing, since the stored track has the problem open. Two good ticks must then follow before
  // the end is told.
  Server second(config(look));
  second.healthTick(ctx);
  second.healthTick(ctx);
  fail = false;
  second.healthTick(ctx);
  EXPECT_THAT(moments(), ElementsAre("bad DNS isn't answering"));
  second.healthTick(ctx);
  EXPECT_THAT(moments(), ElementsAre("bad DNS isn't answering", "good DNS answers again"));
  EXPECT_EQ(setting("health.track"), R"({"open":{},"fine":{}})");
}

// The broker's audit log is one of the checks: a log that cannot be
// written is a bad problem on the household's health page, with the
// broker's own words, and its end is told.
TEST_F(HealthTickTest, TheBrokersAuditLogIsACheck) {
  start();
  const Context ctx = base::context::Background();
  std::atomic<bool> failing{true};
  broker_->on("core.audit.state", [&failing](const broker::proto::Request&) {
    broker::proto::Response r;
    // The call itself succeeds; the trouble is in the inner "ok" of the result. A failed call
    // would leave the audit reading unset instead.
    r.OK = true;
    r.Result = json::Raw(failing ? R"({"ok":false,"failures":2,"error":"sync /var/log/zevra/broker-audit.log: )"
                                   R"(input/output error","since":"2027-01-15T08:00:00Z"})"
                                 : R"({"ok":true,"failures":2})");
    return r;
  });
  Config cfg = config([] { return Error(); });
  cfg.Broker = client_.get();
  Server s(cfg);
  s.healthTick(ctx);
  std::vector<healthCheck> now = s.healthNow();
  ASSERT_FALSE(now.empty());
  // The reference points into the local copy of the checks, so later ticks do not change it.
  const healthCheck& audit = now.back();
  EXPECT_EQ(audit.ID, "audit");
  EXPECT_FALSE(audit.OK);
  EXPECT_EQ(audit.Level, "bad");
  EXPECT_THAT(audit.Sub, ::testing::HasSubstr("sync /var/log/zevra/broker-audit.log: input/output error"));
  // One tick is enough here, where a DNS problem needs two failures in a row.
  EXPECT_THAT(moments(), ElementsAre("bad The machine cannot record its changes"));
  failing = false;
  // The first good tick only counts; the second tells the end.
  s.healthTick(ctx);
  s.healthTick(ctx);
  EXPECT_TRUE(s.healthNow().back().OK);
  EXPECT_THAT(moments(),
              ElementsAre("bad The machine cannot record its changes", "good The machine records its changes again"));
}

// Follows one cable's record through its renewal, a drop in speed and the end of the week, moving
// the clock to each side of the two limits.
TEST_F(HealthTickTest, CableSpeedsAreKeptAWeekAndWrittenAtMostHourly) {
  std::atomic<int> speed{1000};
  moduleManifest("net");
  standin::Module net(dir_.File("net.sock"), [&speed](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/line") {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"line":{"targets":[]},"every_seconds":10,"links":[{"name":"eth0","role":"wan","up":true,)"
                  R"("speed_mbps":)" +
                  std::to_string(speed.load()) + "}]}");
  });
  start();
  const Context ctx = base::context::Background();
  Server s(config([] { return Error(); }));
  const int64_t t0 = clock_.now().Unix();
  // Builds the stored text exactly as the tick writes it, so that a changed time shows as well as
  // a changed speed.
  auto speeds = [&](int64_t max, int64_t at) {
    return "{\"eth0\":{\"max\":" + std::to_string(max) + ",\"at\":" + std::to_string(at) + "}}";
  };
  auto cable = [&] {
    for (const healthCheck& c : s.healthNow()) {
      if (c.ID == "link:eth0") return c.Figure + (c.OK ? "" : " [" + c.Level + "]");
    }
    return std::string("missing");
  };
  s.healthTick(ctx);
  EXPECT_EQ(setting("health.speeds"), speeds(1000, t0));
  EXPECT_EQ(cable(), "connected at 1 Gb/s");
  // After 1800 seconds with the same speed nothing is written, so the stored time is still t0.
  clock_.add(30 * base::time::kMinute);
  s.healthTick(ctx);
  EXPECT_EQ(setting("health.speeds"), speeds(1000, t0));
  clock_.add(31 * base::time::kMinute);
  s.healthTick(ctx);
  // The two steps make 61 minutes, or 3660 seconds, just over the hour, so the record is written
  // with the new time.
  const int64_t t1 = t0 + 61 * 60;
  EXPECT_EQ(setting("health.speeds"), speeds(1000, t1));

  speed = 100;
  s.healthTick(ctx);
  EXPECT_EQ(cable(), "connected at 100 Mb/s, 1 Gb/s before [warn]");
  // The record dates from t1, as the slower reading did not renew it. Its age is now 604798
  // seconds, two short of the week, so the warning stands; the next two seconds bring it to
  // exactly 604800, which is enough to replace it.
  clock_.add(7 * 24 * base::time::kHour - 2 * base::time::kSecond);
  s.healthTick(ctx);
  EXPECT_EQ(cable(), "connected at 100 Mb/s, 1 Gb/s before [warn]");
  EXPECT_EQ(setting("health.speeds"), speeds(1000, t1));
  clock_.add(2 * base::time::kSecond);
  s.healthTick(ctx);
  EXPECT_EQ(cable(), "connected at 100 Mb/s");
  EXPECT_EQ(setting("health.speeds"), speeds(100, t1 + 7 * 24 * 3600));
  // The cable has been OK for one tick only, so the end of the warning is not told yet.
  EXPECT_THAT(moments(), ElementsAre("warn eth0 connected at 100 Mb/s, slower than its 1 Gb/s before"));
}

// A name server on 127.0.0.1 that answers every query one way.
class StubDNS {
 public:
  enum Mode { kSilent, kNXDomain, kNoAddress, kAddress, kServFail };
  // The socket is bound to port 0, so the system picks a free port and getsockname tells which.
  // The thread starts last, when the descriptor and the port are set.
  explicit StubDNS(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Receiving gives up after 100 milliseconds, so that serve comes back to look at stop_ even
    // when no query arrives.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // The descriptor may be closed only after the join, as serve uses it until it ends.
  ~StubDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The query types asked so far, in order.
  std::vector<int> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The queries end with the question, whose last four bytes are type and class. The type is
        // thus at n-4 and n-3: 00 01 is 1 for A, and 00 1c is 28 for AAAA.
        asked_.push_back(q[n - 4] << 8 | q[n - 3]);
      }
      if (mode_ == kSilent) continue;
      // The reply starts as a copy of the query, which keeps its id and question; lookUpAt finds
      // the query by that id.
      std::string reply(reinterpret_cast<char*>(q), static_cast<size_t>(n));
      reply[2] = static_cast<char>(0x81);  // an answer, recursion desired
      // The low four bits are the result code: 0x83 carries 3 for an unknown name, 0x82 carries 2
      // for a server failure and 0x80 carries 0 for no error.
      reply[3] = static_cast<char>(mode_ == kNXDomain ? 0x83 : mode_ == kServFail ? 0x82 : 0x80);
      bool a_query = n >= 4 && q[n - 4] == 0 && q[n - 3] == 1;
      // Only the A query gets a record. The AAAA query gets an empty reply without an error, which
      // must not spoil the success.
      if (mode_ == kAddress && a_query) {
        reply[7] = 1;  // one answer: the name by pointer, A, IN, TTL 60, 10.1.2.3
        reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x02\x03", 16);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> asked_;
  std::thread thread_;
};

TEST(LookUpWith, MapsTheAnswersToTheirTexts) {
  struct {
    StubDNS::Mode mode;
    std::string want;  // empty: success
  } cases[] = {
      {StubDNS::kSilent, "no answer"},
      {StubDNS::kNXDomain, "probe.zevra.test is not known"},
      {StubDNS::kNoAddress, "no address for probe.zevra.test"},
      {StubDNS::kAddress, ""},
      {StubDNS::kServFail, "the name server failed (SERVFAIL)"},
  };
  for (const auto& c : cases) {
    StubDNS stub(c.mode);
    // The one second given here is shorter than the look-up's own limit, so the silent case ends
    // after a second.
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), base::time::kSecond);
    Error err = lookUpWith(ctx, stub.server(), "probe.zevra.test");
    cancel();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.mode;
  }
}

// The system's resolver configuration may list several servers. All are
// asked for both kinds of address at once, within the one deadline, so
// silent ones cannot add up their time-outs; one that fails answers with
// its failure while another stays silent.
TEST(LookUpWith, AsksEveryServerAtOnceWithinOneDeadline) {
  struct {
    std::vector<StubDNS::Mode> modes;
    std::string want;
  } cases[] = {
      {{StubDNS::kSilent, StubDNS::kSilent, StubDNS::kSilent}, "no answer"},
      {{StubDNS::kSilent, StubDNS::kServFail, StubDNS::kSilent}, "the name server failed (SERVFAIL)"},
      {{StubDNS::kServFail, StubDNS::kSilent, StubDNS::kAddress}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<StubDNS>> stubs;
    std::vector<std::string> servers;
    for (StubDNS::Mode m : c.modes) {
      // Each stub is held by pointer because its thread works on the object at its address, so it
      // must not move when the vector grows.
      stubs.push_back(std::make_unique<StubDNS>(m));
      servers.push_back(stubs.back()->server());
    }
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), base::time::kSecond);
    // In the mixed case without an address, one failure out of three servers does not close a
    // query. The look-up waits out the second and then gives the failure it recorded.
    Error err = lookUpAt(ctx, servers, "probe.zevra.test");
    cancel();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
    if (c.want == "no answer") {
      // The queries reach each stub on its own thread, not by the time the
      // look-up gives up.
      for (auto& s : stubs) {
        EXPECT_TRUE(testsupport::WaitFor([&] { return s->asked().size() >= 2; }));
        // Types 1 and 28 may arrive in either order, but each stub must have been asked for both.
        EXPECT_THAT(s->asked(), ::testing::UnorderedElementsAre(1, 28));
      }
    }
  }
}

// A router's own resolver for real: a dnsmasq in a namespace of the test's
// own answers the probe, and the check says how long it took.
TEST_F(HealthTickTest, RealDnsmasqAnswersTheProbe) {
  testsupport::Dnsmasq dns(dir_.File("dnsmasq.log"), dir_.File("dnsmasq.pid"),
                           "--address=/probe.zevra.test/192.0.2.7");
  if (!dns.ok()) GTEST_SKIP() << dns.Why();
  moduleManifest("router");
  start();
  modreg::State router;
  router.ID = "router";
  router.Enabled = true;
  registry_->SetStates({router});
  Config cfg = config(nullptr);
  // The fixture wraps even an empty function in a callable one, so the field has to be cleared for
  // the real look-up to run.
  cfg.LookUp = nullptr;
  cfg.ProbeName = "probe.zevra.test";
  std::vector<healthCheck> checks;
  std::string why;
  // On Linux a thread enters a network namespace for itself alone, so the tick runs on a thread of
  // its own and the rest of the test stays outside.
  std::thread inside([&] {
    if (!dns.Namespace().Enter()) {
      why = dns.Namespace().Why();
      return;
    }
    Server s(std::move(cfg));
    s.healthTick(base::context::Background());
    checks = s.healthNow();
  });
  // After the join, checks and why can be read without a lock.
  inside.join();
  ASSERT_EQ(why, "");
  const healthCheck* probe = nullptr;
  for (const healthCheck& c : checks) {
    if (c.ID == "dns") probe = &c;
  }
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->OK);
  EXPECT_THAT(probe->Figure, ::testing::MatchesRegex("probe\\.zevra\\.test answered in [0-9]+ ms \\(127\\.0\\.0\\.1\\)"));
}

}  // namespace
}  // namespace zevra::api
