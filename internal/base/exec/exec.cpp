#include "internal/base/exec/exec.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

extern char** environ;

namespace zevra::base::exec {

const Error ErrNotFound = errors::New("executable file not found in $PATH");

using errors::Result;
using format::Errorf;
using format::Format;

std::string Exit::String() const {
  if (signal == 0) return Format("exit status %d", code);
  const char* d = ::sigdescr_np(signal);
  std::string text = d ? d : Format("signal %d", signal);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

Error Output::Err() const {
  if (exit.Success()) return Error();
  return Error::WithPayload(exit.String(), exit, context_err);
}

Result<std::string> LookPath(const std::string& file) {
  auto executable = [](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
  };
  if (file.find('/') != std::string::npos) {
    if (int e = executable(file)) return Errorf("exec: %q: %w", file, fs::PathError("stat", file, e));
    return file;
  }
  const char* path_env = ::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries would find programs in whatever directory this
    // process runs in; they are skipped.
    if (fs::IsAbs(dir)) {
      std::string candidate = fs::Join(dir, file);
      if (executable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: %w", file, ErrNotFound);
}

namespace {

// What the child reports through its error pipe when a step before exec
// fails. Plain data: it is written between fork and exec.
enum Stage : int { kStageDup = 1, kStageGroup, kStageCred, kStageCaps, kStageLimit, kStageChdir, kStageExec };
struct ChildError {
  int stage;
  int err;
};

// Everything the child needs, made before fork so that the child calls
// nothing but async-signal-safe system calls.
struct Plan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  int stdio[3] = {-1, -1, -1};  // sources of 0, 1, 2
  std::vector<int> extra;       // sources of 3, 4, ...
  bool own_group = true;
  int death_signal = 0;
  int64_t file_limit = -1;
  pid_t parent = 0;
  const Credential* cred = nullptr;
  const std::vector<int>* ambient = nullptr;
  // The capability sets of a child with ambient capabilities, made before
  // fork: exactly those capabilities, permitted, effective and inheritable.
  __user_cap_data_struct caps[2] = {};
  int report = -1;  // the error pipe's write end
  int max_fd = 1024;
};

[[noreturn]] void childFail(int report, int stage, int err) {
  ChildError ce{stage, err};
  [[maybe_unused]] ssize_t n = ::write(report, &ce, sizeof ce);
  ::_exit(127);
}

// The switches of user and groups, by their system calls; on systems
// with both, the ones that take 32-bit numbers.
#ifdef SYS_setuid32
constexpr long kSysSetUID = SYS_setuid32, kSysSetGID = SYS_setgid32, kSysSetGroups = SYS_setgroups32;
#else
constexpr long kSysSetUID = SYS_setuid, kSysSetGID = SYS_setgid, kSysSetGroups = SYS_setgroups;
#endif

// The signal mask of the calling thread, every signal included (also
// those the C library keeps for itself), by the system call itself.
void setMask(const sigset_t* set, sigset_t* old) { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, _NSIG / 8); }

// Runs in the child between its start and exec: system calls only. The
// child may share this process's memory (see startChild), so it writes
// nothing but its own stack, and switches user by the system calls
// themselves: the C library's wrappers would go through this process's
// threads to switch them all.
[[noreturn]] void child(const Plan& p) {
  // A clean signal state: nothing ignored, no handler of ours, and then
  // nothing blocked. Every signal is blocked on the way in, so no handler
  // of this process runs here before the handlers are reset.
  // By the system call itself: the C library refuses to touch the two
  // signals it keeps for its own threads, and an ignored one of those,
  // inherited from whoever started this process, would stay ignored in
  // the program. The kernel's record of a default action is all zeros
  // (SIG_DFL, no flags, no mask), whatever its layout.
  unsigned long dfl[8] = {};
  static_assert(SIG_DFL == nullptr);
  for (int s = 1; s < _NSIG; ++s) ::syscall(SYS_rt_sigaction, s, dfl, nullptr, _NSIG / 8);
  sigset_t none;
  ::sigemptyset(&none);
  setMask(&none, nullptr);

  if (p.own_group && ::setpgid(0, 0) != 0) childFail(p.report, kStageGroup, errno);

  // First move every source and the error pipe above the numbers being
  // filled, so that no dup2 below overwrites a source still needed.
  const int n = static_cast<int>(p.extra.size());
  const int floor = 3 + n;
  int report = ::fcntl(p.report, F_DUPFD_CLOEXEC, floor);
  if (report < 0) childFail(p.report, kStageDup, errno);
  int stdio[3];
  for (int i = 0; i < 3; ++i) {
    stdio[i] = ::fcntl(p.stdio[i], F_DUPFD_CLOEXEC, floor);
    if (stdio[i] < 0) childFail(report, kStageDup, errno);
  }
  int moved[256];
  for (int i = 0; i < n; ++i) {
    moved[i] = ::fcntl(p.extra[i], F_DUPFD_CLOEXEC, floor);
    if (moved[i] < 0) childFail(report, kStageDup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(stdio[i], i) < 0) childFail(report, kStageDup, errno);
  }
  for (int i = 0; i < n; ++i) {
    if (::dup2(moved[i], 3 + i) < 0) childFail(report, kStageDup, errno);
  }
  // Nothing else is inherited. The error pipe closes itself at exec.
  if ((report > floor && ::syscall(SYS_close_range, floor, report - 1, 0) != 0) ||
      ::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (int fd = floor; fd < p.max_fd; ++fd) {
      if (fd != report) ::close(fd);
    }
  }

  if (p.cred) {
    // Capabilities survive the switch to an ordinary user only when asked
    // to; the sets are then narrowed to the ambient ones and raised, so the
    // program starts with them after exec and with nothing else.
    const bool ambient = p.ambient != nullptr && !p.ambient->empty();
    if (::syscall(kSysSetGroups, p.cred->groups.size(), p.cred->groups.data()) != 0) {
      childFail(report, kStageCred, errno);
    }
    if (::syscall(kSysSetGID, p.cred->gid) != 0) childFail(report, kStageCred, errno);
    if (ambient && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) childFail(report, kStageCaps, errno);
    if (::syscall(kSysSetUID, p.cred->uid) != 0) childFail(report, kStageCred, errno);
    if (ambient) {
      __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {p.caps[0], p.caps[1]};
      if (::syscall(SYS_capset, &hdr, caps) != 0) childFail(report, kStageCaps, errno);
      for (int cap : *p.ambient) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap), 0, 0) != 0) {
          childFail(report, kStageCaps, errno);
        }
      }
    }
  }
  // After the switch of user, which clears the parent-death signal.
  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(p.death_signal), 0, 0, 0) != 0) {
      childFail(report, kStageGroup, errno);
    }
    // The parent may have gone before the signal was asked for.
    if (::getppid() != p.parent) ::raise(p.death_signal);
  }
  if (p.file_limit >= 0) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) childFail(report, kStageLimit, errno);
    const rlim_t want = static_cast<rlim_t>(p.file_limit);
    if (rl.rlim_max == RLIM_INFINITY || want < rl.rlim_max) rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) childFail(report, kStageLimit, errno);
  }
  if (p.dir && ::chdir(p.dir) != 0) childFail(report, kStageChdir, errno);
  ::execve(p.path, p.argv.data(), p.envp.data());
  childFail(report, kStageExec, errno);
}

