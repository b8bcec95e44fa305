/*
 * Runs accepted and refused texts through Match, then checks the numbers captured from a dnsmasq
 * version line and the contents of the rule id set.
 */
#include "internal/broker/server/tables.h"

#include <gtest/gtest.h>

namespace zevra::broker::server {
namespace {

TEST(Tables, Patterns) {
  struct Case {
    // A reference, because RE2 objects cannot be copied; the accessors' statics outlive the table.
    const re2::RE2& re;
    std::string text;
    bool want;
  };
  // Many refused texts are near misses: a trailing newline, upper case, or a label of 64
  // characters where 63 pass.
  const Case cases[] = {
      {pauseMACRE(), "aa:bb:cc:00:11:22", true},
      {pauseMACRE(), "AA:BB:CC:00:11:22", false},
      {pauseMACRE(), "aa:bb:cc:00:11:22\n", false},
      {hostnameRE(), "zevra-box", true},
      {hostnameRE(), "zevra-", false},
      {hostnameRE(), std::string(63, 'a'), true},
      {hostnameRE(), std::string(64, 'a'), false},
      {moduleIDRE(), "n", false},
      {moduleIDRE(), "net", true},
      {moduleIDRE(), "1net", false},
      {unitRE(), "zevra-jellyfin.service", true},
      {unitRE(), "sshd.service", false},
      {certNameRE(), "home.example.org", true},
      {certNameRE(), "localhost", false},
      {certEmailRE(), "me@example.org", true},
      {certEmailRE(), "me @example.org", false},
      {upstreamRE(), "192.0.2.1#5353", true},
      {upstreamRE(), "resolver.example", false},
      {linuxNameRE(), "_zevra", true},
      {linuxNameRE(), "Root", false},
      {blockName(), "ads.example.com", true},
      {blockName(), "-ads.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re.pattern() + " " + c.text);
    EXPECT_EQ(Match(c.re, c.text), c.want);
  }
  int major = 0, minor = 0;
  // Calls RE2 directly because Match returns no captures. The capital D passes through (?i), and
  // the groups are parsed straight into the integers.
  EXPECT_TRUE(re2::RE2::PartialMatch("Dnsmasq version 2.89  Copyright (c)", dnsmasqVersionRE(), &major, &minor));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 89);
  EXPECT_EQ(wanAccessIDs.count("wan_zevra_redirect"), 1u);
  EXPECT_EQ(wanAccessIDs.size(), 3u);
}

}  // namespace
}  // namespace zevra::broker::server
