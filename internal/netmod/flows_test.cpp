/*
 * Checks the flow view from the bottom up: address sides, then directions, then rates, order and
 * names over several annotate() calls, then the whole JSON answer. The lower tests pass networks
 * and own addresses in directly and choose the time themselves, so they need no real network or
 * clock. The fixture at the end points conntrack's global paths and dump function at its own data
 * and restores them afterwards. Flows are built by one helper with uneven byte counts, so a
 * swapped direction shows up in the expected text.
 */
#include "internal/netmod/flows.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/json/json.h"
#include "internal/netmod/testlog_test.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::netmod {
namespace {

namespace context = base::context;
using base::net::IP;
using base::net::Prefix;
using conntrack::Flow;

const std::vector<Prefix> kNets = {*Prefix::Parse("192.168.1.0/24")};
// The first address lies inside kNets and must still come out as "self"; the second is outside it,
// like a public address on the WAN side.
const std::vector<IP> kOwn = {*IP::Parse("192.168.1.1"), *IP::Parse("203.0.113.2")};

// Builds a replied flow with 100 original and 900 reply bytes. rsrc and rsport say who answers:
// equal to dst and dport for a plain connection, different for a port forward.
Flow flow(std::string proto, std::string src, uint16_t sport, std::string dst, uint16_t dport, std::string rsrc,
          uint16_t rsport, std::string state = "ESTABLISHED") {
  Flow f;
  f.Proto = std::move(proto);
  f.Src = std::move(src);
  f.SPort = sport;
  f.Dst = std::move(dst);
  f.DPort = dport;
  f.RSrc = std::move(rsrc);
  f.RSPort = rsport;
  f.RDst = f.Src;
  // Only TCP carries a state; for other protocols the argument is dropped, so viewOf must go by
  // Replied.
  f.State = f.Proto == "tcp" ? std::move(state) : "";
  f.Replied = true;
  f.BytesOrig = 100;
  f.BytesReply = 900;
  return f;
}

// Puts the direction, both ends and both byte counts into one string, so that each case needs a
// single comparison and a failure shows the whole row.
std::string row(const std::optional<flowView>& v) {
  if (!v) return "not shown";
  return v->Dir + " dev=" + v->Device + " local=" + std::to_string(v->LocalPort) + " far=" + v->Far + ":" +
         std::to_string(v->FarPort) + " down=" + std::to_string(v->Down) + " up=" + std::to_string(v->Up);
}

TEST(FlowView, SideOf) {
  struct Case {
    const char* addr;
    const char* want;
  };
  // The skipped cases cover both address families as well as text that is no address at all.
  for (const Case& c : std::vector<Case>{{"192.168.1.10", "home"},
                                         {"192.168.1.1", "self"},
                                         {"203.0.113.2", "self"},
                                         {"198.51.100.9", "far"},
                                         {"127.0.0.1", "skip"},
                                         {"169.254.3.4", "skip"},
                                         {"224.0.0.251", "skip"},
                                         {"ff02::fb", "skip"},
                                         {"255.255.255.255", "skip"},
                                         {"0.0.0.0", "skip"},
                                         {"fe80::1", "skip"},
                                         {"nonsense", "skip"}}) {
    EXPECT_EQ(sideOf(c.addr, kNets, kOwn), c.want) << c.addr;
  }
}

TEST(FlowView, Directions) {
  // The same exchange as the replied UDP case below, differing only in Replied, so that flag alone
  // decides whether the row shows.
  Flow udpUnreplied = flow("udp", "192.168.1.10", 5000, "198.51.100.9", 53, "198.51.100.9", 53);
  udpUnreplied.Replied = false;
  struct Case {
    const char* name;
    Flow f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a device out", flow("tcp", "192.168.1.10", 40000, "198.51.100.9", 443, "198.51.100.9", 443),
       "out dev=192.168.1.10 local=40000 far=198.51.100.9:443 down=900 up=100"},
      {"the machine out", flow("tcp", "203.0.113.2", 40001, "198.51.100.9", 443, "198.51.100.9", 443),
       "self dev= local=40001 far=198.51.100.9:443 down=900 up=100"},
      {"a port forward", flow("tcp", "198.51.100.9", 5555, "203.0.113.2", 443, "192.168.1.20", 8443),
       "in dev=192.168.1.20 local=8443 far=198.51.100.9:5555 down=100 up=900"},
      {"the machine's own service", flow("tcp", "198.51.100.9", 5555, "203.0.113.2", 22, "203.0.113.2", 22),
       "self dev= local=22 far=198.51.100.9:5555 down=100 up=900"},
      {"routed in to a device", flow("udp", "198.51.100.9", 5555, "192.168.1.30", 51820, "192.168.1.30", 51820),
       "in dev=192.168.1.30 local=51820 far=198.51.100.9:5555 down=100 up=900"},
      {"a UDP exchange with a reply", flow("udp", "192.168.1.10", 5000, "198.51.100.9", 53, "198.51.100.9", 53),
       "out dev=192.168.1.10 local=5000 far=198.51.100.9:53 down=900 up=100"},
      {"a UDP exchange without one", udpUnreplied, "not shown"},
      {"TIME_WAIT", flow("tcp", "192.168.1.10", 1, "198.51.100.9", 2, "198.51.100.9", 2, "TIME_WAIT"), "not shown"},
      {"SYN_SENT", flow("tcp", "192.168.1.10", 1, "198.51.100.9", 2, "198.51.100.9", 2, "SYN_SENT"), "not shown"},
      {"two devices", flow("tcp", "192.168.1.10", 1, "192.168.1.11", 2, "192.168.1.11", 2), "not shown"},
      {"multicast", flow("udp", "192.168.1.10", 5353, "224.0.0.251", 5353, "224.0.0.251", 5353), "not shown"},
      {"broadcast", flow("udp", "192.168.1.10", 68, "255.255.255.255", 67, "255.255.255.255", 67), "not shown"},
      {"link-local", flow("tcp", "169.254.1.1", 1, "198.51.100.9", 2, "198.51.100.9", 2), "not shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(row(viewOf(kNets, kOwn, c.f)), c.want) << c.name;
}

std::shared_ptr<dnswatch::Names> names() { return std::make_shared<dnswatch::Names>(20000); }
// Times are seconds after a fixed instant, so at(0) appears as 1700000000 in the JSON answer.
base::time::Time at(int64_t s) { return base::time::Unix(1700000000 + s); }

TEST(FlowView, RatesBetweenViews) {
  // The default runner is enough here, as annotate() never reads the networks itself.
  flowWatch fw(names());
  Flow out = flow("tcp", "192.168.1.10", 40000, "198.51.100.9", 443, "198.51.100.9", 443);
  out.ID = 7;
  out.Counted = true;
  Flow in = flow("tcp", "198.51.100.9", 5555, "203.0.113.2", 22, "203.0.113.2", 22);
  in.ID = 8;
  in.Counted = true;
  // Captures by reference, so each call sees the counters as the test has changed them by then.
  auto view = [&](int64_t t) { return fw.annotate({out, in}, kNets, kOwn, {}, at(t)); };
  std::vector<flowView> rows = view(0);
  ASSERT_EQ(rows.size(), 2u);
  // The first view has no baseline, so no rate can be given.
  EXPECT_FALSE(rows[0].RateDown);  // the first view
  out.BytesReply += 1000;
  in.BytesOrig += 500;
  // Ten seconds on, out has gained 1000 reply bytes (100 per second) and in 500 original bytes (50
  // per second). With totals of 2000 and 1500, out stays first.
  rows = view(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].RateDown.value_or(-1), 100);  // reply bytes go down for an outgoing one
  EXPECT_EQ(rows[0].RateUp.value_or(-1), 0);
  EXPECT_EQ(rows[1].RateDown.value_or(-1), 50);  // orig bytes come down when the far end began
  out.BytesReply += 1000;
  // The gap is 70 - 10 = 60 s, just outside the limit. The view still becomes the baseline for the
  // next one.
  rows = view(70);  // 60 s or more apart
  EXPECT_FALSE(rows[0].RateDown);
  out.BytesReply = 5;  // the id was reused
  // The reply count fell from 2900 to 5, so no rate is given. The total of out is now 105 against
  // 1500 for in, which moves ID 7 to the second row.
  rows = view(75);
  ASSERT_EQ(rows[1].ID, 7u);
  EXPECT_FALSE(rows[1].RateDown) << row(rows[1]);
  EXPECT_EQ(rows[0].RateDown.value_or(-1), 0);  // unchanged over 5 s
}

TEST(FlowView, OrderAndNames) {
  auto n = names();
  // The store is shared with the watch, so a name added here is visible to its lookups.
  n->Add("far.example", {*IP::Parse("198.51.100.9")}, at(0));
  flowWatch fw(n);
  auto sized = [](uint16_t port, uint64_t total, int64_t start) {
    Flow f = flow("tcp", "192.168.1.10", port, "198.51.100.9", 443, "198.51.100.9", 443);
    f.BytesOrig = 0;
    f.BytesReply = total;
    f.Start = start;
    return f;
  };
  linuxnetinfo::Client c;
  c.MAC = "aa:00:00:00:00:01";
  c.Name = "laptop";
  // This address ties the client to the flows: annotate() finds MAC, name and kind by the flow's
  // source address.
  c.Addresses.push_back({"192.168.1.10", "inet", "eth1", "REACHABLE"});
  devid::Identity id;
  id.Kind = "computer";
  std::vector<flowView> rows =
      fw.annotate({sized(1, 500, 20), sized(2, 900, 0), sized(3, 500, 10)}, kNets, kOwn, {{c, id}}, at(5));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].LocalPort, 2);
  EXPECT_EQ(rows[1].LocalPort, 3);
  EXPECT_EQ(rows[2].LocalPort, 1);
  EXPECT_EQ(rows[0].Name, "far.example");
  EXPECT_EQ(rows[0].MAC, "aa:00:00:00:00:01");
  EXPECT_EQ(rows[0].DeviceName, "laptop");
  EXPECT_EQ(rows[0].Kind, "computer");
  // One second past a day after it was added, the name is no longer given.
  EXPECT_TRUE(fw.annotate({sized(1, 5, 0)}, kNets, kOwn, {}, at(86401))[0].Name.empty());
}

