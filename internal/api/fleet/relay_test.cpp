// The relay side of zevra-api: the sign-in block tables, the key and code
// rules, and the relay page's routes against the test relay on loopback.
#include "internal/api/fleet/relay.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fixture_test.h"
#include "internal/api/fleet/fleet.h"
#include "internal/mdns/mdns.h"
#include "internal/testsupport/wait.h"
#include "tests/relay/testrelay.h"

namespace zevra::api {
namespace {

using base::time::kHour;
using base::time::kMinute;
using testing::HasSubstr;
using testsupport::WaitFor;

// Checks the sign-in block tables with made-up times, the address and join-code rules as tables of
// inputs and results, and the relay page's routes end to end. The route tests share a fixture with
// a server and a test relay on loopback. begin() has to run before any request, and join() before
// a test that needs a joined relay. What happened is then read from the answers, the setting on
// disk, the audit entries, the log and the lines the test relay received. The callbacks handed to
// the server share the fixture's name, log and put list with the tests under one mutex.
const Time kT0 = base::time::Unix(1767225600);

// Seven rounds of ten failures, each round starting as the block before it ends. The blocks last
// 1, 2, 4, 8 and 16 hours, then 24 where doubling would give 32, and stay at 24. The count of
// earlier blocks therefore has to outlive the blocks themselves.
TEST(RelayBlocks, TenFailuresWithinAnHourBlockAndTheBlocksDouble) {
  relayBlocks b;
  Time t = kT0;
  std::vector<Duration> lasted;
  for (int block = 0; block < 7; ++block) {
    std::optional<Time> until;
    for (int i = 0; i < 10; ++i) {
      until = b.failed("192.0.2.1", t);
      if (i < 9) {
        EXPECT_FALSE(until.has_value()) << "block " << block << " failure " << i;
      }
      t = t.Add(kMinute);
    }
    ASSERT_TRUE(until.has_value());
    // t has already moved a minute past the tenth failure, so that minute is taken back. In the
    // first round the failures fall at minutes 0 to 9, t stands at 10, and the block is measured
    // from 9.
    lasted.push_back(until->Sub(t.Add(-kMinute)));
    // The shortest block is an hour, so by its end the failures of the round before are an hour
    // old or more. Were even one of them still counted, the next round would block at its ninth
    // failure.
    t = *until;
  }
  EXPECT_EQ(lasted, (std::vector<Duration>{kHour, 2 * kHour, 4 * kHour, 8 * kHour, 16 * kHour, 24 * kHour,
                                           24 * kHour}));
}

TEST(RelayBlocks, OnlyTheLastHourCounts) {
  relayBlocks b;
  // Nine failures at minutes 0 to 8, one short of a block.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(b.failed("192.0.2.1", kT0.Add(i * kMinute)));
  // The tenth comes more than an hour after the first.
  EXPECT_FALSE(b.failed("192.0.2.1", kT0.Add(61 * kMinute)));
  // At 61 minutes those of minutes 2 to 8 still count: two more make ten.
  EXPECT_FALSE(b.failed("192.0.2.1", kT0.Add(61 * kMinute)));
  // Minutes 2 to 8 hold seven failures, so the three at minute 61 bring the count to eight, nine
  // and ten. The failure of minute 1 is exactly an hour old and is out; if it counted, the second
  // one here would already block.
  EXPECT_TRUE(b.failed("192.0.2.1", kT0.Add(61 * kMinute)).has_value());
}

TEST(RelayBlocks, AddressesWithOnlyOldFailuresAreForgotten) {
  relayBlocks b;
  EXPECT_FALSE(b.failed("192.0.2.1", kT0));
  EXPECT_FALSE(b.failed("192.0.2.2", kT0.Add(10 * kMinute)));
  EXPECT_EQ(b.fails(), 2u);
  EXPECT_FALSE(b.failed("192.0.2.3", kT0.Add(61 * kMinute)));
  EXPECT_EQ(b.fails(), 2u) << "192.0.2.1 had only a failure more than an hour old";
}

TEST(RelayBlocks, TablesStayBoundedUnderABurstOfAddresses) {
  relayBlocks b;
  Time t = kT0;
  // A hundred thousand addresses a millisecond apart take 100 seconds, so none ages out of the
  // hour. Only the bound on the table can keep it small here.
  for (int i = 0; i < 100000; ++i) {
    (void)b.failed("2001:db8::" + std::to_string(i), t);
    t = t.Add(base::time::kMillisecond);
  }
  EXPECT_LE(b.fails(), relayBlocks::kMaxFails);
  // The newest addresses are the ones kept: the last one's burst failure
  // still counts.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(b.failed("2001:db8::99999", t));
  // One failure from the burst, eight above and this one make ten. Had the address been pushed out
  // of the table, this would be its ninth and no block would start.
  EXPECT_TRUE(b.failed("2001:db8::99999", t).has_value());

  // Blocks: a running one outlasts a flood of blocks that ended.
  relayBlocks c;
  // Ten failures at one moment; the answer to the last is the end of the block they start.
  auto blockAt = [&c](const std::string& key, Time at) {
    std::optional<Time> until;
    for (int i = 0; i < 10; ++i) until = c.failed(key, at);
    return until;
  };
  // This block runs from hour 100 to hour 101 and goes in first, so a table that dropped its
  // oldest insertion would lose it in the flood below.
  ASSERT_TRUE(blockAt("198.51.100.1", kT0.Add(100 * kHour)));
  // Three times the bound, each round with an address of its own: i = 300 gives 10.0.1.44. All are
  // blocked at kT0, so their blocks end at hour 1, long before the one above.
  for (size_t i = 0; i < 3 * relayBlocks::kMaxBlocks; ++i) {
    ASSERT_TRUE(blockAt("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), kT0));
  }
  EXPECT_LE(c.blocks(), relayBlocks::kMaxBlocks);
  // Seen from hour 100, whatever is left of the flood ended 99 hours ago and is not listed,
  // although it may still take room in the table.
  auto running = c.running(kT0.Add(100 * kHour));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].first, "198.51.100.1");
}

TEST(RelayBlocks, LiftingForgetsTheBlockAndItsDoubling) {
  relayBlocks b;
  for (int i = 0; i < 10; ++i) (void)b.failed("192.0.2.1", kT0);
  // The second lift answers false because the first removed the entry itself instead of only
  // ending the block.
  EXPECT_TRUE(b.lift("192.0.2.1"));
  EXPECT_FALSE(b.lift("192.0.2.1"));
  std::optional<Time> until;
  for (int i = 0; i < 10; ++i) until = b.failed("192.0.2.1", kT0.Add(kMinute));
  ASSERT_TRUE(until);
  // An hour and not two: the count that doubles the next block went away together with the block.
  EXPECT_EQ(until->Sub(kT0.Add(kMinute)), kHour);
}

TEST(RelayText, BlockKeys) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"192.0.2.1:80", ""},
      {"relay:far.zevra.test", ""},
      {"", ""},
      {"home.lan", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blockKey(c.in), c.want) << c.in;
}

