/*
 * Exercises the feed both directly and through the registered verb, with a fake clock in place of
 * real time. The fixture registers the verb on its own feed, and call() takes a request through
 * validation, run and encoding to decoded JSON. Tests of waiting start the call on another thread,
 * block until it has a timer on the fake clock, and only then advance the clock, add a settlement
 * or cancel. Without that order the event could come before the wait it is meant to end.
 */
#include "internal/broker/server/settled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/base/json/value.h"

namespace zevra::broker::server {
namespace {

namespace context = base::context;
using base::time::FakeClock;
using base::time::kSecond;

Settlement settlement(std::string subject, std::string outcome) {
  Settlement s;
  s.subject = std::move(subject);
  s.outcome = std::move(outcome);
  return s;
}

class SettledTest : public ::testing::Test {
 protected:
  SettledTest() : feed_(base::time::UnixNano(36), clock_) {
    errors::Error err = RegisterSettledVerbs(reg_, feed_);
    EXPECT_TRUE(err.ok()) << err.message();
    verb_ = reg_.Lookup("core.settled.wait");
  }

  // Validates and runs the verb as the server would, and decodes the
  // answer.
  errors::Result<json::Value> call(const std::string& args, const Context& ctx = context::Background()) {
    // Arguments pass through Validate before Run, so a refused argument comes back as the error of
    // this result.
    json::Raw raw(args);
    if (errors::Error err = verb_->Validate(raw); !err.ok()) return err;
    proto::Request req;
    req.Verb = verb_->Name;
    req.Args = raw;
    ZEVRA_ASSIGN_OR_RETURN(VerbResult r, verb_->Run(ctx, req));
    ZEVRA_ASSIGN_OR_RETURN(json::Raw text, r.Encode());
    return json::Decode<json::Value>(text.view());
  }
  std::future<errors::Result<json::Value>> callLater(const std::string& args,
                                                      const Context& ctx = context::Background()) {
    // args and ctx are captured by value because the thread may outlive the caller's temporaries.
    // The future from std::async blocks in its destructor, so the fixture behind this is still
    // there while the call runs.
    return std::async(std::launch::async, [this, args, ctx] { return call(args, ctx); });
  }
  static std::vector<int64_t> seqs(const json::Value& answer) {
    std::vector<int64_t> out;
    for (const json::Value& item : answer.at("items").as_array()) out.push_back(item.at("seq").as_int64());
    return out;
  }
  std::string args(std::string_view epoch, int64_t after, int64_t wait_ms) {
    return base::format::Format("{\"epoch\":%q,\"after\":%d,\"wait_ms\":%d}", epoch, after, wait_ms);
  }

  // Declared before feed_, which holds a reference to it: members are built in this order and
  // destroyed in reverse. reg_ follows feed_ for the same reason, since the registered verb refers
  // to the feed.
  FakeClock clock_;
  settledFeed feed_;
  Registry reg_;
  const Verb* verb_ = nullptr;
};

TEST_F(SettledTest, Registration) {
  ASSERT_NE(verb_, nullptr);
  EXPECT_EQ(verb_->Module, "core");
  EXPECT_TRUE(verb_->CoreOnly);
  EXPECT_TRUE(verb_->HighVolume);
  EXPECT_FALSE(verb_->Mutates);
  EXPECT_EQ(verb_->Summary, "Wait for a change to be applied, kept or undone, and say what became of it.");
  EXPECT_EQ(feed_.epoch(), "10");  // 36 ns after 1970, in base 36
  // A present-day start time takes twelve digits, well within the 32 bytes the verb accepts for an
  // epoch.
  EXPECT_EQ(settledFeed(base::time::UnixNano(1767225600123456789), clock_).epoch(), "dfct6wy4nvv9");
}

TEST_F(SettledTest, AddNumbersTimesAndEncodes) {
  Settlement first = settlement("fw", "kept");
  first.seq = 99;  // whatever the adder says
  feed_.add(first);
  Settlement second = settlement("apps", "restarted");
  second.at = base::time::DateUTC(2025, 6, 1, 12, 0, 0, 500000000);
  second.scope = "jellyfin";
  second.reason = "name servers changed";
  second.actor = "alice";
  second.note = "n";
  second.failed = true;
  feed_.add(second);

  settledFeed::Since got = feed_.since("", 0);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].seq, 1);
  // The first settlement carried no time, so the feed took the fake clock's; the second keeps the
  // time it was given.
  EXPECT_EQ(got.items[0].at, clock_.Now());
  EXPECT_EQ(got.items[1].seq, 2);
  EXPECT_EQ(got.seq, 2);

