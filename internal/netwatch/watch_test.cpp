// The watchers against the kernel, inside network namespaces of the
// test's own: links, addresses and routes are changed there only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/netwatch/netwatch.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::netwatch {
namespace {

namespace context = base::context;
using testsupport::NetNamespace;
using testsupport::WaitFor;

// Runs fn on a thread that has entered the namespace.
std::thread inNamespace(const NetNamespace& ns, std::function<void()> fn) {
  // The name is copied, so the thread does not depend on the caller's object. setns moves only the
  // calling thread, and a netlink socket belongs to the namespace its thread was in when it was
  // opened, so fn must open its sockets here.
  return std::thread([name = ns.Name(), fn = std::move(fn)] {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed assertion leaves only this thread's function: fn is then never run, and the test
    // sees that as a watcher that reports nothing.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    close(fd);
    fn();
  });
}

// The changes a watcher handed over, kept for the test to look at.
struct Collector {
  // Guards all the fields below: add runs on the watcher's thread, the other methods on the
  // test's.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> seen;
  bool hold = false;     // the callback waits while set
  bool holding = false;  // it is waiting now
  // Stores the batch before it waits, so has can find it while the callback is held. The wait
  // gives up the mutex, which lets the test look at holding and call release meanwhile.
  void add(const std::vector<Change>& batch) {
    std::unique_lock<std::mutex> lock(mu);
    seen.insert(seen.end(), batch.begin(), batch.end());
    holding = hold;
    cv.wait(lock, [&] { return !hold; });
    holding = false;
  }
  // The predicate runs under the mutex, so it must not call back into the collector.
  bool has(const std::function<bool(const Change&)>& pred) {
    std::lock_guard<std::mutex> lock(mu);
    return std::any_of(seen.begin(), seen.end(), pred);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::string dump() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const Change& c : seen) out += base::json::Marshal(c).value() + "\n";
    return out;
  }
};

// Two namespaces joined by a veth pair: end a stays in ns_, where the watcher runs, and end b goes
// to peer_ with 10.77.0.2. Taking b down there is how a test removes the carrier of a.
class WatchInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns_.ok()) GTEST_SKIP() << ns_.Why();
    if (!peer_.ok()) GTEST_SKIP() << peer_.Why();
    ASSERT_EQ(ns_.Exec("ip link set lo up && ip link add name a type veth peer name b && ip link set dev b netns " +
                       peer_.Name() + " && ip link set dev a up"),
              0);
    ASSERT_EQ(peer_.Exec("ip link set lo up && ip addr add 10.77.0.2/24 dev b && ip link set dev b up"), 0);
  }
  void TearDown() override {
    // This also runs after a skipped SetUp or a failed assertion, so the context and the thread
    // may never have been made.
    if (cancel_) cancel_();
    if (watcher_.joinable()) {
      // A test that failed while the callback was held would leave the watcher waiting for good;
      // releasing it lets Watch return and the join finish.
      got_.release();
      EXPECT_TRUE(WaitFor([&] { return returned_.load(); })) << "Watch did not return after its context ended";
      watcher_.join();
      // result_ is a plain field written by the watcher's thread, so it is read only after the
      // join.
      EXPECT_TRUE(result_.ok()) << result_.message();
    }
  }
  // Starts Watch on its own thread and returns once it is known to be listening; changes a test
  // wants reported must come after this.
  void start() {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    // The context is copied into the thread, which outlives this function's locals.
    watcher_ = inNamespace(ns_, [this, ctx = ctx] {
      result_ = Watch(ctx, [this](const std::vector<Change>& b) { got_.add(b); });
      returned_ = true;
    });
    // The watcher reports nothing it found in its first dump, so it is
    // ready once a change made now comes through.
    ASSERT_TRUE(WaitFor([&] {
      // Repeated at each poll, because a probe made before the watcher has subscribed is never
      // reported. Adding and deleting in one go leaves the namespace as it was.
      ns_.Exec("ip addr add 10.250.0.1/32 dev lo; ip addr del 10.250.0.1/32 dev lo");
      return got_.has([](const Change& c) { return c.Kind == "address" && c.Addr == "10.250.0.1"; });
    })) << got_.dump();
    // Drops the probes seen so far. A late one may still arrive, so the tests look for their own
    // addresses and links.
    got_.clear();
  }

  NetNamespace ns_{"nw"};
  NetNamespace peer_{"nwpeer"};
  Collector got_;
  context::CancelFunc cancel_;
  std::thread watcher_;
  std::atomic<bool> returned_{false};
  Error result_;
};

