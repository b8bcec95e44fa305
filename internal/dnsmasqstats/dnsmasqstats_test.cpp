/*
 * Checks the parsing, the counting, the choice of process and the cached reader, first on made-up
 * text and a made-up /proc, then against a real dnsmasq. FakeProc writes the few files the code
 * reads, so pids, parents and start times are known beforehand. The Reader tests replace the
 * signal function to count signals or to append a dump the way dnsmasq would, and shorten the
 * reader's times so that failing polls end quickly.
 */
#include "internal/dnsmasqstats/dnsmasqstats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/testsupport/dnsmasq.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::dnsmasqstats {
namespace {

// A failed Marshal returns its message, so the comparison fails with the reason on show.
std::string js(const auto& v) {
  auto t = base::json::Marshal(v);
  return t.ok() ? *t : t.error().message();
}

// The first ::1 line, with "retried or failed 0", does not fit the server pattern, so two of the
// three server lines are expected back.
const std::string kDump =
    "Dec 16 06:00:00 dnsmasq[9]: cache size 150, 3/20 cache insertions re-used unexpired cache entries.\n"
    "Dec 16 06:00:00 dnsmasq[9]: queries forwarded 12, queries answered locally 36\n"
    "Dec 16 06:00:00 dnsmasq[9]: server 192.0.2.1#53: queries sent 10, retried 1, failed 0, nxdomain replies 2, "
    "avg. latency 15ms\n"
    "Dec 16 06:00:00 dnsmasq[9]: server ::1#5353: queries sent 2, retried or failed 0\n"
    "Dec 16 06:00:00 dnsmasq[9]: server ::1#53: queries sent 4, retried 0, failed 1\n";

TEST(Parse, Dumps) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The expected JSON is compared as whole text, so it pins the key names and their order as well
  // as the values. In the last case the second dump has no cache or server lines: the cache
  // figures of the first remain and its servers are gone.
  const std::vector<Case> cases = {
      {"nothing", "no statistics here\n",
       R"({"forwarded":0,"answered_locally":0,"cache_size":0,"cache_insertions":0,"evicted_unexpired":0,"servers":[]})"},
      {"one dump with an IPv6 upstream", kDump,
       R"({"forwarded":12,"answered_locally":36,"cache_size":150,"cache_insertions":20,"evicted_unexpired":3,"servers":[)"
       R"({"addr":"192.0.2.1#53","sent":10,"retried":1,"failed":0,"nxdomain":2,"latency_ms":15},)"
       R"({"addr":"::1#53","sent":4,"retried":0,"failed":1,"nxdomain":0,"latency_ms":0}]})"},
      {"the last of two dumps", kDump + "Dec 16 06:01:00 dnsmasq[9]: queries forwarded 13, queries answered locally 40\n",
       R"({"forwarded":13,"answered_locally":40,"cache_size":150,"cache_insertions":20,"evicted_unexpired":3,"servers":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(js(Parse(c.text)), c.want) << c.name;
  Stats s;
  s.AnsweredLocally = 3;
  s.Forwarded = 1;
  EXPECT_EQ(s.CacheHitRate(), 75);
  EXPECT_EQ(Stats{}.CacheHitRate(), 0);
}

TEST(CountBlocked, TextAndFile) {
  testsupport::TempDir dir("zevra-stats");
  const std::string text =
      "x dnsmasq[1]: config ads.example is NXDOMAIN\n"
      "x dnsmasq[1]: reply ads.example is NXDOMAIN\n"
      "x dnsmasq[1]: config t.example is NXDOMAIN\n";
  EXPECT_EQ(CountBlocked(text), 2);
  std::ofstream(dir.File("nx.log")) << text;
  EXPECT_EQ(CountBlockedInFile(dir.File("nx.log")), -1) << "no query[ at all";
  // The 2 MiB line exceeds the 1 MiB limit and spans many chunks; the two blocked lines after it
  // must still be counted.
  std::string big = "x dnsmasq[1]: query[A] a from 10.0.0.2\n" + std::string(2 << 20, 'y') + "\n" + text;
  std::ofstream(dir.File("q.log")) << big;
  EXPECT_EQ(CountBlockedInFile(dir.File("q.log")), 2);
  EXPECT_EQ(CountBlockedInFile(dir.File("missing.log")), -1);
}

// A /proc of the test's own making.
class FakeProc {
 public:
  // Writes the comm and stat files of one process. The ticks must stay the 20th value after the
  // name, where startedAt looks for them.
  void add(pid_t pid, const std::string& comm, pid_t parent, int64_t ticks = 500) {
    std::string d = dir_.File(std::to_string(pid));
    ::mkdir(d.c_str(), 0755);
    std::ofstream(d + "/comm") << comm << "\n";
    std::ofstream(d + "/stat") << pid << " (" << comm << ") S " << parent
                               << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << ticks << " 0 0\n";
  }
  // The btime line stands between others, so it has to be found after a newline. The directory
  // exists by now, since members are initialised before the constructor's body runs.
  FakeProc() { std::ofstream(dir_.File("stat")) << "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"; }
  const std::string& path() const { return dir_.Path(); }
  testsupport::TempDir dir_{"zevra-proc"};
};

TEST(FindDnsmasq, TheParentIsChosen) {
  FakeProc proc;
  EXPECT_EQ(findDnsmasq(proc.path()).error().message(), "dnsmasq is not running");
  proc.add(10, "sshd", 1);
  proc.add(20, "dnsmasq", 1, 1234);
  proc.add(21, "dnsmasq", 20);
  auto pid = findDnsmasq(proc.path());
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 20);
  EXPECT_EQ(parentOf(proc.path(), 21), 20);
  EXPECT_EQ(parentOf(proc.path(), 99), 0);
  // 1234 ticks at 100 to the second, with the fraction dropped.
  EXPECT_EQ(resolverSince(proc.path()).Unix(), 1700000000 + 12);
}

TEST(Reader, ProblemsAndCache) {
  FakeProc proc;
  testsupport::TempDir dir("zevra-stats");
  std::string log = dir.File("dnsmasq.log");
  Reader r(log, proc.path());
  int signals = 0;
  r.signal = [&](pid_t, int) {
    ++signals;
    return 0;
  };
  auto [s, problem] = r.read();
  EXPECT_EQ(problem, "dnsmasq is not running");
  proc.add(20, "dnsmasq", 1);
  // The process exists by now, yet the earlier failure is still served.
  EXPECT_EQ(r.read().second, "dnsmasq is not running") << "cached for the cache time";
  EXPECT_EQ(signals, 0);

  // A zero cache time makes each later read() start afresh, as no elapsed time is below zero.
  r.cache = base::time::Duration();
  r.poll_limit = 50 * base::time::kMillisecond;
  problem = r.read().second;
  EXPECT_EQ(problem.rfind(log + " does not exist, so dnsmasq has never logged here.", 0), 0u) << problem;
  // The two earlier reads failed before reaching the signal, so this is the first one sent.
  EXPECT_EQ(signals, 1) << "the signal is still sent";

  // The log now exists with content from before the signal; since reading starts at its old end,
  // those lines must not pass for an answer.
  std::ofstream(log) << "old lines\n";
  problem = r.read().second;
  EXPECT_EQ(problem.rfind("signalled dnsmasq (pid 20) and nothing was appended to " + log + " in ", 0), 0u)
      << problem;

  // The dump arrives in two writes, the servers after the counters: the
  // reading goes on until a poll adds nothing.
  r.poll_limit = 5 * base::time::kSecond;
  // The cut falls inside the first server line, so the first write already holds the marker but
  // ends in mid-line. The writing runs in its own thread because read() begins polling only after
  // this function returns; log is copied, as the detached thread may outlive the call.
  r.signal = [&](pid_t, int) {
    std::thread([log] {
      size_t cut = kDump.find("server ");
      { std::ofstream(log, std::ios::app) << kDump.substr(0, cut) << std::flush; }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      { std::ofstream(log, std::ios::app) << kDump.substr(cut); }
    }).detach();
    return 0;
  };
  auto [fresh, none] = r.read();
  EXPECT_EQ(none, "");
  EXPECT_EQ(fresh.Forwarded, 12);
}

// Against a real dnsmasq in a namespace of the test's own, with loopback
// upstreams only, so no query leaves it; the reader is shown it alone, so
// that other dnsmasq processes of the machine may run beside it.
TEST(Reader, RealDnsmasq) {
  testsupport::TempDir dir("zevra-stats");
  std::string log = dir.File("dnsmasq.log");
  testsupport::Dnsmasq dnsmasq(log, dir.File("dnsmasq.pid"), "", testsupport::Dnsmasq::Beside::kOthers);
  // Where the real dnsmasq cannot be used, the test is skipped with the reason instead of failing.
  if (!dnsmasq.ok()) GTEST_SKIP() << dnsmasq.Why();

  Reader r(log, dnsmasq.Proc());
  int signals = 0;
  // Does what the default does and counts as well, which shows below that the second read() came
  // from the cache.
  r.signal = [&](pid_t pid, int sig) {
    ++signals;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  };
  auto [s, problem] = r.read();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(s.CacheSize, 150);
  std::vector<std::string> addrs;
  for (const Server& sv : s.Servers) addrs.push_back(sv.Addr);
  EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.1#5300", "::1#5301"}));
  r.read();
  EXPECT_EQ(signals, 1) << "one signal per cache time";
  EXPECT_FALSE(resolverSince(dnsmasq.Proc()).IsZero());

  // dnsmasq logs elsewhere than the reader looks.
  std::ofstream(dir.File("other.log")) << "x\n";
  // A second Reader has its own cache, so it signals again, this time through the default
  // function. The file it watches exists but gains nothing, which must give the "nothing was
  // appended" text and not the one for a missing file.
  Reader elsewhere(dir.File("other.log"), dnsmasq.Proc());
  elsewhere.poll_limit = 200 * base::time::kMillisecond;
  problem = elsewhere.read().second;
  EXPECT_NE(problem.find("and nothing was appended to " + dir.File("other.log")), std::string::npos) << problem;
}

}  // namespace
}  // namespace zevra::dnsmasqstats
