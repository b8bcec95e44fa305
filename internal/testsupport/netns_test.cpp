/*
 * Runs the shell runner, the network namespace and the test tree for real and checks what they
 * leave behind. The namespace test skips where no namespace can be made. The tree test changes the
 * process's working directory and ZEVRA_SOURCE_DIR, then sets both back for whatever runs after
 * it.
 */
#include "internal/testsupport/netns.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/testsupport/nettree.h"

namespace zevra::testsupport {
namespace {

TEST(Sh, JoinsStandardErrorAndGivesTheStatus) {
  std::string out;
  EXPECT_EQ(Sh("echo out; echo err >&2", &out), 0);
  EXPECT_EQ(out, "out\nerr\n");
  // pclose gives a wait status, not the bare exit code: exit 3 comes back as 768 on Linux, so the
  // check is just for non-zero.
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
    // The shell joins 'it' and 's' into its, so that word in the output shows that Exec carried
    // the inner quotes through.
    ASSERT_EQ(ns.Exec("true; ip netns identify; echo 'it''s' | cat", &out), 0) << out;
    EXPECT_EQ(out, name + "\nits\n");
    ASSERT_EQ(ns.Exec("ip -o link show | wc -l", &out), 0) << out;
    EXPECT_EQ(out, "1\n") << "a new namespace has only its loopback";
  }
  std::string out;
  EXPECT_EQ(Sh("ip netns list", &out), 0);
  EXPECT_EQ(out.find(name), std::string::npos) << out;
}

// Run from the source directory with its path given as ".", the tree's
// systemctl and systemd-run are still the stand-in, never the machine's.
TEST(NetTree, StandinsHoldWhenTheSourceDirectoryIsGivenRelative) {
  const char* source = std::getenv("ZEVRA_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
  const std::string abs = source;
  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(abs.c_str()), 0);
  ::setenv("ZEVRA_SOURCE_DIR", ".", 1);
  {
    NetTree tree("zvrel");
    if (tree.ok()) {
      // Resolved on both sides, so the comparison is between files and not spellings of a path;
      // the caller frees what realpath returns.
      char* standin = ::realpath((abs + "/tests/fixtures/bin/netstandin").c_str(), nullptr);
      for (const char* tool : {"systemctl", "systemd-run"}) {
        char* got = ::realpath((tree.StandinDir() + "/" + tool).c_str(), nullptr);
        EXPECT_NE(got, nullptr) << tool << " is a link that leads nowhere";
        if (got != nullptr && standin != nullptr) {
          EXPECT_STREQ(got, standin) << tool;
        }
        std::free(got);
      }
      std::free(standin);
    }
  }
  ::setenv("ZEVRA_SOURCE_DIR", abs.c_str(), 1);
  ASSERT_EQ(::chdir(here), 0);
}

}  // namespace
}  // namespace zevra::testsupport
