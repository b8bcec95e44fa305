/*
 * Runs the housekeeping loop on a thread of its own under a fake clock and checks which jobs each
 * step of time sets off, and in what order. The jobs are replaced by functions that only write
 * their name into rec_, which the loop, the server's tasks and the test share under one mutex. A
 * test calls begin, fills in the jobs, calls run, and then repeats one cycle: advance the clock,
 * wait until the expected names are counted, and take them out. The wait is needed because
 * advancing the clock only wakes the loop; the jobs follow on other threads.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/api/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the jobs did, in order, and what the loop logged.
struct record {
  std::mutex mu;
  std::vector<std::string> jobs;
  std::vector<std::string> lines;
  void job(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(name);
  }
  // Takes the names out as well as returning them, so the counts of the next step start from zero
  // again.
  std::vector<std::string> takeJobs() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(jobs);
    return out;
  }
  size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count(jobs.begin(), jobs.end(), name);
  }
  // Returns the matching lines without the 11 characters of the logger's prefix but with their
  // line break. Unlike takeJobs it removes nothing, so a later call sees the earlier lines too.
  std::vector<std::string> logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find("zevra-api: ") + 11));
    }
    return out;
  }
};

// Whether got is the blocks, each whole and in its own order, one after
// another in any order.
bool blocksInAnyOrder(std::vector<std::string> got, std::vector<std::vector<std::string>> blocks) {
  // Each round looks for a block that matches the front of got and cuts it off. With got
  // {healthTick, rulesTick} and blocks {rulesTick}, {healthTick}, the first round takes the second
  // block and the next round the other. The first match is taken for good, so no block may be the
  // beginning of another. Names left over at the end make the result false.
  while (!blocks.empty()) {
    bool found = false;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (got.size() >= it->size() && std::equal(it->begin(), it->end(), got.begin())) {
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(it->size()));
        // The erase makes the iterator invalid, so the search has to leave the loop and start
        // again from the first block.
        blocks.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return got.empty();
}

class HousekeepingTest : public ApiTest {
 protected:
  void begin(const std::function<void(Config&)>& tweak = {}) {
    // Refreshing the module states is no replaceable job but a call from the loop to the broker,
    // so it is recorded where the request arrives.
    broker_->on("core.modules.state", [this](const broker::proto::Request& req) {
      rec_.job("refreshModuleStates");
      broker::proto::Response r;
      r.ID = req.ID;
      r.OK = true;
      r.Result = base::json::Raw(R"({"modules":[]})");
      return r;
    });
    start(false, [&](Config& c) {
      c.Clock = &clock_;
      c.Logger = base::log::Logger("zevra-api: ", [this](std::string_view l) {
        std::lock_guard<std::mutex> lock(rec_.mu);
        rec_.lines.emplace_back(l);
      });
      // The health run has no slot among the jobs either; the lookup it makes is what records it.
      c.LookUp = [this](const Context&, const std::string&, const std::string&) {
        rec_.job("healthTick");
        return Error();
      };
      // Comes last so that a test can override what is set above.
      if (tweak) tweak(c);
    });
  }
  // Needs the server that begin creates, and has to come before run, because the loop looks at the
  // jobs as soon as it starts.
  void attachAll() {
    housekeepingJobs& j = server_->housekeeping();
    auto rec = [this](const char* name) { return [this, name](const Context&) { rec_.job(name); }; };
    j.ensureDefaultBlocklists = rec("ensureDefaultBlocklists");
    j.refreshDueBlocklists = rec("refreshDueBlocklists");
    j.refreshOwners = rec("refreshOwners");
    j.householdTick = rec("householdTick");
    j.sampleDevicePresence = rec("sampleDevicePresence");
    j.learnBlocks = rec("learnBlocks");
    j.sampleNetTraffic = rec("sampleNetTraffic");
    j.usageTick = rec("usageTick");
    j.rulesTick = rec("rulesTick");
    j.siteTick = rec("siteTick");
    j.sshReconcile = rec("sshReconcile");
    j.sshDirty = [this] { return dirty_.load(); };
  }
  void run() {
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    stop_ = cancel;
    // The loop's tickers keep only a reference to the context, so the thread holds a copy that
    // lives until Housekeeping returns.
    loop_ = std::thread([this, ctx = ctx] { server_->Housekeeping(ctx); });
  }
  void end() {
    // TearDown calls this again after a test that ended the loop itself; the second call finds no
    // thread to join.
    if (!loop_.joinable()) return;
    stop_();
    loop_.join();
    // Waits for the tasks after the join, since the loop can start new ones until it has returned.
    server_->tasks().Wait();
  }
  void TearDown() override {
    // The loop and its tasks use the server and the store, so they have to end before the base
    // fixture takes those down.
    end();
    ApiTest::TearDown();
  }
  // Moves the clock on once the loop waits on all its tickers and the
  // first site check's delay.
  void advance(Duration d, size_t timers = 9) {
    // The default of nine is the loop's eight built-in tickers plus the delay before the first
    // site check. Once that delay is over eight are left, and a job in more adds one. Moving the
    // clock before all of them wait could let a ticker start its period late and miss the tick.
    ASSERT_TRUE(clock_.BlockUntil(timers));
    clock_.Advance(d);
  }

  base::time::FakeClock clock_{base::time::SystemClock().Now()};
  record rec_;
  std::atomic<bool> dirty_{false};
  base::context::CancelFunc stop_;
  std::thread loop_;
};

TEST_F(HousekeepingTest, TheStartThenEachTicksJobsInOrder) {
  begin();
  attachAll();
  run();
  // householdTick is the last job the loop runs itself at the start, and the other two run as
  // tasks, so together they show that the start is complete.
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("householdTick") == 1 && rec_.count("healthTick") == 1 &&
                                                 rec_.count("refreshOwners") == 1; }));
  std::vector<std::string> started = rec_.takeJobs();
  // The first health run and the owners' refresh are tasks of their own.
  std::vector<std::string> inline_part;
  for (const std::string& j : started) {
    if (j != "healthTick" && j != "refreshOwners") inline_part.push_back(j);
  }
  EXPECT_THAT(inline_part, ElementsAre("ensureDefaultBlocklists", "refreshModuleStates", "sshReconcile",
                                       "refreshDueBlocklists", "householdTick"));

  // Nothing ticks at the start itself; the schedules' tick comes first.
  advance(15 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("rulesTick") == 1; }));
  EXPECT_THAT(rec_.takeJobs(), ElementsAre("rulesTick"));

  // Set before the clock moves, because the modules' tick at 30 seconds reads it.
  dirty_ = true;
  advance(15 * base::time::kSecond);
  // Four tickers are due at 30 seconds and the loop picks among them at random. Waiting for the
  // last job of each block makes sure that no block is taken half done.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return rec_.count("rulesTick") == 1 && rec_.count("learnBlocks") == 1 && rec_.count("sshReconcile") == 1 &&
           rec_.count("healthTick") == 1;
  }));
  EXPECT_TRUE(blocksInAnyOrder(rec_.takeJobs(), {{"rulesTick"},
                                                {"refreshModuleStates", "sshReconcile"},
                                                {"sampleDevicePresence", "householdTick", "learnBlocks"},
                                                {"healthTick"}}));
  dirty_ = false;
  advance(15 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("rulesTick") == 1; }));
  EXPECT_THAT(rec_.takeJobs(), ElementsAre("rulesTick"));
  // At 60 seconds the traffic and usage tickers join the four from before, and with dirty_ false
  // again the modules' tick leaves out sshReconcile.
  advance(15 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return rec_.count("usageTick") == 1 && rec_.count("sampleNetTraffic") == 1 && rec_.count("learnBlocks") == 1 &&
           rec_.count("refreshModuleStates") == 1 && rec_.count("healthTick") == 1 && rec_.count("rulesTick") == 1;
  }));
  EXPECT_TRUE(blocksInAnyOrder(rec_.takeJobs(), {{"rulesTick"},
                                                {"refreshModuleStates"},
                                                {"sampleDevicePresence", "householdTick", "learnBlocks"},
                                                {"healthTick"},
                                                {"sampleNetTraffic"},
                                                {"usageTick"}}));
  EXPECT_TRUE(rec_.logged("traffic rollup").empty());
  // The first site check, five minutes after the start; then the hourly
  // look at the blocklists starts the owners' refresh and another.
  advance(4 * base::time::kMinute);
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("siteTick") == 1; }));
  // 60 seconds, 4 minutes and 55 minutes make the full hour. The site delay has run out, so only
  // the eight tickers wait.
  advance(55 * base::time::kMinute, 8);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return rec_.count("siteTick") == 2 && rec_.count("refreshOwners") == 1 && rec_.count("refreshDueBlocklists") == 1;
  }));
}

TEST_F(HousekeepingTest, AnotherAreasPeriodicJobRunsAtItsOwnPeriod) {
  begin([](Config& c) { c.ScheduleEvery = c.UsageEvery = c.HealthEvery = base::time::kHour; });
  // The loop reads this list once, at its start, and gives each entry a ticker, so the job has to
  // be added before run.
  server_->housekeeping().more.push_back({20 * base::time::kSecond, [this](const Context&) { rec_.job("more"); }});
  run();
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("healthTick") == 1; }));
  advance(15 * base::time::kSecond, 10);
  // 15 and 5 seconds reach the first period of 20; the next step reaches 40 and the second run.
  advance(5 * base::time::kSecond, 10);
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("more") == 1; }));
  advance(20 * base::time::kSecond, 10);
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("more") == 2; }));
}

TEST_F(HousekeepingTest, TheSiteCheckIsSkippedWhenTheLoopEndsDuringItsDelay) {
  begin([](Config& c) { c.SiteFirst = 7 * base::time::kMinute; });
  attachAll();
  run();
  ASSERT_TRUE(testsupport::WaitFor([&] { return rec_.count("householdTick") == 1; }));
  // Leaves one minute of the seven, so end cancels the context while the delay still waits, and
  // the task returns without the check.
  advance(6 * base::time::kMinute);
  end();
  EXPECT_EQ(rec_.count("siteTick"), 0u);
}

TEST_F(HousekeepingTest, PurgesAreLoggedWithTheirCountAndAFailureKeepsNothingFromRunning) {
  begin();
  const Context ctx = base::context::Background();
  int64_t uid = user("ann", "pw-ann-12345");
  for (int i = 0; i < 3; ++i) {
    // A negative lifetime creates a session that has already expired. These three are the ones
    // purged; the one below has an hour left and stays.
    ASSERT_TRUE(store_->CreatePhoneSession(ctx, uid, 0, -base::time::kHour, "127.0.0.1", "test").ok());
  }
  ASSERT_TRUE(store_->CreatePhoneSession(ctx, uid, 0, base::time::kHour, "127.0.0.1", "test").ok());
  // A limiter window that has ended by the first purge.
  (void)server_->logins().allow("192.0.2.1", clock_.Now());
  run();
  advance(10 * base::time::kMinute);
  // The sweep of the limiter is the last step of the sessions' tick, so an empty limiter shows
  // that the purge before it has run and logged.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->logins().size() == 0; }));
  EXPECT_THAT(rec_.logged("purge"), ElementsAre("purged 3 expired sessions\n"));
  (void)server_->logins().allow("192.0.2.2", clock_.Now());
  advance(10 * base::time::kMinute, 8);
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->logins().size() == 0; }));
  // The second purge finds nothing and logs nothing, so this is still the line of the first.
  EXPECT_THAT(rec_.logged("purge"), ElementsAre("purged 3 expired sessions\n"));

  // With the store closed both the prune and the purge fail. Each logs one line, and the sweep
  // after them still empties the limiter.
  ASSERT_TRUE(store_->Close().ok());
  (void)server_->logins().allow("192.0.2.3", clock_.Now());
  advance(10 * base::time::kMinute, 8);
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->logins().size() == 0; }));
  EXPECT_EQ(rec_.logged("activity prune: ").size(), 1u);
  EXPECT_EQ(rec_.logged("session purge: ").size(), 1u);
}

}  // namespace
}  // namespace zevra::api
