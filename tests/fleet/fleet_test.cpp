// Two zevra-api programs, each in a network namespace of its own joined by
// one veth pair (lan0 and lan1), with their own databases, fleet
// directories and certificates: they find each other by mDNS, answer a
// legacy DNS client, pair through the real routes, and say goodbye when
// they stop. Nothing here touches the machine's own network.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/http/conn.h"
#include "internal/base/json/value.h"
#include "internal/fleet/fleet.h"
#include "internal/mdns/mdns.h"
#include "internal/testsupport/api_program.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

namespace json = base::json;
namespace http = base::http;
using base::errors::Result;
using testing::HasSubstr;

// One zevra-api in its namespace, with a signed-in administrator.
class Zevra : public testsupport::ApiProgram {
 public:
  Zevra(const testsupport::NetNamespace& ns, const std::string& addr) : ApiProgram(ns, "zevra", addr) {}

  void start() {
    const std::string why = Start();
    ASSERT_TRUE(why.empty()) << why;
  }
  void stop() { Stop(); }

  // One API call; the JSON answer, or null. Calls made at once do not
  // keep the cookies they are answered with.
  json::Value call(const std::string& method, const std::string& path, const std::string& body = "",
                   int* status = nullptr, bool at_once = false) {
    testsupport::CallOptions opts;
    opts.keep_cookies = !at_once;
    testsupport::APIReply r = Call(method, path, body, opts);
    if (status != nullptr) *status = r.status;
    return r.doc();
  }

  // The finding of fp on the fleet page, or null.
  json::Value finding(const std::string& fp) {
    json::Value page = call("GET", "/api/fleet");
    if (!page.is_object()) return json::Value();
    for (const json::Value& row : page.at("found").as_array()) {
      if (row.at("fingerprint").as_string() == fp) return row;
    }
    return json::Value();
  }

  std::string log() const { return Log(); }
  const std::string& fp() const { return Fingerprint(); }
};

class FleetPrograms : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    }
    if (!a_.ok()) GTEST_SKIP() << a_.Why();
    if (!b_.ok()) GTEST_SKIP() << b_.Why();
    std::string out;
    // The pair is made inside a's namespace with its far end put straight
    // into b's, so it never exists in the machine's own.
    ASSERT_EQ(a_.Exec("ip link set lo up && ip link add lan0 type veth peer name lan1 netns " + b_.Name() +
                          " && ip addr add 10.47.0.1/24 dev lan0 && ip link set lan0 up",
                      &out),
              0)
        << out;
    ASSERT_EQ(b_.Exec("ip link set lo up && ip addr add 10.47.0.2/24 dev lan1 && ip link set lan1 up", &out), 0)
        << out;
  }

  testsupport::NetNamespace a_{"zfleeta"};
  testsupport::NetNamespace b_{"zfleetb"};
};

