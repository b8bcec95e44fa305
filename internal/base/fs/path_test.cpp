/*
 * Checks the path functions and WithoutDeletedMark against tables of inputs and expected strings.
 * The functions work on text, so nothing is created on disk and the tests can run in any order.
 * Failure messages carry the input, because a loop over a table would not otherwise show which row
 * failed.
 */
#include "internal/base/fs/path.h"

#include "internal/base/fs/exe.h"

#include <gtest/gtest.h>

#include <string>

namespace zevra::base::fs {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

TEST(Path, CleanAsGo) {
  // The longest row shows how the rules combine. In "abc/def/../../../ghi/jkl/../../../mno" two
  // ".." cancel abc/def and the third stays; two more cancel ghi/jkl and the last stays, which
  // gives "../../mno".
  const PathCase cases[] = {
      // already clean
      {"abc", "abc"}, {"abc/def", "abc/def"}, {".", "."}, {"..", ".."}, {"../..", "../.."},
      {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      // empty is the current directory
      {"", "."},
      // trailing slash
      {"abc/", "abc"}, {"a/b/c/", "a/b/c"}, {"./", "."}, {"../", ".."}, {"../../", "../.."}, {"/abc/", "/abc"},
      // doubled slashes
      {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"///abc", "/abc"}, {"//abc//", "/abc"}, {"abc//", "abc"},
      {"//", "/"},
      // "." elements
      {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"}, {"./abc", "abc"},
      // ".." elements
      {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/..", "abc"},
      {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"}, {"/..", "/"},
      // names that only start with dots are names
      {"a/..b/c", "a/..b/c"}, {".../x", ".../x"}, {"a/.b", "a/.b"},
      // combinations
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << "Clean(" << c.want << ")";
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join(""), "");
  // Empty elements alone give "", while Clean("") gives ".", so Join has to return before it
  // cleans.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", "a/b"), "/a/b");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("//", "a"), "/a");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  // The joined text is "/a/b/../c", and the ".." then takes b away.
  EXPECT_EQ(Join("/a", "b", "../c"), "/a/c");
  EXPECT_EQ(Join("/srv", "../etc/passwd"), "/etc/passwd");  // Join is lexical, not a confinement
  std::string s = "x";
  EXPECT_EQ(Join(s, std::string("y")), "x/y");
}

TEST(Path, DirAndBase) {
  // Dir cuts after the last slash, so "x/" gives "x", the same as Base gives. The two results do
  // not always join back to the input.
  const PathCase dirs[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"/a//b", "/a"}, {"a/../b", "."},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << "Dir(" << c.in << ")";
  // Base does not clean: it strips trailing slashes and takes what follows the last one left, so
  // "/." gives "." and not "/".
  const PathCase bases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b//", "b"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << "Base(" << c.in << ")";
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Exe, WithoutDeletedMark) {
  // The mark counts only at the very end, and only one is taken. A string that is nothing but the
  // mark comes back unchanged, as no path would be left.
  const PathCase cases[] = {
      {"/usr/sbin/zevra-api", "/usr/sbin/zevra-api"},
      {"/usr/sbin/zevra-api (deleted)", "/usr/sbin/zevra-api"},
      // one mark, the kernel's, goes
      {"/a (deleted) (deleted)", "/a (deleted)"},
      {" (deleted)", " (deleted)"},
      {"/a (deleted)/b", "/a (deleted)/b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutDeletedMark(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zevra::base::fs
