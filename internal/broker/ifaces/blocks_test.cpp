/*
 * Checks far-end blocks at two levels. The key parser and the address merge are called directly
 * with tables of input. The store is driven through its registered verbs, and in places by its own
 * methods, over a file in a temporary directory. The store's tests compare the JSON answer, the
 * bytes left in the file and a count of change notices, so a refused or empty operation can be
 * told from one that altered something.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/broker/ifaces/blocks.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"

namespace zevra::broker::ifaces {
namespace {

using base::format::Format;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The 64-letter label is one over the 63 that DNS allows. One trailing dot is accepted as the
// root, two are not.
TEST(FarEndKeys, Forms) {
  struct {
    std::string key;
    bool ok;
  } cases[] = {
      {"addr:192.0.2.1", true},
      {"addr:2001:db8::1", true},
      {"addr:192.0.2.01", false},           // leading zero: not the canonical text
      {"addr:::ffff:192.0.2.1", false},     // mapped: its canonical text is the IPv4 one
      {"addr:2001:0db8::1", false},
      {"addr:fe80::1%eth0", false},
      {"name:example.com", true},
      {"name:example.com.", true},
      {"name:example.com..", false},
      {"name:localhost", false},            // one label
      {"name:-bad.example.com", false},
      {"name:_dmarc.example.com", true},
      {Format("name:%s.com", std::string(64, 'a')), false},
      {"example.com", false},
      {"addr:", false},
  };
  for (const auto& c : cases) {
    auto [addr, name] = blockKey(c.key);
    // Either half of the pair counts as accepted, so a row says whether a key is valid and not
    // which kind it was taken for.
    EXPECT_EQ(addr.has_value() || name, c.ok) << c.key;
  }
}

TEST(FarEndKeys, AddressesMergeMostRecentLast) {
  auto [list, n] = addAddrs({"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "::ffff:192.0.2.3", "bogus", "fe80::1%eth0"});
  EXPECT_THAT(list, ElementsAre("192.0.2.2", "192.0.2.1", "192.0.2.3"));
  EXPECT_EQ(n, 1);
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back(Format("10.0.0.%d", i));
  auto [full, added] = addAddrs(many, {"10.0.1.1"});
  EXPECT_EQ(added, 1);
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(full.front(), "10.0.0.1");
  EXPECT_EQ(full.back(), "10.0.1.1");
}

// Holds one store and one registry with its verbs. The store's callbacks capture the fixture and
// write to its members, so the store must not be used after they are gone.
class BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void Make() {
    BlocksConfig cfg;
    cfg.Path = tmp_.File("blocked.json");
    // Read afresh on every call, so a test can turn routing off after the store is built.
    cfg.Available = [this] { return available_.load(); };
    // Calling Rules() from inside the notice also checks the locking: the store's mutex is not
    // recursive, so a notice sent with the lock still held would hang here.
    cfg.Changed = [this](const base::context::Context&) {
      ++changed_;
      // The firewall's render reads the rules back at once.
      (void)store_->Rules();
    };
    // A fixed clock makes the stored time predictable: 1700000000 is 2023-11-14T22:13:20Z, the
    // text a test below expects.
    cfg.Now = [] { return base::time::Time::FromUnix(1700000000, 0); };
    cfg.Logger = base::log::Logger("", [this](std::string_view l) { logs_.push_back(std::string(l)); });
    store_ = std::make_shared<Blocks>(cfg);
    reg_ = std::make_unique<server::Registry>();
    ASSERT_TRUE(RegisterBlockVerbs(*reg_, store_).ok());
  }
  // Folds both outcomes into one string: the marshalled answer, or the error's message after
  // "error: ". A declined call is still an answer, with "ok":false, and so carries no such prefix.
  std::string Call(const std::string& verb, const std::string& args, const std::string& user = "alice") {
    auto v = testsupport::CallVerb(*reg_, verb, args, user);
    if (!v.ok()) return "error: " + v.error().message();
    return base::json::Marshal(*v).value();
  }
  // A missing file gets its own text, so it cannot be confused with one holding an empty list.
  std::string File() {
    auto t = base::fs::ReadFile(tmp_.File("blocked.json"));
    return t.ok() ? *t : "<missing>";
  }

  // Members are destroyed in reverse order, so the registry and the store go before the log, the
  // counters and the directory that the callbacks and the store use.
  testsupport::TempDir tmp_{"zevra-blocks"};
  std::atomic<bool> available_{true};
  std::atomic<int> changed_{0};
  std::vector<std::string> logs_;
  std::shared_ptr<Blocks> store_;
  std::unique_ptr<server::Registry> reg_;
};

constexpr const char* kMac = "aa:bb:cc:dd:ee:01";

// The first call spells the MAC and the name with capitals and the later ones do not, yet all
// three reach one record, because both are brought to lower case.
TEST_F(BlocksTest, SettingTwiceKeepsOneRecordAndItsFirstAuthor) {
  EXPECT_THAT(Call("core.block.set", R"({"mac":"AA:BB:CC:DD:EE:01","key":"name:Example.com","addr":"192.0.2.1"})"),
              HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Call("core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com","addr":"192.0.2.2"})", "bob"),
              HasSubstr(R"("addrs":["192.0.2.1","192.0.2.2"])"));
  // Repeating a known address adds nothing but moves it to the end, which is a change of order and
  // so still sends the third notice. The author stays alice although bob made this call.
  EXPECT_THAT(Call("core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com","addr":"192.0.2.1"})", "bob"),
              HasSubstr(R"("addrs":["192.0.2.2","192.0.2.1"],"at":"2023-11-14T22:13:20Z","by":"alice")"));
  std::vector<Block> all = store_->List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(changed_, 3);
  EXPECT_THAT(store_->Rules().front().What, "example.com");
  // The file is written as indented JSON, one level being two spaces.
  EXPECT_EQ(File().substr(0, 4), "[\n  ");
}

TEST_F(BlocksTest, AtMost256Blocks) {
  for (int i = 0; i < 256; ++i) {
    auto [b, problem] = store_->Set(base::context::Background(), kMac, Format("addr:10.0.%d.%d", i / 256, i % 256),
                                    Format("10.0.%d.%d", i / 256, i % 256), "alice");
    ASSERT_EQ(problem, "") << i;
  }
  EXPECT_EQ(store_->Set(base::context::Background(), kMac, "addr:10.1.0.0", "10.1.0.0", "alice").second,
            "there are as many blocks as there may be: let one through first");
  // A full store still accepts a key it already holds for that device, since this renews a record
  // and the count stays at 256.
  EXPECT_EQ(store_->Set(base::context::Background(), kMac, "addr:10.0.0.7", "10.0.0.7", "alice").second, "");
  EXPECT_EQ(store_->List().size(), 256u);
}

TEST_F(BlocksTest, ClearAndLearn) {
  // Clearing a block that is not on record succeeds, leaves an empty list in the file and sends no
  // notice, as no rule has changed.
  EXPECT_EQ(Call("core.block.clear", R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com"})"),
            R"({"ok":true,"was_blocked":false})");
  EXPECT_EQ(File(), "[]");
  EXPECT_EQ(changed_, 0);

  ASSERT_EQ(store_->Set(base::context::Background(), kMac, "name:example.com", "192.0.2.1", "alice").second, "");
  const std::string before = File();
  // Only known addresses: nothing is written.
  EXPECT_EQ(Call("core.block.learn", R"({"key":"name:example.com","addrs":["192.0.2.1"]})"),
            R"({"added":0,"ok":true})");
  EXPECT_EQ(File(), before);
  // The candidates are taken in order: .9 is appended as new, then the known .1 moves behind it.
  // Hence one added and the order .9, .1.
  EXPECT_EQ(Call("core.block.learn", R"({"key":"name:example.com","addrs":["192.0.2.9","192.0.2.1"]})"),
            R"({"added":1,"ok":true})");
  EXPECT_THAT(store_->Rules().front().Addrs, ElementsAre("192.0.2.9", "192.0.2.1"));
  EXPECT_EQ(Call("core.block.clear", R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com"})"),
            R"({"ok":true,"was_blocked":true})");
  // The three notices come from the set, the learn that added an address, and the clear that
  // removed a record. The first clear and the learn with nothing new sent none.
  EXPECT_EQ(changed_, 3);
}

// Losing the router role stops new blocks but hides nothing: the state still lists what is on
// record. The refusal is an ordinary answer with a problem text, not an error.
TEST_F(BlocksTest, UnavailableWhenTheMachineRoutesNobody) {
  ASSERT_EQ(store_->Set(base::context::Background(), kMac, "addr:192.0.2.1", "192.0.2.1", "alice").second, "");
  available_ = false;
  EXPECT_THAT(Call("core.block.state", "{}"), HasSubstr(R"({"available":false,"blocked":[{"mac")"));
  EXPECT_EQ(Call("core.block.set", R"({"mac":"aa:bb:cc:dd:ee:02","key":"addr:192.0.2.1","addr":"192.0.2.1"})"),
            R"({"ok":false,"problem":"only a router can block a device's connections: this machine routes nobody's traffic"})");
}

TEST_F(BlocksTest, AStoreThatCannotBeReadIsNeverOverwritten) {
  // JSON cut off in the middle of a record, as a half-written file would be.
  const std::string corrupt = "[{\"mac\":\"aa:bb:cc:dd:ee:01\",\"key\":\"addr:192.0.2.1\",";
  ASSERT_TRUE(base::fs::WriteFile(tmp_.File("blocked.json"), corrupt, 0640).ok());
  // Reading degrades to an empty list, while the three changing verbs below must refuse: saving
  // from that empty list would wipe the records still in the file.
  EXPECT_EQ(Call("core.block.state", ""), R"({"available":true,"blocked":[]})");
  for (const std::string& answer :
       {Call("core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"addr:192.0.2.2","addr":"192.0.2.2"})"),
        Call("core.block.clear", R"({"mac":"aa:bb:cc:dd:ee:01","key":"addr:192.0.2.1"})"),
        Call("core.block.learn", R"({"key":"name:example.com","addrs":["192.0.2.2"]})")}) {
    EXPECT_THAT(answer, HasSubstr("the blocks on record cannot be read")) << answer;
  }
  EXPECT_EQ(File(), corrupt);
  EXPECT_EQ(changed_, 0);
  EXPECT_FALSE(logs_.empty());
}

// Each row breaks one rule and looks for the text that names it. For an "addr:" key the separate
// address must be the same one, and learn takes only "name:" keys, as a fixed address has no
// others to gather.
TEST_F(BlocksTest, ArgumentsAndAuditDetails) {
  struct {
    std::string verb, args, want;
  } cases[] = {
      {"core.block.state", R"({"a":1})", "takes no arguments"},
      {"core.block.set", R"({"mac":"aa:bb","key":"addr:192.0.2.1","addr":"192.0.2.1"})", "mac: not a hardware address"},
      {"core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"localhost","addr":"192.0.2.1"})", "key: not a far end"},
      {"core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com","addr":"fe80::1%eth0"})",
       "addr: not an address"},
      {"core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"addr:192.0.2.1","addr":"192.0.2.3"})",
       "the address is not the far end's"},
      {"core.block.set", R"({"mac":"aa:bb:cc:dd:ee:01","key":"addr:192.0.2.1","addr":"192.0.2.1","x":1})", "x"},
      {"core.block.clear", R"({"mac":"aa:bb:cc:dd:ee:01","key":"addr:192.0.2.1","addr":"192.0.2.1"})",
       "addr: not wanted"},
      {"core.block.learn", R"({"key":"addr:192.0.2.1","addrs":["192.0.2.1"]})", "key: not a far end known by name"},
      {"core.block.learn", R"({"key":"name:example.com","addrs":[]})", "addrs: 1 to 64 addresses"},
      {"core.block.learn", R"({"key":"name:example.com","addrs":["x"]})", "addrs: not an address: \"x\""},
  };
  for (const auto& c : cases) EXPECT_THAT(Call(c.verb, c.args), HasSubstr(c.want)) << c.verb << " " << c.args;

  // The audit text is built from the raw arguments without running the verb, and shows the MAC in
  // the lower-case form the store uses.
  const server::Verb* set = reg_->Lookup("core.block.set");
  EXPECT_EQ(set->Detail(base::json::Raw(R"({"mac":"AA:BB:CC:DD:EE:01","key":"name:example.com","addr":"192.0.2.1"})")),
            "blocked name:example.com for aa:bb:cc:dd:ee:01");
  const server::Verb* clear = reg_->Lookup("core.block.clear");
  EXPECT_EQ(clear->Detail(base::json::Raw(R"({"mac":"aa:bb:cc:dd:ee:01","key":"name:example.com"})")),
            "let aa:bb:cc:dd:ee:01 through to name:example.com");
}

}  // namespace
}  // namespace zevra::broker::ifaces