std::vector<std::string> environmentOf(const Command& cmd) {
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const std::string& add : cmd.env_add) {
    std::string_view name = std::string_view(add).substr(0, add.find('='));
    bool replaced = false;
    for (std::string& e : env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) {
        e = add;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(add);
  }
  return env;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pipe whose end kept here is non-blocking.
Error makePipe(Fd* child_end, Fd* our_end, bool we_read) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fs::SyscallError("pipe", errno);
  Fd r(p[0]), w(p[1]);
  Fd& ours = we_read ? r : w;
  int flags = ::fcntl(ours.fd, F_GETFL);
  if (flags < 0 || ::fcntl(ours.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fs::SyscallError("fcntl", errno);
  *child_end = we_read ? std::move(w) : std::move(r);
  *our_end = std::move(ours);
  return Error();
}

// Writes to a pipe whose reader may be gone, without the SIGPIPE that
// would end this process: the signal is blocked in this thread for the
// write and a pending one taken away.
ssize_t writeNoSignal(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// Kills the child's group once the context ends, until the child has been
// seen to end; after that its number may soon be another process's.
struct Killer {
  std::mutex mu;
  bool over = false;
  bool killed = false;
  pid_t pid = 0;
  bool group = true;
  int wake = -1;  // eventfd that wakes the output loop

  void Kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (over) return;
    ::kill(group ? -pid : pid, SIGKILL);
    killed = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  bool Killed() {
    std::lock_guard<std::mutex> lock(mu);
    return killed;
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mu);
    over = true;
  }
};

Error startError(int stage, int err, const Plan& p) {
  switch (stage) {
    case kStageChdir: return fs::PathError("chdir", p.dir, err);
    case kStageCred: return fs::SyscallError("fork/exec: switching user", err);
    case kStageCaps: return fs::SyscallError("fork/exec: ambient capabilities", err);
    case kStageLimit: return fs::SyscallError("fork/exec: the limit of open files", err);
    case kStageGroup: return fs::SyscallError("fork/exec: setpgid", err);
    case kStageDup: return fs::SyscallError("fork/exec: descriptors", err);
    default: return fs::PathError("fork/exec", p.path, err);
  }
}

// A Plan with the storage its pointers point into; filled in place, never
// moved.
struct Prepared {
  std::string path;
  std::vector<std::string> env;
  Plan plan;
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

Error prepare(const Command& cmd, Prepared* out) {
  if (cmd.argv.empty()) return Error::New("exec: no command");
  if (cmd.stdout_to == Stream::kToStdout) return Error::New("exec: standard output cannot go to itself");
  if (cmd.extra_files.size() > 200) return Error::New("exec: too many descriptors to hand over");
  if ((cmd.stdout_to == Stream::kFile && cmd.stdout_file < 0) ||
      (cmd.stderr_to == Stream::kFile && cmd.stderr_file < 0)) {
    return Error::New("exec: an output to a file needs its descriptor");
  }
  out->path = cmd.argv[0];
  if (out->path.find('/') == std::string::npos) {
    ZEVRA_ASSIGN_OR_RETURN(out->path, LookPath(out->path));
  }
  Plan& plan = out->plan;
  plan.path = out->path.c_str();
  out->env = environmentOf(cmd);
  for (const std::string& a : cmd.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (const std::string& e : out->env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  if (!cmd.dir.empty()) plan.dir = cmd.dir.c_str();
  plan.extra = cmd.extra_files;
  plan.own_group = cmd.own_group;
  plan.death_signal = cmd.parent_death_signal;
  plan.file_limit = cmd.file_limit;
  plan.parent = ::getpid();
  if (cmd.credential) {
    plan.cred = &*cmd.credential;
    plan.ambient = &cmd.ambient;
    for (int cap : cmd.ambient) {
      if (cap < 0 || cap >= 64) return Error::New(Format("exec: capability %d is out of range", cap));
      const __u32 bit = 1u << (cap % 32);
      __user_cap_data_struct& word = plan.caps[cap / 32];
      word.effective |= bit;
      word.permitted |= bit;
      word.inheritable |= bit;
    }
  }
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, INT_MAX));
  }
  return Error();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEVRA_EXEC_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEVRA_EXEC_FORK 1
#endif
#endif

#ifndef ZEVRA_EXEC_FORK
// The stack the child runs on until exec.
constexpr size_t kChildStack = 128 * 1024;

int childMain(void* plan) { child(*static_cast<const Plan*>(plan)); }
#endif

// Starts the child. It runs in this process's memory, on a stack of its
// own, until its exec (as posix_spawn does), while the calling thread
// waits: a copy of the address space would cost a large process with
// many threads milliseconds per program started, and give back as much
// again at the exec. Every signal stays blocked in this thread meanwhile,
// which the child begins with. Built with a sanitizer, whose bookkeeping
// a second process in the same memory would confuse, it forks.
pid_t startChild(const Plan& plan) {
#ifdef ZEVRA_EXEC_FORK
  pid_t pid = ::fork();
  if (pid == 0) child(plan);
  return pid;
#else
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // All of them: also those the C library keeps for itself, which
  // sigfillset leaves out.
  sigset_t all, old;
  std::memset(&all, 0xff, sizeof all);
  setMask(&all, &old);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<Plan*>(&plan));
  const int err = errno;
  setMask(&old, nullptr);
  ::munmap(stack, kChildStack);
  errno = err;
  return pid;
#endif
}

// Starts and execs the plan, whose standard streams are filled in. Returns
// once the program runs, or with the error of the step that failed in the
// child (which is then collected).
Result<pid_t> forkExec(Plan& plan) {
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return fs::SyscallError("pipe", errno);
  Fd report_r(rp[0]), report_w(rp[1]);
  plan.report = report_w.fd;

  pid_t pid = startChild(plan);
  if (pid < 0) return fs::SyscallError("fork", errno);
  if (plan.own_group) ::setpgid(pid, pid);  // also here: no race with an early kill
  report_w.reset();

  ChildError ce{};
  ssize_t got;
  do {
    got = ::read(report_r.fd, &ce, sizeof ce);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return startError(ce.stage, ce.err, plan);
  }
  return pid;
}

// How a collected process ended.
Exit exitOf(int status) {
  Exit e;
  if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  } else {
    e.code = WEXITSTATUS(status);
  }
  return e;
}

}  // namespace

