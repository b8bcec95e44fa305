#include "internal/testsupport/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::testsupport {
namespace {

// What keeps a root program under test off the machine: the system
// directories read-only for it, and its own tree writable, also where the
// tree lies below one of them. Only asked with [ -w ], so nothing of the
// machine is written even when the mounts are wrong; the tree is written.
TEST(Child, ReadOnlySystemDirectoriesAndAWritableTree) {
  if (std::string why = ReadOnlyMountsWhyNot(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree("zevra-ro", "/var/tmp");
  // A directory of /proc/sys is never writable; its files are.
  std::vector<std::string> probes = SystemDirs();
  probes.push_back("/proc/sys/net/ipv4/ip_forward");
  std::string script;
  for (const std::string& path : probes) {
    script += "if [ -e " + path + " ] && [ -w " + path + " ]; then echo writable " + path + "; fi; ";
  }
  script += "echo here > " + tree.File("made") + " && echo tree written";
  ChildOptions opts;
  opts.readonly = SystemDirs();
  opts.writable = {tree.Path()};
  Child child({"/bin/sh", "-c", script}, tree.File("out"), opts);
  const int st = child.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << child.Output();
  EXPECT_EQ(child.Output(), "tree written\n");
  // The mounts were the child's alone.
  EXPECT_EQ(::access("/var/tmp", W_OK), 0);
}

}  // namespace
}  // namespace zevra::testsupport
