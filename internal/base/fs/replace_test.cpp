/*
 * Runs ReplaceFile on real files in a temporary directory of each test's own, then reads back
 * content, mode, owner and any entry left beside the target. Failures come from the system (a
 * missing directory, an owner change without root) or are injected through step_hook, which also
 * looks at the target between steps. The two owner tests complement each other: one skips without
 * root, the other skips with it.
 */
#include "internal/base/fs/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::fs {
namespace {

// keep_existing stays true here, so the mode counts only when the target does not exist yet.
ReplaceOptions modeOpts(mode_t mode) {
  ReplaceOptions o;
  o.mode = mode;
  return o;
}
// With keep_existing off, the mode applies to a replaced file too.
ReplaceOptions replaceOpts(mode_t mode) {
  ReplaceOptions o;
  o.mode = mode;
  o.keep_existing = false;
  return o;
}
ReplaceOptions uidOpts(uid_t uid) {
  ReplaceOptions o;
  o.uid = uid;
  return o;
}
// Only the group is given; the owner still comes from the existing file, as keep_existing stays
// true.
ReplaceOptions gidOpts(gid_t gid) {
  ReplaceOptions o;
  o.gid = gid;
  return o;
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = Join(dir_, "state.json");
  }
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }

  // A file that cannot be opened reads as "", so a missing target shows up as a content mismatch.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mode is set after the write, since the file-creation mask narrows a new file's mode and
  // writing can clear a set-id bit.
  static void write(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path) << data;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Returns the type bits as well, which S_ISREG needs; callers mask with 07777 for the
  // permissions. lstat keeps a link from passing for the file it names.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  // The directory's entries other than the target: leftovers of a write.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The name must match the one SetUp gives target_, or each check for leftovers would report
      // the target itself.
      if (n != "." && n != ".." && n != "state.json") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  // Must stay declared before dir_, whose initializer calls tmp_.Path(): members are initialized
  // in declaration order.
  testsupport::TempDir tmp_{"zevra-fs"};
  const std::string dir_ = tmp_.Path();
  std::string target_;
};

TEST_F(ReplaceTest, NewFileGetsModeDespiteUmask) {
  // Under this mask a plain creation with 0640 would end up as 0600; ReplaceFile sets the mode
  // with fchmod, which the mask does not touch. The old mask is put back before the first ASSERT,
  // so that a failure cannot leave it in force for later tests.
  mode_t old = ::umask(077);
  Error err = ReplaceFile(target_, "new\n", modeOpts(0640));
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(read(target_), "new\n");
  EXPECT_EQ(modeOf(target_) & 07777, 0640u);
  EXPECT_TRUE(others().empty());
}

TEST_F(ReplaceTest, KeepsModeOfExistingFileButNotSetId) {
  // Of 04750 only the bits within 0777 are carried over, which gives 0750; the 0600 asked for is
  // ignored because the file exists.
  write(target_, "old", 04750);
  ASSERT_TRUE(ReplaceFile(target_, "new", modeOpts(0600)).ok());
  EXPECT_EQ(read(target_), "new");
  EXPECT_EQ(modeOf(target_) & 07777, 0750u);
}

TEST_F(ReplaceTest, GivenModeWhenNotKeeping) {
  write(target_, "old", 0644);
  ASSERT_TRUE(ReplaceFile(target_, "new", replaceOpts(0600)).ok());
  EXPECT_EQ(modeOf(target_) & 07777, 0600u);
}

