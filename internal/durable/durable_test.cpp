#include "internal/durable/durable.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::durable {
namespace {

using base::fs::ReplaceStep;

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = base::fs::Join(dir_, "model.json");
  }
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  testsupport::TempDir tmp_{"zevra-durable"};
  const std::string dir_ = tmp_.Path();
  std::string target_;
};

// The process dies just before each step of the write, as a crash or a
// power cut would stop it. Whatever the step, the target holds the old
// content or the new one whole, and the next write cleans up after the
// dead one.
TEST_F(DurableTest, CrashAtEachStepLeavesOldOrNew) {
  const std::string old_text = "{\"version\":1,\"rules\":[\"a\",\"b\",\"c\"]}\n";
  const std::string new_text(100000, 'n');
  const struct {
    ReplaceStep step;
    bool expect_new;
  } cases[] = {
      {ReplaceStep::kOpen, false},   {ReplaceStep::kWrite, false}, {ReplaceStep::kOwner, false},
      {ReplaceStep::kMode, false},   {ReplaceStep::kSync, false},  {ReplaceStep::kClose, false},
      {ReplaceStep::kRename, false}, {ReplaceStep::kSyncDir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::fs::ReplaceStepName(c.step)));
    write(target_, old_text);
    ::chmod(target_.c_str(), 0640);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Error err = WriteFile(target_, new_text, 0600, [&](ReplaceStep s) {
        if (s == c.step) ::_exit(42);
        return Error();
      });
      ::_exit(!err.ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A step that is not reached (the owner is only set when there is one
    // to keep) lets the write finish.
    const std::string got = read(target_);
    if (WEXITSTATUS(status) == 42) {
      EXPECT_EQ(got, c.expect_new ? new_text : old_text);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(got, new_text);
    }
    EXPECT_EQ(statOf(target_).st_mode & 07777, 0640u);

    // The next write reuses the leftover name and leaves only the target.
    ASSERT_TRUE(WriteFile(target_, "after\n", 0600).ok());
    EXPECT_EQ(read(target_), "after\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"model.json"});
  }
}

// A failure at any step before the rename leaves the target as it was and
// no temporary behind; a failure of the directory flush is reported with
// the new content in place.
TEST_F(DurableTest, FailedStepLeavesTargetAndNoTemporary) {
  for (ReplaceStep step : {ReplaceStep::kOpen, ReplaceStep::kWrite, ReplaceStep::kOwner, ReplaceStep::kMode,
                           ReplaceStep::kSync, ReplaceStep::kClose, ReplaceStep::kRename, ReplaceStep::kSyncDir}) {
    SCOPED_TRACE(std::string(base::fs::ReplaceStepName(step)));
    write(target_, "old");
    Error err = WriteFile(target_, "new", 0600, [&](ReplaceStep s) {
      return s == step ? Error::New("injected") : Error();
    });
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("injected"), std::string::npos) << err.message();
    EXPECT_EQ(read(target_), step == ReplaceStep::kSyncDir ? "new" : "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"model.json"});
  }
}

TEST_F(DurableTest, ExistingFileKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another group needs root";
  struct group* adm = ::getgrnam("adm");
  if (adm == nullptr) GTEST_SKIP() << "no group adm on this machine";
  write(target_, "old");
  ASSERT_EQ(::chown(target_.c_str(), 0, adm->gr_gid), 0);
  ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);

  ASSERT_TRUE(WriteFile(target_, "new", 0600).ok());
  struct stat st = statOf(target_);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, adm->gr_gid);
  EXPECT_EQ(read(target_), "new");
}

TEST_F(DurableTest, ModeRules) {
  // A new file gets the mode given, whatever the creation mask says.
  const mode_t old_mask = ::umask(077);
  Error err = WriteFile(target_, "x", 0640);
  ::umask(old_mask);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(statOf(target_).st_mode & 07777, 0640u);

  // An existing file's set-uid bit is not carried over; the rest is.
  ASSERT_EQ(::chmod(target_.c_str(), 04755), 0);
  ASSERT_TRUE(WriteFile(target_, "y", 0600).ok());
  EXPECT_EQ(statOf(target_).st_mode & 07777, 0755u);
}

TEST_F(DurableTest, LinkIsReplacedByAFileWithItsTargetsMode) {
  const std::string real = base::fs::Join(dir_, "real");
  write(real, "kept");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(::symlink(real.c_str(), target_.c_str()), 0);

  ASSERT_TRUE(WriteFile(target_, "new", 0600).ok());
  struct stat st = statOf(target_);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read(real), "kept");
}

// A link planted under the temporary name (by whoever may write the
// directory) must not redirect the write to the file it points at.
TEST_F(DurableTest, PlantedTemporaryLinkIsNotFollowed) {
  const std::string victim = base::fs::Join(dir_, "victim");
  write(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), base::fs::Join(dir_, ".model.json.tmp").c_str()), 0);

  ASSERT_TRUE(WriteFile(target_, "new", 0600).ok());
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(target_), "new");
}

TEST_F(DurableTest, UnwritableDirectoryFailsAndChangesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any directory";
  write(target_, "old");
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  Error err = WriteFile(target_, "new", 0600);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("open "), std::string::npos) << err.message();
  EXPECT_EQ(read(target_), "old");
}

TEST(SyncDir, MissingDirectoryFails) {
  EXPECT_FALSE(SyncDir("/nonexistent/zevra-durable").ok());
  EXPECT_TRUE(SyncDir("/tmp").ok());
}

}  // namespace
}  // namespace zevra::durable
