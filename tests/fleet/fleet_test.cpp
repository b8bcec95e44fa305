// Two zevra-api programs, each in a network namespace of its own joined by
// one veth pair (lan0 and lan1), with their own databases, fleet
// directories and certificates: they find each other by mDNS, answer a
// legacy DNS client, pair through the real routes, and say goodbye when
// they stop. Nothing here touches the machine's own network.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/api_program.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

namespace json = base::json;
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

  // One API call; the JSON answer, or null.
  json::Value call(const std::string& method, const std::string& path, const std::string& body = "",
                   int* status = nullptr) {
    testsupport::APIReply r = Call(method, path, body);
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

}  // namespace
}  // namespace zevra
