/*
 * Checks Interfaces against canned `ip` output, runIP against a real shell, and findIP against the
 * machine it runs on. link builds single interfaces as JSON and recorded stands in for the runner,
 * so the role tests need neither network nor `ip`.
 */
#include "internal/fwmod/fwmod.h"

#include <gtest/gtest.h>

namespace zevra::fwmod {
namespace {

using base::errors::Result;

// One element of the `ip addr` array. An empty info leaves linkinfo out and an empty addr gives an
// empty addr_info. The flag UP is the same for each link, so a difference in "up" has to come from
// state.
std::string link(int index, const std::string& name, const std::string& state, const std::string& info,
                 const std::string& addr, int prefix) {
  std::string addrs = addr.empty() ? "" : R"({"family":"inet","local":")" + addr + R"(","prefixlen":)" +
                                              std::to_string(prefix) + R"(,"scope":"global"})";
  return R"({"ifindex":)" + std::to_string(index) + R"(,"ifname":")" + name + R"(","flags":["UP"],"mtu":1500,)" +
         R"("operstate":")" + state + R"(")" + (info.empty() ? "" : ",\"linkinfo\":" + info) +
         R"(,"addr_info":[)" + addrs + "]}";
}

// The recorded output of both ip calls, keyed by their first argument.
RunIP recorded(std::string addrs, Result<std::string> route) {
  return [addrs = std::move(addrs), route = std::move(route)](const base::context::Context&,
                                                             const std::vector<std::string>& args) {
    // Interfaces starts the address query with "-d" and the route query with "-j"; any first
    // argument but "-d" gets the route.
    return args[0] == "-d" ? Result<std::string>(addrs) : route;
  };
}

TEST(Interfaces, RolesFromRecordedOutput) {
  const std::string addrs =
      "[" + link(1, "lo", "UNKNOWN", "", "127.0.0.1", 8) + "," + link(2, "eth0", "UP", "", "203.0.113.7", 24) + "," +
      link(3, "lan0", "UP", "", "192.168.1.1", 24) + "," + link(4, "eth2", "DOWN", "", "198.51.100.9", 24) + "," +
      link(5, "wg0", "UNKNOWN", R"({"info_kind":"wireguard"})", "10.8.0.1", 24) + "," +
      link(6, "lan0.20", "UP", R"({"info_kind":"vlan","info_data":{"protocol":"802.1Q","id":20}})", "10.20.0.1", 24) +
      "," + link(7, "br0", "UP", R"({"info_kind":"bridge"})", "192.168.9.1", 24) + "," +
      link(8, "veth0", "UP", R"({"info_kind":"veth"})", "", 0) + "]";
  const std::string route = R"([{"dst":"default","gateway":"203.0.113.1","dev":"eth0"}])";
  base::context::Context ctx;
  // The rows come by name, not by index: eth2 (4) stands before lan0 (3). lo, br0 and veth0 get no
  // row, and wg0 counts as up although its state is UNKNOWN.
  EXPECT_EQ(Interfaces(ctx, recorded(addrs, route)),
            R"({"interfaces":[{"name":"eth0","role":"wan","up":true},{"name":"eth2","role":"unused","up":false},)"
            R"({"name":"lan0","role":"lan","up":true},{"name":"lan0.20","role":"lan","up":true},)"
            R"({"name":"wg0","role":"tunnel","up":true}]})");
  // Without the default route nobody is the egress: a public address is
  // then only unused.
  EXPECT_EQ(Interfaces(ctx, recorded(addrs, base::errors::New("exit status 1"))),
            R"({"interfaces":[{"name":"eth0","role":"unused","up":true},{"name":"eth2","role":"unused","up":false},)"
            R"({"name":"lan0","role":"lan","up":true},{"name":"lan0.20","role":"lan","up":true},)"
            R"({"name":"wg0","role":"tunnel","up":true}]})");
  // With loopback alone the list is empty but present, which differs from "unavailable".
  EXPECT_EQ(Interfaces(ctx, recorded("[" + link(1, "lo", "UNKNOWN", "", "127.0.0.1", 8) + "]", route)),
            R"({"interfaces":[]})");
}

TEST(Interfaces, FailuresOfIp) {
  base::context::Context ctx;
  RunIP failing = [](const base::context::Context&, const std::vector<std::string>&) -> Result<std::string> {
    return base::errors::New("exit status 1: Object \"addr\" is unknown");
  };
  EXPECT_EQ(Interfaces(ctx, failing), R"({"unavailable":"exit status 1: Object \"addr\" is unknown"})");
  // Only the start is compared, since the rest is the parser's own wording. The route is not asked
  // for, because parsing the addresses fails first.
  EXPECT_NE(Interfaces(ctx, recorded("not json", std::string("[]"))).find(R"({"unavailable":")"), std::string::npos);

  // The real runner: standard error joins the failure's text.
  Result<std::string> out = runIP("/bin/sh")(ctx, {"-c", "echo '  bad thing  ' >&2; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "exit status 3: bad thing");
  // With nothing on standard error the message must not end in a bare ": ".
  out = runIP("/bin/sh")(ctx, {"-c", "exit 2"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "exit status 2");
  out = runIP("/bin/sh")(ctx, {"-c", "echo '[]'"});
  ASSERT_TRUE(out.ok());
  // Standard output comes back untrimmed, with its newline.
  EXPECT_EQ(*out, "[]\n");
}

// Resolving the answer again must change nothing, which shows that no link is left in it. A
// machine without `ip` skips the test.
TEST(FindIP, AnAbsolutePathWithoutLinks) {
  std::string ip = findIP();
  if (ip == "ip") GTEST_SKIP() << "no ip program on this machine";
  EXPECT_EQ(ip.front(), '/');
  char buf[PATH_MAX];
  ASSERT_NE(::realpath(ip.c_str(), buf), nullptr);
  EXPECT_EQ(ip, buf);
}

}  // namespace
}  // namespace zevra::fwmod
