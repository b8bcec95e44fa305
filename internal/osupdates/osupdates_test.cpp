// The nightly updates over a real install job runner whose install daemon
// is a stand-in: the clock is the test's, so the slot's window is crossed
// in a few calls, and no apt command runs.
#include "internal/osupdates/osupdates.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"
#include "internal/installer/stubops.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::osupdates {
namespace {

using base::context::Background;
using base::time::kHour;
using base::time::kMinute;
using base::time::kSecond;
using installer::OSPackage;
using installer::OSRestart;
using installer::OSResult;

// Debian's update operation as the test sets it: what "check" and
// "install" answer, with a count of each.
class fakeOS : public installer::testing::StubOps {
 public:
  // Every op other than "check" counts as an install and gets the install answer. Both the counts
  // and the answers are handled under mu, because an install job runs on a thread of the runner
  // while the test's own thread reads them.
  std::tuple<OSResult, std::string, Error> OS(const Context&, const std::string& op,
                                              const installer::Progress& progress) override {
    std::lock_guard l(mu);
    if (op == "check") {
      ++checks;
      return {OSResult{.Restart = checkRestart}, "", checkErr};
    }
    ++installs;
    // The callback may be empty, and an empty one must not be called.
    if (progress) progress("Reading Debian's lists");
    return {installResult, installSummary, installErr};
  }
  std::mutex mu;
  int checks = 0, installs = 0;
  OSRestart checkRestart{};
  Error checkErr{};
  OSResult installResult{};
  std::string installSummary = "nothing to update";
  Error installErr{};
};

// Sets TZ for one test and puts it back.
class zone {
 public:
  // The old value is copied before setenv, since the pointer getenv gave may no longer hold after
  // it. Changing TZ alone is not enough: the time library has to reload its local zone as well.
  explicit zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    zevra::base::time::ReloadLocalZone();
  }
  // A TZ that was unset is unset again rather than set to an empty text, and the zone is reloaded
  // so that the next test does not see this one's.
  ~zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    zevra::base::time::ReloadLocalZone();
  }

 private:
  // Empty when TZ was not set at all, which is distinct from TZ being set to "".
  std::optional<std::string> old_;
};

class OSUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }
  // u_ goes first, as its config holds a plain pointer to the installer. Both go here and not with
  // the other members: log_, the mutexes and settled_ are declared later, so they would be
  // destroyed earlier, while u_ could still use them through its callbacks.
  void TearDown() override {
    u_.reset();
    in_.reset();
  }

  // The broker's objects, made again over the same state directory for a
  // broker restart.
  OSUpdates& make(std::string host = "debian") {
    // The old pair is taken down before a new one opens the same directory, the user before the
    // installer it points to. A reference returned by an earlier make() is dead from here on.
    u_.reset();
    in_.reset();
    broker::install::InstallConfig ic;
    // The state file lands here too, so a test that deletes db starts the next round with no
    // memory of earlier runs.
    ic.StateDir = dir_ + "/db";
    // Shared with the fixture and kept across make(), so the counts run on over a broker restart
    // and a test can change the answers between runs.
    ic.Ops = ops_;
    ic.Logger = base::log::Logger::Discard();
    in_ = broker::install::NewInstaller(std::move(ic), nullptr);
    OSUpdatesConfig c;
    c.Installer = in_.get();
    c.Settled = &settled_;
    c.Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
    // Time is read through the fixture on each call, so setNow moves it for an object that already
    // exists.
    c.Now = [this] {
      std::lock_guard l(nowMu_);
      return now_;
    };
    c.Hostname = std::move(host);
    // Only whether the file can be read counts; its content is ignored.
    c.Pending = [this] { return base::fs::ReadFile(dir_ + "/upgrade/upgrade.json").ok(); };
    u_ = NewOSUpdates(std::move(c));
    return *u_;
  }
  // A local wall-clock time on 2026-03-10 (or another day).
  static base::time::Time at(int h, int m, int s = 0, int month = 3, int day = 10) {
    // Date works in the zone of the local time it is called on, so a test sets up its zone before
    // it calls at().
    return base::time::Unix(0).Local().Date(2026, month, day, h, m, s);
  }
  void setNow(base::time::Time t) {
    std::lock_guard l(nowMu_);
    now_ = t;
  }
  // Waits until the runner's current job is no longer running. It does not tell a new job from an
  // earlier finished one, so it is called once the awaited job has been started.
  broker::install::Job finished() {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::optional<broker::install::Job> j = in_->Current();
      return j && j->State != "running";
    }));
    return *in_->Current();
  }
  // A missing file reads as "", which is how a test sees that nothing was stored.
  std::string stateFile() { return base::fs::ReadFile(dir_ + "/db/os-updates.json").value_or(""); }
  std::string logText() {
    std::lock_guard l(logMu_);
    return log_;
  }
  // Locked because the job's thread may be adding to the count.
  int installs() {
    std::lock_guard l(ops_->mu);
    return ops_->installs;
  }

  testsupport::TempDir tmp_{"zevra-osupdates"};
  std::string dir_;
  std::shared_ptr<fakeOS> ops_ = std::make_shared<fakeOS>();
  std::unique_ptr<broker::install::Installer> in_;
  std::unique_ptr<OSUpdates> u_;
  // Declared before settled_, whose initialiser takes it.
  base::time::FakeClock clock_;
  broker::server::settledFeed settled_{base::time::Unix(0), clock_};
  std::mutex nowMu_, logMu_;
  base::time::Time now_;
  std::string log_;
};

