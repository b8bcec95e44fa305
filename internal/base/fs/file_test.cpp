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

// The whole file, whatever its size, and whether or not the file tells
// its size beforehand (a pipe does not, nor do the files of /proc).
TEST(ReadFile, WholeFileWhateverItsSize) {
  testsupport::TempDir tmp("zevra-read");
  auto text = [](size_t n) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; i++) t[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return t;
  };
  for (size_t n : {0, 1, 4095, 65536, 65537, 300001}) {
    const std::string path = tmp.Path() + "/f" + std::to_string(n);
    ASSERT_TRUE(WriteFileSync(path, text(n), 0600).ok());
    errors::Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, text(n)) << n << " bytes";
  }

  const std::string fifo = tmp.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (size_t n : {0, 10, 16384, 16385, 200003}) {
    std::thread writer([&] {
      // A reader that stops early fails the test, not the program.
      sigset_t pipe_set;
      ::sigemptyset(&pipe_set);
      ::sigaddset(&pipe_set, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)WriteAll(fd, text(n), "fifo");
      ::close(fd);
    });
    errors::Result<std::string> got = ReadFile(fifo);
    writer.join();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, text(n)) << n << " bytes through a pipe";
  }

  errors::Result<std::string> missing = ReadFile(tmp.Path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Path() + "/missing: no such file or directory");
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
