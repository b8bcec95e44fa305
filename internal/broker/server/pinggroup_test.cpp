/*
 * Runs EnsurePingGroup over a table of starting states and compares what it leaves behind: the
 * range file, the drop-in, their modes and the returned note or error. Each row gets a fresh
 * temporary directory, so nothing carries over between rows. The texts in the table use
 * placeholders for paths, which are filled in once the directory exists.
 */
#include "internal/broker/server/pinggroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/testsupport/tempdir.h"

namespace zevra::broker::server {
namespace {

// The drop-in as the kernel's sysctl tools read it at boot.
std::string dropIn(const std::string& range) {
  // Spelled out again instead of shared with the code under test, so that any changed byte in the
  // drop-in fails the comparison.
  return "# Written by the zevra (1.147.0): the net module measures the line's\n"
         "# loss and delay with echoes from an unprivileged ICMP socket, which\n"
         "# Linux allows only for the groups in this range. The net module's own\n"
         "# account's group only.\n"
         "net.ipv4.ping_group_range = " + range + "\n";
}

// Has no comment lines, unlike the text EnsurePingGroup writes, so a rewritten drop-in can be told
// from one left alone.
constexpr const char* kEarlierDropIn = "net.ipv4.ping_group_range = 100 200\n";

// Keeps a missing file (no value) apart from an empty one, which the drop-in check needs.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// Every case runs on a range file and a sysctl directory of its own; in
// the texts below {tmp} is the case's directory and {range} its range file.
struct Case {
  const char* name;
  std::optional<std::string> range;  // none: no range file
  gid_t group;
  bool earlier_drop_in;      // a drop-in of ours for another group is there
  bool etc_is_a_file;        // the drop-in directory cannot be made
  std::string want_range;    // the range file afterwards
  std::string want_note;
  // Empty when the call should succeed; want_note is compared only then.
  std::string want_error;
  std::optional<std::string> want_drop_in;  // none: there is none
};

TEST(EnsurePingGroup, RangeFiles) {
  // Marks rows whose range file must still hold its starting text.
  const std::string unchanged = "{unchanged}";
  const std::string ours = dropIn("998 998");
  // "1 0" has its low end above its high end, so it admits no group and may be replaced. "100 200"
  // is a real range without 998: it stays when there is no drop-in and is replaced when there is
  // one. With "998 998" the group is already inside, so the call returns before it looks at the
  // drop-in, which keeps its old text of 100 200.
  const Case cases[] = {
      {"kernel default", "1\t0\n", 998, false, false, "998 998\n",
       "net.ipv4.ping_group_range was 1 0: set to 998 998, the net module's group, for its echoes", "", ours},
      {"no net caller", "1\t0\n", 0, false, false, "0 0\n",
       "net.ipv4.ping_group_range was 1 0: set to 0 0, the net module's group, for its echoes", "", dropIn("0 0")},
      {"every group admitted", "0\t2147483647\n", 998, false, false, unchanged, "", "", std::nullopt},
      {"owner's range", "100 200\n", 998, false, false, unchanged, "", "", std::nullopt},
      {"our earlier range", "100 200\n", 998, true, false, "998 998\n",
       "net.ipv4.ping_group_range was 100 200: set to 998 998, the net module's group, for its echoes", "", ours},
      {"group already in our range", "998 998\n", 998, true, false, unchanged, "", "", kEarlierDropIn},
      {"one number", "998\n", 998, false, false, unchanged, "", "{range} reads \"998\"", std::nullopt},
      {"words", " one two \n", 998, false, false, unchanged, "", "{range} reads \"one two\"", std::nullopt},
      {"three numbers", "1 2 3", 998, false, false, unchanged, "", "{range} reads \"1 2 3\"", std::nullopt},
      {"no range file", std::nullopt, 998, false, false, "", "", "open {range}: no such file or directory", std::nullopt},
      // The range is set before the drop-in fails and stays set.
      {"drop-in directory blocked", "1\t0\n", 998, false, true, "998 998\n", "",
       "mkdir {tmp}/etc: not a directory", std::nullopt},
  };
  // The mask takes bits away from newly created files, so it is fixed here to make the 0644 and
  // 0755 checks independent of the runner's own setting.
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("zevra-pinggroup");
    const std::string range = tmp.File("ping_group_range");
    const std::string dir = tmp.File("etc/sysctl.d");
    const std::string drop_in = dir + "/90-zevra-ping.conf";
    if (c.range) std::ofstream(range) << *c.range;
    // A plain file where the parent directory should be makes the mkdir fail with "not a
    // directory".
    if (c.etc_is_a_file) std::ofstream(tmp.File("etc")) << "";
    if (c.earlier_drop_in) {
      // mkdir makes one level at a time, so the parent comes first.
      ASSERT_EQ(::mkdir(tmp.File("etc").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      std::ofstream(drop_in) << kEarlierDropIn;
    }

    errors::Result<std::string> got = EnsurePingGroup(range, dir, c.group);
    const auto expand = [&](const std::string& s) {
      return replaceAll(replaceAll(s, "{range}", range), "{tmp}", tmp.Path());
    };
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want_note);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), expand(c.want_error));
    }
    // A missing range file reads as empty here, which is what the row without one expects.
    EXPECT_EQ(readFile(range).value_or(""), c.want_range == unchanged ? c.range.value_or("") : c.want_range);

    EXPECT_EQ(readFile(drop_in), c.want_drop_in);
    // Modes are checked just for rows that expect the drop-in for 998, where the call itself wrote
    // the file. In "our earlier range" the directory was made by the test.
    if (c.want_drop_in == ours) {
      struct stat st {};
      ASSERT_EQ(::stat(drop_in.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    // A range left alone leaves no directory of ours behind either.
    if (c.want_range == unchanged && !c.earlier_drop_in) {
      EXPECT_NE(::access(tmp.File("etc").c_str(), F_OK), 0);
    }
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace zevra::broker::server
