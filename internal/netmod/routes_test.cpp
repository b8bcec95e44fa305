/*
 * Sends requests through a real router holding the module's routes and checks status and body as a
 * client would see them. The fixture swaps conntrack's global paths and dump function for its own
 * and puts them back afterwards, so these tests must not run in parallel within one process. Each
 * ip call fails with a fixed message, which makes the answers independent of the machine and
 * exercises the unavailable paths.
 */
#include "internal/netmod/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/testsupport/recorder.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::netmod {
namespace {

namespace http = base::http;
using testsupport::Recorder;
namespace context = base::context;

// The routes over a connection table and settings of the test's own, with
// an ip that fails (no machine state is read).
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {conntrack::countPath, conntrack::maxPath};
    dump_ = conntrack::dump;
    // Neither file exists yet. A test starts with no connection tracking and writes the files once
    // it wants counts.
    conntrack::countPath = dir_.File("count");
    conntrack::maxPath = dir_.File("max");
    d_.ip = [](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
      return base::errors::New("no ip here");
    };
    d_.logger = base::log::Logger("", [](std::string_view) {});
    d_.cards = &cards_;
    d_.hub = &hub_;
    // The router's handlers keep a pointer to d_, so the fields a test depends on are set first.
    routes(router_, d_);
  }
  void TearDown() override {
    conntrack::countPath = saved_[0];
    conntrack::maxPath = saved_[1];
    conntrack::dump = dump_;
  }
  // Serves one request and returns what was recorded. The target must be a valid URL because the
  // parse result is used unchecked; empty grants stand for a caller without permissions.
  Recorder get(const std::string& target, const std::string& grants = "net.*") {
    http::Request r;
    r.method = "GET";
    r.url = *http::ParseURL(target);
    r.header.Set("X-Zevra-Grants", grants);
    Recorder w;
    router_.Serve(w, r);
    return w;
  }

  testsupport::TempDir dir_{"netroutes"};
  std::vector<std::string> saved_;
  std::function<Result<std::vector<std::string>>()> dump_;
  homeCards cards_{[](const context::Context&, const std::vector<std::string>&) -> Result<std::string> {
    return base::errors::New("no ip here");
  }};
  modevents::Hub hub_;
  routeDeps d_;
  // Declared after d_ so that it is destroyed first, while what its handlers point to still
  // exists.
  httpx::Router router_;
};

TEST_F(Routes, HostsAreCutAtTen) {
  conntrack::dump = [] {
    std::vector<std::string> s;
    for (int i = 0; i < 25; ++i) {
      for (int j = 0; j <= i; ++j) s.push_back("192.168.1." + std::to_string(10 + i));
    }
    s.push_back("10.0.0.1");
    return Result<std::vector<std::string>>(s);
  };
  Recorder w = get("/connections/hosts?lan=%20192.168.1.%20,,");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.substr(0, 74), R"({"hosts":[{"addr":"192.168.1.34","connections":25},{"addr":"192.168.1.33",)");
  // One brace opens the answer and ten open the hosts, which proves the cut from 25.
  EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '{'), 11) << w.body;
  EXPECT_NE(w.body.find(R"("scope":"lan")"), std::string::npos);
  // Without prefixes the interfaces are read, and here they cannot be.
  EXPECT_EQ(get("/connections/hosts").body, "{\"unavailable\":\"the interfaces could not be read: ip addr show: no ip here\"}\n");
}

TEST_F(Routes, ConnectionsAndTheirCard) {
  EXPECT_EQ(get("/connections").body, "{\"unavailable\":\"the kernel is not tracking connections\"}\n");
  EXPECT_NE(get("/cards?ids=connections").body.find(R"("caption":"the kernel is not tracking connections")"),
            std::string::npos);
  std::ofstream(conntrack::countPath) << "300\n";
  std::ofstream(conntrack::maxPath) << "262144\n";
  EXPECT_EQ(get("/connections").body, "{\"count\":300,\"max\":262144}\n");
  get("/cards?ids=connections");
  // This is the second request with counts in place, hence two points in spark; the earlier one
  // without tracking added none. 300 of 262,144 is about 0.11 percent, shown as "under 1%" with a
  // bar of 1.
  Recorder w = get("/cards?ids=connections");
  EXPECT_EQ(w.body,
            "{\"cards\":{\"connections\":{\"type\":\"number\",\"level\":\"good\",\"note\":\"under 1%\",\"number\":"
            "{\"value\":300,\"format\":\"count\",\"caption\":\"active now · of 262,144\",\"bar\":1,"
            "\"spark\":[300,300]}}}}\n");
  EXPECT_EQ(get("/cards?ids=nothing").body, "{\"cards\":{}}\n");
  EXPECT_EQ(get("/cards", "").status, 403);
}

TEST_F(Routes, WithoutTheOptionalParts) {
  EXPECT_EQ(get("/pulse").body, "{\"unavailable\":\"not sampling\"}\n");
  EXPECT_EQ(get("/pending").body, "{\"pending\":null}\n");
  // The flow routes were never registered, so this is the router's own 404 and not an unavailable
  // answer.
  EXPECT_EQ(get("/flows").status, 404);  // no flow view, no routes
  // Sixteen letters is one more than an interface name may have; the next two cover a name of dots
  // alone and one that trims to nothing.
  EXPECT_EQ(get("/counters?interface=" + std::string(16, 'a')).status, 400);
  EXPECT_EQ(get("/counters?interface=...").status, 400);
  EXPECT_EQ(get("/counters?interface=%20%20").status, 400);
  EXPECT_EQ(get("/overview").body, "{\"unavailable\":\"ip addr show: no ip here\"}\n");
}

}  // namespace
}  // namespace zevra::netmod
