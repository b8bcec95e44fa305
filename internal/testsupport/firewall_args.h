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

}  // namespace zevra::testsupport
