// Settlements and audit entries in plain words, and the follower of the
// broker's settled feed against a stand-in broker.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/household/netwatch_fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace proto = broker::proto;

TEST(SettlementLine, EveryRuleInItsOrder) {
  struct row {
    std::string subject, scope, outcome, reason;
    bool failed;
    std::string level, text;
  } rows[] = {
      {"fw", "", "kept", "", false, "good", "Firewall rules changed and kept"},
      {"interfaces", "eth0", "undone", "not confirmed in time", false, "warn",
       "Network settings for eth0 put back: the change was not confirmed in time"},
      {"interfaces", "eth0 eth1", "applied", "", false, "good", "Network settings changed"},
      {"interfaces", "br0:1", "applied", "", false, "good", "Network settings changed"},
      {"interfaces", "", "applied", "", false, "good", "Network settings changed"},
      {"dhcp", "", "undone", "anything", true, "bad", "DNS & DHCP settings: the change could not be undone"},
      {"wg", "", "undone", "asked for by ann", false, "good", "VPN settings put back, asked for by ann"},
      {"wg", "", "undone", "the tunnel did not come up", false, "warn",
       "VPN settings put back: the tunnel did not come up"},
      {"fw", "", "undone", "", false, "good", "Firewall rules put back"},
      {"wifi", "", "applied", "", false, "good", "Settings (wifi) changed"},
      {"wifi", "", "odd", "", false, "good", "Settings (wifi): odd"},
      {"os", "", "failed", "no space left", false, "warn", "Debian's updates could not be installed: no space left"},
      {"os", "", "installed", "3 packages; a restart is needed", false, "warn",
       "Debian's updates: 3 packages; a restart is needed"},
      {"os", "", "installed", "3 packages", false, "good", "Debian's updates: 3 packages"},
      {"apps", "", "restarted", "Jellyfin was restarted for the new name servers", false, "good",
       "Jellyfin was restarted for the new name servers"},
  };
  // The rows pin which rule wins. A failed undo is bad and drops its reason, so dhcp with
  // "anything" says only that the change could not be undone. An undo whose reason begins "asked
  // for by" stays good and takes a comma; another reason makes it a warning after a colon. The
  // scope eth0 is named, while "eth0 eth1" and "br0:1" are left out.
  for (const row& r : rows) {
    // A subject without a name of its own is shown in brackets and an outcome without a rule is
    // shown as it stands, so wifi with odd gives "Settings (wifi): odd" and not an empty line.
    settledLine got = settlementLine(r.subject, r.scope, r.outcome, r.reason, r.failed);
    // Several rows expect the same text, so a failure has to name the input that led to it.
    EXPECT_EQ(got, (settledLine{r.level, r.text})) << r.subject << " " << r.scope << " " << r.outcome;
  }
}

// The note and the actor are joined by a middle dot only when both are there. An actor of "-"
// counts as nobody, just like an empty one, so "n" with "-" stays "n".
TEST(SettlementMoment, DetailLinkAndKey) {
  struct row {
    std::string subject, note, actor, detail, link;
  } rows[] = {
      {"fw", "n", "ann", "n · by ann", ""},
      {"fw", "n", "-", "n", ""},
      {"fw", "", "-", "", ""},
      {"fw", "", "ann", "by ann", ""},
      {"os", "", "", "", "maint"},
      {"apps", "", "", "", "m/apps"},
  };
  for (const row& r : rows) {
    settlement s;
    s.seq = 7;
    s.at = "2026-12-14T12:00:00Z";
    s.subject = r.subject;
    s.outcome = "kept";
    s.note = r.note;
    s.actor = r.actor;
    // E1 is the epoch of the feed, which the settlement itself does not carry, so it is passed
    // beside it.
    store::Moment m = settlementMoment(s, "E1");
    EXPECT_EQ(m.Detail, r.detail) << r.note << "/" << r.actor;
    EXPECT_EQ(m.Link, r.link);
    // The key joins epoch and sequence number, here E1 and 7. A settlement that is sent again gets
    // the same key, while number 7 of another epoch gets a different one.
    EXPECT_EQ(m.Dedupe, "broker:E1:7");
    EXPECT_EQ(m.Source, "broker");
    EXPECT_EQ(m.TS, base::time::DateUTC(2026, 12, 14, 12, 0, 0));
  }
}

