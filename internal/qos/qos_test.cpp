/*
 * Checks the model, the generated plans and the stored JSON against exact expected text, then
 * applies a plan with the real tools. The pure tests pass a fixed time into LevelOf, Expire and
 * On, so boosts end at known moments without waiting. The InNamespace tests build their plan in
 * SetUp and need nft, tc and ip; they skip themselves where the tools, the namespace or the
 * kernel's shaping modules are unavailable.
 */
#include "internal/qos/qos.h"

#include <gtest/gtest.h>

#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

#include <fstream>

#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"

namespace zevra::qos {
namespace {

using testsupport::Sh;
using std::string;
using std::vector;
using namespace std::chrono;

// Times in these tests are offsets from this fixed instant, so the results do not depend on the
// real clock.
const Time kNow = base::time::DateUTC(2026, 5, 1, 8);

// Enabled stays false here; On does not look at it.
Model Line(int64_t down, int64_t up) {
  Model m;
  m.DownKbit = down;
  m.UpKbit = up;
  return m;
}

// At lies an hour before kNow so that the Expire test can tell a preserved time from a newly set
// one.
Device Boost(const string& level, Time until, const string& was) {
  return Device{level, until, was, "alice", kNow.Add(-hours{1})};
}

// Covers a permanent level, a running boost, a boost ending at this very instant, and an ended
// boost with nothing to return to.
TEST(Model, LevelOf) {
  Model m;
  m.Devices["aa:aa:aa:aa:aa:01"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["aa:aa:aa:aa:aa:02"] = Boost("high", kNow.Add(minutes{5}), "low");
  m.Devices["aa:aa:aa:aa:aa:03"] = Boost("high", kNow, "low");
  m.Devices["aa:aa:aa:aa:aa:04"] = Boost("low", kNow.Add(-seconds{1}), "");
  EXPECT_EQ(m.LevelOf("aa:aa:aa:aa:aa:01", kNow), "high");
  EXPECT_EQ(m.LevelOf("aa:aa:aa:aa:aa:02", kNow), "high");
  EXPECT_EQ(m.LevelOf("aa:aa:aa:aa:aa:03", kNow), "low");  // over at exactly Until
  EXPECT_EQ(m.LevelOf("aa:aa:aa:aa:aa:04", kNow), "normal");
  EXPECT_EQ(m.LevelOf("AA:AA:AA:AA:AA:01", kNow), "normal");  // keys are not case-folded
  EXPECT_EQ(m.LevelOf("bb:bb:bb:bb:bb:bb", kNow), "normal");
}

TEST(Model, Expire) {
  Model m;
  m.Devices["aa:aa:aa:aa:aa:01"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["aa:aa:aa:aa:aa:02"] = Boost("high", kNow.Add(minutes{5}), "low");
  // With one permanent entry and one boost still running, nothing ends, so the model must report
  // no change.
  EXPECT_FALSE(m.Expire(kNow));
  EXPECT_EQ(m.Devices.size(), 2u);

  // The three boosts end at exactly kNow and differ only in what they return to: "low" keeps an
  // entry, while "normal" and the empty string remove it.
  m.Devices["aa:aa:aa:aa:aa:03"] = Boost("high", kNow, "low");
  m.Devices["aa:aa:aa:aa:aa:04"] = Boost("high", kNow, "normal");
  m.Devices["aa:aa:aa:aa:aa:05"] = Boost("low", kNow, "");
  EXPECT_TRUE(m.Expire(kNow));
  // Left over are the permanent entry 01, the running boost 02 and the reverted 03.
  ASSERT_EQ(m.Devices.size(), 3u);
  const Device& back = m.Devices.at("aa:aa:aa:aa:aa:03");
  EXPECT_EQ(back.Level, "low");
  EXPECT_FALSE(back.Until.has_value());
  EXPECT_EQ(back.Was, "");
  // Falling back does not count as a new change, so the author and time of the original one
  // remain.
  EXPECT_EQ(back.By, "alice");
  EXPECT_EQ(back.At, kNow.Add(-hours{1}));
  EXPECT_EQ(m.Devices.count("aa:aa:aa:aa:aa:04"), 0u);
  EXPECT_EQ(m.Devices.count("aa:aa:aa:aa:aa:05"), 0u);
}

// The speed cases sit directly on and next to each limit: 999 and 1000 down, 99 and 100 up,
// 100000000 and 100000001 for either direction.
TEST(Model, CheckAndShaped) {
  struct Case {
    int64_t down, up;
    string why;
  };
  const Case cases[] = {
      {1000, 100, ""},
      {999, 100, "the line's speeds are needed first: measure them, or type them in"},
      {1000, 99, "the line's speeds are needed first: measure them, or type them in"},
      {100000000, 100000000, ""},
      {100000001, 100, "those speeds are more than a hundred gigabits"},
      {1000, 100000001, "those speeds are more than a hundred gigabits"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.down, c.up).Check(), c.why) << c.down << " " << c.up;
  // Ninety per cent of 1001 is 900.9, which shows the truncation.
  EXPECT_EQ(Shaped(1001), 900);
  EXPECT_EQ(Shaped(20000), 18000);
  EXPECT_EQ(Shaped(100000000), 90000000);
  // INT64_MAX ends in 07, so the remainder part is 7 * 90 / 100 = 6. Multiplying the whole value
  // by 90 first would overflow.
  EXPECT_EQ(Shaped(INT64_MAX), INT64_MAX / 100 * 90 + 6);  // no overflow
}

TEST(ValidMAC, LowerCaseWithColonsOnly) {
  EXPECT_TRUE(ValidMAC("aa:bb:cc:00:11:22"));
  // The trailing newline matters because accepted keys are copied into the nft text, and a pattern
  // that tolerated it would let a line break through.
  for (const char* bad : {"AA:bb:cc:00:11:22", "aabbcc001122", "aa:bb:cc:00:11", "aa:bb:cc:00:11:22\n",
                          "aa-bb-cc-00-11-22", ""}) {
    EXPECT_FALSE(ValidMAC(bad)) << bad;
  }
}

// Joins the words the way Signature does. Word boundaries get lost on the way, so a test that
// cares about them has to look at the vector itself.
string Words(const vector<Command>& cmds) {
  vector<string> lines;
  for (const auto& c : cmds) lines.push_back(conftext::Join(c, " "));
  return conftext::Join(lines, "\n");
}

// The model mixes the cases that decide set membership. The two "high" devices are added in
// reverse order to show that the output is sorted, and the last two keys are not valid lower-case
// addresses, so they must appear in neither set.
TEST(On, Golden) {
  Model m = Line(50000, 20000);
  m.Devices["aa:aa:aa:aa:aa:02"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["aa:aa:aa:aa:aa:01"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["bb:bb:bb:bb:bb:01"] = Boost("high", kNow.Add(-seconds{1}), "low");  // boost over: low
  m.Devices["cc:cc:cc:cc:cc:01"] = Boost("high", kNow.Add(-seconds{1}), "");     // boost over: normal
  m.Devices["DD:DD:DD:DD:DD:01"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["ddddddddddd1"] = Device{"low", std::nullopt, "", "", kNow};
  auto plan = On(m, "eth0", "eth1", kNow);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // The marks are the 0x80 flag plus the DSCP value: 0x80 + 0x22 = 0xa2 for high and 0x80 + 0x08 =
  // 0x88 for low.
  EXPECT_EQ(plan->Nft,
            "table inet zevra_qos {\n"
            "\tset high {\n"
            "\t\ttype ether_addr\n"
            "\t\telements = { aa:aa:aa:aa:aa:01, aa:aa:aa:aa:aa:02 }\n"
            "\t}\n"
            "\tset low {\n"
            "\t\ttype ether_addr\n"
            "\t\telements = { bb:bb:bb:bb:bb:01 }\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority mangle; policy accept;\n"
            "\t\tiifname \"eth1\" ct mark set ct mark & 0xffffff00 | 0x80\n"
            "\t\tiifname \"eth1\" ether saddr @high ct mark set ct mark & 0xffffff00 | 0xa2\n"
            "\t\tiifname \"eth1\" ether saddr @low ct mark set ct mark & 0xffffff00 | 0x88\n"
            "\t\tct mark & 0xff == 0xa2 ip dscp set af41\n"
            "\t\tct mark & 0xff == 0xa2 ip6 dscp set af41\n"
            "\t\tct mark & 0xff == 0x88 ip dscp set cs1\n"
            "\t\tct mark & 0xff == 0x88 ip6 dscp set cs1\n"
            "\t}\n"
            "}\n");
  EXPECT_EQ(Words(plan->Try),
            "ip link add zevraifb type ifb\n"
            "tc filter del dev eth0 parent ffff:");
  // Upload is shaped on eth0 at 90 per cent of 20000, download on the ifb at 90 per cent of 50000.
  EXPECT_EQ(Words(plan->Run),
            "ip link set zevraifb up\n"
            "tc qdisc replace dev eth0 root cake bandwidth 18000kbit diffserv4 dual-srchost nat\n"
            "tc qdisc replace dev eth0 handle ffff: ingress\n"
            "tc filter add dev eth0 parent ffff: protocol all matchall action ctinfo dscp 0x3f 0x80 action mirred "
            "egress redirect dev zevraifb\n"
            "tc qdisc replace dev zevraifb root cake bandwidth 45000kbit diffserv4 dual-dsthost nat ingress");
  // The joined text cannot show whether two words were passed as a single argument; the count can.
  EXPECT_EQ(plan->Run[1].size(), 12u);
}

// Uses the lowest speeds that Check accepts and no devices, so both sets must be declared without
// an elements line.
TEST(On, EmptySetsAndSmallestLine) {
  auto plan = On(Line(1000, 100), "eth0", "eth1", kNow);
  ASSERT_TRUE(plan.ok());
  EXPECT_NE(plan->Nft.find("\tset high {\n\t\ttype ether_addr\n\t}\n\tset low {\n\t\ttype ether_addr\n\t}\n"),
            string::npos);
  // Word 8 is the rate following "bandwidth": 100 up becomes 90, and 1000 down becomes 900.
  EXPECT_EQ(plan->Run[1][8], "90kbit");
  EXPECT_EQ(plan->Run[4][8], "900kbit");
}

// The bad port names are a leading digit, 16 characters (one too many), an empty name, a quote
// that would end the nft string early, and a trailing newline. The %q format escapes the last two
// in the message. The speed cases use valid ports, since On checks the ports first.
TEST(On, Refusals) {
  struct Case {
    Model m;
    string wan, lan, err;
  };
  const Case cases[] = {
      {Line(1000, 100), "0eth", "eth1", "the ports are not known: internet \"0eth\", home network \"eth1\""},
      {Line(1000, 100), "abcdefghijklmnop", "eth1",
       "the ports are not known: internet \"abcdefghijklmnop\", home network \"eth1\""},
      {Line(1000, 100), "eth0", "", "the ports are not known: internet \"eth0\", home network \"\""},
      {Line(1000, 100), "eth0", "eth1\"; flush ruleset",
       "the ports are not known: internet \"eth0\", home network \"eth1\\\"; flush ruleset\""},
      {Line(1000, 100), "eth0\n", "eth1", "the ports are not known: internet \"eth0\\n\", home network \"eth1\""},
      {Line(999, 100), "eth0", "eth1", "the line's speeds are needed first: measure them, or type them in"},
      {Line(100000001, 100), "eth0", "eth1", "those speeds are more than a hundred gigabits"},
  };
  for (const auto& c : cases) {
    auto plan = On(c.m, c.wan, c.lan, kNow);
    // An assertion rather than an expectation, because error() is read next and makes sense only
    // for a failed result.
    ASSERT_FALSE(plan.ok()) << c.err;
    EXPECT_EQ(plan.error().message(), c.err);
  }
}

TEST(Off, Plans) {
  Plan p = Off("eth0");
  EXPECT_EQ(p.Nft, "");
  EXPECT_TRUE(p.Run.empty());
  EXPECT_EQ(Words(p.Try), "tc qdisc del dev eth0 root\ntc qdisc del dev eth0 ingress\nip link del zevraifb");
  // The name starts with a digit, so the commands for the port are dropped and only the ifb
  // removal is left.
  EXPECT_EQ(Words(Off("9wan").Try), "ip link del zevraifb");
}

// Emptying Try must not alter the signature, whereas another download speed must, since the ifb's
// rate goes from 4500kbit to 5400kbit.
TEST(Plan, SignatureIgnoresTry) {
  auto a = On(Line(5000, 1000), "eth0", "eth1", kNow);
  ASSERT_TRUE(a.ok());
  Plan b = *a;
  b.Try.clear();
  EXPECT_EQ(a->Signature(), b.Signature());
  EXPECT_EQ(a->Signature().substr(0, a->Nft.size() + 1), a->Nft + "\n");
  EXPECT_NE(a->Signature().find("\nip link set zevraifb up\ntc qdisc replace dev eth0 root cake"), string::npos);
  auto c = On(Line(6000, 1000), "eth0", "eth1", kNow);
  EXPECT_NE(a->Signature(), c->Signature());
}

// The first device has no until, was or by, so those keys must be missing. The second ends 1500 ms
// after kNow, which needs a fraction in its text. Decoding has to give back an equal model in both
// rounds.
TEST(JSON, StoredForm) {
  Model m = Line(50000, 20000);
  m.Enabled = true;
  m.Devices["aa:aa:aa:aa:aa:01"] = Device{"high", std::nullopt, "", "", kNow};
  m.Devices["aa:aa:aa:aa:aa:02"] = Device{"high", kNow.Add(milliseconds{1500}), "low", "alice", kNow};
  auto text = base::json::Marshal(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"enabled\":true,\"down_kbit\":50000,\"up_kbit\":20000,\"devices\":{"
            "\"aa:aa:aa:aa:aa:01\":{\"level\":\"high\",\"at\":\"2026-05-01T08:00:00Z\"},"
            "\"aa:aa:aa:aa:aa:02\":{\"level\":\"high\",\"until\":\"2026-05-01T08:00:01.5Z\",\"was\":\"low\","
            "\"by\":\"alice\",\"at\":\"2026-05-01T08:00:00Z\"}}}");
  auto back = base::json::Decode<Model>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);

  m.Measured = kNow.Add(minutes{1});
  // Without devices the whole "devices" key disappears, while the newly set Measured now shows up.
  m.Devices.clear();
  EXPECT_EQ(*base::json::Marshal(m),
            "{\"enabled\":true,\"down_kbit\":50000,\"up_kbit\":20000,\"measured\":\"2026-05-01T08:01:00Z\"}");
  EXPECT_EQ(*base::json::Decode<Model>(*base::json::Marshal(m)), m);

  auto bad = base::json::Decode<Model>("{\"devices\":{\"aa:aa:aa:aa:aa:01\":{\"level\":\"high\",\"at\":\"soon\"}}}");
  ASSERT_FALSE(bad.ok());
  // The path in the message is put together by Decode and ReadTime, so a bad time can be traced to
  // its device and field.
  EXPECT_NE(bad.error().message().find("devices.aa:aa:aa:aa:aa:01.at"), string::npos) << bad.error().message();
  EXPECT_FALSE(base::json::Decode<Model>("{\"up_kbit\":\"fast\"}").ok());
}


// The plan applied for real inside a namespace of the test's own, on a veth
// pair standing for the WAN and LAN ports.
class InNamespace : public testing::Test {
 protected:
  // The tools are checked before the namespace is used. A skip here keeps the test body from
  // running, so the bodies can count on the veth pair and plan_ being ready.
  void SetUp() override {
    if (Sh("command -v nft && command -v tc && command -v ip") != 0) GTEST_SKIP() << "nft, tc or ip missing";
    if (!ns_.ok()) GTEST_SKIP() << ns_.Why();
    ASSERT_EQ(ns_.Exec("ip link add wan0 type veth peer name lan0"), 0);
    ASSERT_EQ(ns_.Exec("ip link set wan0 up") + ns_.Exec("ip link set lan0 up"), 0);
    Model m = Line(50000, 20000);
    m.Devices["aa:aa:aa:aa:aa:01"] = Device{"high", std::nullopt, "", "", kNow};
    m.Devices["aa:aa:aa:aa:aa:02"] = Device{"low", std::nullopt, "", "", kNow};
    auto plan = On(m, "wan0", "lan0", kNow);
    ASSERT_TRUE(plan.ok());
    plan_ = *plan;
  }
  // The words are joined without quoting, which is why TableLoads can pass "<" as a word and have
  // it act as a redirection.
  int In(const Command& c, string* out = nullptr) { return ns_.Exec(conftext::Join(c, " "), out); }

  // The test framework creates a new fixture object for each test, so the tests do not share a
  // namespace or leave links behind for one another.
  testsupport::NetNamespace ns_{"zvqos"};
  Plan plan_;
};

TEST_F(InNamespace, TableLoads) {
  testsupport::TempDir dir("qos-test");
  ASSERT_FALSE(dir.Path().empty());
  const string path = dir.File("qos.nft");
  string out;
  for (int i = 0; i < 2; ++i) {  // the delete before each load makes a reload work
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nft reads it.
    std::ofstream(path) << plan_.Nft;
    // The first delete fails because there is no table yet, so its result is ignored. Without it
    // the second load would append the same rules to the existing chain again.
    In({"nft", "delete", "table", "inet", "zevra_qos"});
    ASSERT_EQ(In({"nft", "-f", "-", "<", path}, &out), 0) << out;
  }
  // Listing the sets shows that nft took the addresses as elements, not just that the text parsed.
  ASSERT_EQ(In({"nft", "list", "set", "inet", "zevra_qos", "high"}, &out), 0);
  EXPECT_NE(out.find("aa:aa:aa:aa:aa:01"), string::npos) << out;
  ASSERT_EQ(In({"nft", "list", "set", "inet", "zevra_qos", "low"}, &out), 0);
  EXPECT_NE(out.find("aa:aa:aa:aa:aa:02"), string::npos) << out;
}

TEST_F(InNamespace, ShapingCommandsRun) {
  string out;
  // Results are ignored as the Plan prescribes: in a new namespace there is no filter to delete
  // yet.
  for (const auto& c : plan_.Try) In(c);
  for (const auto& c : plan_.Run) {
    int rc = In(c, &out);
    // Only messages that point to a missing kernel feature lead to a skip; other failures are
    // caught by the assertion below.
    if (rc != 0 && (out.find("unknown") != string::npos || out.find("not found") != string::npos)) {
      GTEST_SKIP() << "this kernel lacks a shaping module: " << conftext::Join(c, " ") << ": " << out;
    }
    ASSERT_EQ(rc, 0) << conftext::Join(c, " ") << ": " << out;
  }
  for (const auto& c : Off("wan0").Try) In(c);
  // Showing a link that no longer exists gives a non-zero exit code, which proves that Off removed
  // it.
  EXPECT_NE(ns_.Exec("ip link show zevraifb"), 0);
}

}  // namespace
}  // namespace zevra::qos
