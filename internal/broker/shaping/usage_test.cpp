/*
 * Asks the usage verb for counters as the server would and checks the answer, the table in the
 * kernel and how often a table was loaded. The number of loads matters because loading starts the
 * counters again from zero, which an allowance would see as lost usage. A real nft runs in a
 * network namespace of its own, behind a script that notes each call. The clock is a fake one, so
 * the start of the counting can be compared exactly.
 */
#include <fstream>

#include "internal/base/json/value.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/shaping/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::shaping {
namespace {

using base::context::Background;
using base::time::kSecond;
using ::testing::HasSubstr;

// How the zero time is written in an answer: nothing is being counted.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// Registers the verb with one store behind it for the whole test, so successive reads see what
// earlier ones installed. The registry is declared after the clock and so destroyed before it, as
// the store keeps a pointer to that clock.
class UsageTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    // nft through a script that notes every call, to see which load.
    const std::string nft = tree_.Path("bin/nft-noted");
    // The unnamed stream closes at the end of the statement, so the script is complete before it
    // is made executable and run.
    std::ofstream(nft) << "#!/bin/sh\necho \"$*\" >>'" << Calls() << "'\nexec '" << tree_.Nft() << "' \"$@\"\n";
    testsupport::Sh("chmod 755 '" + nft + "'");
    UsageConfig c;
    c.NftPath = nft;
    // Read through this at each call, so a test can change the machine's role between two reads.
    c.Available = [this] { return available_; };
    c.Lan = [] { return std::string("lan0"); };
    c.Clock = &clock_;
    c.Logger = log_.Logger();
    ASSERT_TRUE(RegisterUsageVerbs(reg_, c).ok());
  }
  std::string Calls() const { return tree_.Path("nft.calls"); }
  int Loads() {
    std::ifstream in(Calls());
    int n = 0;
    // A load passes its table on standard input, with exactly these arguments; listing and
    // deleting are noted too but do not count.
    for (std::string line; std::getline(in, line);) n += line == "-f -";
    return n;
  }

  // The verb as the server runs it: checked, then run.
  errors::Result<json::Value> Read(const std::string& args) {
    const server::Verb* v = reg_.Lookup("core.usage.read");
    if (v == nullptr) return errors::New("no verb");
    // A refusal here returns at once, so bad arguments do not reach the run. Errors of either step
    // come back the same way.
    ZEVRA_ASSIGN_OR_RETURN(server::BoundCall bound, v->Bind(json::Raw(args)));
    proto::Request req;
    req.Actor.User = "(allowance)";
    ZEVRA_ASSIGN_OR_RETURN(server::VerbResult r, bound.Run(Background(), req));
    // Goes through the encoded form, so the tests compare what a caller would receive.
    ZEVRA_ASSIGN_OR_RETURN(json::Raw raw, r.Encode());
    return json::Decode<json::Value>(raw.view());
  }
  static std::string Macs(int n) {
    std::string out = R"({"macs":[)";
    for (int i = 0; i < n; i++) {
      char mac[32];
      // The number fills the last two bytes, which keeps the addresses distinct: 255 ends in 00:ff
      // and 256 in 01:00.
      std::snprintf(mac, sizeof mac, "\"02:00:00:00:%02x:%02x\"", i / 256, i % 256);
      out += (i > 0 ? "," : "") + std::string(mac);
    }
    return out + "]}";
  }
  bool HasTable() { return tree_.NftCmd("list table inet zevra_usage") == 0; }

  testsupport::NetTree tree_{"zus"};
  base::time::FakeClock clock_;
  testsupport::LogBuffer log_;
  server::Registry reg_;
  bool available_ = true;
};

TEST_F(UsageTest, CountsEachDeviceOnceAndReloadsOnlyForAnotherSet) {
  // Four entries make two devices: the space is trimmed, upper case folded, the repeat merged and
  // the empty one dropped.
  auto first = Read(R"({"macs":[" 02:00:00:00:00:0A","02:00:00:00:00:0a","","02:00:00:00:00:0b"]})");
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string since = clock_.Now().UTC().FormatRFC3339Nano();
  EXPECT_EQ(text(*first), R"({"available":true,"since":")" + since +
                              R"(","devices":{"02:00:00:00:00:0a":{"packets":0,"bytes":0},)"
                              R"("02:00:00:00:00:0b":{"packets":0,"bytes":0}}})");
  EXPECT_EQ(Loads(), 1);

  // The same set in another order: the counters keep running.
  clock_.Advance(60 * kSecond);
  auto again = Read(R"({"macs":["02:00:00:00:00:0b","02:00:00:00:00:0a"]})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("since"), json::Value(since.c_str()));
  EXPECT_EQ(Loads(), 1);

  // One more device starts them again.
  auto more = Read(R"({"macs":["02:00:00:00:00:0b","02:00:00:00:00:0a","02:00:00:00:00:0c"]})");
  ASSERT_TRUE(more.ok());
  // The new start applies to the two earlier devices as well, since the whole table is loaded
  // again.
  EXPECT_EQ(more->at("since"), json::Value(clock_.Now().UTC().FormatRFC3339Nano().c_str()));
  EXPECT_EQ(Loads(), 2);
  EXPECT_EQ(more->at("devices").as_object().size(), 3u);

  // Nothing to count takes the table away.
  auto none = Read(R"({"macs":[]})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(text(*none), std::string(R"({"available":true,"since":")") + kZero + R"(","devices":{}})");
  EXPECT_FALSE(HasTable());
}

