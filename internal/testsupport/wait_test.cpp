/*
 * Tests the waiting helpers on a condition, on plain text, on a growing file and on a pipe. In
 * most of the late-arrival tests the second half of the input is held back until there is proof
 * that the wait has already looked: a call count, an inotify open event or a drained pipe. The
 * deadline tests pass a short limit and check that the text read so far comes back with the false
 * answer.
 */
#include "internal/testsupport/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "internal/testsupport/tempdir.h"

namespace zevra::testsupport {
namespace {

using std::chrono::milliseconds;

TEST(WaitFor, SeesAConditionThatBecomesTrueLater) {
  std::atomic<int> calls{0};
  std::atomic<bool> set{false};
  std::thread t([&] {
    // Set only once the wait has asked a few times, so the wait must keep
    // asking rather than answer from its first look.
    while (calls.load() < 3) std::this_thread::yield();
    set = true;
  });
  EXPECT_TRUE(WaitFor([&] {
    ++calls;
    return set.load();
  }));
  t.join();
}

TEST(WaitFor, AnswersFalseAtTheDeadline) {
  int calls = 0;
  EXPECT_FALSE(WaitFor(
      [&] {
        ++calls;
        return false;
      },
      milliseconds(30)));
  EXPECT_GE(calls, 2);  // asked again, at the deadline at the latest
  // A zero limit still allows one look, so a condition that already holds is answered with true.
  EXPECT_TRUE(WaitFor([] { return true; }, milliseconds(0)));
}

// A kLine match needs the whole line and its newline: "ready\n" matches, while "ready" alone may
// still grow into "ready now". An empty wanted line is matched by "\n" but not by empty text.
TEST(Contains, LineOrSubstring) {
  struct Case {
    const char* text;
    const char* want;
    Match how;
    bool found;
  } cases[] = {
      {"ready\n", "ready", Match::kLine, true},
      {"a\nready\nb", "ready", Match::kLine, true},
      {"ready", "ready", Match::kLine, false},  // not finished yet
      {"not ready\n", "ready", Match::kLine, false},
      {"ready now\n", "ready", Match::kLine, false},
      {"\n", "", Match::kLine, true},
      {"", "", Match::kLine, false},
      {"not ready", "ready", Match::kSubstring, true},
      {"rea\ndy\n", "ready", Match::kSubstring, false},
      {"", "x", Match::kSubstring, false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes newlines, which keeps a failure message on one line.
    EXPECT_EQ(Contains(c.text, c.want, c.how), c.found)
        << "text " << testing::PrintToString(std::string(c.text)) << " want " << c.want;
  }
}

class WaitForInFileTest : public ::testing::Test {
 protected:
  TempDir dir_{"zevra-wait"};
  // Built from dir_, so it must stay declared after it.
  const std::string path_ = dir_.File("log");
};

// The line comes only after the wait has opened the file at least once.
TEST_F(WaitForInFileTest, SeesALineWrittenAfterItStarted) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 6 bytes of a finished line and 3 of the next, so the first look finds no "ready" line.
  ASSERT_EQ(::write(fd, "start\nrea", 9), 9);
  const int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // Added before the wait starts, or its open could be missed. The open above came earlier and is
  // not reported.
  ASSERT_GE(::inotify_add_watch(in, path_.c_str(), IN_OPEN), 0);

  auto waited = std::async(std::launch::async, [&] { return WaitForInFile(path_, "ready"); });
  pollfd p{in, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kDeadline.count())), 1) << "the wait never opened the file";
  ASSERT_EQ(::write(fd, "dy\nmore", 7), 7);
  const Seen seen = waited.get();
  EXPECT_TRUE(seen.found);
  // "start\nready\n" is 12 bytes; whether "more" was read too does not matter.
  EXPECT_EQ(seen.text.substr(0, 12), "start\nready\n");
  ::close(in);
  ::close(fd);
}

TEST_F(WaitForInFileTest, AnswersFalseAtTheDeadlineWithWhatItSaw) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // wait begins.
  std::ofstream(path_) << "one\nready";
  const Seen seen = WaitForInFile(path_, "ready", Match::kLine, milliseconds(30));
  EXPECT_FALSE(seen.found);
  EXPECT_EQ(seen.text, "one\nready");
  EXPECT_TRUE(WaitForInFile(path_, "ready", Match::kSubstring, milliseconds(30)).found);
}

TEST_F(WaitForInFileTest, WaitsForAFileThatIsNotThereYet) {
  // A missing file is no error to the wait, which simply runs out of time.
  EXPECT_FALSE(WaitForInFile(path_, "x", Match::kSubstring, milliseconds(10)).found);
  std::thread t([&] { std::ofstream(path_) << "x"; });
  EXPECT_TRUE(WaitForInFile(path_, "x", Match::kSubstring).found);
  t.join();
}

class WaitForInStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void put(std::string_view s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Bytes still in the pipe, or -1 on failure, so a failed call is not taken for an empty pipe.
  int unread() const {
    int n = 0;
    return ::ioctl(fds_[0], FIONREAD, &n) == 0 ? n : -1;
  }
  int fds_[2] = {-1, -1};
};

// The end of the line is written only once the wait has read its start.
TEST_F(WaitForInStreamTest, SeesALineWrittenAfterItStarted) {
  put("start\nrea");
  auto waited = std::async(std::launch::async, [&] { return WaitForInStream(fds_[0], "ready"); });
  ASSERT_TRUE(WaitFor([&] { return unread() == 0; })) << "the wait never read";
  put("dy\n");
  const Seen seen = waited.get();
  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.text, "start\nready\n");
}

// The write end stays open, so no end of file comes and only the deadline can end the wait.
TEST_F(WaitForInStreamTest, AnswersFalseAtTheDeadlineWithWhatItSaw) {
  put("one\nready");
  const Seen seen = WaitForInStream(fds_[0], "ready", Match::kLine, milliseconds(30));
  EXPECT_FALSE(seen.found);
  EXPECT_EQ(seen.text, "one\nready");
}

}  // namespace
}  // namespace zevra::testsupport
