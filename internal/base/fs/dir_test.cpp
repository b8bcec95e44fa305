/*
 * Runs the directory and file-reading helpers against a real temporary directory, comparing modes
 * and full error texts, so both the operation and the path named in a message are fixed.
 */
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zevra::base::fs {
namespace {

class MkdirAllTest : public ::testing::Test {
 protected:
  // Gives 0 if stat fails, so a missing path cannot match a wanted mode.
  mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  testsupport::TempDir tmp_{"zevra-dir"};
  const std::string root_ = tmp_.Path();
};

TEST_F(MkdirAllTest, MakesParentsAndKeepsWhatExists) {
  // The umask belongs to the whole process, so it is fixed to turn 0777 into 0755 and put back at
  // the end.
  const mode_t old = ::umask(022);
  EXPECT_TRUE(MkdirAll(root_ + "/a/b/c", 0777).ok());
  EXPECT_EQ(modeOf(root_ + "/a"), 0755u);
  EXPECT_EQ(modeOf(root_ + "/a/b/c"), 0755u);
  ::chmod((root_ + "/a").c_str(), 0700);
  EXPECT_TRUE(MkdirAll(root_ + "/a", 0750).ok());
  EXPECT_EQ(modeOf(root_ + "/a"), 0700u);
  ::umask(old);
}

TEST_F(MkdirAllTest, FileInTheWay) {
  std::ofstream(root_ + "/f") << "x";
  EXPECT_EQ(MkdirAll(root_ + "/f", 0750).message(), "mkdir " + root_ + "/f: not a directory");
  // The message names f, not f/g, because the call for the parent fails first.
  EXPECT_EQ(MkdirAll(root_ + "/f/g", 0750).message(), "mkdir " + root_ + "/f: not a directory");
}

TEST_F(MkdirAllTest, ReadFile) {
  std::ofstream(root_ + "/f") << std::string(100000, 'z');
  EXPECT_EQ(ReadFile(root_ + "/f").value(), std::string(100000, 'z'));
  errors::Result<std::string> missing = ReadFile(root_ + "/none");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + root_ + "/none: no such file or directory");
  // A directory opens for reading without error; it is the read that fails.
  EXPECT_EQ(ReadFile(root_).error().message(), "read " + root_ + ": is a directory");
}

}  // namespace
}  // namespace zevra::base::fs