// A good code has its host in lower case without the final dot, and sixteen characters in upper
// case without dashes or blanks. The refused rows are a code of fifteen characters, an empty host,
// no slash at all, a host without a dot, and a second slash.
TEST(RelayText, JoinCodes) {
  struct {
    const char* in;
    bool ok;
    const char* host;
    const char* code;
  } cases[] = {
      {"  RELAY.Zevra.Test./abcd-efgh ijkl-mnop  ", true, "relay.zevra.test", "ABCDEFGHIJKLMNOP"},
      {"relay.zevra.test/ABCDEFGHIJKLMNOP", true, "relay.zevra.test", "ABCDEFGHIJKLMNOP"},
      {"relay.zevra.test/ABCD-EFGH-IJKL-MNO", false, "", ""},
      {"/ABCD-EFGH-IJKL-MNOP", false, "", ""},
      {"ABCD-EFGH-IJKL-MNOP", false, "", ""},
      {"relay/ABCD-EFGH-IJKL-MNOP", false, "", ""},
      {"a.b/c.d/ABCD-EFGH-IJKL-MNOP", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, code;
    EXPECT_EQ(splitJoinCode(c.in, &host, &code), c.ok) << c.in;
    // After a refusal the outputs are not compared, so the empty strings in those rows promise
    // nothing about what host and code then hold.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(code, c.code);
    }
  }
}

