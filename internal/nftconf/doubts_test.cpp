/*
 * Checks which problems in a firewall model refuse a save and which are only reported. Each test
 * starts from kept(), changes a copy, and passes it to NewRefusals with a stored model, which
 * leaves out problems whose keys the stored model already has. Doubts takes no stored model and
 * returns the problems regardless. facts() and kept() belong together: the interface names,
 * subnets and the one stored forward decide which case trips which check, and why a pushed forward
 * is expected at nat[1]. The models stay in memory and nothing is loaded into nft.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/nftconf/nftconf.h"

namespace zevra::nftconf {
namespace {

using ::testing::HasSubstr;

MachineFacts facts() {
  MachineFacts m;
  m.Lan = "br0";
  m.Uplink = "eth0";
  m.Own = {{"br0", *base::net::Prefix::Parse("192.168.1.1/24")}, {"eth0", *base::net::Prefix::Parse("203.0.113.2/24")},
           {"lo", *base::net::Prefix::Parse("127.0.0.1/8")}};
  return m;
}

// NATRule is filled by position, and nearly everything here is a string, so fields put in another
// order could still compile while the values land in the wrong ones. The label stays empty.
NATRule fwd(std::string id, std::string in, std::string proto, std::string port, std::string to,
            std::string to_port = "") {
  return NATRule{std::move(id), "forward", std::move(in), "", "", std::move(proto), std::move(port), std::move(to),
                 std::move(to_port), ""};
}

// A router's model with one forward that every check lets through.
Ruleset kept() {
  // Ports 443 and 22 are the guarded ones that the range cases below run into; the stored forward
  // on 8080 covers neither, so it raises no problem itself.
  Ruleset rs = DayZero(443, 22, "br0");
  rs.NAT = {fwd("web", "eth0", "tcp", "8080", "192.168.1.10", "80")};
  return rs;
}

// Each case adds or changes one entry the page may no longer send: sent
// new, it is refused; kept as it was stored, it is only named.
TEST(Doubts, WhatThePageMayNoLongerAddIsRefusedNewAndNamedKept) {
  // change edits a fresh copy of kept(). field must match exactly, while says need only occur
  // somewhere in the message.
  struct Case {
    const char* name;
    std::function<void(Ruleset&)> change;
    std::string field, says;
  };
  // Each change must raise exactly one problem, so its other values are picked to pass. Target
  // cases listen on 9000, clear of the stored 8080. "0443" is reported only for its zero, because
  // the guarded-port check skips ports written that way. "8000-8100" overlaps 8080 but holds
  // neither 443 nor 22. The rules[5] and sets[0] cases need DayZero to give at least six rules and
  // one set.
  const std::vector<Case> cases = {
      {"a forward on no port", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "", "tcp", "80", "192.168.1.20")); },
       "nat[1].in", "the port it comes in on"},
      {"a forward on the LAN port", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "br0", "udp", "53", "192.168.1.20")); },
       "nat[1].in", "the house's own traffic"},
      {"a range holding the web port",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "440-450", "192.168.1.20")); }, "nat[1].port",
       "tcp/440-450 holds tcp/443"},
      {"a range holding the ssh port",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "20-30", "192.168.1.20")); }, "nat[1].port",
       "ssh port"},
      {"a port with a leading zero",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "0443", "192.168.1.20")); }, "nat[1].port",
       "0443 has a number with a leading zero"},
      {"a target port with a leading zero",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "192.168.1.20", "080")); },
       "nat[1].to_port", "leading zero"},
      {"a target with a leading zero",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "192.168.050.198")); }, "nat[1].to",
       "192.168.050.198 has a number with a leading zero"},
      {"a filter source with a leading zero", [](Ruleset& rs) { rs.Rules[5].From = "010.0.0.1"; }, "rules[5].from",
       "010.0.0.1 has a number with a leading zero"},
      {"a filter network length with a leading zero", [](Ruleset& rs) { rs.Rules[5].To = "!10.0.0.0/08"; },
       "rules[5].to", "leading zero"},
      {"a filter port with a leading zero", [](Ruleset& rs) { rs.Rules[5].Port = "022"; }, "rules[5].port",
       "leading zero"},
      {"a set entry with a leading zero", [](Ruleset& rs) { rs.Sets[0].Entries.push_back("198.051.100.7"); },
       "sets[0].entries", "leading zero"},
      {"a second forward of one port",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("again", "eth0", "tcp", "8080", "192.168.1.30")); }, "nat[1].port",
       "forwarded already by web"},
      {"an overlapping range",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("range", "eth0", "tcp", "8000-8100", "192.168.1.30")); }, "nat[1].port",
       "forwarded already by web"},
      {"a target on loopback", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "127.0.0.1")); },
       "nat[1].to", "talking to itself"},
      {"the IPv6 loopback", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "::1")); }, "nat[1].to",
       "talking to itself"},
      {"no address", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "0.0.0.0")); }, "nat[1].to",
       "no device's address"},
      {"the LAN's broadcast", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "192.168.1.255")); },
       "nat[1].to", "the LAN's broadcast address"},
      {"the router's LAN address",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "192.168.1.1")); }, "nat[1].to",
       "this machine's own address"},
      {"the router's uplink address",
       [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "203.0.113.2")); }, "nat[1].to",
       "this machine's own address"},
      {"a network", [](Ruleset& rs) { rs.NAT.push_back(fwd("f", "eth0", "tcp", "9000", "192.168.1.0/24")); },
       "nat[1].to", "is a network"},
  };
  const MachineFacts m = facts();
  // The starting model has no problem of its own, even against an empty stored one, so whatever
  // the loop finds comes from the case's change.
  ASSERT_TRUE(NewRefusals(kept(), kept(), m).empty());
  ASSERT_TRUE(NewRefusals(kept(), Ruleset(), m).empty());
  ASSERT_TRUE(Doubts(kept(), m).empty());
  for (const Case& c : cases) {
    Ruleset sent = kept();
    c.change(sent);
    ASSERT_TRUE(sent.Validate().empty()) << c.name << ": every render takes it";
    std::vector<ValidationError> refused = NewRefusals(sent, kept(), m);
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_EQ(refused[0].Field, c.field) << c.name;
    EXPECT_THAT(refused[0].Msg, HasSubstr(c.says)) << c.name;
    // Stored so, it is sent back as it is: nothing is refused, and the
    // page names it.
    EXPECT_TRUE(NewRefusals(sent, sent, m).empty()) << c.name;
    // So also with a new label on every entry and a new rule put first.
    Ruleset relabelled = sent;
    // The key of a rule or forward is built with its label cleared, and the overlap message names
    // the other forward by ID, so new labels leave the keys as they were.
    for (Rule& r : relabelled.Rules) r.Label = "said otherwise";
    for (NATRule& n : relabelled.NAT) n.Label = "said otherwise";
    // This moves the changed rules[5] to rules[6]. The place is in the reported field but not in
    // the key, so the moved entry still counts as kept.
    relabelled.Rules.insert(relabelled.Rules.begin(), DayZero(443, 22, "br0").Rules[0]);
    relabelled.Rules[0].ID = "first";
    EXPECT_TRUE(NewRefusals(relabelled, sent, m).empty()) << c.name;
    std::vector<ValidationError> named = Doubts(sent, m);
    ASSERT_EQ(named.size(), 1u) << c.name;
    // Both functions must give the same field and message for one problem.
    EXPECT_EQ(named[0], refused[0]) << c.name;
  }
}

// A forward kept, then one new forward of the same port: the new one is
// refused, wherever it stands, and two kept ones are only named.
TEST(Doubts, ADuplicateIsRefusedWhicheverOfTheTwoIsNew) {
  const MachineFacts m = facts();
  Ruleset sent = kept();
  // A forward is compared only with those before it, so the problem lands on the stored web, now
  // at nat[1], and not on the new entry. Its key includes the message naming "first", which the
  // stored model never produced, so it counts as new.
  sent.NAT.insert(sent.NAT.begin(), fwd("first", "eth0", "tcp", "8080", "192.168.1.30"));
  std::vector<ValidationError> refused = NewRefusals(sent, kept(), m);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Field, "nat[1].port");
  EXPECT_TRUE(NewRefusals(sent, sent, m).empty());
  // A kept forward without a port of its own listens on the uplink, so a
  // new one there is the same port.
  Ruleset old = kept();
  // The missing interface is itself a problem, but it is in both models and so is not refused. For
  // the overlap, an empty In is read as the uplink eth0, which equals the new forward's In.
  old.NAT[0].In = "";
  Ruleset more = old;
  more.NAT.push_back(fwd("second", "eth0", "tcp", "8080", "192.168.1.30"));
  refused = NewRefusals(more, old, m);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Field, "nat[1].port");
}

}  // namespace
}  // namespace zevra::nftconf
