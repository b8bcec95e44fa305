// zevra-api against strangers who open many connections and send nothing,
// or only the first bytes of a TLS hello: the real program in a network
// namespace of its own, reached over HTTPS from a second namespace that
// stands for the WAN (addresses beyond a router, reached through a route)
// and the directly connected network between them (a device of the
// household's), and from its own loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/testsupport/api_program.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

using testsupport::NetNamespace;
using namespace std::chrono_literals;

constexpr const char* kApi = "10.77.0.1";  // the program's end of the link
constexpr const char* kLan = "10.77.0.2";  // a device on the same link

// Connections held open from the WAN namespace, closed with this object.
struct Held {
  std::vector<int> fds;
  std::vector<std::string> from;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
  // How many the program has not closed: those it closed have their end
  // of file (or reset) waiting.
  std::map<std::string, int> Open() const {
    std::map<std::string, int> open;
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open[from[i]];
    }
    return open;
  }
};

// Opens each connections from every source to the program's port and
// waits until each is connected; every other one then sends the first
// five bytes of a TLS hello and nothing more. Empty, or what went wrong.
std::string hold(const NetNamespace& wan, const std::vector<std::string>& sources, int each, Held* held,
                 const char* api = kApi) {
  std::string why;
  const std::string entered = wan.Within([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8443);
    ::inet_pton(AF_INET, api, &to.sin_addr);
    for (const std::string& src : sources) {
      for (int i = 0; i < each; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          why = "socket: " + std::string(std::strerror(errno));
          return;
        }
        held->fds.push_back(fd);
        held->from.push_back(src);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, src.c_str(), &me.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
          why = "connect from " + src + ": " + std::strerror(errno);
          return;
        }
      }
    }
  });
  if (!entered.empty()) return entered;
  if (!why.empty()) return why;
  // Connected once writable (the kernel finished the handshake, whether or
  // not the program has accepted yet).
  std::vector<bool> done(held->fds.size());
  size_t left = done.size();
  const bool all = testsupport::WaitFor(
      [&] {
        std::vector<pollfd> waiting;
        std::vector<size_t> at;
        for (size_t i = 0; i < done.size(); ++i) {
          if (!done[i]) waiting.push_back({held->fds[i], POLLOUT, 0}), at.push_back(i);
        }
        ::poll(waiting.data(), waiting.size(), 100);
        for (size_t k = 0; k < waiting.size(); ++k) {
          if (waiting[k].revents != 0) done[at[k]] = true, --left;
        }
        return left == 0;
      },
      120s);
  if (!all) return std::to_string(left) + " connections never connected";
  const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  for (size_t i = 0; i < held->fds.size(); i += 2) (void)::send(held->fds[i], hello, sizeof hello, MSG_NOSIGNAL);
  return "";
}

class Conns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!api_ns_.ok()) GTEST_SKIP() << api_ns_.Why();
    if (!wan_.ok()) GTEST_SKIP() << wan_.Why();
    ASSERT_EQ(testsupport::Veth(api_ns_, "wan0", std::string(kApi) + "/30", wan_, "up0", std::string(kLan) + "/30"), "");
    // The strangers: addresses of the WAN namespace's own, which the
    // program reaches through a route, as it would beyond its uplink.
    for (int i = 1; i <= 40; ++i) {
      strangers_.push_back("198.51.100." + std::to_string(i));
      ASSERT_EQ(wan_.Exec("ip addr add " + strangers_.back() + "/32 dev lo"), 0);
    }
    ASSERT_EQ(api_ns_.Exec(std::string("ip route add 198.51.100.0/24 via ") + kLan), 0);
    // This test's own descriptors: thousands of connections.
    rlimit rl;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 4096)
      GTEST_SKIP() << "this test holds thousands of connections; its hard limit is " << rl.rlim_cur;
  }

  // The program answers the household on loopback and on the directly
  // connected network, three times over while the connections are held.
  void expectAnswered(testsupport::ApiProgram& api) {
    testsupport::CallOptions opts;
    opts.anonymous = true;
    // A bound only for a program that never answers, far above an answer's
    // time; how long an answer takes is measured in the benchmarks.
    opts.curl = "-m 20";
    for (int round = 0; round < 3; ++round) {
      testsupport::APIReply home = api.Call("GET", "/api/health", "", opts);
      EXPECT_EQ(home.curl_exit, 0) << "round " << round << "\n" << api.Log();
      std::string code;
      wan_.Exec(std::string("curl -sk -o /dev/null -w '%{http_code}' -m 20 --interface ") + kLan + " https://" + kApi +
                    ":8443/api/health",
                &code);
      EXPECT_NE(code, "000") << "round " << round << " from the LAN\n" << api.Log();
    }
  }

  NetNamespace api_ns_{"zcapi"};
  NetNamespace wan_{"zcapw"};
  std::vector<std::string> strangers_;
};

