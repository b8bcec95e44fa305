/*
 * Checks the hub through its public calls: tests register channels, publish, then compare what
 * subscriptions take from their queues or from the channel rings. The two paths are separate,
 * since a ring fills whether or not anyone subscribes, while a queue receives events published
 * after the subscription was made. Each test starts with a new hub, whose ids begin at 1, so
 * expected ids follow from the order of successful publishes across all its channels.
 */
#include "internal/events/events.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/time/clock.h"

namespace zevra::events {
namespace {

using base::json::Raw;

// Drains what is queued right now.
std::vector<uint64_t> queuedIDs(Sub& s) {
  // TryRecv does not wait, so an empty queue ends the loop. The events are consumed, and a second
  // call gives only newer ones.
  std::vector<uint64_t> ids;
  while (auto ev = s.Events().TryRecv()) ids.push_back((*ev)->ID);
  return ids;
}

std::vector<uint64_t> ids(const std::vector<EventPtr>& evs) {
  std::vector<uint64_t> out;
  for (const auto& e : evs) out.push_back(e->ID);
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  // Declared before hub_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  base::time::FakeClock clock_;
  Hub hub_{clock_};

  // A failed assertion here leaves only this helper; the calling test carries on with the failure
  // recorded.
  void reg(const std::string& name, Delivery d = kLossy, int replay = 0) {
    ASSERT_TRUE(hub_.Register(Channel{name, "core.event.subscribe", "", d, replay}).ok());
  }
};

TEST_F(HubTest, RegisterRules) {
  EXPECT_EQ(hub_.Register(Channel{"", "p.x", "", kLossy, 0}).message(),
            "events: channel needs a name and a permission");
  EXPECT_EQ(hub_.Register(Channel{"a.b", "", "", kLossy, 0}).message(),
            "events: channel needs a name and a permission");
  reg("core.audit", kLossy, 2);
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 1).ok());
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 2).ok());

  // Differs from the first definition in permission, delivery and replay size, so the checks below
  // can tell which one was kept.
  Error dup = hub_.Register(Channel{"core.audit", "other.perm", "", kLossless, 9});
  EXPECT_TRUE(base::errors::Is(dup, ErrDuplicate));
  EXPECT_EQ(dup.message(), "events: channel already registered: core.audit");
  // The first definition and its ring stand.
  auto [def, ok] = hub_.Lookup("core.audit");
  ASSERT_TRUE(ok);
  EXPECT_EQ(def.Perm, "core.event.subscribe");
  EXPECT_EQ(def.Replay, 2);
  auto sub = *hub_.Subscribe({"core.audit"});
  EXPECT_EQ(ids(sub->Replay(1)), std::vector<uint64_t>{2});
}

TEST_F(HubTest, ChannelsSortedAndLookup) {
  reg("sys.b");
  reg("core.z");
  reg("core.a");
  std::vector<std::string> names;
  for (const Channel& c : hub_.Channels()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"core.a", "core.z", "sys.b"}));
  EXPECT_FALSE(hub_.Lookup("nope").second);
}

TEST_F(HubTest, IDsStartAtOneAndGrowAcrossChannels) {
  reg("a.x");
  reg("b.x");
  auto sub = *hub_.Subscribe({"a.x", "b.x"});
  ASSERT_TRUE(hub_.Publish("a.x", "t", 1).ok());
  ASSERT_TRUE(hub_.Publish("b.x", "t", 2).ok());
  ASSERT_TRUE(hub_.Publish("a.x", "t", 3).ok());
  EXPECT_EQ(queuedIDs(*sub), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(HubTest, ReplayRing) {
  reg("core.audit", kLossy, 3);
  reg("core.other", kLossy, 3);
  auto sub = *hub_.Subscribe({"core.audit"});
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(hub_.Publish("core.audit", "entry", i).ok());
  ASSERT_TRUE(hub_.Publish("core.other", "entry", 6).ok());  // not subscribed
  // Ids 4 and 5 overwrote 1 and 2, so the three slots hold 4, 5, 3. Above 3 that leaves 4 and 5;
  // above 1 it gives 3, 4, 5, with 2 already gone.
  EXPECT_EQ(ids(sub->Replay(3)), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(ids(sub->Replay(1)), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(ids(sub->Replay(0)), std::vector<uint64_t>{});
  // The ring wrapped twice over; its order is still by id.
  for (int i = 7; i <= 8; ++i) ASSERT_TRUE(hub_.Publish("core.audit", "entry", i).ok());
  // Id 6 went to core.other, so the last two are 7 and 8. They land in slots 2 and 0, leaving 8,
  // 5, 7, which since() sorts by id.
  EXPECT_EQ(ids(sub->Replay(1)), (std::vector<uint64_t>{5, 7, 8}));
}

TEST_F(HubTest, ReplayMergesChannelsInIDOrder) {
  // A stream cut part-way through a replay resumes from the last id it
  // wrote; with the channels one after another it would skip the lower ids
  // of the channel that came second.
  reg("core.audit", kLossless, 10);
  reg("core.heartbeat", kLossy, 10);
  auto sub = *hub_.Subscribe({"core.heartbeat", "core.audit"});
  ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", 1).ok());
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 2).ok());
  ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", 3).ok());
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 4).ok());
  ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", 5).ok());
  // channels_ is a sorted set, so core.audit is read first: without the final sort the result
  // would be 2, 4, 3, 5, and a resume after 4 would lose 3.
  EXPECT_EQ(ids(sub->Replay(1)), (std::vector<uint64_t>{2, 3, 4, 5}));
}

