/*
 * Checks target order, port speeds, ip's error text and the reachability answers, mostly against
 * exact strings. Canned runners take the place of ip, so the gateway cases need no network, and a
 * loopback listener gives an open port and then a refusing one. The last test joins two namespaces
 * and compares the answer read through ip with the one read through netlink.
 */
#include "internal/netmod/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/exec/exec.h"
#include "internal/base/net/net.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::netmod {
namespace {

namespace context = base::context;

// A runner that answers with the given JSON. It checks the arguments too, so a lookup that asks ip
// for something else fails the test.
IPRunner routes(const std::string& json) {
  return [json](const context::Context&, const std::vector<std::string>& args) -> Result<std::string> {
    EXPECT_EQ(args, (std::vector<std::string>{"-j", "route", "show", "default"}));
    return json;
  };
}
// A runner that can't deliver routes. With an explicit target the probe must still succeed, which
// shows that the target doesn't depend on a route lookup.
IPRunner failing() {
  return [](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
    return base::errors::New("exit status 1: no");
  };
}

std::string js(const Reach& r) { return base::json::Marshal(r).value(); }

TEST(LineTargets, GatewayFirstAndOnce) {
  auto names = [](const std::vector<netprobe::Target>& ts) {
    std::string out;
    for (const auto& t : ts) out += t.Addr + "/" + t.Role + " ";
    return out;
  };
  EXPECT_EQ(names(lineTargets("192.168.1.1")), "192.168.1.1/gateway 1.1.1.1/internet 9.9.9.9/internet ");
  // The gateway equals the first resolver: it keeps the gateway role and isn't listed again.
  EXPECT_EQ(names(lineTargets("1.1.1.1")), "1.1.1.1/gateway 9.9.9.9/internet ");
  EXPECT_EQ(names(lineTargets("")), "1.1.1.1/internet 9.9.9.9/internet ");
}

TEST(PortSpeed, FromSysfs) {
  testsupport::TempDir dir("speed");
  auto port = [&](const std::string& name, const std::string& speed) {
    std::filesystem::create_directories(dir.File(name));
    std::ofstream(dir.File(name + "/speed")) << speed;
  };
  port("eth0", "1000\n");
  port("eth1", "-1\n");
  port("eth2", "fast");
  // The file holds a well-formed 100, yet the table wants 0, so the name decides here and not the
  // speed text.
  port("eth0.10", "100\n");
  struct Case {
    const char* name;
    int64_t want;
  } cases[] = {{"eth0", 1000}, {"eth1", 0}, {"eth2", 0}, {"eth0.10", 0}, {"eth9", 0}, {"../eth0", 0}};
  for (const Case& c : cases) EXPECT_EQ(portSpeed(c.name, dir.Path()), c.want) << c.name;
}

TEST(RunIP, ErrorsCarryStandardError) {
  auto out = runIP(context::Background(), {"-j", "nonsense-object"});
  // Only a missing program skips the test; another kind of failure goes on to the checks below.
  if (!out.ok() && base::errors::Is(out.error(), base::exec::ErrNotFound)) GTEST_SKIP() << "ip is not installed";
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("exit status"), std::string::npos) << out.error().message();
  EXPECT_NE(out.error().message().find("nonsense-object"), std::string::npos) << out.error().message();
}

TEST(ProbeReach, TargetFromTheGateway) {
  EXPECT_EQ(js(probeReach(context::Background(), "", routes("[]"))),
            R"({"reachable":false,"detail":"there is no default route, so there is nothing to reach"})");
  // A failed lookup must give the same answer as an empty route list.
  EXPECT_EQ(js(probeReach(context::Background(), "", failing())),
            R"({"reachable":false,"detail":"there is no default route, so there is nothing to reach"})");
  // A port nobody listens on, on loopback: refused, so the host answered.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Port 0 let the kernel choose a free port. The address is copied because the same port is
  // probed again after Close, when it refuses.
  const std::string open_addr = l->Address().address;
  EXPECT_EQ(js(probeReach(context::Background(), open_addr, failing())),
            R"({"reachable":true,"target":")" + open_addr + R"("})");
  (void)l->Close();
  EXPECT_EQ(js(probeReach(context::Background(), open_addr, failing())),
            R"({"reachable":true,"target":")" + open_addr +
                R"(","detail":"the host answered but is not listening on that port"})");
}

// A silent host and the gateway's port 53, inside a namespace of the
// test's own.
TEST(ProbeReach, InANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testsupport::NetNamespace ns("reach"), peer("reachpeer");
  if (!ns.ok() || !peer.ok()) GTEST_SKIP() << ns.Why() << peer.Why();
  ASSERT_EQ(ns.Exec("ip link set lo up && ip link add name r0 type veth peer name r1 && ip link set dev r1 netns " +
                    peer.Name() + " && ip addr add 10.79.0.1/24 dev r0 && ip link set dev r0 up && "
                    "ip route add default via 10.79.0.2"),
            0);
  // The rule drops instead of rejecting, so port 7 stays silent. Port 53 matches no rule and has
  // no listener, so the peer's kernel refuses it.
  ASSERT_EQ(peer.Exec("ip link set lo up && ip addr add 10.79.0.2/24 dev r1 && ip link set dev r1 up && "
                      "nft add table inet t && nft add chain inet t c '{ type filter hook input priority 0; }' && "
                      "nft add rule inet t c ip saddr 10.79.0.1 tcp dport 7 drop"),
            0);
  std::vector<Reach> got;
  // setns moves only the calling thread, so the probes get a thread of their own and the main
  // thread keeps its namespace.
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    got.push_back(probeReach(context::Background(), "", runIP));       // the gateway, port 53: refused
    got.push_back(probeReach(context::Background(), "10.79.0.2:7", runIP));  // dropped: silent
    got.push_back(probeReach(context::Background(), ""));                    // the gateway read through netlink
  });
  t.join();
  // A failed ASSERT inside the thread only leaves the lambda, so this check stops the test before
  // got is indexed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(js(got[2]), js(got[0]));
  EXPECT_EQ(js(got[0]), R"({"reachable":true,"target":"10.79.0.2:53","detail":"the host answered but is not listening on that port"})");
  EXPECT_FALSE(got[1].reachable);
  EXPECT_EQ(got[1].target, "10.79.0.2:7");
  EXPECT_FALSE(got[1].detail.empty());
}

}  // namespace
}  // namespace zevra::netmod
