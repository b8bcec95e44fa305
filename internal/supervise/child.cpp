#include "internal/supervise/child.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/net/near.h"
#include "internal/inherit/inherit.h"
#include "internal/supervise/group.h"

namespace zevra::supervise {

namespace exec = base::exec;
namespace json = base::json;
namespace net = base::net;
namespace time = base::time;
using base::format::Errorf;
using base::format::Format;

void Status::JsonFields(json::Fields& f) {
  f("name", Name);
  f("pid", PID, json::kOmitEmpty);
  f("running", Running);
  f("restarts", Restarts);
  f("since", Since, json::kOmitEmpty);
}

namespace {

// Run between a spawn and its record, by tests that widen that window.
std::function<void()>& spawnedHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

struct Child::runState {
  mutable std::mutex mu;
  std::optional<exec::Process> cmd;
  bool running = false;
  // A signal asked for while no process was known (between its spawn and
  // its record here), the kill over any other: it is sent as soon as the
  // process is recorded.
  int wanted = 0;
  int starts = 0;
  int finished = 0;
  std::optional<time::Time> lastRun;
  // Serialises opening and closing the listeners between the group's
  // callers (a Stop racing the end of Run).
  std::mutex listeners_mu;
};

Child::Child() : run_(std::make_unique<runState>()) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

supervise::Status Child::Status() const {
  std::lock_guard<std::mutex> lock(run_->mu);
  supervise::Status s;
  s.Name = Name;
  s.Restarts = std::max(0, run_->starts - run_->finished - 1);
  s.Since = run_->lastRun;
  if (run_->running && run_->cmd) {
    s.PID = run_->cmd->Pid();
    s.Running = true;
  }
  return s;
}

Error Child::start(const base::log::Logger& logger, time::Clock& clock, base::sync::TaskGroup& serve_tasks) {
  ZEVRA_ASSIGN_OR_RETURN(std::optional<exec::Credential> cred, credential(Name, User, logger));

  std::vector<std::string> names;
  std::vector<int> fds;
  for (const Listener& l : Listeners) {
    if (!l.IsOpen()) return Error::New(Format("listener %q was never opened", l.Name));
    names.push_back(l.Name);
    fds.push_back(l.fd());
  }
  // The master's ends, and the child's (closed here once it has started).
  std::vector<net::Conn> ours, theirs;
  for (const Pair& p : Pairs) {
    Result<std::pair<net::Conn, net::Conn>> made = net::SocketPair();
    if (!made.ok()) return Errorf("pair %q: %w", p.Name, made.error());
    // The child gets its end in blocking mode, as a program that never set
    // it otherwise expects.
    const int child_fd = made->second.fd();
    const int flags = ::fcntl(child_fd, F_GETFL);
    if (flags < 0 || ::fcntl(child_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Errorf("pair %q: %w", p.Name, base::fs::SyscallError("fcntl", errno));
    }
    names.push_back(p.Name);
    fds.push_back(child_fd);
    ours.push_back(std::move(made->first));
    theirs.push_back(std::move(made->second));
  }

  exec::Command cmd;
  cmd.argv.push_back(Path);
  cmd.argv.insert(cmd.argv.end(), Args.begin(), Args.end());
  cmd.env_add = Env;
  if (!names.empty()) {
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
    cmd.env_add.push_back("ZEVRA_LISTEN_FDS=" + joined);
  }
  cmd.extra_files = fds;
  cmd.stdout_to = Stdout >= 0 ? exec::Stream::kFile : exec::Stream::kInherit;
  cmd.stdout_file = Stdout;
  cmd.stderr_to = Stderr >= 0 ? exec::Stream::kFile : exec::Stream::kInherit;
  cmd.stderr_file = Stderr;
  // The child stays in the master's session and process group, and ends
  // with the master: where the init system cannot end the group, a child
  // left behind would keep the master's ports from the next one. The
  // signal comes when the starting thread ends; that is this loop's, which
  // waits for the child before it returns.
  cmd.own_group = false;
  cmd.parent_death_signal = SIGTERM;
  // A root child's exec clears it (see inherit::EndWithParent).
  cmd.env_add.push_back(Format("%s=%d:%d", inherit::kEndWithVariable, static_cast<int64_t>(::getpid()), SIGTERM));
  if (!RaisedFileLimit) cmd.file_limit = base::net::StartingFileLimit();
  if (cred) {
    cmd.credential = *cred;
    for (unsigned cap : Ambient) cmd.ambient.push_back(static_cast<int>(cap));
  }

  ZEVRA_ASSIGN_OR_RETURN(exec::Process proc, exec::Start(cmd));
  const int pid = proc.Pid();
  if (spawnedHook()) spawnedHook()();
  {
    std::lock_guard<std::mutex> lock(run_->mu);
    run_->cmd = proc;
    run_->running = true;
    run_->starts++;
    run_->lastRun = clock.Now();
    if (run_->wanted != 0) {
      proc.Signal(run_->wanted);
      run_->wanted = 0;
    }
  }

  theirs.clear();
  for (size_t i = 0; i < ours.size(); ++i) {
    auto conn = std::make_shared<net::Conn>(std::move(ours[i]));
    std::function<void(net::Conn)> serve = Pairs[i].Serve;
    if (!serve) continue;
    serve_tasks.Go([conn, serve] { serve(std::move(*conn)); });
  }

  logger.Printf("started %s as %s (pid %d)", Name, User.empty() ? std::string("root") : User, pid);
  return Error();
}

exec::Exit Child::wait() {
  std::optional<exec::Process> proc;
  {
    std::lock_guard<std::mutex> lock(run_->mu);
    proc = run_->cmd;
  }
  if (!proc) return exec::Exit{0, 0};
  exec::Exit e = proc->Wait();
  std::lock_guard<std::mutex> lock(run_->mu);
  run_->running = false;
  return e;
}

std::mutex& Child::listenersMu() { return run_->listeners_mu; }

void Child::signal(int sig) {
  std::lock_guard<std::mutex> lock(run_->mu);
  if (run_->running && run_->cmd) {
    run_->cmd->Signal(sig);
  } else if (run_->wanted != SIGKILL) {
    run_->wanted = sig;
  }
}

void SetSpawnedHookForTest(std::function<void()> hook) { spawnedHook() = std::move(hook); }

namespace {

// Waits d on clock; false when ctx ended first.
bool sleepCtx(const base::context::Context& ctx, time::Duration d, time::Clock& clock) {
  return base::context::Sleep(ctx, d, clock);
}

time::Duration nextBackoff(time::Duration d) {
  const time::Duration doubled = d * 2;
  return doubled > 30 * time::kSecond ? 30 * time::kSecond : doubled;
}

// A run time as the log shows it: whole seconds, half a second up.
std::string rounded(time::Duration d) { return d.Round(time::kSecond).String(); }

}  // namespace

void Child::supervise(const base::context::Context& ctx, const base::log::Logger& logger, time::Clock& clock,
                      base::sync::TaskGroup& serve_tasks) {
  time::Duration backoff = time::kSecond;
  for (;;) {
    if (ctx.Done()) return;
    if (OnDemand) {
      if (Listeners.empty() || !Listeners[0].IsOpen()) {
        logger.Printf("%s: started on demand, but has no listener to wait on", Name);
        return;
      }
      if (!waitReadable(ctx, Listeners[0].fd())) {
        if (ctx.Done()) return;
        logger.Printf("%s: cannot wait on its socket; starting it now", Name);
      }
    }

    const time::SteadyTime began = clock.Steady();
    if (Error err = start(logger, clock, serve_tasks); !err.ok()) {
      logger.Printf("%s: cannot start: %v", Name, err);
      if (!sleepCtx(ctx, backoff, clock)) return;
      backoff = nextBackoff(backoff);
      continue;
    }
    const exec::Exit exit = wait();
    if (ctx.Done()) return;

    const time::Duration ran = clock.Since(began);
    if (OnDemand && exit.Success()) {
      logger.Printf("%s finished after %s; started again when next wanted", Name, rounded(ran));
      std::lock_guard<std::mutex> lock(run_->mu);
      run_->finished++;
      backoff = time::kSecond;
      continue;
    }
    if (!exit.Success()) {
      logger.Printf("%s exited after %s: %s", Name, rounded(ran), exit.String());
    } else {
      logger.Printf("%s exited cleanly after %s; restarting", Name, rounded(ran));
    }
    const time::Duration delay = ran > time::kMinute ? time::kSecond : backoff;
    if (!sleepCtx(ctx, delay, clock)) return;
    backoff = nextBackoff(delay);
  }
}

}  // namespace zevra::supervise