constexpr const char* kRelayName = "relay.zevra.test";
constexpr const char* kCode = "relay.zevra.test/ABCD-EFGH-IJKL-MNOP";

// The server with its fleet and its relay state, the test relay on
// loopback, an administrator signed in.
class RelayRoutes : public ApiTest {
 protected:
  // Only the relay is started here. The server waits for begin(), so that a test can choose its
  // name, leave out the fleet identity or put a relay.json in place first.
  void SetUp() override {
    ApiTest::SetUp();
    auto ca = testrelay::Authority::Make();
    ASSERT_TRUE(ca.ok());
    testrelay::Options o;
    // The certificate carries the relay's name although it listens on loopback; begin() hands its
    // authority to the server as the only root.
    o.cert = *ca->Issue(kRelayName);
    relay_ = std::make_unique<testrelay::Relay>(o);
    ASSERT_TRUE(relay_->Listen("127.0.0.1:0").ok());
    ca_ = ca->cert;
  }
  // Starts the server, then the fleet, then the relay, and signs the administrator in last. An
  // empty name stands for a zevra without one, and fleet = false leaves out the fleet identity. A
  // failed ASSERT in here ends only begin(), not the test that called it.
  void begin(std::string name = "home.zevra.test", bool fleet = true) {
    name_ = std::move(name);
    start(true, [this](Config& c) {
      c.Logger = base::log::Logger("", [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu_);
        log_ += std::string(line);
      });
      // Without multicast the machines found do not depend on the network the tests happen to run
      // in.
      c.MDNSListen = []() -> Result<std::unique_ptr<mdns::PacketConn>> {
        return base::errors::New("no multicast in unit tests");
      };
      c.HostName = [] { return std::string("home"); };
    });
    if (fleet) {
      ASSERT_TRUE(server_->startFleet(ctx_, dir_.File("fleet"), 8443).ok());
    }
    // When startFleet was skipped nothing above has made this directory, and the setting is kept
    // in it. Creating it again does no harm.
    std::filesystem::create_directories(dir_.File("fleet"));
    RelayOptions opt;
    opt.Dir = dir_.File("fleet");
    // The name is asked for through a callback, so a test can change name_ while the server runs.
    opt.Name = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return name_;
    };
    // Stands in for the HTTPS server: it notes the kind and the remote address of what got
    // through, then closes the stream. The inner block lets go of mu_ before the close.
    opt.Put = [this](const relay::Conn& c) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        put_.push_back(c.Kind + " " + c.conn.RemoteAddr().address);
      }
      http::Conn conn = c.conn;
      (void)conn.Close();
    };
    opt.Roots = {ca_};
    // Whatever address is asked for, the loopback relay is dialled, so the relay's name needs no
    // DNS.
    opt.Dial = [this](const Context& ctx, std::string_view network, std::string_view) {
      return http::Dial(ctx, network, relay_->Address());
    };
    opt.OutsideWait = 20 * base::time::kSecond;
    server_->StartRelay(ctx_, opt);
    user("ann", "ann-password-1");
    admin_ = signIn("ann", "ann-password-1");
  }
  // The context is cancelled first, so what runs under it is told to stop before its relay goes
  // away, and the base fixture is taken down last. relay_ is null when SetUp ended early at a
  // failed assertion.
  void TearDown() override {
    cancel_();
    if (relay_) relay_->Close();
    ApiTest::TearDown();
  }
  Answer post(const std::string& path, const std::string& body = "{}") { return call("POST", path, body, &admin_); }
  // The text of the setting, or "" when there is no such file, since a stream that did not open
  // yields nothing.
  std::string file() {
    std::ifstream in(dir_.File("fleet/relay.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Joins with the good code and expects to be connected by the time the answer comes. A failed
  // ASSERT returns from join() only, so the calling test goes on.
  void join() {
    Answer a = post("/api/relay/join", R"({"code":")" + std::string(kCode) + "\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(a.doc().at("connected").as_bool()) << a.body;
  }

  std::unique_ptr<testrelay::Relay> relay_;
  base::crypto::Certificate ca_;
  Browser admin_;
  // Guards name_, log_ and put_, which the server's callbacks use while a test is running.
  std::mutex mu_;
  std::string name_;
  std::string log_;
  std::vector<std::string> put_;  // what reached the HTTPS server's side
  // Has to stand before ctx_ and cancel_: members are initialised in the order they are declared,
  // and both of those read it.
  std::pair<Context, base::context::CancelFunc> made_ = base::context::WithCancel(base::context::Background());
  Context ctx_ = made_.first;
  base::context::CancelFunc cancel_ = made_.second;
};

TEST_F(RelayRoutes, JoinWritesTheSettingAndConnects) {
  begin();
  Answer before = call("GET", "/api/relay", "", &admin_);
  EXPECT_FALSE(before.doc().at("joined").as_bool()) << before.body;
  Answer a = post("/api/relay/join", R"({"code":"  RELAY.Zevra.Test./abcd-efgh ijkl-mnop  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value v = a.doc();
  EXPECT_TRUE(v.at("joined").as_bool());
  EXPECT_TRUE(v.at("connected").as_bool());
  EXPECT_FALSE(v.at("outside").as_bool());
  EXPECT_EQ(v.at("relay").as_string(), kRelayName);
  EXPECT_EQ(v.at("name").as_string(), "home.zevra.test");
  // The relay gets the tidied code, not the text that was typed.
  EXPECT_THAT(relay_->Hellos("join"),
              testing::ElementsAre(R"({"op":"join","code":"ABCDEFGHIJKLMNOP","name":"home.zevra.test"})"));
  EXPECT_THAT(relay_->Hellos("control"), testing::ElementsAre(R"({"op":"control","name":"home.zevra.test"})"));
  // The time of joining is only known by its shape, but the match covers the whole text, so the
  // order of the keys, the indent and the final newline are fixed too.
  std::regex shape(
      "\\{\n  \"relay\": \"relay\\.zevra\\.test\",\n  \"outside\": false,\n  \"joined\": \"[0-9T:.-]+Z\",\n"
      "  \"name\": \"home\\.zevra\\.test\"\n\\}\n");
  EXPECT_TRUE(std::regex_match(file(), shape)) << file();
  struct stat sb{};
  ASSERT_EQ(::stat(dir_.File("fleet/relay.json").c_str(), &sb), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto joined = auditOf("core.relay.join");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].Detail, "joined the relay relay.zevra.test as home.zevra.test");
}

TEST_F(RelayRoutes, JoinRefusals) {
  begin("");
  // The zevra has no name yet either, so bad_code here shows that the code is checked before the
  // name.
  EXPECT_EQ(post("/api/relay/join", R"({"code":"relay.zevra.test/ABCD-EFGH-IJKL-MNO"})").code(), "bad_code");
  EXPECT_EQ(post("/api/relay/join", R"({"code":"/ABCD-EFGH-IJKL-MNOP"})").code(), "bad_code");
  Answer nameless = post("/api/relay/join", R"({"code":")" + std::string(kCode) + "\"}");
  EXPECT_EQ(nameless.status, 409);
  EXPECT_EQ(nameless.code(), "no_name");
  {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = "home.zevra.test";
  }
  relay_->Refuse("join", "That code was used already.");
  Answer refused = post("/api/relay/join", R"({"code":")" + std::string(kCode) + "\"}");
  EXPECT_EQ(refused.status, 502);
  // The page puts the relay's host before the relay's own words; the audit entry below holds the
  // words alone.
  EXPECT_EQ(refused.errorField("message"), "relay.zevra.test: That code was used already.");
  auto audits = auditOf("core.relay.join");
  // Four tries but one entry: the two bad codes and the missing name are turned down without an
  // audit entry, and only the try the relay refused leaves one.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Result, "error");
  EXPECT_EQ(audits[0].Detail, "That code was used already.");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("fleet/relay.json")));
}