store::AuditEntry entry(int64_t id, std::string action, std::string result, std::string actor, std::string target,
                        std::string detail, std::string remote = "192.168.1.5") {
  store::AuditEntry e;
  e.ID = id;
  e.TS = base::time::Unix(1765713600);  // a multiple of 600
  e.Action = std::move(action);
  e.Result = std::move(result);
  e.Actor = std::move(actor);
  e.Target = std::move(target);
  e.Detail = std::move(detail);
  e.RemoteAddr = std::move(remote);
  return e;
}

// Entries that do become moments. The detail of a sign-in decides its words: after "phone: " comes
// a device name when the result is ok, and the cause when it is denied. The link is built from the
// ID, so entry 3 links to audit/3 and an entry with ID 0 has no link.
TEST(AuditMoment, TheChosenEntries) {
  struct row {
    store::AuditEntry e;
    std::string kind, level, text, detail, link;
  } rows[] = {
      {entry(3, "core.session.login", "ok", "maria", "", "password"), "signin", "good", "maria signed in",
       "from 192.168.1.5", "audit/3"},
      {entry(3, "core.session.login", "ok", "maria", "", "phone: Kitchen tablet"), "signin", "good",
       "maria\xE2\x80\x99s Kitchen tablet connected", "from 192.168.1.5", "audit/3"},
      {entry(0, "core.session.login", "ok", "maria", "", "", ""), "signin", "good", "maria signed in", "", ""},
      {entry(4, "core.session.login", "denied", "bob", "", "wrong password"), "signin", "warn",
       "A sign-in as bob was refused", "from 192.168.1.5", "audit/4"},
      {entry(4, "core.session.login", "denied", "-", "", "phone: not paired"), "signin", "warn",
       "A phone that is not paired tried to connect", "from 192.168.1.5", "audit/4"},
      {entry(5, "core.phone.pair", "ok", "ann", "", "paired Pixel"), "signin", "good", "ann paired Pixel",
       "from 192.168.1.5", "audit/5"},
      {entry(6, "core.phone.revoke", "ok", "ann", "ann", "revoked Pixel"), "change", "good", "ann revoked Pixel",
       "from 192.168.1.5", "audit/6"},
      {entry(6, "core.phone.revoke", "ok", "ann", "ben", "revoked Pixel"), "change", "good",
       "ann revoked ben\xE2\x80\x99s phone Pixel", "from 192.168.1.5", "audit/6"},
      {entry(7, "core.module.enable", "ok", "ann", "vpn", ""), "change", "good", "Vpn switched on", "by ann",
       "audit/7"},
      {entry(0, "core.module.disable", "ok", "ann", "", ""), "change", "good", "A module switched off", "by ann", ""},
      {entry(8, "core.upgrade.apply", "ok", "ann", "1.180.0", ""), "change", "good",
       "The zevra was upgraded (1.180.0)", "by ann", "audit/8"},
      {entry(8, "core.upgrade.rollback", "ok", "ann", "", ""), "change", "good",
       "The zevra was rolled back to the previous version", "by ann", "audit/8"},
      {entry(8, "core.upgrade.revert", "ok", "ann", "1.179.0", ""), "change", "good",
       "The zevra was rolled back to the previous version (1.179.0)", "by ann", "audit/8"},
      {entry(9, "core.backup.restore.confirm", "ok", "ann", "", ""), "change", "good", "A backup was restored",
       "by ann", "audit/9"},
      // A minute's summary of refusals held back: one warning for them all.
      {entry(10, "core.session.login", "denied", "-", "", "held back 980 more: rate limited 980; from 203.0.113.7 980",
             ""),
       "signin", "warn", "Many sign-ins were refused within a minute", "980 more: rate limited 980; from 203.0.113.7 980",
       "audit/10"},
      {entry(11, "core.relay.block", "ok", "-", "", "held back 3 more: blocked 3; from 2001:db8::/64 3", ""), "relay",
       "warn", "Many addresses were blocked at the relay", "3 more: blocked 3; from 2001:db8::/64 3", "audit/11"},
  };
  for (const row& r : rows) {
    // The second argument is the clock's time. These entries carry their own, so the zero given
    // here must not turn up in TS below.
    std::optional<store::Moment> m = auditMoment(r.e, base::time::Unix(0));
    // This has to stop the test on failure, as the lines below dereference m.
    ASSERT_TRUE(m.has_value()) << r.text;
    EXPECT_EQ(m->Kind, r.kind) << r.text;
    EXPECT_EQ(m->Level, r.level) << r.text;
    EXPECT_EQ(m->Text, r.text);
    EXPECT_EQ(m->Detail, r.detail) << r.text;
    EXPECT_EQ(m->Link, r.link) << r.text;
    EXPECT_EQ(m->Source, "core");
    EXPECT_EQ(m->TS, r.e.TS);
  }
  // Entries that give no moment: a module change that ended in an error, sign-ins denied for the
  // rate limit or for a missing second factor, and an action outside the chosen ones. A denied
  // result alone is therefore not enough; the detail counts too.
  const store::AuditEntry none[] = {
      entry(1, "core.module.enable", "error", "ann", "vpn", ""),
      entry(1, "core.session.login", "denied", "bob", "", "rate limited"),
      entry(1, "core.session.login", "denied", "bob", "", "phone: rate limited"),
      entry(1, "core.session.login", "denied", "bob", "", "second factor not supplied"),
      entry(1, "core.user.create", "ok", "ann", "bob", ""),
  };
  for (const store::AuditEntry& e : none) EXPECT_FALSE(auditMoment(e, base::time::Unix(0)).has_value()) << e.Detail;
}

