#include "internal/base/fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/fs/replace.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::fs {
namespace {

using errors::Error;

TEST(WriteFileSync, WritesInPlace) {
  testsupport::TempDir tmp("zevra-sync");
  const std::string dir = tmp.Path();
  const std::string path = dir + "/rollback-1";
  auto read = [&] { return ReadFile(path).value(); };

  ASSERT_TRUE(WriteFileSync(path, "a long first version\n", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t inode = st.st_ino;

  ASSERT_TRUE(WriteFileSync(path, "short\n", 0644).ok());
  EXPECT_EQ(read(), "short\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);          // rewritten, not replaced
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode

  Error err = WriteFileSync(dir + "/missing/file", "x", 0600);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "open " + dir + "/missing/file: no such file or directory");
  EXPECT_TRUE(SyncDir(dir).ok());
  EXPECT_FALSE(SyncDir(dir + "/missing").ok());
  ASSERT_FALSE(tmp.Remove());
}

// A pipe takes at most its buffer per write, so a large text comes through
// only if WriteAll goes on after short writes; a closed far end shows the
// failure under the name given.
TEST(WriteAll, WholeTextOrNamedFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string big(1 << 20, 'z');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], big, "pipe").ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  Error err = WriteAll(fds[1], "x", "the log");
  ::close(fds[1]);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write the log: broken pipe");
}

}  // namespace
}  // namespace zevra::base::fs