TEST_F(Conns, StrangersHoldingConnectionsLeaveTheHouseholdAnswered) {
  struct Case {
    const char* name;
    const char* ulimit;  // the program's descriptor limits
    int sources;         // WAN addresses
    int each;            // connections from each
  };
  const Case cases[] = {
      // The soft limit a service starts with, under a higher hard one.
      {"600 from one address", "-Sn 1024", 1, 600},
      // No more than 1,024 at all, so the caps in all must hold.
      {"2000 from forty addresses", "-n 1024", 40, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ApiProgram api(api_ns_, "zcap", kApi);
    api.Ulimit(c.ulimit);
    ASSERT_EQ(api.Start(), "");
    Held held;
    ASSERT_EQ(hold(wan_, {strangers_.begin(), strangers_.begin() + c.sources}, c.each, &held), "");
    expectAnswered(api);
    // The newest over the caps were closed at once, unanswered; those it
    // kept are still held (the head's limit is seconds away), and never
    // more from one address than its cap.
    const std::map<std::string, int> open = held.Open();
    int total = 0;
    for (const auto& [from, n] : open) {
      EXPECT_LE(n, 64) << from;
      total += n;
    }
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 512);
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return api.Log().find("http: closed a connection from 198.51.100.") != std::string::npos;
    })) << api.Log();
    EXPECT_EQ(api.Log().find("too many open files"), std::string::npos) << api.Log();
  }
}

