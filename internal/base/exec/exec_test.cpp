#include "internal/base/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::base::exec {
namespace {

using namespace std::chrono_literals;

Command cmd(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

Command sh(const std::string& script) { return cmd({"/bin/sh", "-c", script}); }

Output mustRun(const Command& c, const context::Context& ctx = context::Background()) {
  errors::Result<Output> r = exec::Run(ctx, c);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Output();
}

// Runs on another thread; a run that never returns ends the test program
// instead of hanging it. Only a hang fails: nothing is timed.
errors::Result<Output> runGuarded(const context::Context& ctx, const Command& c) {
  auto f = std::async(std::launch::async, [&] { return exec::Run(ctx, c); });
  if (f.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "Run did not return\n");
    std::abort();
  }
  return f.get();
}

// Ends a "sleep 100" this test started and that got away, by its number,
// once sure the number is still that sleep's.
void killStraySleep(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args == std::string("sleep\0" "100\0", 10)) ::kill(pid, SIGKILL);
}

// The number a script wrote into path, 0 while there is none.
pid_t pidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Exec, OutputsSeparateOrCombined) {
  Output o = mustRun(sh("echo out; echo err >&2; echo more"));
  EXPECT_EQ(o.stdout_data, "out\nmore\n");
  EXPECT_EQ(o.stderr_data, "err\n");
  EXPECT_TRUE(o.exit.Success());
  EXPECT_TRUE(o.Err().ok());

  Command c = sh("echo a; echo b >&2; echo c");
  c.stderr_to = Stream::kToStdout;
  o = mustRun(c);
  EXPECT_EQ(o.stdout_data, "a\nb\nc\n");
  EXPECT_EQ(o.stderr_data, "");

  c.stdout_to = Stream::kDiscard;
  c.stderr_to = Stream::kCapture;
  o = mustRun(c);
  EXPECT_EQ(o.stdout_data, "");
  EXPECT_EQ(o.stderr_data, "b\n");
}

TEST(Exec, ExitStatusAndSignalAreDistinct) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 137", 137, 0, "exit status 137"},  // what a shell reports for a killed child: still an exit
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output o = mustRun(sh(c.script));
    EXPECT_EQ(o.exit.code, c.code);
    EXPECT_EQ(o.exit.signal, c.signal);
    EXPECT_EQ(o.exit.Exited(), c.signal == 0);
    EXPECT_EQ(o.Err().message(), c.text.empty() ? "<nil>" : c.text);
    if (!c.text.empty()) {
      const Error err = o.Err();
      const Exit* e = errors::As<Exit>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->signal, c.signal);
    }
  }
}