Result<Output> Run(const context::Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Error::New("exec: no command");
  if (Error err = ctx.Err(); !err.ok()) return err;
  Prepared prepared;
  ZEVRA_RETURN_IF_ERROR(prepare(cmd, &prepared));
  Plan& plan = prepared.plan;

  // The child's ends of its standard streams, and ours.
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return fs::PathError("open", "/dev/null", errno);
  Fd in_child, in_ours, out_child, out_ours, err_child, err_ours;
  if (cmd.stdin_data) {
    ZEVRA_RETURN_IF_ERROR(makePipe(&in_child, &in_ours, false));
    plan.stdio[0] = in_child.fd;
  } else {
    plan.stdio[0] = null_fd.fd;
  }
  auto output = [&](Stream s, int std_fd, Fd* child_end, Fd* our_end) -> Error {
    switch (s) {
      case Stream::kCapture:
        ZEVRA_RETURN_IF_ERROR(makePipe(child_end, our_end, true));
        plan.stdio[std_fd] = child_end->fd;
        break;
      case Stream::kDiscard: plan.stdio[std_fd] = null_fd.fd; break;
      case Stream::kInherit: plan.stdio[std_fd] = std_fd; break;
      case Stream::kToStdout: plan.stdio[std_fd] = plan.stdio[1]; break;
      case Stream::kFile: plan.stdio[std_fd] = std_fd == 1 ? cmd.stdout_file : cmd.stderr_file; break;
    }
    return Error();
  };
  ZEVRA_RETURN_IF_ERROR(output(cmd.stdout_to, 1, &out_child, &out_ours));
  ZEVRA_RETURN_IF_ERROR(output(cmd.stderr_to, 2, &err_child, &err_ours));

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return fs::SyscallError("eventfd", errno);

  Result<pid_t> started = forkExec(plan);
  // Ours: the child's ends go, so that end of output is seen.
  in_child.reset();
  out_child.reset();
  err_child.reset();
  if (!started.ok()) return started.error();
  const pid_t pid = *started;

  auto killer = std::make_shared<Killer>();
  killer->pid = pid;
  killer->group = cmd.own_group;
  killer->wake = wake.fd;
  context::AfterFuncHandle on_end = context::AfterFunc(ctx, [killer] { killer->Kill(); });

  Output out;
  const std::string& input = cmd.stdin_data ? *cmd.stdin_data : std::string();
  size_t written = 0;
  if (in_ours.fd >= 0 && input.empty()) in_ours.reset();
  std::chrono::steady_clock::time_point give_up{};
  char buf[16384];
  while (in_ours.fd >= 0 || out_ours.fd >= 0 || err_ours.fd >= 0) {
    if (killer->Killed()) {
      auto now = std::chrono::steady_clock::now();
      if (give_up == std::chrono::steady_clock::time_point{}) give_up = now + cmd.wait_delay.Chrono();
      if (now >= give_up) break;  // something outside the group holds a pipe
    }
    struct pollfd fds[4];
    Fd* owner[4];
    int n = 0;
    for (Fd* f : {&in_ours, &out_ours, &err_ours}) {
      if (f->fd < 0) continue;
      fds[n] = {f->fd, static_cast<short>(f == &in_ours ? POLLOUT : POLLIN), 0};
      owner[n++] = f;
    }
    fds[n] = {wake.fd, POLLIN, 0};
    int timeout = -1;
    if (give_up != std::chrono::steady_clock::time_point{}) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int rc = ::poll(fds, n + 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[n].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake.fd, &v, sizeof v);
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Fd* f = owner[i];
      if (f == &in_ours) {
        ssize_t w = writeNoSignal(f->fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading its input is its own business.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) f->reset();
        continue;
      }
      ssize_t r = ::read(f->fd, buf, sizeof buf);
      if (r > 0) {
        size_t keep = static_cast<size_t>(r);
        if (f == &out_ours && cmd.stdout_limit != 0) {
          keep = std::min(keep, cmd.stdout_limit - std::min(cmd.stdout_limit, out.stdout_data.size()));
        }
        (f == &out_ours ? out.stdout_data : out.stderr_data).append(buf, keep);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        f->reset();
      }
    }
  }
  in_ours.reset();
  out_ours.reset();
  err_ours.reset();

  // Wait for the end without reaping, so that a kill from the context
  // still reaches the right group; then stop the kills and reap.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  killer->Finish();
  on_end.Stop();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit = exitOf(status);
  if (killer->Killed()) out.context_err = ctx.Err();
  return out;
}