TEST(FlowView, AddrsOf) {
  auto n = names();
  n->Add("printer.home", {*IP::Parse("192.168.1.40")}, at(0));
  flowWatch fw(n);
  // The first two spellings fold into one key, "" and "." vanish, and an unknown name stays with
  // an empty list.
  auto got = fw.addrsOf({"Printer.Home.", "printer.home", "", ".", "none.example"}, at(1));
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{{"printer.home", {"192.168.1.40"}},
                                                                  {"none.example", {}}}));
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("n" + std::to_string(i) + ".example");
  // All 300 names are distinct and non-empty, so the size shows the input limit itself.
  EXPECT_EQ(fw.addrsOf(many, at(1)).size(), 256u);
  EXPECT_TRUE(fw.addrsOf({}, at(1)).empty());
}

// The answer of GET /flows over a table and settings of the test's own.
class FlowsAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are globals of the conntrack module; without restoring them in TearDown, later tests
    // in the same process would use this test's paths.
    saved_ = {conntrack::acctPath, conntrack::timestampPath, conntrack::tablePath};
    dumpFlows_ = conntrack::dumpFlows;
    conntrack::acctPath = dir_.File("acct");
    conntrack::timestampPath = dir_.File("timestamp");
    // Nothing creates this file, so reading the table from a path fails and dumpFlows alone
    // decides what is found.
    conntrack::tablePath = dir_.File("none");
    // Byte counting starts off and timestamps on, so flows() has one setting to switch on.
    std::ofstream(conntrack::acctPath) << "0\n";
    std::ofstream(conntrack::timestampPath) << "1\n";
  }
  void TearDown() override {
    conntrack::acctPath = saved_[0];
    conntrack::timestampPath = saved_[1];
    conntrack::tablePath = saved_[2];
    conntrack::dumpFlows = dumpFlows_;
  }
  testsupport::TempDir dir_{"flows"};
  std::vector<std::string> saved_;
  std::function<Result<std::vector<Flow>>()> dumpFlows_;
};

