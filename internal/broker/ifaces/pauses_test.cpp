/*
 * Runs the pause store and its three verbs against a temporary state file and a fake clock, so the
 * ends of pauses are exact and nothing waits on real time. Each test sends JSON through the
 * registry as a client would, then compares the answer with the file's raw text and with the count
 * of change notices. The notice callback reads the store again, so it also shows that the store's
 * lock is free by then. One test runs the prune loop on its own thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/time/clock.h"
#include "internal/broker/ifaces/pauses.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::ifaces {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wall time starts at 2023-11-14T22:13:20Z, the base that In() adds to, so In(60) is 22:14:20Z
    // for as long as the clock has not moved.
    clock_.SetWall(base::time::Time::FromUnix(1700000000, 0));
    PausesConfig cfg;
    cfg.Path = tmp_.File("paused.json");
    cfg.Available = [this] { return available_.load(); };
    cfg.Changed = [this](const base::context::Context&) {
      // Also runs on the prune loop's thread, hence the atomic counters. MACs() takes the store's
      // non-recursive mutex, so a notice sent with the lock held would hang here.
      ++changed_;
      // The firewall's render reads the paused devices back at once.
      seen_ = static_cast<int>(store_->MACs().size());
    };
    cfg.Clock = &clock_;
    cfg.Every = 5 * base::time::kSecond;
    store_ = std::make_shared<Pauses>(cfg);
    ASSERT_TRUE(RegisterPauseVerbs(reg_, store_).ok());
  }
  std::string Call(const std::string& verb, const std::string& args) {
    auto v = testsupport::CallVerb(reg_, verb, args);
    // The prefix tells a call that failed as an error from a declined change, which is an ordinary
    // answer with "ok":false.
    if (!v.ok()) return "error: " + v.error().message();
    return base::json::Marshal(*v).value();
  }
  std::string In(int64_t sec) { return base::time::Time::FromUnix(1700000000 + sec, 0).UTC().FormatRFC3339(); }
  std::string File() {
    auto t = base::fs::ReadFile(tmp_.File("paused.json"));
    // A missing file must not look like an emptied one, which holds "[]".
    return t.ok() ? *t : "<missing>";
  }

  testsupport::TempDir tmp_{"zevra-pauses"};
  // The store keeps a raw pointer to this clock and callbacks into this fixture. Members are
  // destroyed in reverse order, so the clock and counters must stay declared before store_ and
  // reg_.
  base::time::FakeClock clock_;
  std::atomic<bool> available_{true};
  std::atomic<int> changed_{0};
  // Starts at -1, so a notice that saw no pauses (0) differs from no notice at all.
  std::atomic<int> seen_{-1};
  std::shared_ptr<Pauses> store_;
  server::Registry reg_;
};

TEST_F(PausesTest, SetReplaceAndClear) {
  EXPECT_EQ(Call("core.pause.state", ""), R"({"available":true,"paused":[]})");
  EXPECT_EQ(Call("core.pause.set", R"({"mac":"AA:BB:CC:DD:EE:01","person":3})"),
            R"({"ok":true,"pause":{"mac":"aa:bb:cc:dd:ee:01","at":"2023-11-14T22:13:20Z","by":"alice","person":3}})");
  EXPECT_EQ(seen_, 1);
  EXPECT_THAT(Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","until":")" + In(60) + R"("})"),
              HasSubstr(R"("until":"2023-11-14T22:14:20Z")"));
  EXPECT_THAT(Call("core.pause.set", R"({"mac":"everyone"})"), HasSubstr(R"("mac":"everyone")"));
  EXPECT_THAT(store_->MACs(), ElementsAre("aa:bb:cc:dd:ee:01", "everyone"));
  EXPECT_EQ(File().find("person"), std::string::npos);  // the second pause replaced the first wholly
  EXPECT_EQ(Call("core.pause.clear", R"({"mac":"everyone"})"), R"({"ok":true,"was_paused":true})");
  // Clearing a target that is not paused succeeds but must send no notice, since a notice makes
  // the firewall render again.
  const int before = changed_;
  EXPECT_EQ(Call("core.pause.clear", R"({"mac":"aa:bb:cc:dd:ee:09"})"), R"({"ok":true,"was_paused":false})");
  EXPECT_EQ(changed_, before);
}

TEST_F(PausesTest, EndsWithinTwoDays) {
  struct {
    int64_t in;
    // Both limits are checked to the second: an end equal to now is refused, 172800 s ahead is
    // accepted and 172801 s is not. The clock stands still, so In(0) is exactly now.
    bool ok;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {48 * 3600, true}, {48 * 3600 + 1, false}};
  for (const auto& c : cases) {
    std::string answer = Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","until":")" + In(c.in) + R"("})");
    if (c.ok) {
      EXPECT_THAT(answer, HasSubstr(R"("ok":true)")) << c.in;
    } else {
      EXPECT_THAT(answer, HasSubstr("a pause ends between now and two days from now, or when it is resumed")) << c.in;
    }
  }
}

TEST_F(PausesTest, AnEndedPauseLeavesWithinOnePrune) {
  ASSERT_THAT(Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","until":")" + In(3) + R"("})"),
              HasSubstr(R"("ok":true)"));
  clock_.Advance(4 * base::time::kSecond);
  // Ended but not yet pruned: no longer listed or handed to the firewall.
  EXPECT_EQ(Call("core.pause.state", "{}"), R"({"available":true,"paused":[]})");
  EXPECT_THAT(File(), HasSubstr("aa:bb:cc:dd:ee:01"));

  // The loop prunes at once, as after a restart past a pause's end.
  base::context::Scoped ctx(base::context::WithCancel(base::context::Background()));
  std::thread loop([&] { store_->Run(ctx); });
  // Two notices: one from the set, one from the prune that emptied the file.
  EXPECT_TRUE(testsupport::WaitFor([&] { return File() == "[]" && changed_ == 2; }));

  // Then once a period.
  ASSERT_THAT(Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:02","until":")" + In(7) + R"("})"),
              HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // The clock is at +4 s and the new pause ends at +7 s. Moving one second per poll, instead of
    // one jump, keeps the test independent of whether Run is already waiting when time first
    // moves. The set and its prune bring the notices to 4.
    clock_.Advance(base::time::kSecond);
    return File() == "[]" && changed_ == 4;
  }));
  ctx.Cancel();
  loop.join();
}

TEST_F(PausesTest, RefusalsAndDetails) {
  struct {
    std::string verb, args, want;
  } cases[] = {
      {"core.pause.state", "[]", "takes no arguments"},
      {"core.pause.set", R"({"mac":"aa-bb-cc-dd-ee-01"})", "mac: not a hardware address"},
      {"core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","person":-1})", "person: not a person"},
      {"core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","until":"tomorrow"})", "until: not a time (RFC 3339)"},
      {"core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01","why":"x"})", "why"},
  };
  for (const auto& c : cases) EXPECT_THAT(Call(c.verb, c.args), HasSubstr(c.want)) << c.args;
  available_ = false;
  EXPECT_EQ(Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:01"})"),
            R"({"ok":false,"problem":"only a router can pause a device's internet: this machine routes nobody's traffic"})");
  EXPECT_THAT(Call("core.pause.state", "{}"), HasSubstr(R"("available":false)"));

  const server::Verb* set = reg_.Lookup("core.pause.set");
  // The audit detail normalises what it is given: the address in lower case, the time in UTC
  // without its fraction, so 01:13:20.5+03:00 becomes 22:13:20Z on the day before.
  EXPECT_EQ(set->Detail(base::json::Raw(R"({"mac":"AA:BB:CC:DD:EE:01","until":"2023-11-15T01:13:20.5+03:00"})")),
            "paused aa:bb:cc:dd:ee:01 until 2023-11-14T22:13:20Z");
  EXPECT_EQ(set->Detail(base::json::Raw(R"({"mac":"everyone"})")), "paused everyone until resumed");
  EXPECT_EQ(reg_.Lookup("core.pause.clear")->Detail(base::json::Raw(R"({"mac":"everyone"})")), "resumed everyone");
}

TEST_F(PausesTest, AStoreThatCannotBeReadIsNeverOverwritten) {
  // JSON cut off in the middle of a record, so the file reads but does not decode. Listing then
  // shows no pauses, while set, clear and prune must leave the bytes as they are and send no
  // notice.
  const std::string corrupt = R"([{"mac":"aa:bb:cc:dd:ee:01","at":)";
  ASSERT_TRUE(base::fs::WriteFile(tmp_.File("paused.json"), corrupt, 0640).ok());
  EXPECT_EQ(Call("core.pause.state", ""), R"({"available":true,"paused":[]})");
  EXPECT_THAT(Call("core.pause.set", R"({"mac":"aa:bb:cc:dd:ee:02"})"), HasSubstr("the pauses on record cannot be read"));
  EXPECT_THAT(Call("core.pause.clear", R"({"mac":"aa:bb:cc:dd:ee:01"})"), HasSubstr("the pauses on record cannot be read"));
  EXPECT_EQ(store_->Prune(base::context::Background()), 0);
  EXPECT_EQ(File(), corrupt);
  EXPECT_EQ(changed_, 0);
}

}  // namespace
}  // namespace zevra::broker::ifaces