// A second, independent computation of the slot's hash. Unsigned 32-bit arithmetic wraps as the
// algorithm needs, and the bytes are taken as unsigned so that one above 127 is not sign-extended.
// For "" the loop does nothing and the start value 2166136261 stays; modulo 180 that is 61, so the
// slot is 2 h + 61 min = 03:01.
uint32_t fnv1a(const std::string& s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
  return h;
}

TEST_F(OSUpdatesTest, SlotFollowsTheHostName) {
  for (const char* host : {"debian", "", "box-17"}) {
    EXPECT_EQ(slotFor(host), 2 * kHour + static_cast<int64_t>(fnv1a(host) % 180) * kMinute) << host;
  }
  // Fixed results beside the formula, so a change made to both copies of the hash would still
  // show. For "debian" the remainder is 132 minutes, giving 04:12, the slot the other tests build
  // on.
  EXPECT_EQ(slotFor("debian"), 4 * kHour + 12 * kMinute);
  EXPECT_EQ(slotFor(""), 3 * kHour + 1 * kMinute);
  zone utc("UTC");
  setNow(at(12, 0));
  EXPECT_EQ(make("debian").State().Slot, "04:12");
}

// The window is half open, from 04:12:00 up to but not including 06:12:00: the slot itself starts
// a run, and the same time two hours later does not.
TEST_F(OSUpdatesTest, TheNightlyRunStartsOnlyInsideTheWindow) {
  zone utc("UTC");
  struct Case {
    base::time::Time now;
    bool runs;
  } cases[] = {
      {at(4, 11, 59), false}, {at(4, 12, 0), true}, {at(6, 11, 59), true}, {at(6, 12, 0), false}, {at(23, 0), false},
  };
  // Each round ends by deleting db. Otherwise the "tried" left by the 04:12:00 case would keep the
  // 06:11:59 case from running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.String());
    setNow(c.now);
    OSUpdates& u = make();
    u.Tick(Background());
    if (c.runs) {
      const broker::install::Job j = finished();
      EXPECT_EQ(j.Module, "system");
      EXPECT_EQ(j.By, kNightly);
      // The stored start is the test clock's time at the tick, not the slot's time: 06:11:59 in
      // the late case.
      EXPECT_EQ(u.load().Tried, c.now);
      ASSERT_TRUE(u.load().Last.has_value());
      EXPECT_EQ(u.load().Last->Summary, "nothing to update");
    } else {
      EXPECT_FALSE(in_->Current().has_value());
      EXPECT_TRUE(u.load().Tried.IsZero());
    }
    (void)std::filesystem::remove_all(dir_ + "/db");
  }
  EXPECT_EQ(installs(), 2);
}

