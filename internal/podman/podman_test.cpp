/*
 * Drives a real Client over a Unix socket in a temporary directory, with standin_ answering at the
 * other end. A test sets up the containers or the failure it wants, calls the client, then checks
 * the result and, where the request matters, the path recorded by Seen(). The cases cover ordering
 * and JSON output, memory figures, error texts, and a service that is absent or slow.
 */
#include "internal/podman/podman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/testsupport/podman_standin.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::podman {
namespace {

using Entry = testsupport::PodmanStandin::Entry;
using base::context::Background;

class PodmanTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the directory exists before its
  // socket path is used and outlives both the server and the client.
  testsupport::TempDir dir_{"podman-test"};
  testsupport::PodmanStandin standin_{dir_.File("podman.sock")};
  Client client_{dir_.File("podman.sock")};
};

// Entry 3 is a pod's infrastructure container and must be missing from the result. Entry 4 has
// neither name nor module, so its empty name puts it first among the containers without a module.
TEST_F(PodmanTest, ListOrderInfraAndModules) {
  standin_.SetEntries({
      {"1", {"a-test"}, "running", {}, false, 1700000000, 5},
      {"2", {"zevra-trek"}, "running", {{"io.zevra.module", "apps"}, {"io.zevra.unit", "zevra-trek.service"}}},
      {"3", {"pod-infra"}, "running", {}, true},
      {"4", {}, "exited", {}},
      {"5", {"zevra-jellyfin"}, "exited", {{"io.zevra.module", "media"}}},
  });
  base::errors::Result<std::vector<Container>> list = client_.List(Background());
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const Container& c : *list) names.push_back(c.Name + "/" + c.Module);
  EXPECT_EQ(names, (std::vector<std::string>{"zevra-jellyfin/apps", "zevra-trek/apps", "/", "a-test/"}));
  EXPECT_EQ((*list)[1].Labels.at("io.zevra.unit"), "zevra-trek.service");
  EXPECT_EQ(standin_.Seen().back(), "/v4.0.0/libpod/containers/json?all=true");

  // The start time only when Podman gave one.
  const std::string stopped = *base::json::Marshal((*list)[0]);
  EXPECT_EQ(stopped.find("started"), std::string::npos) << stopped;
  const std::string running = *base::json::Marshal((*list)[3]);
  // Entry 1 started at 1700000000 Unix seconds, which must be written as a UTC time in text form.
  EXPECT_NE(running.find(R"("started":"2023-11-14T22:13:20Z")"), std::string::npos) << running;
  EXPECT_EQ(running.find("Labels"), std::string::npos);
}

TEST_F(PodmanTest, StatsAsksForTheRunningOnes) {
  standin_.SetEntries({
      {"1", {"a-test"}, "running", {}, false, 0, 5},
      {"2", {"zevra-trek"}, "running", {{"io.zevra.module", "apps"}}, false, 0, 7},
      {"3", {"b&c"}, "exited", {}},
  });
  std::vector<Container> list = *client_.List(Background());
  ASSERT_TRUE(client_.Stats(Background(), list).ok());
  // The names follow the order of the list, so the module's container comes first; b&c has exited
  // and is not asked about.
  EXPECT_EQ(standin_.Seen().back(), "/v4.0.0/libpod/containers/stats?containers=zevra-trek&containers=a-test&stream=false");
  EXPECT_EQ(list[0].MemBytes, 7);
  EXPECT_EQ(list[0].MemLimit, int64_t{1} << 30);
  EXPECT_EQ(list[1].MemBytes, 5);
  EXPECT_EQ(list[2].MemBytes, 0);

  // With no running container in the list, Stats must succeed without sending a request, so the
  // count of requests stays as it was.
  std::vector<Container> stopped = {list[2]};
  const size_t asked = standin_.Seen().size();
  EXPECT_TRUE(client_.Stats(Background(), stopped).ok());
  EXPECT_EQ(standin_.Seen().size(), asked);
}

TEST_F(PodmanTest, ErrorTexts) {
  base::errors::Result<std::string> v = client_.Version(Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "4.3.1");
  standin_.Fail("/v4.0.0/libpod/version", 500,
                R"({"cause":"no such container","message":"no container with name or ID \"x\" found","response":500})");
  // A JSON error body gives its message field, not its cause; a body that is not JSON, as below,
  // falls back to the status code and its text.
  EXPECT_EQ(client_.Version(Background()).error().message(), "podman: no container with name or ID \"x\" found");
  standin_.Fail("/v4.0.0/libpod/version", 500, "it broke");
  EXPECT_EQ(client_.Version(Background()).error().message(), "podman: 500 Internal Server Error");
}

TEST_F(PodmanTest, NoSocketAndSlowAnswers) {
  Client nobody(dir_.File("absent.sock"));
  base::errors::Result<std::string> v = nobody.Version(Background());
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(base::errors::Is(v.error(), ErrUnreachable)) << v.error().message();

  standin_.Slow("/v4.0.0/libpod/version");
  base::context::Scoped limited(base::context::WithTimeout(Background(), 200 * base::time::kMillisecond));
  v = client_.Version(limited);
  // Release comes before the checks because a failed ASSERT leaves the test at once and would skip
  // it.
  standin_.Release();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "podman: it did not answer in time");
}

TEST(Podman, DefaultSocket) { EXPECT_EQ(Client("").Socket(), "/run/podman/podman.sock"); }

}  // namespace
}  // namespace zevra::podman