TEST_F(UsageTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string args;
    std::string want;  // "" for success
  };
  // 512 addresses are the most accepted, and the first row must really load them.
  const Case cases[] = {
      {Macs(512), ""},
      {Macs(513), "EBADARGS: macs: at most 512"},
      {R"({"macs":["02:00:00:00:00:0g"]})", R"(EBADARGS: macs: nftusage: "02:00:00:00:00:0g" is not a hardware address)"},
      {R"({"macs":[],"since":"x"})", R"(EBADARGS: json: unknown field "since")"},
      {R"({"macs":"02:00:00:00:00:0a"})", "EBADARGS: json: cannot unmarshal string into field macs of type []string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Read(c.args);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want);
  }
  // The one load belongs to the first row; the refused ones did not get as far as nft.
  EXPECT_EQ(Loads(), 1);
}

TEST_F(UsageTest, ATableDeletedByHandIsLoadedAgainOnTheNextRead) {
  const std::string args = R"({"macs":["02:00:00:00:00:0a"]})";
  ASSERT_TRUE(Read(args).ok());
  // Done behind the store's back, so it still believes its table is loaded. The next read fails
  // instead of answering with zeros, and the one after it loads again.
  ASSERT_EQ(tree_.NftCmd("delete table inet zevra_usage"), 0);
  auto failed = Read(args);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("EFAILED: reading the counters: "));
  // Moves the clock so that the new start differs from the first one.
  clock_.Advance(kSecond);
  auto back = Read(args);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Loads(), 2);
  EXPECT_EQ(back->at("since"), json::Value(clock_.Now().UTC().FormatRFC3339Nano().c_str()));
}

TEST_F(UsageTest, AMachineThatRoutesNobodyCountsNothing) {
  ASSERT_TRUE(Read(R"({"macs":["02:00:00:00:00:0a"]})").ok());
  ASSERT_TRUE(HasTable());
  available_ = false;
  // Not being a router is an answer and not an error, and it also removes the table loaded before.
  auto off = Read(R"({"macs":["02:00:00:00:00:0a"]})");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(text(*off), std::string(R"({"available":false,"since":")") + kZero + R"(","devices":{}})");
  EXPECT_FALSE(HasTable());
}

TEST_F(UsageTest, ForwardedTrafficRaisesTheSendersCounters) {
  std::string out;
  if (testsupport::Sh("command -v bash", &out) != 0) GTEST_SKIP() << "needs bash for its /dev/udp";
  testsupport::NetNamespace client("zuc");
  ASSERT_TRUE(client.ok()) << client.Why();
  const testsupport::NetNamespace& router = tree_.Namespace();
  ASSERT_TRUE(tree_.AddPort("wan0", "192.0.2.2/24"));
  // Hands the far end of the LAN port to the client. An interface that changes namespace loses its
  // addresses and goes down, so it is set up afterwards, from inside.
  ASSERT_EQ(router.Exec("sysctl -qw net.ipv4.ip_forward=1 && ip link set lan0p netns " + client.Name(), &out), 0)
      << out;
  ASSERT_EQ(client.Exec("ip link set lan0p address 02:00:00:00:00:AA && ip addr add 192.168.77.2/24 dev lan0p && "
                        "ip link set lan0p up && ip route add default via 192.168.77.1",
                        &out),
            0)
      << out;
  const std::string args = R"({"macs":["02:00:00:00:00:AA","02:00:00:00:00:bb"]})";
  ASSERT_TRUE(Read(args).ok());
  // Datagrams to an address behind the WAN port, which nobody answers:
  // the router forwards them all the same.
  json::Value seen;
  // Each try sends another datagram, so one lost while the link comes up does no harm. Asking with
  // the same devices each time keeps the table, and the counts add up.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    client.Exec("bash -c 'echo usage >/dev/udp/192.0.2.99/9'");
    auto r = Read(args);
    if (!r.ok()) return false;
    seen = *r;
    return seen.at("devices").at("02:00:00:00:00:aa").at("packets").as_int64() > 0;
  })) << text(seen);
  EXPECT_GT(seen.at("devices").at("02:00:00:00:00:aa").at("bytes").as_int64(), 0);
  // Asked for but silent: traffic is counted for its sender, not for the whole set.
  EXPECT_EQ(seen.at("devices").at("02:00:00:00:00:bb").at("packets"), json::Value(0));
  EXPECT_EQ(Loads(), 1);
}

}  // namespace
}  // namespace zevra::broker::shaping