  EXPECT_EQ(json::Marshal(got.items[1]).value(),
            "{\"seq\":2,\"at\":\"2025-06-01T12:00:00.5Z\",\"subject\":\"apps\",\"scope\":\"jellyfin\","
            "\"outcome\":\"restarted\",\"reason\":\"name servers changed\",\"actor\":\"alice\",\"note\":\"n\","
            "\"failed\":true}");
  // Empty scope, reason, actor and note and a false failed must vanish from the text, while seq,
  // at, subject and outcome stay.
  Settlement plain = settlement("fw", "applied");
  plain.seq = 3;
  plain.at = base::time::DateUTC(2025, 6, 1);
  EXPECT_EQ(json::Marshal(plain).value(),
            "{\"seq\":3,\"at\":\"2025-06-01T00:00:00Z\",\"subject\":\"fw\",\"outcome\":\"applied\"}");
  // Encoding and decoding share the one JsonFields list, so the round trip shows that each checked
  // field survives both directions.
  auto back = json::Decode<Settlement>(json::Marshal(got.items[1]).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->at, second.at);
  EXPECT_EQ(back->scope, "jellyfin");
  EXPECT_TRUE(back->failed);
}

TEST_F(SettledTest, KeepsTheNewest64) {
  // Seventy additions push out numbers 1 to 6 and leave 7 to 70. A follower at 3 therefore sees a
  // gap, which it can tell from the first number it receives.
  for (int i = 0; i < 70; ++i) feed_.add(settlement("fw", "applied"));
  auto same = call(args(feed_.epoch(), 3, 0));
  ASSERT_TRUE(same.ok()) << same.error().message();
  std::vector<int64_t> want;
  for (int64_t s = 7; s <= 70; ++s) want.push_back(s);
  EXPECT_EQ(seqs(*same), want);  // 4 to 6 are gone for good
  EXPECT_EQ(same->at("seq").as_int64(), 70);
  EXPECT_EQ(same->at("epoch").as_string(), feed_.epoch());

  // Another epoch: the broker restarted, so everything retained is new.
  auto other = call(args("older-run", 50, 0));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(seqs(*other).size(), 64u);
  // Empty arguments mean the defaults: no epoch, after 0 and no waiting, so all that is retained
  // comes back at once.
  auto fresh = call("");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(seqs(*fresh).size(), 64u);
}

TEST_F(SettledTest, NothingNewAnswersAtOnceWithAnEmptyList) {
  feed_.add(settlement("fw", "applied"));
  auto r = call(args(feed_.epoch(), 1, 0));
  ASSERT_TRUE(r.ok());
  // An empty list must still be encoded as an array, not left out or null.
  EXPECT_TRUE(r->at("items").is_array());
  EXPECT_TRUE(r->at("items").as_array().empty());
  EXPECT_EQ(r->at("seq").as_int64(), 1);
}

TEST_F(SettledTest, WaitIsCappedAt20Seconds) {
  // Asks for 60 seconds on an empty feed, so only the cap can end the wait once 20 fake seconds
  // have passed.
  auto pending = callLater(args(feed_.epoch(), 0, 60000));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(20 * kSecond);
  // These are real seconds: they bound how long the test gives the other thread to wake after the
  // fake clock has moved.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait was not capped";
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->at("items").as_array().empty());
  EXPECT_EQ(r->at("epoch").as_string(), feed_.epoch());
}

TEST_F(SettledTest, AdditionEndsTheWait) {
  feed_.add(settlement("fw", "applied"));
  auto pending = callLater(args(feed_.epoch(), 1, 20000));
  ASSERT_TRUE(clock_.BlockUntil(1));
  // Two seconds are short of the 20 allowed, so it is the addition that ends the wait and not the
  // timeout.
  clock_.Advance(2 * kSecond);
  Settlement s = settlement("wg", "undone");
  s.reason = "not confirmed in time";
  feed_.add(s);
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(seqs(*r), std::vector<int64_t>{2});
  EXPECT_EQ(r->at("items").as_array()[0].at("reason").as_string(), "not confirmed in time");
}

TEST_F(SettledTest, CallContextEndsTheWait) {
  // The fake clock stands still in this test, which leaves cancel() as the one thing that can end
  // the wait.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto pending = callLater(args("", 0, 20000), ctx);
  ASSERT_TRUE(clock_.BlockUntil(1));
  cancel();
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->at("items").as_array().empty());
}

TEST_F(SettledTest, Arguments) {
  const struct {
    std::string args;
    std::string err;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {"{\"epoch\":\"" + std::string(32, 'e') + "\"}", ""},
      {"{\"unknown\":1}", ""},
      {"[1]", "EBADARGS: args must be an object"},
      {"{\"epoch\":5}", "EBADARGS: args must be an object"},
      {"{\"after\":-1}", "EBADARGS: after, wait_ms and epoch must be sensible"},
      {"{\"wait_ms\":-1}", "EBADARGS: after, wait_ms and epoch must be sensible"},
      {"{\"epoch\":\"" + std::string(33, 'e') + "\"}", "EBADARGS: after, wait_ms and epoch must be sensible"},
  };
  // The accepted cases show that unknown keys are ignored and that an epoch of 32 bytes is still
  // allowed, while 33 is refused. A wrong type inside the object gives the same message as
  // arguments that are no object at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    errors::Error err = verb_->Validate(json::Raw(c.args));
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    const proto::Error* pe = errors::AsOuter<proto::Error>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->String(), c.err);
  }
}

}  // namespace
}  // namespace zevra::broker::server