TEST_F(HubTest, NegativeReplayKeepsNothing) {
  reg("core.x", kLossy, -4);
  EXPECT_EQ(hub_.Lookup("core.x").first.Replay, 0);
  auto sub = *hub_.Subscribe({"core.x"});
  ASSERT_TRUE(hub_.Publish("core.x", "t", 1).ok());
  ASSERT_TRUE(hub_.Publish("core.x", "t", 2).ok());
  // A ring that kept anything would return id 2 here. Live delivery does not depend on the ring,
  // so the queue still has both events.
  EXPECT_TRUE(sub->Replay(1).empty());
  EXPECT_EQ(queuedIDs(*sub), (std::vector<uint64_t>{1, 2}));
}

TEST_F(HubTest, LossySubscriberKeepsTheNewestAndCountsTheLoss) {
  reg("core.heartbeat", kLossy);
  reg("core.cards", kLossy);
  auto sub = *hub_.Subscribe({"core.heartbeat", "core.cards"});
  // The first 256 events fill the queue and each of the other 44 pushes out the oldest, so ids 1
  // to 44 are lost and 45 to 300 stay.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(hub_.Publish("core.heartbeat", "tick", i).ok());
  EXPECT_EQ(sub->Reason(), "");
  EXPECT_FALSE(sub->Done().Done());
  std::vector<uint64_t> got = queuedIDs(*sub);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), 45u);
  EXPECT_EQ(got.back(), 300u);
  auto gaps = sub->TakeGaps();
  EXPECT_EQ(gaps, (std::map<std::string, uint64_t>{{"core.heartbeat", 44}}));
  EXPECT_TRUE(sub->TakeGaps().empty());
}

TEST_F(HubTest, LosslessSubscriberIsCutOff) {
  reg("core.audit", kLossless);
  auto sub = *hub_.Subscribe({"core.audit"});
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(hub_.Publish("core.audit", "entry", i).ok());
  EXPECT_FALSE(sub->Done().Done());
  // Event 257 finds the queue full. It closes the subscription and is neither queued nor counted
  // as a gap.
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 256).ok());
  EXPECT_TRUE(sub->Done().Done());
  EXPECT_EQ(sub->Reason(), "subscriber fell behind on a lossless channel");
  EXPECT_EQ(hub_.SubCount(), 0u);
  EXPECT_EQ(hub_.Listeners("core.audit"), 0u);
  // The queue still yields the first 256 events, then ends.
  size_t n = 0;
  while (auto ev = sub->Events().Recv()) {
    EXPECT_EQ((*ev)->ID, ++n);
  }
  EXPECT_EQ(n, 256u);
  // Later events are dropped without a word.
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 0).ok());
  EXPECT_TRUE(sub->TakeGaps().empty());
}

TEST_F(HubTest, SubscribeWithAnUnknownNameMakesNothing) {
  reg("core.audit");
  // All names are checked before the subscription is made, so the valid first name leaves no
  // trace.
  auto r = hub_.Subscribe({"core.audit", "core.nope"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::errors::Is(r.error(), ErrUnknownChannel));
  EXPECT_EQ(r.error().message(), "events: unknown channel");
  EXPECT_EQ(hub_.SubCount(), 0u);
  EXPECT_EQ(hub_.Listeners("core.audit"), 0u);

  auto empty = *hub_.Subscribe({});
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 1).ok());
  EXPECT_FALSE(empty->Events().TryRecv());
}

TEST_F(HubTest, UnregisterClosesEverySubscriptionThatHadTheChannel) {
  reg("core.audit", kLossy, 4);
  reg("core.fleet");
  auto both = *hub_.Subscribe({"core.audit", "core.fleet"});
  auto other = *hub_.Subscribe({"core.fleet"});
  EXPECT_EQ(hub_.Listeners("core.fleet"), 2u);
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 1).ok());
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 2).ok());
  // Ends a subscription that also has core.fleet, which is still registered: it is closed whole,
  // not narrowed to its remaining channels.
  hub_.Unregister("core.audit");
  hub_.Unregister("core.unknown");  // nothing happens
  EXPECT_TRUE(both->Done().Done());
  EXPECT_EQ(both->Reason(), "channel core.audit went away");
  EXPECT_FALSE(other->Done().Done());
  EXPECT_EQ(hub_.Listeners("core.fleet"), 1u);

  Error err = hub_.Publish("core.audit", "entry", 1);
  EXPECT_TRUE(base::errors::Is(err, ErrUnknownChannel));
  EXPECT_EQ(err.message(), "events: unknown channel: core.audit");

  // Registering the name again starts an empty ring.
  reg("core.audit", kLossy, 4);
  auto again = *hub_.Subscribe({"core.audit"});
  // The old ring held id 2, which Replay(1) would return had it survived. The hub's id counter is
  // not reset.
  EXPECT_TRUE(again->Replay(1).empty());
}

