/*
 * Tests the topology cache against a fake ip command and a fake clock. The machine struct answers
 * address and route queries, lets a test move or remove the default route, and counts address
 * reads, which shows whether an answer came from the cache.
 */
#include "internal/netmod/homecards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace zevra::netmod {
namespace {

namespace context = base::context;

std::string iface(int idx, const std::string& name, const std::string& addr) {
  return R"({"ifindex":)" + std::to_string(idx) + R"(,"ifname":")" + name +
         R"(","flags":["UP","LOWER_UP"],"mtu":1500,"operstate":"UP","address":"02:00:00:00:00:0)" +
         std::to_string(idx) + R"(","addr_info":[{"family":"inet","local":")" + addr +
         R"(","prefixlen":24,"scope":"global"}]})";
}

// A machine with lo, eth0 and eth1 whose default route the test moves.
struct machine {
  std::mutex mu;
  std::string dev = "eth0";
  std::atomic<int> reads{0};
  IPRunner ip() {
    return [this](const context::Context&, const std::vector<std::string>& args) -> Result<std::string> {
      // Only the address query is counted, so one overview read adds one; other commands get the
      // route answer.
      if (args == std::vector<std::string>{"-d", "-j", "-s", "addr", "show"}) {
        ++reads;
        return "[" + iface(1, "lo", "127.0.0.1") + "," + iface(2, "eth0", "192.168.1.2") + "," +
               iface(3, "eth1", "10.0.0.2") + "]";
      }
      std::lock_guard<std::mutex> lock(mu);
      // An empty dev stands for a machine without a default route.
      if (dev.empty()) return std::string("[]");
      return R"([{"dst":"default","gateway":"192.168.1.1","dev":")" + dev + R"("}])";
    };
  }
  void route(const std::string& d) {
    std::lock_guard<std::mutex> lock(mu);
    dev = d;
  }
};

TEST(HomeCards, TopologyIsCachedUntilForgotten) {
  machine m;
  base::time::FakeClock clock;
  homeCards cards(m.ip(), clock);
  auto [wan, names] = cards.topology(context::Background());
  EXPECT_EQ(wan, "eth0");
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1"}));
  m.route("eth1");
  clock.Advance(10 * base::time::kSecond);
  EXPECT_EQ(cards.topology(context::Background()).first, "eth0");  // cached
  EXPECT_EQ(m.reads, 1);
  cards.forgetTopology();
  EXPECT_EQ(cards.topology(context::Background()).first, "eth1");
  m.route("eth0");
  // Reuse needs an age below 30 s, so exactly 30 s forces a read. That is the third, after the
  // first call and the one after forgetTopology().
  clock.Advance(30 * base::time::kSecond);
  EXPECT_EQ(cards.topology(context::Background()).first, "eth0");  // stale after 30 s
  EXPECT_EQ(m.reads, 3);
}

TEST(HomeCards, LastWANOutlivesTheDefaultRoute) {
  machine m;
  base::time::FakeClock clock;
  homeCards cards(m.ip(), clock);
  EXPECT_EQ(cards.lastWAN(context::Background()), "eth0");
  m.route("");
  cards.forgetTopology();
  // This read stores an empty WAN in the cache, so the name expected next can only come from the
  // remembered one.
  EXPECT_EQ(cards.topology(context::Background()).first, "");
  EXPECT_EQ(cards.lastWAN(context::Background()), "eth0");
}

TEST(HomeCards, AFailedReadIsCachedToo) {
  std::atomic<int> calls{0};
  base::time::FakeClock clock;
  homeCards cards(
      [&](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
        ++calls;
        return base::errors::New("ip: not found");
      },
      clock);
  EXPECT_EQ(cards.topology(context::Background()), (std::pair<std::string, std::vector<std::string>>{}));
  EXPECT_EQ(cards.topology(context::Background()).second.size(), 0u);
  // The first failing command ends the read, and the second call at the same clock time uses the
  // cached failure.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zevra::netmod