// Repeated refusals from one address must share a key, so that they are stored as one moment
// instead of one for each try.
TEST(AuditMoment, RefusedSignInsShareOneKeyPerTenMinuteSlot) {
  store::AuditEntry e = entry(4, "core.session.login", "denied", "bob", "", "wrong password");
  // Whole-number division gives slot 2942856. The entry's time is the first second of that slot,
  // so 599 seconds later is still inside it and 600 seconds later is the first second of the next.
  const int64_t slot = 1765713600 / 600;
  EXPECT_EQ(auditMoment(e, Time())->Dedupe, "signin-refused:192.168.1.5:" + std::to_string(slot));
  e.TS = base::time::Unix(1765713600 + 599);
  EXPECT_EQ(auditMoment(e, Time())->Dedupe, "signin-refused:192.168.1.5:" + std::to_string(slot));
  e.TS = base::time::Unix(1765713600 + 600);
  EXPECT_EQ(auditMoment(e, Time())->Dedupe, "signin-refused:192.168.1.5:" + std::to_string(slot + 1));
  e.TS = Time();  // none: the clock's slot
  // 6000 / 600 is 10, which shows that the slot came from the clock passed in and not from the
  // entry's empty time.
  EXPECT_EQ(auditMoment(e, base::time::Unix(6000))->Dedupe, "signin-refused:192.168.1.5:10");
}

