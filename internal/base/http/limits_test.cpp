/*
 * Checks the caps by taking slots for addresses written as strings and comparing which were
 * refused. The first test runs a table of take sequences against one set of caps; the second
 * checks the text of a refusal and the spacing of log lines. Granted slots are kept in variables,
 * since dropping one would free its place and change the later answers.
 */
#include "internal/base/http/limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zevra::base::http {
namespace {

// Each case takes slots in order from a fresh set of caps (4 in all, 2 per
// client, 1 kept for near clients, 10.0.0.0/8 near) and says which were
// refused; "-" gives the slot taken just before back.
TEST(ConnLimits, CapsPerClientAndInAllKeepRoomForNearClients) {
  struct Case {
    const char* name;
    std::vector<std::string> takes;
    std::string refused;  // one letter a take: y (refused) or n
  };
  const Case cases[] = {
      {"one client up to its cap", {"203.0.113.1:1", "203.0.113.1:2", "203.0.113.1:3"}, "nny"},
      {"a mapped address is the same client",
       {"203.0.113.1:1", "[::ffff:203.0.113.1]:2", "[::ffff:203.0.113.1]:3"},
       "nny"},
      {"far clients leave the last slot to near ones",
       {"203.0.113.1:1", "203.0.113.2:1", "203.0.113.3:1", "203.0.113.4:1", "10.0.0.5:1", "10.0.0.6:1"},
       "nnnyny"},
      {"loopback is no single client", {"127.0.0.1:1", "127.0.0.1:2", "[::1]:3", "127.0.0.1:4"}, "nnnn"},
      {"nor is a proxy, though it counts in all",
       {"192.0.2.1:1", "192.0.2.1:2", "[::ffff:192.0.2.1]:3", "192.0.2.1:4", "10.0.0.5:1"},
       "nnnyn"},
      {"a slot given back is free again", {"203.0.113.1:1", "203.0.113.1:2", "-", "203.0.113.1:3"}, "nnn"},
      {"a peer with no address counts only in all", {"@a", "@b", "@c", "@d", "@e"}, "nnnyy"},
  };
  for (const Case& c : cases) {
    ConnLimits::Options o;
    o.most = 4;
    o.per_client = 2;
    o.kept_for_near = 1;
    o.near = [](const net::IP& ip) { return ip.IsLoopback() || (ip.Has4() && ip.As4()[0] == 10); };
    o.proxy = [](const net::IP& ip) { return ip == *net::IP::Parse("192.0.2.1"); };
    auto limits = std::make_shared<ConnLimits>(o);
    std::vector<std::shared_ptr<void>> held;
    std::string refused;
    for (const std::string& t : c.takes) {
      if (t == "-") {
        // Refused takes are not in held, so this drops the last slot granted.
        held.pop_back();
        continue;
      }
      // Fresh for each take, since Take writes why only when it refuses.
      std::string why;
      std::shared_ptr<void> slot = limits->Take(t, &why);
      refused += slot ? 'n' : 'y';
      EXPECT_EQ(why.empty(), slot != nullptr) << c.name << " " << t << ": " << why;
      if (slot) held.push_back(std::move(slot));
    }
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST(ConnLimits, SaysWhyAndLogsRarely) {
  ConnLimits::Options o;
  // With most left at 0, only the cap per client can refuse.
  o.per_client = 1;
  auto limits = std::make_shared<ConnLimits>(o);
  std::shared_ptr<void> first = limits->Take("198.51.100.7:40000", nullptr);
  ASSERT_TRUE(first);
  std::string why;
  EXPECT_FALSE(limits->Take("198.51.100.7:40001", &why));
  EXPECT_EQ(why, "1 connections from 198.51.100.7 are open, the most for one client");
  EXPECT_TRUE(limits->ShouldLog());
  EXPECT_FALSE(limits->ShouldLog());
  // No elapsed time is less than zero, so a zero interval lets the call through at once.
  EXPECT_TRUE(limits->ShouldLog(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace zevra::base::http