TEST_F(OSUpdatesTest, OneRunANightAcrossARestartAndBesideAskedRuns) {
  zone utc("UTC");
  // Asked for before the slot: the night's run still comes.
  setNow(at(4, 0));
  OSUpdates& u = make();
  broker::install::Started asked = u.install("alice", false);
  ASSERT_TRUE(asked.refusal.empty()) << asked.refusal;
  EXPECT_EQ(finished().By, "alice");
  // Only a nightly run sets "tried". If an asked run set it too, the tick at 04:12 below would
  // start nothing.
  EXPECT_TRUE(u.load().Tried.IsZero());

  setNow(at(4, 12));
  u.Tick(Background());
  const broker::install::Job night = finished();
  EXPECT_EQ(night.By, kNightly);
  EXPECT_EQ(installs(), 2);

  // The broker restarts at 04:30: no second run that night.
  setNow(at(4, 30));
  OSUpdates& again = make();
  again.Tick(Background());
  // The remade installer still knows the night's job from the shared directory, so an equal ID
  // shows that the tick started no other.
  EXPECT_EQ(in_->Current()->ID, night.ID);
  EXPECT_EQ(installs(), 2);
  // 04:30 is still inside the window, but "tried" already covers tonight, so the next run is on
  // the 11th.
  EXPECT_EQ(again.State().Next, at(4, 12, 0, 3, 11).UTC());
  EXPECT_EQ(again.State().Next->ZoneName(), "UTC");

  // A second after the window closed, "next" is tomorrow's slot.
  (void)std::filesystem::remove(dir_ + "/db/os-updates.json");
  setNow(at(6, 12, 1));
  // With the state file gone there is no "tried", so the clock alone decides here.
  EXPECT_EQ(make().State().Next, at(4, 12, 0, 3, 11));
  setNow(at(6, 11, 59));
  // The answer may lie in the past: at 06:11:59 the window is open and nothing has run, so today's
  // 04:12 is still the one due.
  EXPECT_EQ(make().State().Next, at(4, 12));
}

TEST_F(OSUpdatesTest, APendingUpgradeLetsTheNightPass) {
  zone utc("UTC");
  ASSERT_TRUE(base::fs::MkdirAll(dir_ + "/upgrade", 0755).ok());
  ASSERT_TRUE(base::fs::WriteFile(dir_ + "/upgrade/upgrade.json", "{}", 0644).ok());
  // Six ticks from 04:12 to 05:52, all inside the window, each by a freshly made object.
  for (int minute = 12; minute < 132; minute += 20) {
    setNow(at(4, 0).Add(minute * kMinute));
    make().Tick(Background());
  }
  EXPECT_EQ(installs(), 0);
  EXPECT_FALSE(in_->Current().has_value());
  // The night is passed over without being marked as tried, so a run could still start within the
  // window once the upgrade is no longer pending.
  EXPECT_TRUE(u_->load().Tried.IsZero());
}