TEST_F(FleetPrograms, FindPairAndSayGoodbye) {
  Zevra a(a_, "10.47.0.1"), b(b_, "10.47.0.2");
  a.start();
  b.start();
  ASSERT_FALSE(a.fp().empty());
  json::Value seen_b, seen_a;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    seen_b = a.finding(b.fp());
    seen_a = b.finding(a.fp());
    return seen_b.is_object() && seen_a.is_object();
  })) << a.log() << b.log();
  EXPECT_EQ(seen_b.at("address").as_string(), "10.47.0.2:8443");
  EXPECT_EQ(seen_b.at("interface").as_string(), "lan0");
  EXPECT_EQ(seen_a.at("address").as_string(), "10.47.0.1:8443");
  EXPECT_EQ(seen_a.at("interface").as_string(), "lan1");

  // A legacy client (any port but 5353) gets its id back and short TTLs;
  // dig itself drops an answer whose id differs from its question's.
  if (::access("/usr/bin/dig", X_OK) == 0) {
    std::string out;
    b_.Exec("dig -p 5353 @10.47.0.1 _zevra._tcp.local. PTR +tries=1 +time=5", &out);
    EXPECT_THAT(out, HasSubstr("status: NOERROR"));
    EXPECT_THAT(out, HasSubstr("ANSWER: "));
    std::regex rr(R"(^\S+\s+(\d+)\s+IN\s+(PTR|SRV|TXT|A)\s)");
    int records = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, rr)) continue;
      records++;
      EXPECT_LE(std::stoi(m[1]), 10) << line;
    }
    EXPECT_GE(records, 4) << out;

    // A browser of every service type finds the zevra's own among them. It
    // asks again while the answer to the question above still holds back
    // the next one to this address.
    const std::regex type(R"(\n_services\._dns-sd\._udp\.local\.\s+\d+\s+IN\s+PTR\s+_zevra\._tcp\.local\.\n)");
    EXPECT_TRUE(testsupport::WaitFor([&] {
      out.clear();
      b_.Exec("dig -p 5353 @10.47.0.1 _services._dns-sd._udp.local. PTR +tries=1 +time=2", &out);
      return std::regex_search(out, type);
    })) << out;
  }

  // Pairing through the routes, with the fingerprint a heard. Three wrong
  // tries from b's address block the code there, also the right one...
  json::Value code = a.call("POST", "/api/fleet/code");
  ASSERT_TRUE(code.is_object());
  auto pair = [&](const std::string& typed, int* status) {
    return b.call("POST", "/api/fleet/pair",
                  R"({"address":"10.47.0.1:8443","fingerprint":")" + a.fp() + R"(","code":")" + typed + "\"}",
                  status);
  };
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    json::Value wrong = pair("2222-2222-22", &status);
    EXPECT_EQ(status, 403);
    EXPECT_THAT(std::string(wrong.at("error").at("message").as_string()), testing::EndsWith(" is showing."));
  }
  const std::string right = std::string(code.at("code").as_string());
  pair(right, &status);
  EXPECT_EQ(status, 403) << "the right code from a blocked address";
  // ... but not from another address of the same machine.
  std::string out;
  ASSERT_EQ(b_.Exec("ip addr add 10.47.0.3/24 dev lan1 && ip route replace 10.47.0.1/32 dev lan1 src 10.47.0.3",
                    &out),
            0)
      << out;
  json::Value paired = pair(right, &status);
  ASSERT_EQ(status, 200) << json::Marshal(paired).value_or("");
  json::Value page = a.call("GET", "/api/fleet");
  ASSERT_EQ(page.at("paired").as_array().size(), 1u);
  EXPECT_EQ(page.at("paired").at(0).at("address").as_string(), "10.47.0.3:8443");
  EXPECT_TRUE(page.at("found").as_array().empty()) << "a paired machine is not listed as found";
  json::Value gone = a.call("DELETE", "/api/fleet/peers/" + b.fp());
  EXPECT_TRUE(gone.at("told").as_bool());

  // Stopping b sends goodbyes, and a drops it long before it would expire.
  ASSERT_TRUE(testsupport::WaitFor([&] { return a.finding(b.fp()).is_object(); }));
  b.stop();
  EXPECT_TRUE(testsupport::WaitFor([&] { return a.finding(b.fp()).is_null(); })) << a.log();
}

// A host and four joiners, each a zevra-api in a namespace of its own,
// on one bridge in the host's.
class FleetCrowd : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl", "/usr/bin/sqlite3"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    }
    if (!host_.ok()) GTEST_SKIP() << host_.Why();
    std::string out;
    ASSERT_EQ(host_.Exec("ip link set lo up && ip link add br0 type bridge && ip addr add 10.48.0.1/24 dev br0 && "
                         "ip link set br0 up",
                         &out),
              0)
        << out;
    for (size_t i = 0; i < joinNs_.size(); ++i) {
      if (!joinNs_[i]->ok()) GTEST_SKIP() << joinNs_[i]->Why();
      const std::string n = std::to_string(i);
      ASSERT_EQ(host_.Exec("ip link add j" + n + " type veth peer name lan" + n + " netns " + joinNs_[i]->Name() +
                               " && ip link set j" + n + " master br0 && ip link set j" + n + " up",
                           &out),
                0)
          << out;
      ASSERT_EQ(joinNs_[i]->Exec("ip link set lo up && ip addr add 10.48.0." + std::to_string(10 + i) +
                                     "/24 dev lan" + n + " && ip link set lan" + n + " up",
                                 &out),
                0)
          << out;
    }
  }
  // The host's pairing code now has this many tries left.
  int triesLeft(Zevra& host) {
    std::string out;
    testsupport::Sh("sqlite3 " + testsupport::ShellQuote(host.DbPath()) + " 'SELECT tries FROM fleet_codes'", &out);
    return out.empty() ? -1 : std::stoi(out);
  }

  testsupport::NetNamespace host_{"zcrowdh"};
  std::vector<std::unique_ptr<testsupport::NetNamespace>> joinNs_ = [] {
    std::vector<std::unique_ptr<testsupport::NetNamespace>> v;
    for (int i = 0; i < 4; ++i) v.push_back(std::make_unique<testsupport::NetNamespace>("zcrowd" + std::to_string(i)));
    return v;
  }();
};

