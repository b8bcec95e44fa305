#include "internal/testsupport/tempdir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zevra::testsupport {
namespace {

namespace fsys = std::filesystem;

// What a test leaves behind when it checks read-only handling: directories
// without write or search permission, with files in them.
void leaveReadOnlyTree(const std::string& root) {
  fsys::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/file") << "x";
  std::ofstream(root + "/a/file") << "x";
  ::chmod((root + "/a/b").c_str(), 0);
  ::chmod((root + "/a").c_str(), 0500);
}

TEST(TempDir, IsFreshAndOwnAndGoesWithEverythingInIt) {
  std::string kept;
  {
    TempDir a("zevra-tempdir");
    TempDir b("zevra-tempdir");
    ASSERT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fsys::is_directory(a.Path()));
    EXPECT_TRUE(fsys::is_empty(a.Path()));
    EXPECT_EQ(a.File("x.conf"), a.Path() + "/x.conf");
    EXPECT_EQ(fsys::path(a.Path()).filename().string().rfind("zevra-tempdir-", 0), 0u) << a.Path();
    leaveReadOnlyTree(a.Path());
    kept = a.Path();
  }
  EXPECT_FALSE(fsys::exists(kept)) << kept;
}

// Root removes entries of read-only directories anyway, so the case that
// matters runs as an account without that power.
TEST(TempDir, UnderAParentOfTheTestsChoosing) {
  TempDir parent("zevra-tempdir-parent");
  std::string kept;
  {
    TempDir a("inner", parent.Path());
    EXPECT_EQ(fsys::path(a.Path()).parent_path().string(), parent.Path());
    EXPECT_TRUE(fsys::is_directory(a.Path()));
    kept = a.Path();
  }
  EXPECT_FALSE(fsys::exists(kept)) << kept;
  TempDir dflt("zevra-tempdir", "");
  EXPECT_EQ(fsys::path(dflt.Path()).parent_path(), fsys::path(TempDir("zevra-tempdir").Path()).parent_path());
}

TEST(TempDir, GoesWithReadOnlyDirectoriesForAnOrdinaryAccount) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The account may not write where TMPDIR points; anyone may make a
    // directory of their own in /tmp.
    ::setenv("TMPDIR", "/tmp", 1);
    std::string kept;
    try {
      TempDir dir("zevra-tempdir-ro");
      leaveReadOnlyTree(dir.Path());
      struct stat st;
      if (::stat((dir.Path() + "/a/b").c_str(), &st) != 0 || (st.st_mode & 0777) != 0) ::_exit(3);
      kept = dir.Path();
    } catch (const std::exception&) {
      ::_exit(4);
    }
    ::_exit(::access(kept.c_str(), F_OK) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the directory is still there; 2: no account to become; 3: no tree made; 4: no directory made";
}

// A link to a directory outside is removed as a link: what it points at,
// and that directory's permissions, stay as they were.
TEST(TempDir, LeavesWhatALinkPointsAt) {
  TempDir outside("zevra-tempdir-out");
  fsys::create_directory(outside.File("d"));
  std::ofstream(outside.File("d/keep")) << "x";
  ::chmod(outside.File("d").c_str(), 0500);
  {
    TempDir dir("zevra-tempdir-link");
    fsys::create_directory_symlink(outside.File("d"), dir.File("link"));
  }
  EXPECT_TRUE(fsys::exists(outside.File("d/keep")));
  struct stat st;
  ASSERT_EQ(::stat(outside.File("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
}

TEST(TempDir, RemoveSaysWhetherItWorked) {
  TempDir dir("zevra-tempdir-rm");
  leaveReadOnlyTree(dir.Path());
  const std::string kept = dir.Path();
  EXPECT_FALSE(dir.Remove());
  EXPECT_FALSE(fsys::exists(kept));
  EXPECT_FALSE(dir.Remove());
}

TEST(TempDir, ThrowsWhereNoneCanBeMade) {
  TempDir parent("zevra-tempdir-env");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", parent.File("missing").c_str(), 1);
  EXPECT_THROW(TempDir("x"), std::system_error);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace zevra::testsupport