TEST_F(OSUpdatesTest, TheFirstStateFileHoldsEveryKey) {
  zone utc("UTC");
  setNow(at(4, 12));
  // Both operations fail: the install so that a failed run is recorded, and the check so that
  // nothing can fill in "checked_at", which must then appear as the zero time.
  ops_->installErr = base::errors::Error::New("apt could not plan the updates: held packages");
  ops_->checkErr = base::errors::Error::New("no proc");
  OSUpdates& u = make();
  u.Tick(Background());
  const broker::install::Job j = finished();
  EXPECT_EQ(j.State, "failed");
  // The job's problem puts a sentence in front of the daemon's error, while the step's detail
  // carries the error alone.
  EXPECT_EQ(j.Problem, "Debian's updates could not be installed: apt could not plan the updates: held packages");
  EXPECT_EQ(j.Steps[0].State, "failed");
  EXPECT_EQ(j.Steps[0].Detail, "apt could not plan the updates: held packages");
  // The failure ends the job in its first step, so the second is not reached.
  EXPECT_EQ(j.Steps[1].State, "pending");
  const std::string text = stateFile();
  for (const char* key : {"\"tried\"", "\"restart\"", "\"checked_at\": \"0001-01-01T00:00:00Z\"", "\"needed\": false",
                          "\"ok\": false"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  // "off" is left out while it is false, unlike "ok" and "needed", which are written even when
  // false.
  EXPECT_EQ(text.find("\"off\""), std::string::npos);
}

TEST_F(OSUpdatesTest, AFinishedRunIsRecordedAuditedAndSettled) {
  zone utc("UTC");
  base::errors::Result<std::unique_ptr<broker::server::Auditor>> audit =
      broker::server::NewAuditor(dir_ + "/audit.log", {.syslog = [] { return nullptr; }});
  ASSERT_TRUE(audit.ok());
  // Seven packages are one more than the feed's note lists by name, and the five programs below
  // are one more than the restart sentence lists, so both must end in "and 1 more".
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) ops_->installResult.Installed.push_back({n, "1", "2"});
  ops_->installResult.Restart = {.Needed = true,
                                 .Kernel = "6.1.0-99-amd64",
                                 .Running = "6.1.0-9-amd64",
                                 .Programs = {"p1", "p2", "p3", "p4", "p5"}};
  ops_->installSummary = "7 updates installed; a restart is needed";
  setNow(at(10, 0));
  OSUpdates& u = make();
  // A copy of the config with the auditor added builds a second object over the same installer.
  // Assigning it to u_ destroys the first, so the reference u is not used after that.
  OSUpdatesConfig c = u.config();
  c.Auditor = audit->get();
  u_ = NewOSUpdates(c);
  ASSERT_TRUE(u_->install("alice", false).refusal.empty());
  const broker::install::Job j = finished();
  EXPECT_EQ(j.State, "done");
  EXPECT_EQ(j.Steps[0].Detail, "7 updates installed; a restart is needed");
  EXPECT_EQ(j.Steps[1].Detail,
            "a restart is needed: a new kernel, 6.1.0-99-amd64; p1, p2, p3, p4 and 1 more running an old copy of an "
            "updated library");
  const osState st = u_->load();
  EXPECT_TRUE(st.Restart.Needed);
  // The run's own result says whether a restart is needed, so it counts as a check made at the
  // time of the run.
  EXPECT_EQ(st.CheckedAt, st.Last->At);
  EXPECT_EQ(st.Last->Installed.size(), 7u);

  broker::server::settledFeed::Since s = settled_.since("", 0);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].subject, "os");
  EXPECT_EQ(s.items[0].outcome, "installed");
  EXPECT_EQ(s.items[0].actor, "alice");
  EXPECT_EQ(s.items[0].note, "a, b, c, d, e, f and 1 more · a restart is needed");
  (void)(*audit)->Close();
  const std::string line = base::fs::ReadFile(dir_ + "/audit.log").value_or("");
  EXPECT_NE(line.find("\"verb\":\"core.os.install\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"result\":\"ok\""), std::string::npos) << line;

  // Nothing installed: recorded, and nothing for the feed.
  ops_->installResult = {};
  ops_->installSummary = "nothing to update";
  ASSERT_TRUE(u_->install("alice", false).refusal.empty());
  // The earlier job is already finished, so its state alone would end the wait at once; the count
  // shows that the new job has reached the daemon.
  EXPECT_TRUE(testsupport::WaitFor([&] { return installs() == 2 && in_->Current()->State != "running"; }));
  EXPECT_EQ(u_->load().Last->Summary, "nothing to update");
  EXPECT_EQ(settled_.since("", 0).items.size(), 1u);

  // A failed run: a failed entry, the restart record kept.
  ops_->installErr = base::errors::Error::New("Debian's lists could not be read: offline");
  ASSERT_TRUE(u_->install("bob", false).refusal.empty());
  EXPECT_TRUE(testsupport::WaitFor([&] { return installs() == 3 && in_->Current()->State != "running"; }));
  s = settled_.since("", 0);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1].outcome, "failed");
  EXPECT_EQ(s.items[1].reason, "Debian's lists could not be read: offline");
  EXPECT_EQ(s.items[1].note, "");
  // The failed run replaces Last but leaves Restart as the run before it stored it, even though
  // installErr came with a result.
  EXPECT_FALSE(u_->load().Restart.Needed);  // the nothing-installed run's
  EXPECT_FALSE(u_->load().Last->OK);
}