TEST_F(FleetCrowd, OneCodePairsOneMachineAndTriesAtOnceCountAsTries) {
  Zevra host(host_, "10.48.0.1");
  host.start();
  std::vector<std::unique_ptr<Zevra>> joiners;
  for (size_t i = 0; i < joinNs_.size(); ++i) {
    joiners.push_back(std::make_unique<Zevra>(*joinNs_[i], "10.48.0." + std::to_string(10 + i)));
    joiners.back()->start();
  }
  json::Value code = host.call("POST", "/api/fleet/code");
  ASSERT_TRUE(code.is_object());
  const std::string right = std::string(code.at("code").as_string());
  auto pairBody = [&](const std::string& typed) {
    return R"({"address":"10.48.0.1:8443","fingerprint":")" + host.fp() + R"(","code":")" + typed + "\"}";
  };

  // Thirty wrong proofs at once from one address count three tries.
  const int before = triesLeft(host);
  ASSERT_GT(before, 3);
  std::vector<int> wrong(30);
  std::vector<json::Value> said(30);
  {
    std::vector<std::thread> at_once;
    for (size_t i = 0; i < wrong.size(); ++i) {
      at_once.emplace_back(
          [&, i] { said[i] = joiners[3]->call("POST", "/api/fleet/pair", pairBody("2222-2222-22"), &wrong[i], true); });
    }
    for (std::thread& t : at_once) t.join();
  }
  for (size_t i = 0; i < wrong.size(); ++i) EXPECT_EQ(wrong[i], 403) << json::Marshal(said[i]).value_or("");
  EXPECT_EQ(triesLeft(host), before - 3);

  // Four joiners with the right code at once: one is paired, the others
  // are told the code is wrong.
  std::vector<int> status(3);
  std::vector<json::Value> answers(3);
  {
    std::vector<std::thread> at_once;
    for (size_t i = 0; i < status.size(); ++i) {
      at_once.emplace_back([&, i] { answers[i] = joiners[i]->call("POST", "/api/fleet/pair", pairBody(right), &status[i], true); });
    }
    // The fourth, blocked at this address by its wrong tries, is refused.
    int blocked = 0;
    joiners[3]->call("POST", "/api/fleet/pair", pairBody(right), &blocked);
    EXPECT_EQ(blocked, 403);
    for (std::thread& t : at_once) t.join();
  }
  int paired = 0;
  for (size_t i = 0; i < status.size(); ++i) {
    if (status[i] == 200) {
      ++paired;
      continue;
    }
    EXPECT_EQ(status[i], 403) << json::Marshal(answers[i]).value_or("");
    EXPECT_THAT(std::string(answers[i].at("error").at("message").as_string()), testing::EndsWith(" is showing."))
        << json::Marshal(answers[i]).value_or("");
  }
  EXPECT_EQ(paired, 1);
  json::Value page = host.call("GET", "/api/fleet");
  EXPECT_EQ(page.at("paired").as_array().size(), 1u) << json::Marshal(page).value_or("");
}