// Each step waits for its change before the next is made, so the kinds are checked one at a time
// against a watcher that stays up throughout.
TEST_F(WatchInNamespace, LinksAddressesRoutesNeighbours) {
  start();
  // The peer's end goes down: ours loses its carrier while it stays up.
  ASSERT_EQ(peer_.Exec("ip link set dev b down"), 0);
  ASSERT_TRUE(WaitFor([&] { return got_.has([](const Change& c) { return c.Kind == "link" && c.Iface == "a" && !c.Up; }); }))
      << got_.dump();
  ASSERT_EQ(peer_.Exec("ip link set dev b up"), 0);
  ASSERT_TRUE(WaitFor([&] { return got_.has([](const Change& c) { return c.Kind == "link" && c.Iface == "a" && c.Up; }); }))
      << got_.dump();

  ASSERT_EQ(ns_.Exec("ip addr add 10.77.0.1/24 dev a"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return got_.has([](const Change& c) {
      return c.Kind == "address" && c.Iface == "a" && c.Addr == "10.77.0.1" && c.Prefix == 24 && c.Added;
    });
  })) << got_.dump();

  ASSERT_EQ(ns_.Exec("ip route add default via 10.77.0.2 dev a metric 10"), 0);
  // Another metric lets this default stand beside the first; with the same one the kernel would
  // refuse it as already there. Remaining then goes from 2 to 1 to 0 as the two are added and
  // removed.
  ASSERT_EQ(ns_.Exec("ip route add default via 10.77.0.3 dev a metric 20"), 0);
  ASSERT_TRUE(WaitFor([&] { return got_.has([](const Change& c) { return c.Kind == "route" && c.Added && c.Remaining == 2; }); }))
      << got_.dump();
  ASSERT_EQ(ns_.Exec("ip route del default via 10.77.0.3 dev a metric 20"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return got_.has([](const Change& c) { return c.Kind == "route" && !c.Added && c.Addr == "10.77.0.3" && c.Remaining == 1; });
  })) << got_.dump();
  ASSERT_EQ(ns_.Exec("ip route del default via 10.77.0.2 dev a metric 10"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return got_.has([](const Change& c) { return c.Kind == "route" && !c.Added && c.Addr == "10.77.0.2" && c.Remaining == 0; });
  })) << got_.dump();

  std::string peer_mac;
  ASSERT_EQ(peer_.Exec("cat /sys/class/net/b/address", &peer_mac), 0);
  // Six pairs of digits and five colons are 17 characters; the cut drops the newline that cat
  // leaves.
  peer_mac = peer_mac.substr(0, 17);
  // Any datagram to the peer makes the kernel resolve its address.
  ASSERT_TRUE(WaitFor([&] {
    ns_.Exec("bash -c 'echo x > /dev/udp/10.77.0.2/9' 2>/dev/null");
    return got_.has([&](const Change& c) { return c.Kind == "neighbour" && c.Added && c.MAC == peer_mac && c.Iface == "a"; });
  })) << got_.dump();
}

TEST_F(WatchInNamespace, RouteGoneWithItsAddressIsReported) {
  // The route is made before the watcher starts, so it belongs to the first reading and only its
  // removal can be reported.
  ASSERT_EQ(ns_.Exec("ip addr add 10.77.0.1/24 dev a && ip route add default via 10.77.0.2 dev a"), 0);
  start();
  // Removing the address takes the route with it without a route
  // notification of its own; the re-read after the address change finds it.
  ASSERT_EQ(ns_.Exec("ip addr del 10.77.0.1/24 dev a"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return got_.has([](const Change& c) { return c.Kind == "route" && !c.Added && c.Addr == "10.77.0.2"; });
  })) << got_.dump();
}

TEST_F(WatchInNamespace, OverflowIsAnsweredWithADiff) {
  SetReceiveBufferForTest(1);  // the kernel's smallest
  start();
  // The socket took its size when it was opened, so the usual value can be put back now for the
  // watchers of later tests.
  SetReceiveBufferForTest(1 << 20);
  // The probes in start may already have overflowed the small buffer, so the test looks for a rise
  // from here and not for a value above zero.
  const int before = OverflowsForTest();
  {
    std::lock_guard<std::mutex> lock(got_.mu);
    got_.hold = true;
  }
  // One change is enough to bring the watcher into the callback. Once holding is set it is no
  // longer receiving, so what follows piles up in the socket.
  ASSERT_EQ(ns_.Exec("ip addr add 10.251.0.1/32 dev lo"), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(got_.mu);
    return got_.holding;
  }));
  // A burst while the callback holds the reader up.
  std::string batch;
  for (int i = 1; i <= 200; ++i) batch += "addr add 10.252." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev lo\n";
  testsupport::TempDir dir("netwatch");
  std::ofstream(dir.File("batch")) << batch;
  ASSERT_EQ(ns_.Exec("ip -batch " + dir.File("batch")), 0);
  got_.release();
  // The overflow is noticed only when the watcher receives again, hence after the release. The
  // last address may then come from the difference or from a later notification; either will do.
  ASSERT_TRUE(WaitFor([&] { return OverflowsForTest() > before; }));
  ASSERT_TRUE(WaitFor([&] {
    return got_.has([](const Change& c) { return c.Kind == "address" && c.Addr == "10.252.0.200" && c.Added; });
  })) << got_.dump();
}