TEST_F(OSUpdatesTest, TheRestartCheck) {
  zone utc("UTC");
  // Noon is outside the window of 04:12 to 06:12, as are the other times used here, so each tick
  // can only look at the restart need.
  setNow(at(12, 0));
  ops_->checkErr = base::errors::Error::New("the kernel could not be read");
  OSUpdates& u = make();
  // A failed check stores no time, so it is due again at every tick: five ticks, five checks.
  for (int i = 0; i < 5; ++i) u.Tick(Background());
  EXPECT_EQ(ops_->checks, 5);
  const std::string said = "debian updates: could not look at whether a restart is needed: ";
  const std::string l = logText();
  EXPECT_NE(l.find(said), std::string::npos);
  // The first and the last place of the text are the same, so five failures gave a single log
  // line.
  EXPECT_EQ(l.find(said), l.rfind(said)) << l;
  EXPECT_TRUE(u.load().CheckedAt.IsZero());

  // Once it works, it is looked at again only after six hours, or when
  // the clock went back.
  ops_->checkErr = Error();
  ops_->checkRestart = {.Needed = true, .Kernel = "6.1.0-99-amd64"};
  u.Tick(Background());
  EXPECT_EQ(ops_->checks, 6);
  EXPECT_EQ(u.load().CheckedAt, at(12, 0));
  EXPECT_EQ(u.State().Restart.Kernel, "6.1.0-99-amd64");
  // 5 h 59 min after the check at 12:00 nothing is due; at 18:00, exactly 6 h, it is.
  setNow(at(17, 59));
  u.Tick(Background());
  EXPECT_EQ(ops_->checks, 6);
  setNow(at(18, 0));
  u.Tick(Background());
  EXPECT_EQ(ops_->checks, 7);
  // The stored time is now 18:00, seven hours ahead of the clock. Without the rule for a clock set
  // back, no check would come until midnight.
  setNow(at(11, 0));
  u.Tick(Background());
  EXPECT_EQ(ops_->checks, 8);
}