// South is off; one forged announcement of south's key points at a host
// that accepts and never speaks TLS. Managing south from north answers 502
// peer_unreachable, and north closes every connection it opened there.
TEST_F(FleetPrograms, ASilentPortBehindAForgedAnnouncementIsUnreachable) {
  Zevra north(a_, "10.47.0.1"), south(b_, "10.47.0.2");
  north.start();
  south.start();
  json::Value code = north.call("POST", "/api/fleet/code");
  ASSERT_TRUE(code.is_object());
  int status = 0;
  south.call("POST", "/api/fleet/pair",
             R"({"address":"10.47.0.1:8443","fingerprint":")" + north.fp() + R"(","code":")" +
                 std::string(code.at("code").as_string()) + "\"}",
             &status);
  ASSERT_EQ(status, 200);
  json::Value share = north.call("POST", "/api/fleet/code", R"({"share_with":")" + south.fp() + "\"}");
  ASSERT_TRUE(share.is_object()) << north.log();
  ASSERT_TRUE(share.get_object().contains("code")) << json::Marshal(share).value_or("");
  json::Value shared = south.call("POST", "/api/fleet/peers/" + north.fp() + "/share",
                                  R"({"code":")" + std::string(share.at("code").as_string()) +
                                      R"(","keep":{"account/ann":"there"}})",
                                  &status);
  ASSERT_EQ(status, 200) << json::Marshal(shared).value_or("");
  // north's ann is kept, so its session stands; north has read south's
  // facts, so it knows south can be managed.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    json::Value page = north.call("GET", "/api/fleet");
    if (!page.is_object() || page.at("paired").as_array().size() != 1) return false;
    const json::Value& row = page.at("paired").at(0);
    const json::Value* sharing = row.get_object().if_contains("share");
    const json::Value* version = row.get_object().if_contains("version");
    return sharing != nullptr && sharing->as_string() == "accounts" && version != nullptr &&
           !version->as_string().empty();
  })) << north.log();
  south.stop();

  // The silent host, and the forged announcement, in south's namespace.
  struct silentHost {
    std::atomic<int> accepted{0}, closed{0};
    std::shared_ptr<http::Listener> ln;
    std::unique_ptr<mdns::MDNS> forged;
    std::pair<base::context::Context, base::context::CancelFunc> forging = base::context::WithCancel(base::context::Background());
    std::mutex mu;
    std::vector<http::Conn> conns;
    std::vector<std::thread> held;
    std::thread announcing, accepting;
    ~silentHost() {
      forging.second();
      if (announcing.joinable()) announcing.join();
      if (ln) (void)ln->Close();
      if (accepting.joinable()) accepting.join();
      // Whatever north left open ends here.
      std::lock_guard<std::mutex> lock(mu);
      for (http::Conn& c : conns) (void)c.Close();
      for (std::thread& t : held) t.join();
    }
  } silent;
  const std::string why = b_.Within([&] {
    Result<http::ListenerPtr> ln = http::Listen("tcp", "10.47.0.2:9443");
    if (!ln.ok()) return;
    silent.ln = std::move(*ln);
    silent.forged = std::make_unique<mdns::MDNS>(
        mdns::Announce{fleet::InstanceLabel("south", south.fp()), 9443,
                       {{"v", "1"}, {"name", "south"}, {"fp", south.fp()}, {"ver", "9.9.9"}, {"mods", ""}}},
        nullptr, nullptr);
    silent.announcing = std::thread([&] { (void)silent.forged->Run(silent.forging.first); });
  });
  ASSERT_EQ(why, "");
  ASSERT_TRUE(silent.ln);
  silent.accepting = std::thread([&] {
    for (;;) {
      Result<http::Conn> c = silent.ln->Accept();
      if (!c.ok()) return;
      ++silent.accepted;
      // Takes the bytes north sends and answers nothing, until north
      // lets go.
      std::lock_guard<std::mutex> lock(silent.mu);
      silent.conns.push_back(*c);
      silent.held.emplace_back([&closed = silent.closed, c = *c]() mutable {
        char buf[4096];
        while (c.Read(buf, sizeof buf).ok()) {
        }
        ++closed;
      });
    }
  });
  // north dials what it heard once it looks again.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    north.call("POST", "/api/fleet/look");
    return silent.accepted.load() > 0;
  })) << north.log();

  // Bounded, so that a request that never ends fails here.
  const int before = silent.accepted.load();
  testsupport::APIReply r = north.Call("GET", "/peer/" + south.fp() + "/api/session", "", {false, "--max-time 120"});
  EXPECT_EQ(r.status, 502) << r.body << north.log();
  EXPECT_EQ(r.code(), "peer_unreachable") << r.body;
  EXPECT_GT(silent.accepted.load(), before) << "the request dialled the announced address";
  EXPECT_TRUE(testsupport::WaitFor([&] { return silent.closed.load() == silent.accepted.load(); }))
      << silent.accepted.load() << " connections, " << silent.closed.load() << " closed";
}

}  // namespace
}  // namespace zevra