// A settled feed that keeps its settlements and answers a long-poll at
// once when newer ones exist, else after a short wait with none.
class SettledTest : public NetTest {
 protected:
  // The handler reads the feed afresh on each request, so an item added while a follower runs is
  // seen by its next poll.
  void SetUp() override {
    NetTest::SetUp();
    broker_->on("core.settled.wait", [this](const proto::Request& req) {
      json::Value a = *json::Parse(req.Args.view());
      const std::string epoch(a.at("epoch").as_string());
      int64_t after = a.at("after").as_int64();
      std::string items;
      int64_t seq = 0;
      {
        std::lock_guard<std::mutex> lock(feedMu_);
        // A position only means something within its own epoch. A follower that names another
        // epoch, or none, is sent the whole list again from the first item.
        if (epoch != epoch_) after = 0;
        for (size_t i = 0; i < feed_.size(); ++i) {
          // The place in the list plus one is the sequence number. With three items and after at
          // 2, only the third is sent.
          if (static_cast<int64_t>(i) + 1 > after) items += (items.empty() ? "" : ",") + feed_[i];
        }
        seq = static_cast<int64_t>(feed_.size());
      }
      // The lock is already released here, so add is not held up by the wait. The pause keeps a
      // follower with nothing to fetch from asking in a tight loop.
      if (items.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      proto::Response r;
      r.OK = true;
      // The items are JSON text already, so the answer is put together as text around them.
      r.Result = json::Raw(R"({"epoch":")" + epoch_ + R"(","seq":)" + std::to_string(seq) + R"(,"items":[)" + items +
                           "]}");
      return r;
    });
  }

  // Takes one settlement as JSON text. Its seq must be its place in the list counted from 1,
  // because the handler goes by the place and does not read the text.
  void add(const std::string& item) {
    std::lock_guard<std::mutex> lock(feedMu_);
    feed_.push_back(item);
  }

  // Follows the feed until the moments hold want, then stops.
  void followUntil(size_t want) {
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    // The context is copied into the lambda under its own name, since a structured binding cannot
    // be captured directly before C++20.
    std::thread t([this, ctx = ctx] { server_->followSettled(ctx); });
    // The count covers all stored moments, not just those added by this run. A timeout is noted
    // without leaving the function, because a thread that is destroyed unjoined ends the whole
    // program.
    EXPECT_TRUE(testsupport::WaitFor([&] { return moments().size() >= want; }));
    // Without the cancel first, the join would wait for a follower that goes on polling.
    cancel();
    t.join();
  }

  // Guards feed_, which the test's thread appends to while the broker's handler reads it.
  std::mutex feedMu_;
  std::string epoch_ = "E1";
  // Item i has sequence number i + 1; items are only appended, so the numbers already given out
  // stay valid.
  std::vector<std::string> feed_;
};

TEST_F(SettledTest, AKeptChangeBecomesAMomentAndARestartStoresNothingTwice) {
  beginNet();
  add(R"({"seq":1,"at":"2026-12-14T11:00:00Z","subject":"fw","scope":"","outcome":"kept","reason":"",)"
      R"("actor":"ann","note":"n","failed":false})");
  add(R"({"seq":2,"at":"2026-12-14T11:01:00Z","subject":"wifi","scope":"","outcome":"applied","reason":"",)"
      R"("actor":"-","note":"","failed":false})");
  followUntil(2);
  std::vector<store::Moment> ms = moments();
  ASSERT_EQ(ms.size(), 2u);
  // The newest moment comes first, so the firewall change of 11:00 is at index 1 and the wifi
  // change of 11:01 at index 0.
  EXPECT_EQ(ms[1].Text, "Firewall rules changed and kept");
  EXPECT_EQ(ms[1].Detail, "n · by ann");
  EXPECT_EQ(ms[1].Link, "");
  EXPECT_EQ(ms[0].Text, "Settings (wifi) changed");

  // Started again, the follower asks with no epoch and gets both back, and
  // the one settled since.
  add(R"({"seq":3,"at":"2026-12-14T11:02:00Z","subject":"dhcp","scope":"","outcome":"applied","reason":"",)"
      R"("actor":"","note":"","failed":false})");
  const size_t before = broker_->countOf("core.settled.wait");
  // Two moments are stored already, so 3 waits for just one more. The first two are sent again
  // here and must not add to the count.
  followUntil(3);
  // The first follower's last long poll, given up when it stopped, may
  // reach the stand-in only after this count: the new follower's first ask
  // is the first after any of those.
  std::vector<std::string> asked;
  // The requests are compared as raw text, which also pins the order of the fields and the wait of
  // 20000 ms.
  for (const auto& req : broker_->receivedOf("core.settled.wait")) asked.push_back(std::string(req.Args.text()));
  ASSERT_GT(asked.size(), before);
  size_t first = before;
  while (first + 1 < asked.size() && asked[first] == R"({"epoch":"E1","after":2,"wait_ms":20000})") ++first;
  // The follower keeps its position only while it runs. After a new start it asks from the
  // beginning and relies on the keys to drop what is stored.
  EXPECT_EQ(asked[first], R"({"epoch":"","after":0,"wait_ms":20000})");
  // Had broker:E1:1 and broker:E1:2 not been recognised, their texts would stand here twice.
  EXPECT_EQ(momentTexts(), (std::vector<std::string>{"DNS & DHCP settings changed", "Settings (wifi) changed",
                                                     "Firewall rules changed and kept"}));
  EXPECT_EQ(broker_->receivedOf("core.settled.wait")[0].Actor.User, "activity");
}

TEST_F(SettledTest, ABrokerThatIsDownIsLoggedOnceAndAskedAgain) {
  // A short retry lets the four asks below happen within the time the test waits.
  beginNet([](Config& c) { c.Watch.SettledRetry = 10 * base::time::kMillisecond; });
  broker_->fail("core.settled.wait", "EUNAVAIL", "the broker is starting");
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  std::thread t([this, ctx = ctx] { server_->followSettled(ctx); });
  // Four asks mean that at least three failures were followed by another try, enough to show a
  // line logged per failure.
  EXPECT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("core.settled.wait") >= 4; }));
  cancel();
  t.join();
  EXPECT_EQ(log_.Count("settlements from the broker: EUNAVAIL: the broker is starting; asking again"), 1);
}