TEST(WatchConntrack, NudgesAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetNamespace ns("nwct");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  // The rule on the connection state makes the kernel track connections in this namespace; without
  // tracking there would be no events to wait for.
  ASSERT_EQ(ns.Exec("ip link set lo up && nft add table ip t && "
                    "nft add chain ip t c '{ type filter hook output priority 0; }' && "
                    "nft add rule ip t c ct state new accept"),
            0);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<int> nudges{0};
  std::atomic<bool> returned{false};
  Error result;
  std::thread t = inNamespace(ns, [&, ctx = ctx] {
    result = WatchConntrack(ctx, [&](int n) { nudges += n; });
    returned = true;
  });
  // New connections (datagrams) on loopback inside the namespace, until one is seen.
  EXPECT_TRUE(WaitFor([&] {
    ns.Exec("bash -c 'echo x > /dev/udp/127.0.0.1/9' 2>/dev/null");
    // Also stops when the watcher has returned, so an early error shows at once and not after the
    // whole wait.
    return nudges.load() > 0 || returned.load();
  }));
  // Once the thread runs, the checks are EXPECT and not ASSERT: leaving before the join would
  // destroy a running std::thread, which ends the program.
  EXPECT_GT(nudges.load(), 0);
  cancel();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  t.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST(WatchFile, RewriteAndRenameOfTheFile) {
  testsupport::TempDir dir("watchfile");
  const std::string path = dir.File("dnsmasq.leases");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::mutex mu;
  std::vector<std::string> contents;  // what the file held at each call
  std::atomic<bool> returned{false};
  Error result;
  std::thread t([&, ctx = ctx] {
    // The callback gets no detail of the event, so it reads the whole file each time. It may catch
    // a file just truncated; that text is kept too and does no harm, as saw looks for an exact
    // match.
    result = WatchFile(ctx, path, [&] {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::lock_guard<std::mutex> lock(mu);
      contents.push_back(text);
    });
    returned = true;
  });
  auto saw = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(contents.begin(), contents.end(), text) != contents.end();
  };
  int n = 0;
  ASSERT_TRUE(WaitFor([&] {
    // The watch may not be in place for the first writes, so they go on until one is seen. The
    // growing number tells each write from the one before.
    std::ofstream(path) << "rewrite " << ++n;
    return saw("rewrite " + std::to_string(n));
  }));
  // The stream is a temporary, closed at the end of the statement, so the text is complete before
  // the rename. Its events carry the name "staged" and are ignored.
  std::ofstream(dir.File("staged")) << "moved";
  ASSERT_EQ(std::rename(dir.File("staged").c_str(), path.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return saw("moved"); }));
  cancel();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  t.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST(WatchFile, OnlyRecordsNamingTheFile) {
  // Builds one record as mentions expects it: 16 bytes of header with the padded length at offset
  // 12, then the name filled up with NULs to that length.
  auto record = [](const std::string& name, uint32_t padded) {
    std::string r(16, '\0');
    std::memcpy(&r[12], &padded, 4);
    std::string n = name;
    n.resize(padded, '\0');
    return r + n;
  };
  EXPECT_TRUE(mentions(record("dnsmasq.leases", 16), "dnsmasq.leases"));
  // The file's name is a prefix of this one, so a comparison of beginnings alone would wrongly
  // match.
  EXPECT_FALSE(mentions(record("dnsmasq.leases.tmp", 32), "dnsmasq.leases"));
  EXPECT_FALSE(mentions(record("other", 16), "dnsmasq.leases"));
  // The second record starts at byte 32, so this holds only if the walk steps over the first one
  // correctly.
  EXPECT_TRUE(mentions(record("other", 16) + record("dnsmasq.leases", 16), "dnsmasq.leases"));
  // A record without a name has length 0; it must neither match nor stop the walk from ending.
  EXPECT_FALSE(mentions(record("", 0), "dnsmasq.leases"));
}

TEST(WatchFile, MissingDirectoryIsAPathError) {
  // Adding the watch fails before the loop is reached, so a context that never ends is fine here.
  // The message names the directory, since that is what is watched.
  Error err = WatchFile(context::Background(), "/nonexistent-zevra/x", [] {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "inotify /nonexistent-zevra: no such file or directory");
}

}  // namespace
}  // namespace zevra::netwatch