TEST(Exec, FailureToStartIsNotAnExit) {
  testsupport::TempDir tmp("zevra-exec");
  const std::string& dir = tmp.Path();
  const std::string plain = tmp.File("plain");
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";  // not executable

  errors::Result<Output> r = exec::Run(context::Background(), cmd({"zevra-no-such-program", "x"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().message(), "exec: \"zevra-no-such-program\": executable file not found in $PATH");

  struct Case {
    Command c;
    std::string want;
  };
  Command in_missing_dir = cmd({"/bin/true"});
  in_missing_dir.dir = dir + "/gone";
  const Case cases[] = {
      {cmd({dir + "/missing"}), "fork/exec " + dir + "/missing: no such file or directory"},
      {cmd({plain}), "fork/exec " + plain + ": permission denied"},
      {in_missing_dir, "chdir " + dir + "/gone: no such file or directory"},
  };
  for (const auto& c : cases) {
    r = exec::Run(context::Background(), c.c);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(errors::Is(r.error(), ErrNotFound));
  }
  // A shell that cannot find a program exits 127: that is an exit.
  Output o = mustRun(sh("zevra-no-such-program 2>/dev/null"));
  EXPECT_EQ(o.exit.code, 127);
}

TEST(Exec, ArgumentsAreNotShellText) {
  Output o = mustRun(cmd({"echo", "$HOME; echo injected", "`id`", "*"}));
  EXPECT_EQ(o.stdout_data, "$HOME; echo injected `id` *\n");
}

TEST(Exec, EnvironmentAndDirectory) {
  Command c = cmd({"/usr/bin/env"});
  c.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(mustRun(c).stdout_data, "A=1\nB=two words\n");

  c.env_add = {"A=replaced", "C=3"};
  EXPECT_EQ(mustRun(c).stdout_data, "A=replaced\nB=two words\nC=3\n");

  // Added to this process's environment when not replaced.
  ASSERT_EQ(::setenv("ZEVRA_EXEC_TEST", "ours", 1), 0);
  Command add = sh("echo $ZEVRA_EXEC_TEST $ZEVRA_ADDED");
  add.env_add = {"ZEVRA_ADDED=theirs"};
  EXPECT_EQ(mustRun(add).stdout_data, "ours theirs\n");

  Command pwd = cmd({"/bin/pwd"});
  pwd.dir = "/usr/share";
  EXPECT_EQ(mustRun(pwd).stdout_data, "/usr/share\n");
}

// A limited capture keeps the first bytes and still drains the rest, so the
// child is never stopped by a full or closed pipe.
TEST(Exec, CaptureLimitKeepsTheStartAndDrainsTheRest) {
  Command c = sh("head -c 3000000 /dev/zero | tr '\\0' a; echo; echo tail");
  c.stdout_limit = 1 << 20;
  Output o = mustRun(c);
  EXPECT_TRUE(o.exit.Success()) << o.exit.String();
  ASSERT_EQ(o.stdout_data.size(), size_t{1} << 20);
  EXPECT_EQ(o.stdout_data.find_first_not_of('a'), std::string::npos);
}

TEST(Exec, StandardInput) {
  Command c = cmd({"/bin/cat"});
  EXPECT_EQ(mustRun(c).stdout_data, "");  // /dev/null without input
  c.stdin_data = "hello\n";
  EXPECT_EQ(mustRun(c).stdout_data, "hello\n");

  // More than a pipe holds in both directions at once: no deadlock.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  c.stdin_data = big;
  Output o = mustRun(c);
  EXPECT_EQ(o.stdout_data.size(), big.size());
  EXPECT_TRUE(o.stdout_data == big);

  // A child that never reads its input neither hangs nor kills us.
  Command ignores = cmd({"/bin/true"});
  ignores.stdin_data = big;
  EXPECT_TRUE(mustRun(ignores).exit.Success());
}

// The time limit kills the whole tree: the shell and the sleep it left in
// the background, which holds the output pipe and would keep a reader
// waiting for 100 s.
TEST(Exec, TimeLimitKillsProcessGroupAndReturns) {
  testsupport::TempDir tmp("zevra-exec");
  const std::string pid_file = tmp.File("sleeper");
  // The limit must let the shell start the sleep; on a slow machine a
  // short one may end it sooner, so it is tried again with a longer one.
  for (Duration limit = 200 * time::kMillisecond; limit <= 30 * time::kSecond; limit = limit * 3) {
    ::unlink(pid_file.c_str());
    auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
    errors::Result<Output> r = runGuarded(ctx, sh("sleep 100 & echo $! >" + pid_file + "; wait"));
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit.signal, SIGKILL);
    EXPECT_TRUE(errors::Is(r->context_err, context::ErrDeadlineExceeded));
    Error err = r->Err();
    EXPECT_EQ(err.message(), "signal: killed");
    EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded));

    const pid_t sleeper = pidIn(pid_file);
    if (sleeper == 0) continue;  // ended before the sleep was started
    // The grandchild is gone too (or a zombie waiting for its new parent).
    // It has closed its output before it turns into a zombie, so Run may
    // return while it is still dying: its end is waited for, generously.
    std::string state;
    size_t close = 0;
    testsupport::WaitFor([&] {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) {
        state.clear();
        return true;
      }
      close = line.rfind(')');
      if (close == std::string::npos) return true;
      state = line.substr(close + 2, 1);
      return state == "Z" || state == "X";
    });
    ASSERT_NE(close, std::string::npos);
    EXPECT_TRUE(state.empty() || state == "Z" || state == "X") << "the sleep is still " << state;
    killStraySleep(sleeper);
    return;
  }
  FAIL() << "the shell never got to start its sleep";
}