// A stranger who sends the first bytes of a hello and stops holds the
// connection only for the head's own limit (10 s), well short of the 30 s
// a request may take to read.
TEST_F(Conns, AHelloThatStopsIsCutAtTheHeadsLimit) {
  testsupport::ApiProgram api(api_ns_, "zcap", kApi);
  ASSERT_EQ(api.Start(), "");
  Held held;
  ASSERT_EQ(hold(wan_, {strangers_[0]}, 1, &held), "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return held.Open().empty(); }, 25s));
  EXPECT_NE(api.Log().find("TLS handshake error from 198.51.100.1:"), std::string::npos) << api.Log();
}

// With Router on, the neighbours on the uplink's own network (the
// provider's other customers, the building's network: ARP makes taking
// their addresses free) are no household: 120 of them, four connections
// each, fill what strangers may take and no more, and the LAN, on the
// port that is no uplink, is still answered. Nothing but the kernel tells
// the program which port the uplink is: no network module runs.
class RouterConns : public Conns {
 protected:
  // The program's uplink wan0 holds 203.0.113.1/24 and the default route;
  // the WAN namespace holds 120 neighbours on that network; the LAN port
  // lan0 leads to a device at 192.168.50.2. Router is on (the broker says
  // so), and no network module runs.
  void SetUp() override {
    Conns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!lan_.ok()) GTEST_SKIP() << lan_.Why();
    ASSERT_EQ(testsupport::Veth(api_ns_, "lan0", "192.168.50.1/24", lan_, "dev0", "192.168.50.2/24"), "");
    ASSERT_EQ(api_ns_.Exec("ip addr add 203.0.113.1/24 dev wan0 && ip route add default via 203.0.113.254"), 0);
    for (int i = 10; i < 130; ++i) {
      neighbours_.push_back("203.0.113." + std::to_string(i));
      ASSERT_EQ(wan_.Exec("ip addr add " + neighbours_.back() + "/24 dev up0"), 0);
    }
  }

  void startRouter(testsupport::ApiProgram& api) {
    std::filesystem::create_directories(api.File("modules/router"));
    std::ofstream(api.File("modules/router/module.json"))
        << R"({"id":"router","name":"Router","summary":"routes the home network","version":"1.0.0",)"
        << R"("api_version":1,"group":true,"default_off":true})";
    api.Broker().result("core.modules.state", R"({"modules":[{"id":"router","enabled":true}]})");
    ASSERT_EQ(api.Start(), "");
    ASSERT_TRUE(testsupport::WaitFor([&] {
      testsupport::APIReply m = api.Call("GET", "/api/modules");
      return m.body.find(R"("id":"router")") != std::string::npos &&
             m.body.find(R"("enabled":true)") != std::string::npos;
    })) << api.Log();
  }

  // A sign-in from the namespace ns at address from: the status and the
  // error's code.
  std::string signIn(const NetNamespace& ns, const std::string& from, const std::string& to,
                     const std::string& password) {
    std::string out;
    ns.Exec("curl -sk -m 20 --interface " + from + " -H 'Content-Type: application/json' -o /dev/null -w "
            "'%{http_code}' -d '{\"username\":\"ann\",\"password\":\"" + password + "\"}' https://" + to +
                ":8443/api/session",
            &out);
    return out;
  }

  NetNamespace lan_{"zcapl"};
  std::vector<std::string> neighbours_;
};

TEST_F(RouterConns, TheUplinksNeighboursCannotTakeTheLANsReserve) {
  testsupport::ApiProgram api(api_ns_, "zcap", kApi);
  // 400 in all, a quarter of them kept for home; the head's limit well
  // beyond the test's own steps.
  api.AddConf("http_max_conns = 400\nhttp_header_timeout = 30s\n");
  startRouter(api);
  NetNamespace& lan = lan_;
  const std::vector<std::string>& neighbours = neighbours_;

  Held held;
  ASSERT_EQ(hold(wan_, neighbours, 4, &held, "203.0.113.1"), "");
  // The program closes those over what strangers may hold as it takes
  // them in: 300 stay, the 100 kept for home are left free.
  auto open = [&] {
    int total = 0;
    for (const auto& [from, n] : held.Open()) total += n;
    return total;
  };
  EXPECT_TRUE(testsupport::WaitFor([&] { return open() <= 300; })) << open() << " are open\n" << api.Log();
  EXPECT_GT(open(), 0);
  for (int round = 0; round < 3; ++round) {
    std::string code;
    lan.Exec("curl -sk -o /dev/null -w '%{http_code}' -m 20 https://192.168.50.1:8443/api/health", &code);
    EXPECT_NE(code, "000") << "round " << round << " from the LAN\n" << api.Log();
  }
  EXPECT_NE(api.Log().find("the most for clients beyond the local networks"), std::string::npos) << api.Log();
}

// Nor do the uplink's neighbours count where the household's sign-ins
// count: five wrong passwords from one of them lock the account only for
// outside, and the LAN still signs in.
TEST_F(RouterConns, TheUplinksNeighboursLockOnlyTheOutside) {
  testsupport::ApiProgram api(api_ns_, "zcap", kApi);
  startRouter(api);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(signIn(wan_, neighbours_[0], "203.0.113.1", "wrong-" + std::to_string(i)), "401") << api.Log();
  }
  EXPECT_EQ(signIn(lan_, "192.168.50.2", "192.168.50.1", "ann-password-1"), "200") << api.Log();
}

}  // namespace
}  // namespace zevra
