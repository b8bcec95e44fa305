#include "internal/testsupport/netns.h"

#include <gtest/gtest.h>

namespace zevra::testsupport {
namespace {

TEST(Sh, JoinsStandardErrorAndGivesTheStatus) {
  std::string out;
  EXPECT_EQ(Sh("echo out; echo err >&2", &out), 0);
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_NE(Sh("exit 3"), 0);
}

// Every part of a command line runs inside, and the namespace is gone with
// the object.
TEST(NetNamespace, HoldsTheWholeCommandLineAndGoes) {
  std::string name;
  {
    NetNamespace ns("zvts");
    if (!ns.ok()) GTEST_SKIP() << ns.Why();
    name = ns.Name();
    std::string out;
    EXPECT_EQ(Sh("ip netns list", &out), 0);
    EXPECT_NE(out.find(name), std::string::npos) << out;
    ASSERT_EQ(ns.Exec("true; ip netns identify; echo 'it''s' | cat", &out), 0) << out;
    EXPECT_EQ(out, name + "\nits\n");
    ASSERT_EQ(ns.Exec("ip -o link show | wc -l", &out), 0) << out;
    EXPECT_EQ(out, "1\n") << "a new namespace has only its loopback";
  }
  std::string out;
  EXPECT_EQ(Sh("ip netns list", &out), 0);
  EXPECT_EQ(out.find(name), std::string::npos) << out;
}

}  // namespace
}  // namespace zevra::testsupport
