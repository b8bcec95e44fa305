#pragma once

// Arguments of "fw.ruleset.commit" for the tests that run a real broker:
// the default firewall with one more input rule, so a test can tell its
// change in the live ruleset.

#include <string>

#include "internal/base/json/json.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::testsupport {

inline std::string FirewallCommitArgs(const std::string& id, const std::string& port, int window_sec) {
  nftconf::Ruleset rs = nftconf::DayZero(443, 22, "lan0");
  nftconf::Rule rule;
  rule.ID = id;
  rule.Action = "accept";
  rule.Chain = "input";
  rule.Proto = "tcp";
  rule.Port = port;
  rs.Rules.push_back(rule);
  return R"({"model":)" + base::json::Marshal(rs).value_or("") + R"(,"window_sec":)" + std::to_string(window_sec) +
         "}";
}

// A router's model as an earlier version kept it, on LAN lan0 and uplink
// wan0, holding what the firewall page no longer takes: a forward on no
// port (web, tcp/80), one on the LAN port (inside, tcp/9999), one of
// "0443" (octal), a second forward of tcp/80 to the target given, and a
// drop from "010.0.0.1" as rules[5] (nope).
inline nftconf::Ruleset KeptDoubtfulModel(const std::string& second_target) {
  using nftconf::NATRule;
  nftconf::Ruleset rs = nftconf::DayZero(443, 22, "lan0");
  rs.NAT = {
      NATRule{"web", "forward", "", "", "", "tcp", "80", "192.168.77.165", "8000", "kept without a port"},
      NATRule{"inside", "forward", "lan0", "", "", "tcp", "9999", "192.168.77.165", "8000", ""},
      NATRule{"octal", "forward", "wan0", "", "", "tcp", "0443", "192.168.77.165", "8000", ""},
      NATRule{"again", "forward", "wan0", "", "", "tcp", "80", second_target, "", ""},
  };
  nftconf::Rule drop;
  drop.ID = "nope";
  drop.Action = "drop";
  drop.Chain = "input";
  drop.From = "010.0.0.1";
  rs.Rules.insert(rs.Rules.begin() + 5, drop);
  return rs;
}

}  // namespace zevra::testsupport
