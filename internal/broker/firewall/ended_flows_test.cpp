/*
 * Checks which tracked connections onlyRemovedLetIn picks when a rule or a forward is taken away.
 * One fixed ruleset and one fixed table of flows serve all cases; each case edits a copy of the
 * ruleset, and the result is compared by source port, which is unique per flow. takesAway is
 * checked on the same pair of rulesets, since it answers for the rules alone and may be true when
 * no flow ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/broker/firewall/firewall.h"

namespace zevra::broker::firewall {
namespace {

nftconf::MachineFacts facts() {
  nftconf::MachineFacts m;
  m.Lan = "lan0";
  m.Uplink = "wan0";
  m.Own = {{"lan0", *base::net::Prefix::Parse("192.168.77.1/24")},
           {"wan0", *base::net::Prefix::Parse("203.0.113.2/24")}};
  return m;
}

conntrack::Flow flow(std::string proto, std::string src, uint16_t sport, std::string dst, uint16_t dport,
                     std::string rsrc = "", uint16_t rsport = 0) {
  conntrack::Flow f;
  f.Proto = std::move(proto);
  f.Src = std::move(src);
  f.SPort = sport;
  f.Dst = std::move(dst);
  f.DPort = dport;
  // Without rsrc the reply comes from the address first dialled, meaning no rewrite, which is how
  // onlyRemovedLetIn tells an input connection from a forwarded one. f.Dst is read because dst has
  // been moved from.
  f.RSrc = rsrc.empty() ? f.Dst : std::move(rsrc);
  f.RSPort = rsport == 0 ? dport : rsport;
  f.RDst = f.Src;
  f.RDPort = sport;
  return f;
}

nftconf::Rule accept(std::string id, std::string in, std::string proto, std::string port) {
  nftconf::Rule r;
  r.ID = std::move(id);
  r.Action = "accept";
  r.Chain = "input";
  r.In = std::move(in);
  r.Proto = std::move(proto);
  r.Port = std::move(port);
  return r;
}

// A router with a forward of tcp/8080 and udp/5300 to the LAN host and the
// web port open on the uplink; each case takes something away.
Ruleset before() {
  Ruleset rs = nftconf::DayZero(443, 22, "lan0");
  // Kept last, because the cases reach it with pop_back and back().
  rs.Rules.push_back(accept("wan_web", "wan0", "tcp", "443"));
  rs.NAT = {nftconf::NATRule{"web", "forward", "wan0", "", "", "tcp", "8080", "192.168.77.165", "8000", ""},
            nftconf::NATRule{"game", "forward", "wan0", "", "", "udp", "5300", "192.168.77.165", "", ""}};
  return rs;
}

TEST(EndedFlows, OnlyWhatTheRemovedRulesLetInEnds) {
  const conntrack::Flow through_web = flow("tcp", "203.0.113.1", 40000, "203.0.113.2", 8080, "192.168.77.165", 8000);
  const conntrack::Flow through_game = flow("udp", "203.0.113.1", 40001, "203.0.113.2", 5300, "192.168.77.165");
  const conntrack::Flow https_from_wan = flow("tcp", "203.0.113.1", 40002, "203.0.113.2", 443);
  const conntrack::Flow https_from_lan = flow("tcp", "192.168.77.20", 40003, "192.168.77.1", 443);
  const conntrack::Flow lan_out_8080 = flow("tcp", "192.168.77.20", 40004, "198.51.100.9", 8080);
  const conntrack::Flow lan_out_443 = flow("tcp", "192.168.77.20", 40005, "198.51.100.9", 443);
  const conntrack::Flow lan_to_host = flow("tcp", "192.168.77.20", 40006, "192.168.77.165", 8000);
  // Matches wan_web by address and port, and is left alone only because its source is one of the
  // machine's own addresses.
  const conntrack::Flow itself = flow("tcp", "203.0.113.2", 40007, "203.0.113.2", 443);
  const std::vector<conntrack::Flow> table = {through_web, through_game, https_from_wan, https_from_lan,
                                              lan_out_8080, lan_out_443, lan_to_host, itself};
  struct Case {
    const char* name;
    std::function<void(Ruleset&)> change;
    std::vector<uint16_t> ended;  // by source port
  };
  // With To changed to .166, the new forward no longer matches the flow's reply source .165, so
  // 40000 ends. In the last case 440-450 with no interface still covers 443, so 40002 stays.
  const std::vector<Case> cases = {
      {"nothing taken away", [](Ruleset&) {}, {}},
      {"a label changed", [](Ruleset& rs) { rs.NAT[0].Label = "said otherwise"; }, {}},
      {"the tcp forward removed", [](Ruleset& rs) { rs.NAT.erase(rs.NAT.begin()); }, {40000}},
      {"the udp forward removed", [](Ruleset& rs) { rs.NAT.pop_back(); }, {40001}},
      {"every forward removed", [](Ruleset& rs) { rs.NAT.clear(); }, {40000, 40001}},
      {"the forward sent elsewhere", [](Ruleset& rs) { rs.NAT[0].To = "192.168.77.166"; }, {40000}},
      {"the forward moved to another port", [](Ruleset& rs) { rs.NAT[0].Port = "8081"; }, {40000}},
      {"the uplink's web port closed", [](Ruleset& rs) { rs.Rules.pop_back(); }, {40002}},
      {"closed, but another rule still opens it",
       [](Ruleset& rs) { rs.Rules.back() = accept("anywhere_web", "", "tcp", "440-450"); }, {}},
  };
  const nftconf::MachineFacts m = facts();
  for (const Case& c : cases) {
    Ruleset after = before();
    c.change(after);
    std::vector<uint16_t> got;
    for (const conntrack::Flow& f : onlyRemovedLetIn(before(), after, table, m)) got.push_back(f.SPort);
    EXPECT_EQ(got, c.ended) << c.name;
    // The last case loses wan_web but ends nothing, so takesAway is true with an empty list; it is
    // recognised by its name, which must keep starting with "closed".
    EXPECT_EQ(takesAway(before(), after), !c.ended.empty() || std::string(c.name).starts_with("closed")) << c.name;
  }
}

}  // namespace
}  // namespace zevra::broker::firewall