TEST_F(HubTest, CloseIsOnceAndDroppingASubscriptionForgetsIt) {
  reg("core.audit");
  auto sub = *hub_.Subscribe({"core.audit"});
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 1).ok());
  sub->Close();
  sub->Close();
  EXPECT_EQ(sub->Reason(), "");
  EXPECT_TRUE(sub->Done().Done());
  EXPECT_TRUE(sub->Events().Recv().has_value());
  EXPECT_FALSE(sub->Events().Recv().has_value());

  {
    // Holds the last reference, so leaving the block runs ~Sub, which closes the subscription and
    // takes it out of the hub's table.
    auto dropped = *hub_.Subscribe({"core.audit"});
    EXPECT_EQ(hub_.SubCount(), 1u);
  }
  EXPECT_EQ(hub_.SubCount(), 0u);
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", 2).ok());
}

TEST_F(HubTest, SlowSubscriberNeverBlocksPublishers) {
  reg("core.lossy", kLossy);
  reg("core.lossless", kLossless);
  // Nothing reads this one. Lossy and lossless events share its single queue, and the first
  // lossless event to find it full closes it, whichever channel filled it.
  auto idle = *hub_.Subscribe({"core.lossy", "core.lossless"});
  auto slow = *hub_.Subscribe({"core.lossy"});

  // The slow reader takes one event, then stops reading until every
  // publisher is done. Four publishers publish far more than any queue
  // holds; were a send to wait for a reader, they would never finish.
  std::promise<void> published;
  std::shared_future<void> done = published.get_future().share();
  size_t received = 0;
  std::thread reader([&] {
    if (slow->Events().Recv()) ++received;
    done.wait();
    while (slow->Events().TryRecv()) ++received;
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < 5000; ++i) {
        // Publishers 1 and 3 send to core.lossy, 0 and 2 to core.lossless: 10000 events to each
        // channel.
        ASSERT_TRUE(hub_.Publish(p % 2 ? "core.lossy" : "core.lossless", "x", i).ok());
      }
    });
  }
  for (auto& t : publishers) t.join();
  // The order matters: the reader drains once no more events can arrive, and received, a plain
  // size_t, is read only after the reader is joined.
  published.set_value();
  reader.join();

  EXPECT_EQ(idle->Reason(), "subscriber fell behind on a lossless channel");
  EXPECT_EQ(slow->Reason(), "");
  auto gaps = slow->TakeGaps();
  // Each lossy event was either read or counted as a gap. At most 256 were still queued, plus the
  // one read at the start, hence the limit of 257.
  EXPECT_EQ(received + gaps["core.lossy"], 10000u);
  EXPECT_LE(received, Sub::kQueueSize + 1);
}

TEST_F(HubTest, EventJSON) {
  reg("core.audit", kLossy, 1);
  auto sub = *hub_.Subscribe({"core.audit"});
  std::map<std::string, std::string> value = {{"who", "<admin>"}};
  ASSERT_TRUE(hub_.Publish("core.audit", "entry", value).ok());
  EventPtr ev = *sub->Events().TryRecv();
  // The encoder writes < and > as unicode escapes. Data is raw JSON, so encoding the whole event
  // embeds it as an object and does not quote it again.
  EXPECT_EQ(ev->Data.text(), R"({"who":"\u003cadmin\u003e"})");
  const std::string ts = clock_.Now().FormatRFC3339Nano();
  EXPECT_EQ(*base::json::Marshal(*ev),
            R"({"id":1,"channel":"core.audit","type":"entry","ts":")" + ts + R"(","data":{"who":"\u003cadmin\u003e"}})");

  auto back = base::json::Decode<Event>(*base::json::Marshal(*ev));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ID, 1u);
  EXPECT_TRUE(back->TS.Equal(ev->TS));
  EXPECT_EQ(back->Data, ev->Data);
}

TEST_F(HubTest, RawDataIsRepublishedAndBadBytesDoNotCrash) {
  reg("mod.x");
  auto sub = *hub_.Subscribe({"mod.x"});
  ASSERT_TRUE(hub_.Publish("mod.x", "t", Raw(R"({"a": [1, 2]})")).ok());
  // Raw input is compacted on the way through: the spaces are gone.
  EXPECT_EQ((*sub->Events().TryRecv())->Data.text(), R"({"a":[1,2]})");

  // Text from a module may hold bytes that are not UTF-8, or not be JSON at
  // all. Publishing either succeeds or fails cleanly; an event that goes out
  // can be written again.
  (void)hub_.Publish("mod.x", "t", std::string("\xff\xfe"));
  (void)hub_.Publish("mod.x", "t", Raw("\"\xff\""));
  EXPECT_FALSE(hub_.Publish("mod.x", "t", Raw("{not json")).ok());
  while (auto ev = sub->Events().TryRecv()) EXPECT_TRUE(base::json::Marshal(**ev).ok());
}

}  // namespace
}  // namespace zevra::events
