#include "internal/base/log/buffered.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zevra::base::log {
namespace {

using time::kSecond;

class BufferedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log-buffered-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fd_ = ::open((dir_ + "/access.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string file() {
    std::ifstream in(dir_ + "/access.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file's lines without their date and time, which depend on the zone.
  std::string messages() {
    static const std::regex stamp("^[0-9/]{10} [0-9:]{8} ", std::regex::multiline);
    return std::regex_replace(file(), stamp, "");
  }

  time::FakeClock clock_{time::DateUTC(2026, 1, 31, 7, 5, 0, 0)};
  std::string dir_;
  int fd_ = -1;
};

TEST_F(BufferedTest, LinesReachTheFileEachPeriodAndAtTheEnd) {
  auto out = std::make_unique<BufferedOutput>(fd_, clock_, kSecond);
  Logger logger("api: ", out->Writer(), clock_);
  ASSERT_TRUE(clock_.BlockUntil(1));
  logger.Print("one");
  logger.Print("two");
  EXPECT_EQ(file(), "");
  // The task writes, then waits for the next period.
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(messages(), "api: one\napi: two\n");

  logger.Print("three");
  out.reset();
  EXPECT_EQ(messages(), "api: one\napi: two\napi: three\n");
}

TEST_F(BufferedTest, AFullBufferIsWrittenAtOnceAndFlushWritesNow) {
  BufferedOutput out(fd_, clock_, kSecond);
  Logger logger("", out.Writer(), clock_);
  const std::string line(1000, 'x');
  size_t written = 0;
  while (file().empty()) {
    logger.Print(line);
    written++;
    ASSERT_LT(written, 1000u) << "nothing written with no period passed";
  }
  EXPECT_GE(file().size(), 64u * 1000);
  logger.Print("last");
  out.Flush();
  EXPECT_EQ(file().substr(file().size() - 5), "last\n");
}

// Deferred, nothing waits on the clock until Start; lines gather all the
// same and are written at the end.
TEST_F(BufferedTest, DeferredTaskStartsWhenAsked) {
  auto out = std::make_unique<BufferedOutput>(fd_, clock_, kSecond, true);
  Logger logger("", out->Writer(), clock_);
  logger.Print("early");
  EXPECT_FALSE(clock_.BlockUntil(1, 50 * time::kMillisecond));
  out->Start();
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(messages(), "early\n");
  out.reset();
  std::unique_ptr<BufferedOutput> never = std::make_unique<BufferedOutput>(fd_, clock_, kSecond, true);
  Logger(std::string(), never->Writer(), clock_).Print("unstarted");
  never.reset();
  EXPECT_EQ(messages(), "early\nunstarted\n");
}

// Writers that fill the buffer side by side with a caller of Flush: none
// waits on another for good, and every line reaches the file whole and in
// its writer's order.
TEST_F(BufferedTest, WritersAndFlushesSideBySide) {
  constexpr int kWriters = 4;
  constexpr int kLines = 200;
  {
    BufferedOutput out(fd_, clock_, kSecond);
    WriteFunc write = out.Writer();
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kLines; n++) {
          write(std::to_string(w) + " " + std::to_string(n) + " " + std::string(20000, 'x') + "\n");
        }
        done++;
      });
    }
    while (done.load() < kWriters) out.Flush();
    for (std::thread& t : writers) t.join();
  }
  std::istringstream in(file());
  std::vector<int> next(kWriters, 0);
  int lines = 0;
  for (std::string l; std::getline(in, l); lines++) {
    std::istringstream fields(l);
    int w = -1, n = -1;
    std::string pad;
    fields >> w >> n >> pad;
    ASSERT_TRUE(w >= 0 && w < kWriters) << "torn line";
    ASSERT_EQ(n, next[w]) << "writer " << w << " out of order";
    ASSERT_EQ(pad, std::string(20000, 'x'));
    next[w]++;
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

// A logger that leaves the locking to the output: lines from many threads
// still reach the file whole, each thread's in its order.
TEST_F(BufferedTest, ALoggerLockedByTheOutputKeepsLinesWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    BufferedOutput out(fd_, clock_, kSecond);
    Logger log("p: ", out.Writer(), clock_, Locking::kByOutput);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; n++) log.Printf("%d %d %s", t, n, std::string(300, 'x'));
      });
    }
    for (std::thread& th : threads) th.join();
  }
  std::istringstream in(file());
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d p: (\d) (\d+) x{300})");
  for (std::string l; std::getline(in, l); lines++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << "torn line: " << l;
    const int t = std::stoi(m[1]);
    ASSERT_TRUE(t < kThreads) << l;
    ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t << " out of order";
    next[t]++;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// A busy buffer keeps its room from piece to piece; once a whole period
// brings nothing, the room goes back, so a burst of lines leaves no memory
// held behind it.
TEST_F(BufferedTest, AQuietBufferGivesItsRoomBack) {
  auto out = std::make_unique<BufferedOutput>(fd_, clock_, kSecond);
  Logger logger("", out->Writer(), clock_);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_LT(out->Room(), 1024u);
  const std::string line(1000, 'x');
  for (int i = 0; i < 70; ++i) logger.Print(line);
  logger.Print("one more");
  EXPECT_GE(out->Room(), 64u * 1024u) << "the piece written out is kept to gather into";
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_GE(out->Room(), 64u * 1024u) << "a period that brought lines keeps the room";
  clock_.Advance(kSecond);
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_LT(out->Room(), 1024u) << "a quiet period gives it back";
  EXPECT_EQ(messages().size(), 70u * 1001u + 9u) << "every line written";
}

TEST(IsRegularFile, TellsFilesFromPipes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsRegularFile(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  char path[] = "/tmp/log-regular-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsRegularFile(fd));
  ::close(fd);
  ::unlink(path);
  EXPECT_FALSE(IsRegularFile(-1));
}

}  // namespace
}  // namespace zevra::base::log