TEST(Exec, CancelFromAnotherThread) {
  testsupport::TempDir tmp("zevra-exec");
  const std::string pid_file = tmp.File("running");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled once the child runs: a cancel that came before Run would
  // start nothing at all.
  std::thread canceller([&cancel = cancel, &pid_file] {
    testsupport::WaitFor([&] { return pidIn(pid_file) != 0; }, 30s);
    cancel();
  });
  Command c = sh("echo $$ >" + pid_file + "; exec /bin/sleep 100");
  c.stdout_to = Stream::kDiscard;
  c.stderr_to = Stream::kDiscard;
  errors::Result<Output> r = runGuarded(ctx, c);
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit.signal, SIGKILL);
  EXPECT_TRUE(errors::Is(r->Err(), context::ErrCanceled));

  // A context that has ended starts nothing.
  errors::Result<Output> late = exec::Run(ctx, cmd({"/bin/true"}));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(errors::Is(late.error(), context::ErrCanceled));
}

// A process that leaves the group (a new session) escapes the kill; the
// pipe it holds is given up after the wait delay instead of for good.
TEST(Exec, PipeHeldOutsideTheGroupIsAbandoned) {
  testsupport::TempDir tmp("zevra-exec");
  const std::string pid_file = tmp.File("escaped");
  auto [ctx_, cancel] = context::WithCancel(context::Background());
  const context::Context ctx = ctx_;
  Command c = sh("setsid sleep 100 & echo $! >" + pid_file + "; wait");
  c.wait_delay = 100 * time::kMillisecond;
  auto run = std::async(std::launch::async, [&] { return exec::Run(ctx, c); });
  // Cancelled only once the escaped sleep is known, so that it can be
  // ended afterwards.
  pid_t escaped = 0;
  testsupport::WaitFor(
      [&] {
        escaped = pidIn(pid_file);
        return escaped != 0;
      },
      30s);
  cancel();
  if (run.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "Run did not return\n");
    std::abort();
  }
  errors::Result<Output> r = run.get();
  ASSERT_GT(escaped, 0) << "the shell never started its sleep";
  killStraySleep(escaped);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit.signal, SIGKILL);
}

