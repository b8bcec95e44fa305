/*
 * Checks how a process is matched to a program, and what running or refusing one gives. A table of
 * two small programs with distinct return values stands for the real ones, so a result tells which
 * main ran. Choose and Unknown are given paths as plain strings, while Run reads the real path of
 * the test's own executable.
 */
#include "internal/multicall/multicall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zevra::multicall {
namespace {

int runA(int, char**) { return 10; }
// Adding argc shows that the arguments arrive: two of them give 22.
int runB(int argc, char**) { return 20 + argc; }

const Program kPrograms[] = {{"zevra-mod-a", runA}, {"zevra-mod-b", runB}};

TEST(Choose, ByTheFileStartedFromThenByArgvZero) {
  struct Case {
    const char* what;
    std::string_view exe, argv0;
    const char* want;  // null: none
  };
  // The first case names a different program in each argument, which proves that the path wins
  // over argv[0]. The near misses prove that the whole last part must match, not a prefix or a
  // directory.
  const std::vector<Case> cases = {
      {"the hard link started", "/usr/lib/zevra/zevra-mod-b", "zevra-mod-a", "zevra-mod-b"},
      {"replaced since it started", "/usr/lib/zevra/zevra-mod-a (deleted)", "", "zevra-mod-a"},
      {"the file under its own name", "/build/multicall/zevra-modules", "/usr/lib/zevra/zevra-mod-b", "zevra-mod-b"},
      {"argv[0] without a directory", "/x/zevra-modules", "zevra-mod-a", "zevra-mod-a"},
      {"no path to read", "", "zevra-mod-b", "zevra-mod-b"},
      {"a name that only starts like one", "/x/zevra-mod-bb", "zevra-mod", nullptr},
      {"a directory of that name", "/usr/lib/zevra-mod-a/other", "", nullptr},
      {"nothing at all", "", "", nullptr},
  };
  for (const Case& c : cases) {
    const Program* p = Choose(kPrograms, c.exe, c.argv0);
    if (c.want == nullptr) {
      EXPECT_EQ(p, nullptr) << c.what;
    } else {
      // ASSERT ends the test here on null, before the next line reads through p.
      ASSERT_NE(p, nullptr) << c.what;
      EXPECT_EQ(p->name, c.want) << c.what;
    }
  }
}

TEST(Run, RunsTheChosenMainWithItsArguments) {
  // main takes char**, so the arguments need writable strings that live through the call.
  std::string a0 = "/usr/lib/zevra/zevra-mod-b", a1 = "-f";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  // This test's own file is none of the programs, so argv[0] chooses.
  EXPECT_EQ(multicall::Run(kPrograms, 2, argv), 22);
}

TEST(Run, NoneOfThemIsRefusedWithTheNamesItRunsAs) {
  std::string a0 = "zevra-mod-c";
  char* argv[] = {a0.data(), nullptr};
  // Qualified because a test body is a member of a class derived from testing::Test, whose own Run
  // would be found first.
  EXPECT_EQ(multicall::Run(kPrograms, 1, argv), 2);
  // Unknown is called directly to fix the path in the text, since Run would put in wherever the
  // test was built.
  EXPECT_EQ(Unknown(kPrograms, "/x/zevra-modules", "zevra-mod-c"),
            "started as zevra-mod-c from /x/zevra-modules, which is none of the programs of this file; it runs as "
            "zevra-mod-a or zevra-mod-b, under that name");
}

}  // namespace
}  // namespace zevra::multicall
