/*
 * Tests the accountant in two ways. Most tests run a small shell script in place of nft and check
 * how often it was called, what was logged and whether counts are offered. The last one loads the
 * real table inside a network namespace and sends traffic through it, and is skipped where the
 * machine cannot do that.
 */
#include "internal/netmod/accounting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/testsupport/netns.h"
#include "internal/netmod/testlog_test.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::netmod {
namespace {

namespace context = base::context;

// An nft stand-in that records each call and fails while a file says so.
class StandinNft {
 public:
  // The script appends its arguments as one line to "calls", drains stdin as the table text is
  // piped to it, and exits 1 if the "fail" file exists. The call is recorded before that check, so
  // failed loads are counted too.
  StandinNft() {
    std::ofstream(dir_.File("nft")) << "#!/bin/sh\n"
                                    << "echo \"$*\" >> '" << dir_.File("calls") << "'\n"
                                    << "cat > /dev/null\n"
                                    << "if [ -e '" << dir_.File("fail") << "' ]; then echo 'Error: no' >&2; exit 1; fi\n";
    // The script is run directly as a command, so it needs the execute bit.
    chmod(dir_.File("nft").c_str(), 0755);
  }
  std::vector<std::string> argv() const { return {dir_.File("nft")}; }
  void failing() { std::ofstream(dir_.File("fail")) << "x"; }
  // Counts one line per call. Before the first call there is no file, the read fails at once and
  // the count is 0.
  int calls() {
    std::ifstream in(dir_.File("calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  testsupport::TempDir dir_{"nftstandin"};
};

TEST(Accountant, LoadsOnlyWhenTheSetChanges) {
  StandinNft nft;
  Log log;
  accountant acct(log.logger(), nft.argv());
  EXPECT_FALSE(acct.running());
  // Before a load, read returns without starting nft, which the count of 0 below confirms.
  EXPECT_FALSE(acct.read(context::Background(), {"10.0.0.1"}).has_value());
  EXPECT_EQ(nft.calls(), 0);
  acct.reconcile(context::Background(), {"10.0.0.1", "10.0.0.2"});
  EXPECT_TRUE(acct.running());
  // The same two addresses, reordered, with a leading space, a duplicate and an empty entry. They
  // render to the same text, so the count stays at 1.
  acct.reconcile(context::Background(), {"10.0.0.2", " 10.0.0.1", "10.0.0.2", ""});
  EXPECT_EQ(nft.calls(), 1);
  acct.reconcile(context::Background(), {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(nft.calls(), 2);
  EXPECT_TRUE(log.has("accounting: counting 3 address(es)"));
}

TEST(Accountant, AFailedLoadStopsForGood) {
  StandinNft nft;
  Log log;
  accountant acct(log.logger(), nft.argv());
  nft.failing();
  acct.reconcile(context::Background(), {"10.0.0.1"});
  EXPECT_FALSE(acct.running());
  // The script writes "Error: no" to stderr; it shows up here because the load merges stderr into
  // stdout, and its newline is trimmed.
  EXPECT_TRUE(log.has("accounting: nft -f failed, not retrying: exit status 1: Error: no"));
  acct.reconcile(context::Background(), {"10.0.0.2"});
  // The one call is the failed load. Neither the second reconcile nor the read after it adds
  // another.
  EXPECT_EQ(nft.calls(), 1);
  EXPECT_FALSE(acct.read(context::Background(), {"10.0.0.1"}).has_value());
}

TEST(Accountant, ARefusedListStopsForGood) {
  StandinNft nft;
  Log log;
  accountant acct(log.logger(), nft.argv());
  // The list is refused while rendering, before any command starts, so the call count stays 0 even
  // after a good list follows.
  acct.reconcile(context::Background(), {"router"});
  EXPECT_TRUE(log.has(R"(accounting: refusing to install: nftacct: "router" is not an IP address)"));
  acct.reconcile(context::Background(), {"10.0.0.2"});
  EXPECT_EQ(nft.calls(), 0);
  EXPECT_FALSE(acct.running());
}

// A client that hangs up while the table loads ends the request's
// context; that must not switch accounting off for the process's life.
TEST(Accountant, ACallerThatWentAwayDoesNotDisable) {
  StandinNft nft;
  Log log;
  accountant acct(log.logger(), nft.argv());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  acct.reconcile(ctx, {"10.0.0.1"});
  EXPECT_FALSE(acct.running());
  EXPECT_FALSE(log.has("not retrying"));
  acct.reconcile(context::Background(), {"10.0.0.1"});
  EXPECT_TRUE(acct.running());
  EXPECT_EQ(nft.calls(), 1);
}

// The real table in a router namespace between two host namespaces:
// forwarded traffic raises the counters read returns.
TEST(Accountant, CountsForwardedTrafficInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  testsupport::NetNamespace router("acctr"), a("accta"), b("acctb");
  for (auto* ns : {&router, &a, &b}) {
    if (!ns->ok()) GTEST_SKIP() << ns->Why();
  }
  // Two veth pairs, ra to ha and rb to hb: the router keeps ra and rb, and the other ends move
  // into the host namespaces. Forwarding is switched on so that packets can pass between the two
  // subnets.
  ASSERT_EQ(router.Exec("ip link add name ra type veth peer name ha && ip link add name rb type veth peer name hb && "
                        "ip link set dev ha netns " + a.Name() + " && ip link set dev hb netns " + b.Name() + " && "
                        "ip addr add 10.61.1.1/24 dev ra && ip addr add 10.61.2.1/24 dev rb && "
                        "ip link set dev ra up && ip link set dev rb up && sysctl -qw net.ipv4.ip_forward=1"),
            0);
  // Each host's default route is the router's address on its own side, so traffic between them has
  // to cross the namespace that holds the counters.
  ASSERT_EQ(a.Exec("ip addr add 10.61.1.2/24 dev ha && ip link set dev ha up && ip route add default via 10.61.1.1"), 0);
  ASSERT_EQ(b.Exec("ip addr add 10.61.2.2/24 dev hb && ip link set dev hb up && ip route add default via 10.61.2.1"), 0);
  Log log;
  // The command prefix makes nft run inside the router's namespace, so the machine's own tables
  // are left alone.
  accountant acct(log.logger(), {"ip", "netns", "exec", router.Name(), "nft"});
  acct.reconcile(context::Background(), {"10.61.1.2", "10.61.2.2"});
  ASSERT_TRUE(acct.running()) << log.text;
  std::string listing;
  ASSERT_EQ(router.Exec("nft list table inet zevra_acct", &listing), 0);
  EXPECT_NE(listing.find("counter name \"zevra_10_61_1_2_out\""), std::string::npos) << listing;
  // Every poll sends another datagram, since one may be lost while the links come up. In the pair,
  // first is bytes in and second bytes out, so one packet from a to b should raise second for a
  // and first for b.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    a.Exec("bash -c 'echo hello > /dev/udp/10.61.2.2/9' 2>/dev/null");
    auto counts = acct.read(context::Background(), {"10.61.1.2", "10.61.2.2"});
    return counts && counts->second["10.61.1.2"] > 0 && counts->first["10.61.2.2"] > 0;
  }));
  // The same set again loads nothing, so the counters keep counting.
  acct.reconcile(context::Background(), {"10.61.2.2", "10.61.1.2"});
  auto counts = acct.read(context::Background(), {"10.61.1.2", "10.61.2.2"});
  ASSERT_TRUE(counts.has_value());
  EXPECT_GT(counts->second["10.61.1.2"], 0u);
}

}  // namespace
}  // namespace zevra::netmod