// Descriptors a parent hands over: numbered from 3 in order; every other
// descriptor stays behind.
TEST(Exec, ExtraFilesAndNothingElse) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // A descriptor left inheritable by mistake must not reach the child.
  const int leaked = ::dup(p[0]);
  ASSERT_GE(leaked, 0);

  Command c = sh("echo to-pair >&3; echo to-pipe >&4; "
                 "for n in 5 " + std::to_string(leaked) + "; do "
                 "if [ -e /proc/$$/fd/$n ]; then echo $n open; else echo $n closed; fi; done");
  c.extra_files = {sv[1], p[1]};
  Output o = mustRun(c);
  EXPECT_EQ(o.stdout_data, "5 closed\n" + std::to_string(leaked) + " closed\n");
  EXPECT_EQ(o.stderr_data, "");
  char buf[64];
  ssize_t n = ::read(sv[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-pair\n");
  n = ::read(p[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-pipe\n");
  for (int fd : {sv[0], sv[1], p[0], p[1], leaked}) ::close(fd);
}

// Sources that sit on each other's target numbers: 3 goes to 4 and 4 to 3.
TEST(Exec, ExtraFilesThatSwapNumbers) {
  // Whatever the test program has at 3 and 4 is kept aside, and the pipes
  // are put high so that 3 and 4 can be set up by hand.
  auto high = [](int fd) {
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return h;
  };
  const int saved[2] = {::fcntl(3, F_DUPFD_CLOEXEC, 10), ::fcntl(4, F_DUPFD_CLOEXEC, 10)};
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  for (int* fd : {&a[0], &a[1], &b[0], &b[1]}) *fd = high(*fd);
  ASSERT_EQ(::dup3(a[1], 3, O_CLOEXEC), 3);
  ASSERT_EQ(::dup3(b[1], 4, O_CLOEXEC), 4);
  Command c = sh("echo three >&3; echo four >&4");
  c.extra_files = {4, 3};
  Output o = mustRun(c);
  EXPECT_EQ(o.stderr_data, "");
  for (int fd : {3, 4, a[1], b[1]}) ::close(fd);
  for (int i = 0; i < 2; ++i) {
    if (saved[i] >= 0) {
      ::dup3(saved[i], 3 + i, O_CLOEXEC);
      ::close(saved[i]);
    }
  }
  char buf[64];
  ssize_t n = ::read(a[0], buf, sizeof buf);  // a was 3, handed over as 4
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "four\n");
  n = ::read(b[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "three\n");
  ::close(a[0]);
  ::close(b[0]);
}

TEST(Exec, OwnProcessGroup) {
  Output o = mustRun(sh("ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  std::string pgid = o.stdout_data.substr(0, o.stdout_data.find('\n'));
  std::string pid = o.stdout_data.substr(o.stdout_data.find('\n') + 1);
  if (pgid.empty()) GTEST_SKIP() << "ps is not available";
  EXPECT_EQ(pgid + "\n", pid);

  Command same = sh("ps -o pgid= -p $$ | tr -d ' '");
  same.own_group = false;
  EXPECT_EQ(mustRun(same).stdout_data, std::to_string(::getpgrp()) + "\n");
}

TEST(Exec, Credential) {
  Command c = sh("id -u; id -g; id -G");
  c.credential = Credential{65534, 65534, {}};
  if (::geteuid() != 0) {
    errors::Result<Output> r = exec::Run(context::Background(), c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "fork/exec: switching user: operation not permitted");
    return;
  }
  EXPECT_EQ(mustRun(c).stdout_data, "65534\n65534\n65534\n");
}

// The child starts with no signal ignored and none blocked, whatever
// this process and the starting thread hold; the starting thread's own
// mask is as it was afterwards.
TEST(Exec, CleanSignalState) {
  struct sigaction ign {}, was{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &was), 0);
  // Also the two signals the C library keeps for itself, which it will
  // not let its own sigaction change: a process can be started with them
  // ignored, and the kernel's record of that is all zeros but the handler.
  unsigned long kign[8] = {reinterpret_cast<unsigned long>(SIG_IGN)};
  unsigned long kwas[2][8] = {};
  for (int s : {32, 33}) ASSERT_EQ(::syscall(SYS_rt_sigaction, s, kign, kwas[s - 32], _NSIG / 8), 0) << s;
  sigset_t block, before, after;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);

  Output o = mustRun(cmd({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  ::sigaction(SIGUSR2, &was, nullptr);
  for (int s : {32, 33}) ::syscall(SYS_rt_sigaction, s, kwas[s - 32], nullptr, _NSIG / 8);
  EXPECT_EQ(o.stdout_data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(::sigismember(&after, SIGUSR1), 1);
  for (int s : {SIGTERM, SIGUSR2, SIGCHLD, SIGINT}) EXPECT_EQ(::sigismember(&after, s), ::sigismember(&before, s)) << s;
}

TEST(Exec, AmbientCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching user needs root";
  Command c = sh("grep -E '^Cap(Amb|Eff|Prm):' /proc/self/status; id -u");
  c.credential = Credential{65534, 65534, {}};
  c.ambient = {13, 5};  // CAP_NET_RAW, CAP_KILL
  EXPECT_EQ(mustRun(c).stdout_data,
            "CapPrm:\t0000000000002020\nCapEff:\t0000000000002020\nCapAmb:\t0000000000002020\n65534\n");

  // Without a credential the child is this process's user and the list
  // does not apply.
  Command mine = sh("grep '^CapAmb:' /proc/self/status");
  mine.ambient = {13};
  EXPECT_EQ(mustRun(mine).stdout_data, "CapAmb:\t0000000000000000\n");

  c.ambient = {64};
  EXPECT_EQ(exec::Run(context::Background(), c).error().message(), "exec: capability 64 is out of range");
}

TEST(Start, WaitSignalAndOutput) {
  testsupport::TempDir dir("zevra-exec");
  int out = ::open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Command c = sh("echo started; exec sleep 100");
  c.stdout_to = Stream::kFile;
  c.stdout_file = out;
  c.stderr_to = Stream::kInherit;
  errors::Result<Process> p = Start(c);
  ::close(out);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_GT(p->Pid(), 0);
  auto written = [&] {
    std::ifstream in(dir.File("out"));
    std::string line;
    return std::getline(in, line) && line == "started";
  };
  testsupport::WaitFor(written, 60s);
  p->Signal(SIGTERM);
  Exit e = p->Wait();
  EXPECT_EQ(e.String(), "signal: terminated");
  // Collected: a second Wait gives the same, and a signal goes nowhere.
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait().String(), "signal: terminated");
  EXPECT_TRUE(written());

  Command quick = cmd({"/bin/sh", "-c", "exit 3"});
  quick.stdout_to = Stream::kDiscard;
  quick.stderr_to = Stream::kDiscard;
  EXPECT_EQ(Start(quick)->Wait().String(), "exit status 3");
}

// The switch to another account clears a parent-death signal asked for
// before it: a program that runs as another account gets it all the same.
TEST(Start, ParentDeathUnderAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  Command c = sh("exec sleep 100");
  c.stdout_to = Stream::kDiscard;
  c.stderr_to = Stream::kDiscard;
  c.parent_death_signal = SIGKILL;
  c.credential = Credential{65534, 65534, {}};
  errors::Result<Process> p = Error::New("not started");
  std::thread([&] { p = Start(c); }).join();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Wait().String(), "signal: killed");
}

// The soft limit of open descriptors a program starts with: this
// process's, or the one asked for, never above the hard one.
TEST(Start, TheFileLimit) {
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    int64_t asked;
    std::string want;
  };
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const Case cases[] = {
      {-1, own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur)},
      {256, "256"},
      {int64_t{1} << 40, hard},
  };
  for (const Case& c : cases) {
    Command cmd = sh("ulimit -n");
    cmd.file_limit = c.asked;
    EXPECT_EQ(mustRun(cmd).stdout_data, c.want + "\n") << c.asked;
  }
}

// A program started with a parent-death signal gets it once the thread
// that started it has ended; the group signal reaches its children too.
TEST(Start, ParentDeathAndTheGroupSignal) {
  Command c = sh("exec sleep 100");
  c.stdout_to = Stream::kDiscard;
  c.stderr_to = Stream::kDiscard;
  c.parent_death_signal = SIGKILL;
  errors::Result<Process> p = Error::New("not started");
  std::thread([&] { p = Start(c); }).join();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Wait().String(), "signal: killed");

  testsupport::TempDir dir("zevra-exec");
  const std::string pidfile = dir.File("child");
  Command parent = sh("sleep 100 & echo $! >" + pidfile + ".part; mv " + pidfile + ".part " + pidfile + "; wait");
  parent.stdout_to = Stream::kDiscard;
  parent.stderr_to = Stream::kDiscard;
  errors::Result<Process> q = Start(parent);
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_TRUE(testsupport::WaitFor([&] { return ::access(pidfile.c_str(), F_OK) == 0; }, 60s));
  pid_t child = 0;
  std::ifstream(pidfile) >> child;
  ASSERT_GT(child, 0);
  q->SignalGroup(SIGTERM);
  EXPECT_EQ(q->Wait().String(), "signal: terminated");
  // The child's end: gone, or a zombie nobody has collected yet.
  const bool ended = testsupport::WaitFor(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        return line.rfind(')') != std::string::npos && line.substr(line.rfind(')') + 2, 1) == "Z";
      },
      60s);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST(Start, Refusals) {
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  Command capture = cmd({"/bin/true"});
  Command no_file = cmd({"/bin/true"});
  no_file.stdout_to = Stream::kFile;
  no_file.stderr_to = Stream::kInherit;
  Command missing = cmd({"/nonexistent/program"});
  missing.stdout_to = Stream::kInherit;
  missing.stderr_to = Stream::kInherit;
  for (const Case& c : std::vector<Case>{
           {"capture", capture, "exec: Start cannot capture output"},
           {"file without descriptor", no_file, "exec: an output to a file needs its descriptor"},
           {"missing program", missing, "fork/exec /nonexistent/program: no such file or directory"},
       }) {
    errors::Result<Process> p = Start(c.cmd);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
}

TEST(Exec, ManyRunsAtOnce) {
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      Command c = cmd({"/bin/echo", std::to_string(i)});
      errors::Result<Output> r = exec::Run(context::Background(), c);
      return r.ok() ? r->stdout_data : r.error().message();
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs[i].get(), std::to_string(i) + "\n");
}

TEST(LookPath, FindsExecutablesOnly) {
  errors::Result<std::string> p = LookPath("sh");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->front(), '/');
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
  EXPECT_EQ(LookPath("/etc/passwd").error().message(),
            "exec: \"/etc/passwd\": stat /etc/passwd: permission denied");
}

}  // namespace
}  // namespace zevra::base::exec