TEST_F(RelayRoutes, OutsideHeldIsRefusedAndTheOldWishKept) {
  begin();
  join();
  relay_->Hold("The name does not point at the relay yet.");
  Answer a = post("/api/relay/outside", R"({"on":true})");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.code(), "refused");
  EXPECT_EQ(a.errorField("message"), "The name does not point at the relay yet.");
  EXPECT_THAT(file(), HasSubstr("\"outside\": false"));
  EXPECT_FALSE(call("GET", "/api/relay", "", &admin_).doc().at("outside").as_bool());
  // The kick after the refusal makes a third control connection, with the
  // old wish.
  ASSERT_TRUE(WaitFor([&] { return relay_->Hellos("control").size() == 3; }));
  // The first line is from the join, the second carries the new wish and the third is back to the
  // old one. A wish that is off is left out of the line, not sent as false.
  EXPECT_THAT(relay_->Hellos("control"),
              testing::ElementsAre(R"({"op":"control","name":"home.zevra.test"})",
                                   R"({"op":"control","name":"home.zevra.test","outside":true})",
                                   R"({"op":"control","name":"home.zevra.test"})"));
  auto audits = auditOf("core.relay.outside");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Result, "error");

  relay_->Hold("");
  Answer on = post("/api/relay/outside", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(on.doc().at("outside").as_bool());
  // The file changes only once the relay has accepted the wish; after the refusal above it still
  // said false.
  EXPECT_THAT(file(), HasSubstr("\"outside\": true"));
}