struct Process::State {
  std::mutex mu;  // held while signalling and while marking the end
  pid_t pid = 0;
  bool collected = false;
  Exit exit;
  std::mutex wait_mu;  // one waiter at a time
};

pid_t Process::Pid() const { return s_ ? s_->pid : 0; }

Exit Process::Wait() {
  if (!s_) return Exit();
  std::lock_guard<std::mutex> waiting(s_->wait_mu);
  if (s_->collected) return s_->exit;
  // Wait for the end without collecting, so that Signal cannot reach
  // another process that took the number; then collect under the lock.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(s_->mu);
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  s_->exit = exitOf(status);
  s_->collected = true;
  return s_->exit;
}

void Process::Signal(int sig) {
  if (!s_) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->collected) ::kill(s_->pid, sig);
}

void Process::SignalGroup(int sig) {
  if (!s_) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->collected) ::kill(-s_->pid, sig);
}

Result<Process> Start(const Command& cmd) {
  Prepared prepared;
  ZEVRA_RETURN_IF_ERROR(prepare(cmd, &prepared));
  Plan& plan = prepared.plan;
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return fs::PathError("open", "/dev/null", errno);
  plan.stdio[0] = null_fd.fd;
  if (cmd.stdin_data) return Error::New("exec: Start takes no input");
  for (int std_fd : {1, 2}) {
    switch (std_fd == 1 ? cmd.stdout_to : cmd.stderr_to) {
      case Stream::kCapture: return Error::New("exec: Start cannot capture output");
      case Stream::kDiscard: plan.stdio[std_fd] = null_fd.fd; break;
      case Stream::kInherit: plan.stdio[std_fd] = std_fd; break;
      case Stream::kToStdout: plan.stdio[std_fd] = plan.stdio[1]; break;
      case Stream::kFile: plan.stdio[std_fd] = std_fd == 1 ? cmd.stdout_file : cmd.stderr_file; break;
    }
  }
  ZEVRA_ASSIGN_OR_RETURN(pid_t pid, forkExec(plan));
  Process p;
  p.s_ = std::make_shared<Process::State>();
  p.s_->pid = pid;
  return p;
}

}  // namespace zevra::base::exec
