#include "internal/base/mem/mem.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEVRA_OWN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEVRA_OWN_MALLOC 1
#endif
#endif

namespace zevra::base::mem {
namespace {

// The arenas the heap has, as malloc_info lists them (one <heap> each).
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; p++) n++;
  std::free(text);
  return n;
}

// In a child process of its own (the limit is the whole process's): sets
// the limit (none for 0; one a core for -1, on two cores), has `threads`
// threads allocate while all of them are alive, and exits with the number
// of arenas the heap then has.
int ArenasAfter(int limit, int threads) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (limit == -1) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      CPU_SET(1, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0 || !LimitArenasToCores()) ::_exit(100);
    }
    if (limit > 0 && !LimitArenas(limit)) ::_exit(100);
    std::latch started(threads);
    std::latch release(1);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++) {
      ts.emplace_back([&] {
        std::vector<std::string> held;
        for (int j = 0; j < 64; j++) held.emplace_back(4096, 'x');
        started.count_down();
        release.wait();
      });
    }
    started.wait();
    const int n = Arenas();
    release.count_down();
    for (std::thread& t : ts) t.join();
    ::_exit(n);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Mem, ThreadsShareTheArenasTheLimitAllows) {
#ifdef ZEVRA_OWN_MALLOC
  GTEST_SKIP() << "the sanitizer's own allocator stands in for glibc's arenas";
#endif
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || !CPU_ISSET(0, &mine) || !CPU_ISSET(1, &mine)) {
    GTEST_SKIP() << "cores 0 and 1 are not both this process's";
  }
  // The arenas six threads allocating at once make under a limit (0: none,
  // -1: one a core, on two): without one, the main thread's and one a thread.
  struct Case {
    int limit;
    int want;
  } cases[] = {{1, 1}, {2, 2}, {-1, 2}, {0, 7}};
  for (const Case& c : cases) EXPECT_EQ(ArenasAfter(c.limit, 6), c.want) << "limit " << c.limit;
}

TEST(Mem, RefusesAZeroLimit) { EXPECT_FALSE(LimitArenas(0)); }

}  // namespace
}  // namespace zevra::base::mem
