#include "internal/whois/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/whois/testsupport/testsupport.h"

namespace zevra::whois {
namespace {

namespace errors = base::errors;
using testsupport::Master;

// 100 is api, 200 to 299 are named after their own number, and anything else is no child.
std::pair<std::string, bool> children(int32_t pid) {
  if (pid == 100) return {"api", true};
  if (pid >= 200 && pid < 300) return {"mod-" + std::to_string(pid), true};
  return {"", false};
}

TEST(Who, AnswersFromTheMaster) {
  std::atomic<int> asked{0};
  Master master([&](int32_t pid) {
    ++asked;
    return children(pid);
  });
  Client c(master.Child());
  EXPECT_EQ(*c.Who(100), "api");
  EXPECT_EQ(*c.Who(4242), "");
  // A pid of 0 or less is nobody's, and the master does not look it up.
  EXPECT_EQ(*c.Who(0), "");
  EXPECT_EQ(*c.Who(-5), "");
  // Lookups were made for 100 and 4242 alone, yet all four questions reached the master.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(master.Questions(), 4);
}

TEST(Who, QuestionsFromManyThreadsGetTheirOwnAnswers) {
  Master master(children);
  Client c(master.Child());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has ten ids of its own and asks each twice, such as 270 to 279 for t = 7, so
        // an answer given to the wrong thread shows as a wrong name.
        int32_t pid = 200 + t * 10 + i % 10;
        if (c.Who(pid).value_or("") != "mod-" + std::to_string(pid)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Who, AGoneMasterMakesTheClientDeadForGood) {
  Master master(children);
  Client c(master.Child());
  EXPECT_EQ(*c.Who(100), "api");
  master.Stop();
  // This call fails in the exchange itself; the one at the end of the test fails because the
  // client is already dead.
  errors::Result<std::string> r = c.Who(100);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnreachable));
  EXPECT_EQ(r.error().message(), "whois: the master cannot be asked");
  EXPECT_FALSE(c.Who(100).ok());
}

TEST(Who, ALateAnswerIsNeverTakenForTheNextOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  Master master([&](int32_t pid) {
    // The answer for 100 is held until go is set, which happens after the client has given up on
    // it.
    if (pid == 100) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return go; });
    }
    return children(pid);
  });
  Client c(master.Child(), 50 * base::time::kMillisecond);
  EXPECT_TRUE(errors::Is(c.Who(100).error(), ErrUnreachable));
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  // The answer "api" for 100 is now on its way; the client must not read
  // it as the answer for 201.
  EXPECT_TRUE(errors::Is(c.Who(201).error(), ErrUnreachable));
  // On a busy machine the master may read the first question only after
  // the client gave up on it; the second never reaches it.
  for (int i = 0; i < 2000 && master.Questions() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The second Who returned without writing, so the count stays at one.
  EXPECT_EQ(master.Questions(), 1);
}

TEST(Who, AGarbledAnswerFails) {
  // Text that is not JSON, JSON that is not an object, and a name of the wrong type.
  for (const std::string reply : {"not json\n", "[\"api\"]\n", "{\"child\":5}\n"}) {
    SCOPED_TRACE(reply);
    auto pair = base::net::SocketPair();
    ASSERT_TRUE(pair.ok());
    base::net::Conn master = std::move(pair->second);
    std::thread t([&] {
      char buf[64];
      (void)master.Read(buf, sizeof buf);
      (void)master.Write(reply);
    });
    Client c(std::move(pair->first));
    EXPECT_TRUE(errors::Is(c.Who(100).error(), ErrUnreachable));
    // The thread uses master and reply by reference, so it must end before the loop moves on.
    t.join();
  }
}

TEST(StandIn, EndsOnARequestItCannotRead) {
  // 4294967296 is 2 to the power 32, too large for a 32-bit pid; the last line gives the pid as a
  // string.
  for (const std::string line : {"garbage\n", "{\"pid\":4294967296}\n", "{\"pid\":\"1\"}\n"}) {
    SCOPED_TRACE(line);
    auto pair = base::net::SocketPair();
    ASSERT_TRUE(pair.ok());
    std::thread t([m = std::move(pair->second)]() mutable { testsupport::ServeConn(std::move(m), children); });
    base::net::Conn& child = pair->first;
    ASSERT_TRUE(child.Write(line).ok());
    char buf[64];
    errors::Result<size_t> n = child.Read(buf, sizeof buf);
    // No answer comes, just the end of the connection.
    EXPECT_TRUE(errors::Is(n.error(), base::net::ErrEOF));
    t.join();
  }
}

}  // namespace
}  // namespace zevra::whois