TEST_F(OSUpdatesTest, TheDaysTheClocksChange) {
  // The slot is an elapsed time from local midnight, not a fixed wall-clock reading. In spring
  // 02:00 jumps to 03:00, so 4 h 12 min after midnight reads 05:12; in autumn the hour from 02:00
  // comes twice, so it reads 03:12.
  zone berlin("Europe/Berlin");
  struct Case {
    const char* what;
    int month, day;
    // The slot's wall-clock reading that day: 4 h 12 min after midnight.
    int hour;
  } cases[] = {
      {"spring, an hour lost before the slot", 3, 29, 5},
      {"autumn, an hour repeated before the slot", 10, 25, 3},
      {"an ordinary day", 6, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setNow(at(0, 0, 0, c.month, c.day));
    OSUpdates& u = make();
    const base::time::Time slot = at(c.hour, 12, 0, c.month, c.day);
    // Any time of the day leads to that day's slot; noon is given here, after both the clock
    // change and the slot.
    EXPECT_EQ(u.slotOn(at(12, 0, 0, c.month, c.day)), slot);
    EXPECT_EQ(slot.Sub(at(0, 0, 0, c.month, c.day)), 4 * kHour + 12 * kMinute);
    // One second early starts no job, and the slot itself does, so the tick follows the shifted
    // slot and not a plain 04:12.
    setNow(slot.Add(-kSecond));
    u.Tick(Background());
    EXPECT_FALSE(in_->Current().has_value());
    setNow(slot);
    u.Tick(Background());
    EXPECT_EQ(finished().By, kNightly);
    (void)std::filesystem::remove_all(dir_ + "/db");
  }
}

TEST(OSWords, Lists) {
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(listWords(seven, 6), "a, b, c, d, e, f and 1 more");
  EXPECT_EQ(listWords({"a", "b"}, 6), "a, b");
  EXPECT_EQ(listWords({}, 6), "");
  EXPECT_EQ(restartWords({}), "no restart needed");
  // With no kernel named, its part of the sentence is dropped along with the separator.
  EXPECT_EQ(restartWords({.Needed = true, .Programs = {"sshd"}}),
            "a restart is needed: sshd running an old copy of an updated library");
}

class OSVerbsTest : public OSUpdatesTest {
 protected:
  // Takes a verb through the two stages a request passes, Bind for the arguments and Run for the
  // work. It returns the encoded answer and the detail text; on a failure the first is empty and
  // the second holds the error.
  std::pair<std::string, std::string> call(const std::string& verb, const std::string& args) {
    const broker::server::Verb* v = reg_.Lookup(verb);
    EXPECT_NE(v, nullptr) << verb;
    // EXPECT_NE does not end the test, so the null pointer has to be kept from the calls below.
    if (v == nullptr) return {"", "no verb"};
    broker::proto::Request req;
    req.Verb = verb;
    req.Args = json::Raw(args);
    req.Actor.User = "alice";
    base::errors::Result<broker::server::BoundCall> bound = v->Bind(req.Args);
    if (!bound.ok()) {
      const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(bound.error());
      return {"", pe == nullptr ? "(not a broker error)" : pe->Code + ": " + pe->Message};
    }
    base::errors::Result<broker::server::VerbResult> r = bound->Run(Background(), req);
    if (!r.ok()) return {"", r.error().message()};
    // Read after Run, and optional: a verb that sets none gives "".
    std::string detail = bound->Detail ? bound->Detail() : "";
    return {r->Encode()->text(), detail};
  }
  broker::server::Registry reg_;
};

TEST_F(OSVerbsTest, Arguments) {
  zone utc("UTC");
  setNow(at(12, 0));
  // The verbs work on the object that u_ holds, so make() must not be called again while they are
  // in use.
  ASSERT_TRUE(RegisterOSUpdatesVerbs(reg_, make()).ok());
  // No text, null and {} all mean no arguments, with white space around them allowed. Space inside
  // the braces is not, as the "{ }" below shows.
  for (const char* args : {"", "null", " null ", "{}", "\n{}\t"}) {
    EXPECT_NE(call("core.os.state", args).first, "") << args;
  }
  for (const char* args : {"{ }", "[]", "{\"auto\":true}", "0"}) {
    EXPECT_EQ(call("core.os.state", args).second, "EBADARGS: takes no arguments") << args;
    EXPECT_EQ(call("core.os.install", args).second, "EBADARGS: takes no arguments") << args;
  }
  // These decode but give no value for auto, so they get the verb's own sentence and not the
  // decoder's.
  for (const char* args : {"{}", "null", "{\"auto\":null}"}) {
    EXPECT_EQ(call("core.os.set", args).second, "EBADARGS: say auto: true or false") << args;
  }
  // The decoder's own words, whatever they are.
  for (const char* args : {R"({"auto":false,"x":1})", "", R"({"auto":"no"})", "{"}) {
    const std::string said = call("core.os.set", args).second;
    EXPECT_EQ(said.rfind("EBADARGS: ", 0), 0u) << args << ": " << said;
    EXPECT_NE(said, "EBADARGS: say auto: true or false") << args;
  }
  // Neither the refused calls nor the reads of the state have written a state file.
  EXPECT_EQ(stateFile(), "");
}

TEST_F(OSVerbsTest, Answers) {
  zone utc("UTC");
  setNow(at(12, 0));
  ASSERT_TRUE(RegisterOSUpdatesVerbs(reg_, make()).ok());
  auto [off, detail] = call("core.os.set", R"({"auto": false})");
  EXPECT_EQ(detail, "Debian's updates no longer install by themselves");
  // The whole answer is compared, so it also shows that "next" is left out while the nightly
  // install is off, and "last", "checked_at" and "job" while there is nothing to tell.
  EXPECT_EQ(off,
            R"({"auto":false,"slot":"04:12","restart":{"needed":false},"running":false})");
  // The file stores the opposite of what the verb takes: auto false becomes "off": true.
  EXPECT_NE(stateFile().find("\"off\": true"), std::string::npos);
  auto [on, detail_on] = call("core.os.set", R"({"auto": true})");
  EXPECT_EQ(detail_on, "Debian's updates install each night");
  // At noon today's window has closed, so the next run is tomorrow's.
  EXPECT_NE(on.find(R"("next":"2026-03-11T04:12:00Z")"), std::string::npos) << on;

  auto [started, why] = call("core.os.install", "");
  EXPECT_EQ(why, "installing Debian's updates");
  EXPECT_EQ(started.rfind(R"({"ok":true,"job":{)", 0), 0u) << started;
  EXPECT_NE(started.find(R"("by":"alice")"), std::string::npos) << started;
  finished();
  const std::string state = call("core.os.state", "").first;
  EXPECT_NE(state.find(R"("last":{"at":)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("checked_at":)"), std::string::npos) << state;
  // "job" is told only while one runs; a finished run is found under "last".
  EXPECT_EQ(state.find(R"("job")"), std::string::npos) << state;
}

// A setting that could not be stored is declined with the reason, and the
// stored one stands: the next start reads what the answer said.
TEST_F(OSVerbsTest, ASettingThatCannotBeStoredIsDeclined) {
  zone utc("UTC");
  setNow(at(12, 0));
  ASSERT_TRUE(RegisterOSUpdatesVerbs(reg_, make()).ok());
  // Stores "off" first, so there is a setting on disk that the failed change has to leave alone.
  ASSERT_NE(call("core.os.set", R"({"auto": false})").first, "");
  // A directory holding a file where the new text is written first.
  const std::string in_the_way = dir_ + "/db/.os-updates.json.tmp";
  // A directory cannot be opened for writing as a file, and with something inside it a plain
  // remove fails too. Unlike permission bits, this also stops a test that runs as root.
  ASSERT_EQ(::mkdir(in_the_way.c_str(), 0700), 0);
  ASSERT_TRUE(base::fs::WriteFile(in_the_way + "/x", "", 0600).ok());
  auto [answer, said] = call("core.os.set", R"({"auto": true})");
  EXPECT_EQ(answer, "");
  EXPECT_EQ(said.rfind("EFAILED: the setting was not changed: ", 0), 0u) << said;
  EXPECT_NE(stateFile().find("\"off\": true"), std::string::npos);
  // The file and the running object agree: the declined change is not kept in memory either.
  EXPECT_NE(call("core.os.state", "").first.find(R"("auto":false)"), std::string::npos);
}

TEST_F(OSVerbsTest, ABusyInstallerRefuses) {
  zone utc("UTC");
  // Inside the window, so only the running job can hold the night back.
  setNow(at(4, 20));
  OSUpdates& u = make();
  ASSERT_TRUE(RegisterOSUpdatesVerbs(reg_, u).ok());
  // Another family's job holds the runner.
  std::mutex hold;
  // Locked by the test before the job starts, so the job's body blocks on it and stays "running"
  // until the unlock below.
  std::unique_lock held(hold);
  broker::install::Job other;
  other.Module = "web";
  other.Name = "Web";
  other.Action = "install";
  ASSERT_TRUE(in_->startJobOf(other, {"one"}, [&](broker::install::runner&) {
                   std::lock_guard wait(hold);
                   return std::string();
                 })
                  .refusal.empty());
  // A refusal is an ordinary answer with "ok" false, not a verb error, so it comes back in the
  // first half of the pair.
  EXPECT_EQ(call("core.os.install", "").first,
            R"({"ok":false,"problem":"Web is already being installed; wait for it to finish"})");
  u.Tick(Background());  // a running job: the night waits
  // The waiting night is not marked as tried, which is what lets the last tick start it.
  EXPECT_TRUE(u.load().Tried.IsZero());
  // The restart check is skipped as well while a job runs.
  EXPECT_EQ(ops_->checks, 0);
  held.unlock();
  finished();
  // The clock still says 04:20; only the other job's end has changed, and the nightly run starts
  // late but within its window.
  u.Tick(Background());
  EXPECT_EQ(finished().By, kNightly);
}

}  // namespace
}  // namespace zevra::osupdates