// The stop does not wait for the broker's answer to a poll under way,
// which may hold it for as long as its own deadline.
TEST_F(SettledTest, AStopEndsAPollTheBrokerHoldsBack) {
  // The poll's own deadline is set as long as the broker's delay, so neither of them can end the
  // poll within the 20 seconds allowed below.
  beginNet([](Config& c) { c.Watch.SettledDeadline = 10 * base::time::kMinute; });
  broker_->delay("core.settled.wait", std::chrono::minutes(10));
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // A std::thread has no join with a time limit, so the promise reports the end of followSettled
  // and the test can give up waiting.
  std::promise<void> ended;
  std::thread t([&, ctx = ctx] {
    server_->followSettled(ctx);
    ended.set_value();
  });
  // The request must have reached the broker before the cancel; otherwise the follower could stop
  // without a poll under way and the test would prove nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return broker_->countOf("core.settled.wait") >= 1; }));
  cancel();
  // Being ready within 20 seconds, against a hold of ten minutes, can only come from the cancel.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  broker_->stop();  // ends the held answer, should the poll still wait
  t.join();
  // A poll ended by the stop is no failure of the broker, so nothing is logged for it.
  EXPECT_EQ(log_.Count("settlements from the broker"), 0);
}

// No follower runs here: these moments come from the audit entries that the sign-ins themselves
// leave behind.
TEST_F(SettledTest, TheAuditWriterAsksForItsMoments) {
  beginNet();
  signIn("anna", "pw-anna-1");
  ASSERT_EQ(login("anna", "wrong").status, 401);
  ASSERT_EQ(login("anna", "wrong").status, 401);
  std::vector<std::string> texts;
  // A failed read gives an empty list, which then shows up as counts of 0 below.
  for (const store::Moment& m : store_->ListMomentsBefore(ctx(), 0, 100).value_or(std::vector<store::Moment>{})) {
    texts.push_back(m.Text);
  }
  // Both refusals fall in one ten-minute slot of the same address.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "A sign-in as anna was refused"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "anna signed in"), 1);
}

}  // namespace
}  // namespace zevra::api