TEST_F(ReplaceTest, OwnerKeptOrGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  write(target_, "old", 0640);
  ASSERT_EQ(::chown(target_.c_str(), 1, 4), 0);
  ASSERT_TRUE(ReplaceFile(target_, "new", modeOpts(0600)).ok());
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 4u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The given group wins over the kept 4, while the owner 1 is still taken from the existing file.
  ASSERT_TRUE(ReplaceFile(target_, "newer", gidOpts(0)).ok());
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(ReplaceTest, OwnerChangeRefusedLeavesOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give files away";
  write(target_, "old", 0600);
  Error err = ReplaceFile(target_, "new", uidOpts(0));
  ASSERT_FALSE(err.ok());
  // Only the start is compared; the temporary's path and the system's error text follow it.
  EXPECT_NE(err.message().find("keeping the ownership of " + target_ + ": chown "), std::string::npos)
      << err.message();
  EXPECT_EQ(read(target_), "old");
  EXPECT_TRUE(others().empty());
}

TEST_F(ReplaceTest, LinkIsReplacedAndItsTargetUntouched) {
  const std::string real = Join(dir_, "real");
  write(real, "real", 0640);
  ASSERT_EQ(::symlink(real.c_str(), target_.c_str()), 0);
  // The mode is read with stat, which follows the link to real, but rename replaces the link
  // itself. That is why the new file has real's 0640 while real keeps its content.
  ASSERT_TRUE(ReplaceFile(target_, "new", modeOpts(0600)).ok());
  EXPECT_TRUE(S_ISREG(modeOf(target_)));
  EXPECT_EQ(modeOf(target_) & 07777, 0640u);  // the mode of what the link named
  EXPECT_EQ(read(target_), "new");
  EXPECT_EQ(read(real), "real");
}

// Whatever sits under the temporary name (a crash's leftover, a link, a
// hard link to another file) is removed, never written through.
TEST_F(ReplaceTest, NothingUnderTheTemporaryNameIsWrittenThrough) {
  const std::string tmp = Join(dir_, ".state.json.tmp");
  const std::string victim = Join(dir_, "victim");
  struct Plant {
    const char* name;
    std::function<void()> make;
  };
  const Plant plants[] = {
      {"leftover", [&] { write(tmp, "half a fi", 0600); }},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    // Written anew each round, as the round before unlinked it, and before make, because the hard
    // link needs an existing file.
    write(victim, "precious", 0600);
    p.make();
    Error err = ReplaceFile(target_, "new", {});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(read(target_), "new");
    EXPECT_EQ(read(victim), "precious");
    ::unlink(victim.c_str());
    // The victim had to be unlinked first, or it would be listed here as a leftover.
    EXPECT_TRUE(others().empty());
  }
}

TEST_F(ReplaceTest, MissingDirectoryFailsAtOpen) {
  Error err = ReplaceFile(Join(dir_, "no", "file"), "x", {});
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(IsNotExist(err));
  // The message names the temporary, not the target, because that is the first file opened.
  EXPECT_EQ(err.message(), "open " + Join(dir_, "no", ".file.tmp") + ": no such file or directory");
}

// A failure at any step, and a crash before any step, leaves the old or
// the new file whole, and no temporary.
TEST_F(ReplaceTest, FailureAtEachStep) {
  const ReplaceStep steps[] = {ReplaceStep::kOpen,  ReplaceStep::kWrite, ReplaceStep::kOwner,
                               ReplaceStep::kMode,  ReplaceStep::kSync,  ReplaceStep::kClose,
                               ReplaceStep::kRename, ReplaceStep::kSyncDir};
  // The two differ in both letter and length, so a mixed or cut-off file equals neither.
  const std::string old_data(10000, 'o');
  const std::string new_data(20000, 'n');
  for (ReplaceStep failing : steps) {
    SCOPED_TRACE(std::string(ReplaceStepName(failing)));
    write(target_, old_data, 0640);
    std::vector<ReplaceStep> seen;
    const Error injected = errors::New("disk on fire");
    ReplaceOptions opts;
    opts.uid = ::geteuid();  // so that the owner step runs
    opts.step_hook = [&](ReplaceStep s) -> Error {
      seen.push_back(s);
      // A crash here would leave what stands now: until the rename has
      // happened that is the old file, unchanged.
      if (s != ReplaceStep::kSyncDir) {
        // The hook runs before its step, so at kRename the old file must still be there; kSyncDir
        // is the first step to see the new one.
        EXPECT_EQ(read(target_), old_data);
      }
      if (s == failing) return injected;
      return Error();
    };
    Error err = ReplaceFile(target_, new_data, opts);
    ASSERT_FALSE(err.ok());
    // The owner and mode steps wrap the error in a message of their own and the others return it
    // as it is; Is finds it either way.
    EXPECT_TRUE(errors::Is(err, injected)) << err.message();
    // No later step may run once one has failed.
    EXPECT_EQ(seen.back(), failing);
    if (failing == ReplaceStep::kSyncDir) {
      // A failed directory flush is reported, but the rename has already happened and is not
      // undone.
      EXPECT_EQ(read(target_), new_data);
    } else {
      EXPECT_EQ(read(target_), old_data);
    }
    EXPECT_EQ(modeOf(target_) & 07777, 0640u);
    // The message is evaluated only when the check fails, so others()[0] is not reached on an
    // empty list.
    EXPECT_TRUE(others().empty()) << others()[0];
  }
}

TEST_F(ReplaceTest, StepFailureMessages) {
  write(target_, "old", 0600);
  auto failAt = [&](ReplaceStep step) {
    ReplaceOptions opts;
    // Giving the caller's own uid makes sure there is an owner to set, without needing root.
    opts.uid = ::geteuid();
    opts.step_hook = [step](ReplaceStep s) { return s == step ? errors::New("refused") : Error(); };
    return ReplaceFile(target_, "new", opts).message();
  };
  EXPECT_EQ(failAt(ReplaceStep::kOwner), "keeping the ownership of " + target_ + ": refused");
  EXPECT_EQ(failAt(ReplaceStep::kMode), "keeping the mode of " + target_ + ": refused");
}

TEST(SyncDir, MissingDirectory) {
  Error err = SyncDir("/nonexistent-zevra-dir");
  EXPECT_EQ(err.message(), "open /nonexistent-zevra-dir: no such file or directory");
  EXPECT_TRUE(SyncDir("/tmp").ok());
}

}  // namespace
}  // namespace zevra::base::fs