TEST_F(RelayRoutes, AnOutsideWishThatCannotBeSavedIsNotKept) {
  begin();
  join();
  // With its directory gone, the setting cannot be written.
  std::filesystem::rename(dir_.File("fleet"), dir_.File("fleet.away"));
  Answer a = post("/api/relay/outside", R"({"on":true})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.code(), "store");
  // The wish must not live on in memory once saving failed, or the page would show a state that a
  // restart loses.
  EXPECT_FALSE(call("GET", "/api/relay", "", &admin_).doc().at("outside").as_bool());
  // The next connection still sends the old wish.
  relay_->Drop("home.zevra.test");
  ASSERT_TRUE(WaitFor([&] { return relay_->Hellos("control").size() == 2; }));
  EXPECT_EQ(relay_->Hellos("control")[1], R"({"op":"control","name":"home.zevra.test"})");
}

TEST_F(RelayRoutes, LeaveWithTheRelayDownForgetsAndSaysWhatToRun) {
  begin();
  join();
  relay_->Close();
  Answer a = post("/api/relay/leave");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value v = a.doc();
  EXPECT_FALSE(v.at("joined").as_bool());
  // Leaving succeeds although the relay is down. The reason in the brackets depends on how the
  // connection failed, so only the text around it is compared.
  EXPECT_THAT(std::string(v.at("note").as_string()),
              testing::AllOf(testing::StartsWith("relay.zevra.test could not be told ("),
                             testing::EndsWith("). On the relay: zevra-relay remove home.zevra.test")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("fleet/relay.json")));
  EXPECT_EQ(post("/api/relay/leave").code(), "not_joined");
  EXPECT_EQ(post("/api/relay/outside", R"({"on":true})").code(), "not_joined");
}

// The note names the zevra as the relay knows it, by the name it joined
// as, also once it no longer has that name here.
TEST_F(RelayRoutes, TheLeaveNoteNamesTheZevraAsItJoined) {
  begin();
  join();
  EXPECT_THAT(file(), HasSubstr(R"("name": "home.zevra.test")"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With the current name gone, the name in the note can only come from what was kept at the
    // join.
    name_.clear();
  }
  relay_->Close();
  Answer a = post("/api/relay/leave");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(std::string(a.doc().at("note").as_string()),
              testing::EndsWith("). On the relay: zevra-relay remove home.zevra.test"));
}

TEST_F(RelayRoutes, TenFailedSignInsFromOutsideBlockAtTheRelay) {
  begin();
  join();
  // Taken before the failures. The clock runs on meanwhile, so the end of the block is checked to
  // lie between an hour after this and an hour after now.
  const Time at = server_->now();
  for (int i = 0; i < 10; ++i) server_->relayFailed("::ffff:192.0.2.7");
  // Compares only the start of the line, since the end time after it is not known beforehand. The
  // failures came in as a mapped address, but the relay is told the plain one.
  auto line = relay_->WaitLine([](const std::string& l) { return l.rfind("{\"block\":\"192.0.2.7\"", 0) == 0; });
  ASSERT_TRUE(line.has_value());
  json::Value said = *json::Parse(*line);
  const int64_t until = said.at("until").as_int64();
  EXPECT_GE(until, at.Add(kHour).Unix());
  EXPECT_LE(until, server_->now().Add(kHour).Unix());
  EXPECT_THAT(log(), HasSubstr("relay: 192.0.2.7 blocked until "));
  EXPECT_THAT(log(), HasSubstr(" after 10 failed sign-ins from outside"));
  auto blocks = auditOf("core.relay.block");
  ASSERT_EQ(blocks.size(), 1u);
  // Nobody signed in caused this, so the actor is a dash and the address stands in RemoteAddr.
  EXPECT_EQ(blocks[0].Actor, "-");
  EXPECT_EQ(blocks[0].RemoteAddr, "192.0.2.7");
  EXPECT_THAT(blocks[0].Detail, testing::MatchesRegex("blocked at the relay until [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                                                      "[0-9]{2}:[0-9]{2} after repeated failed sign-ins from outside"));
  json::Value view = call("GET", "/api/relay", "", &admin_).doc();
  ASSERT_EQ(view.at("blocked").as_array().size(), 1u);
  EXPECT_EQ(view.at("blocked").at(0).at("address").as_string(), "192.0.2.7");

  // An address that is no IP address, or none blocked, is refused.
  EXPECT_EQ(post("/api/relay/unblock", R"({"address":"relay:far.zevra.test"})").code(), "bad_address");
  Answer none = post("/api/relay/unblock", R"({"address":"192.0.2.8"})");
  EXPECT_EQ(none.code(), "not_blocked");
  EXPECT_EQ(none.errorField("message"), "192.0.2.8 is not blocked.");
  // The mapped form names the same address.
  Answer lifted = post("/api/relay/unblock", R"({"address":" ::ffff:192.0.2.7 "})");
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_TRUE(lifted.doc().at("blocked").as_array().empty());
  // Lifting a block here has to reach the relay as well, which would otherwise go on refusing the
  // address until the block ends.
  EXPECT_TRUE(relay_->WaitLine([](const std::string& l) { return l == R"({"unblock":"192.0.2.7"})"; }));
  EXPECT_EQ(auditOf("core.relay.unblock").size(), 1u);
}

TEST_F(RelayRoutes, ASettingWithCapitalsIsIgnoredAtStart) {
  std::filesystem::create_directories(dir_.File("fleet"));
  // Written before begin(), because the setting is read when the relay side starts. Its one
  // departure from the cleaned form is the capital R in the host.
  std::ofstream(dir_.File("fleet/relay.json"))
      << R"({"relay":"Relay.zevra.test","outside":false,"joined":"2026-01-01T00:00:00Z"})";
  begin();
  json::Value v = call("GET", "/api/relay", "", &admin_).doc();
  EXPECT_FALSE(v.at("joined").as_bool());
  // An ignored setting is left on disk as it is, and the relay hears nothing.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("fleet/relay.json")));
  EXPECT_TRUE(relay_->Lines().empty());
}

TEST_F(RelayRoutes, WithoutAFleetIdentity) {
  begin("home.zevra.test", false);
  json::Value v = call("GET", "/api/relay", "", &admin_).doc();
  // The whole answer is compared, so without an identity the page gets these two fields and no
  // others.
  EXPECT_EQ(json::Marshal(v).value_or(""),
            R"({"joined":false,"problem":"This zevra has no fleet identity, which is how a relay knows it."})");
  // The code is good and the zevra has a name, which leaves the missing identity as the only
  // ground for refusal.
  EXPECT_EQ(post("/api/relay/join", R"({"code":")" + std::string(kCode) + "\"}").code(), "no_fleet");
}

TEST_F(RelayRoutes, MachinesJoinedToTheRelayAreListedAndAskedForOncePer30Seconds) {
  begin();
  join();
  const std::string far(64, 'f');
  const std::string self = server_->fleetReady()->id.Fingerprint;
  // The relay lists this machine too, under its real fingerprint, so the page has to leave it out
  // by itself.
  relay_->SetJoined({{"home.zevra.test", self}, {"far.zevra.test", far}});
  json::Value row;
  // Asked for repeatedly, because the relay's list need not have arrived when the page is first
  // answered.
  ASSERT_TRUE(WaitFor([&] {
    json::Value page = call("GET", "/api/fleet", "", &admin_).doc();
    for (const json::Value& r : page.at("found").as_array()) {
      if (r.at("fingerprint").as_string() == far) row = r;
    }
    return row.is_object();
  }));
  EXPECT_EQ(row.at("address").as_string(), "relay:far.zevra.test");
  EXPECT_EQ(row.at("name").as_string(), "far.zevra.test");
  EXPECT_EQ(row.at("interface").as_string(), "the relay");
  json::Value page = call("GET", "/api/fleet", "", &admin_).doc();
  for (const json::Value& r : page.at("found").as_array()) {
    EXPECT_NE(r.at("fingerprint").as_string(), self) << "this machine is never offered for pairing";
  }
  EXPECT_EQ(server_->relayZevras().size(), 2u);
  EXPECT_EQ(server_->relayZevras().size(), 2u);
  // Several page loads and two direct calls led to one question, so the rest was served from the
  // cache. This holds as long as the test stays within the 30 seconds.
  EXPECT_EQ(relay_->Hellos("zevras").size(), 1u);
}

// The cases cross the connection's kind with router mode: from outside is the WAN even with the
// router off, and another machine is not even with it on.
TEST(RelayWAN, ThroughTheRelayOnlyOutsideIsTheWAN) {
  fleetState f;
  Server s{Config{}};
  http::Request r;
  r.local_addr = {"relay", "relay:outside"};
  EXPECT_TRUE(s.onWAN(f, r)) << "not in router mode, still from the internet";
  r.local_addr = {"relay", "relay:site"};
  f.router = true;
  EXPECT_FALSE(s.onWAN(f, r)) << "another machine, even before the LAN view is known";
}

TEST_F(RelayRoutes, AVisitorFromOutsideIsCutOffWhileOutsideAccessIsOff) {
  begin();
  join();
  Result<http::Conn> visitor = relay_->Visit("home.zevra.test", "outside", "203.0.113.5:4444");
  ASSERT_TRUE(visitor.ok()) << visitor.error().message();
  char c = 0;
  // The relay's side of the visit opens, and it is the server that then closes it, so the cut
  // shows at the first read.
  EXPECT_FALSE(visitor->Read(&c, 1).ok()) << "the visitor's stream is closed";
  Result<http::Conn> far = relay_->Visit("home.zevra.test", "site", "far.zevra.test");
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !put_.empty();
  }));
  std::lock_guard<std::mutex> lock(mu_);
  // The visit from another machine came after the cut one, so with it in the list, and alone
  // there, the visitor from outside did not get through.
  EXPECT_THAT(put_, testing::ElementsAre("site relay:far.zevra.test"));
}

TEST_F(RelayRoutes, FromOutsideIsTheRelaysOutsideAddress) {
  begin();
  http::Request r;
  EXPECT_FALSE(server_->fromOutside(r));
  r.local_addr = {"relay", "relay:site"};
  EXPECT_FALSE(server_->fromOutside(r));
  r.local_addr = {"relay", "relay:outside"};
  EXPECT_TRUE(server_->fromOutside(r));
  // The network has to be "relay" too: a TCP connection with the same address text does not count
  // as from outside.
  r.local_addr = {"tcp", "relay:outside"};
  EXPECT_FALSE(server_->fromOutside(r));
}

}  // namespace
}  // namespace zevra::api