// Fails every command, so the home networks stay empty and the test does not depend on the host's
// interfaces.
IPRunner noIP() {
  return [](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
    return base::errors::New("no ip here");
  };
}

TEST_F(FlowsAnswer, TableAndListener) {
  flowWatch fw(names(), noIP());
  Log log;
  // This listener fails at once, so listen() returns and leaves its message for the later answers.
  fw.listen(context::Background(), log.logger(), [](const context::Context&, dnswatch::Names&) {
    return base::errors::New("packet socket: operation not permitted");
  });
  EXPECT_TRUE(log.has("names for connections: packet socket: operation not permitted"));
  conntrack::dumpFlows = [] { return Result<std::vector<Flow>>(base::errors::New("netlink: refused")); };
  // With a null pulse there are no clients to match. The answer must carry both the table's error
  // and the listener's.
  std::string got = fw.flows(context::Background(), nullptr, at(0));
  EXPECT_EQ(got, R"({"unavailable":")" + conntrack::ErrNoTable.message() +
                     R"(; netlink said: netlink: refused","names":"packet socket: operation not permitted"})");
  // Accounting was found off and switched on.
  std::ifstream in(conntrack::acctPath);
  std::string acct;
  std::getline(in, acct);
  EXPECT_EQ(acct, "1");
  // With a table: the machine's own connection out (no home networks can
  // be read, so only "self" rows show).
  conntrack::dumpFlows = [] {
    Flow f = flow("tcp", "127.0.0.1", 1, "198.51.100.9", 443, "198.51.100.9", 443);
    return Result<std::vector<Flow>>(std::vector<Flow>{f});
  };
  got = fw.flows(context::Background(), nullptr, at(0));
  EXPECT_EQ(got, R"({"flows":[],"counting":true,"starts":true,"names":"packet socket: operation not permitted",)"
                 R"("named":0,"at":1700000000})");
}

}  // namespace
}  // namespace zevra::netmod
