/*
 * Runs an installer job's external programs and collects their output, together with the settings
 * and text helpers those jobs lean on. Control passes from run to gentle, which starts the program
 * on pipes, reads them on separate threads and waits for its exit while a watcher turns the end of
 * the context into signals. The threads, the watcher and the waiting caller meet through small
 * mutex-guarded structs, and an eventfd ends reading that would otherwise go on after the exit.
 * Configuration must have its defaults filled before a Local is built from it.
 */
#include "internal/installer/local.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/clock.h"
#include "internal/conftext/conftext.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::time::kSecond;

// Stands in for each of gentle's two waits when its setting is zero or negative. A program that
// ignores SIGTERM and leaves children holding the pipe can thus keep gentle about 120 s after the
// cancellation: 60 to SIGKILL, 60 for the pipe.
constexpr base::time::Duration kGentleWait = 60 * kSecond;

void setIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// Reads a pipe until its end or until stop is signalled.
class pipeReader {
 public:
  pipeReader(int fd, int stop) : fd_(fd), stop_(stop) {}
  // 0 at the end of the stream or once stopped.
  base::errors::Result<size_t> read(char* buf, size_t len) {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fs::SyscallError("poll", errno);
      }
      // The pipe is looked at before stop, so output already buffered is still delivered after the
      // stop signal. POLLHUP counts as readable because a pipe that is empty and closed by its
      // writers may report nothing else; read then returns 0, the end.
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(fd_, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fs::SyscallError("read", errno);
        return static_cast<size_t>(n);
      }
      if ((p[1].revents & POLLIN) != 0) return size_t{0};
    }
  }
  // Reads and drops the rest.
  void drain() {
    char buf[4096];
    for (;;) {
      base::errors::Result<size_t> n = read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  }

 private:
  int fd_;
  int stop_;
};

// The readers of one command, with the wait for their ends.
struct readers {
  // Guards running, which starts at the number of reader threads and reaches 0 when the last has
  // finished.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  void done() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
};

// What the watcher of one run shares with it.
struct stopState {
  // Guards the fields below. Once finished is set under it, neither the SIGTERM nor the SIGKILL
  // callback signals the process any more.
  std::mutex mu;
  base::exec::Process proc;
  bool finished = false;
  bool stopped = false;
  base::time::Timer kill;
};

std::string trimmed(const std::string& out) { return std::string(conftext::TrimSpace(out)); }

}  // namespace

// The two gentle-stop waits stay zero here, since gentle puts in its own default, and the provider
// host names of DoH stay empty.
void Config::defaults() {
  setIfEmpty(WorkDir, "/var/cache/zevra/modules");
  setIfEmpty(SystemLists, "/var/lib/apt/lists");
  setIfEmpty(BundleSpool, "/var/db/zevra/upgrade/spool/bundle.tar.gz");
  setIfEmpty(Keyring, "/usr/share/keyrings/debian-archive-keyring.gpg");
  setIfEmpty(OSRelease, "/etc/os-release");
  setIfEmpty(PolicyRcd, "/usr/sbin/policy-rc.d");
  setIfEmpty(AptGet, "apt-get");
  setIfEmpty(Dpkg, "dpkg");
  setIfEmpty(Upgrade.WorkDir, "/var/db/zevra/upgrade");
  Apps.defaults();
  Disks.defaults();
  setIfEmpty(DoH.Toml, "/etc/dnscrypt-proxy/dnscrypt-proxy.toml");
  setIfEmpty(DoH.Systemctl, "systemctl");
  setIfEmpty(OS.Proc, "/proc");
  setIfEmpty(OS.Boot, "/boot");
  setIfEmpty(Machine.Zevractl, "/usr/local/sbin/zevractl");
  setIfEmpty(Machine.Conf, "/etc/zevra/zevra.conf");
  if (!Logger) Logger = base::log::Logger();
}

// log_ reads cfg_ and not the moved-from parameter; this relies on cfg_ being declared before
// log_.
Local::Local(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.Logger.value_or(base::log::Logger())) {}


// Starts the program with stdout and stderr on one pipe, so both arrive in the order written, and
// returns only after the reader threads are joined, since they use its locals by reference. The
// returned output is empty when cmd.lines is set, because the lines went to that callback instead.
std::pair<std::string, Error> Local::gentle(const Context& ctx, const command& cmd) {
  // Ends the readers once the output has been waited for long enough.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return {"", base::fs::SyscallError("eventfd", errno)};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Kept before the close, which may overwrite errno.
    const int e = errno;
    ::close(stop);
    return {"", base::fs::SyscallError("pipe", e)};
  }
  int st[2] = {-1, -1};
  if (cmd.status && ::pipe2(st, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(stop);
    ::close(out[0]);
    ::close(out[1]);
    return {"", base::fs::SyscallError("pipe", e)};
  }
  // Setting -1 makes a second close harmless and lets a status pipe that was never opened pass
  // through the same clean-up.
  auto closeFd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };

  base::exec::Command c;
  c.argv = cmd.argv;
  // A tool of a job dies with the process that runs the job, killed or
  // not: what it does is then never more than the job's record says.
  if (cmd.group) c.parent_death_signal = SIGKILL;
  c.env_add = cmd.env;
  c.stdout_to = base::exec::Stream::kFile;
  c.stdout_file = out[1];
  c.stderr_to = base::exec::Stream::kFile;
  c.stderr_file = out[1];
  if (cmd.status) c.extra_files = {st[1]};
  base::errors::Result<base::exec::Process> started = base::exec::Start(c);
  // Only the program holds the write ends now, so the readers see the end
  // of the stream once it and its children are gone.
  closeFd(out[1]);
  closeFd(st[1]);
  if (!started.ok()) {
    ::close(stop);
    closeFd(out[0]);
    closeFd(st[0]);
    return {"", started.error()};
  }

  std::string output;
  readers rd;
  // Set before the threads start, so the wait below cannot see 0 while a reader has yet to run.
  rd.running = cmd.status ? 2 : 1;
  std::thread out_reader([&] {
    pipeReader r(out[0], stop);
    if (cmd.lines) {
      base::fs::LineReader lines([&r](char* buf, size_t len) { return r.read(buf, len); }, 64 << 10);
      for (base::errors::Result<std::string> line = lines.ReadLine(); line.ok(); line = lines.ReadLine()) {
        cmd.lines(*line);
      }
      r.drain();
    } else {
      char buf[64 << 10];
      for (;;) {
        base::errors::Result<size_t> n = r.read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        output.append(buf, *n);
      }
    }
    rd.done();
  });
  std::thread status_reader;
  if (cmd.status) {
    status_reader = std::thread([&] {
      pipeReader r(st[0], stop);
      base::fs::LineReader lines([&r](char* buf, size_t len) { return r.read(buf, len); }, 64 << 10);
      readStatus(lines, cmd.status);
      // A line too long ends the progress, not the pipe: apt must never
      // block writing its status.
      r.drain();
      rd.done();
    });
  }

  // Shared ownership, because the watcher's and the timer's callbacks hold the state too and must
  // find it alive whenever they run.
  auto state = std::make_shared<stopState>();
  state->proc = *started;
  const base::time::Duration kill_after = cfg_.KillAfter > base::time::Duration() ? cfg_.KillAfter : kGentleWait;
  const bool group = cmd.group;
  base::context::AfterFuncHandle watcher = base::context::AfterFunc(ctx, [state, kill_after, group] {
    std::lock_guard lock(state->mu);
    if (state->finished) return;
    state->stopped = true;
    group ? state->proc.SignalGroup(SIGTERM) : state->proc.Signal(SIGTERM);
    state->kill = base::time::SystemClock().After(kill_after, [state, group] {
      std::lock_guard lock(state->mu);
      if (!state->finished) group ? state->proc.SignalGroup(SIGKILL) : state->proc.Signal(SIGKILL);
    });
  });

  const base::exec::Exit exit = state->proc.Wait();
  // A callback may already be under way at this point; taking the lock next settles whether it
  // counted as a stop.
  watcher.Stop();
  bool stopped = false;
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->kill.Stop();
    stopped = state->stopped;
  }

  // Children of the program (dpkg's maintainer scripts, a daemon they
  // started) may hold the pipes for long; their output is waited for a
  // bounded while only.
  const base::time::Duration pipe_wait = cfg_.PipeWait > base::time::Duration() ? cfg_.PipeWait : kGentleWait;
  {
    std::unique_lock lock(rd.mu);
    // Returns early once the readers are done. A timeout needs no handling, as the stop signal
    // that follows ends the readers either way.
    rd.cv.wait_for(lock, pipe_wait.Chrono(), [&rd] { return rd.running == 0; });
  }
  // Nobody reads the eventfd back, so one write keeps it readable for both readers.
  const uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  out_reader.join();
  if (status_reader.joinable()) status_reader.join();
  ::close(stop);
  closeFd(out[0]);
  closeFd(st[0]);

  Error err;
  if (!exit.Success()) {
    // The exit travels as payload, with the context's error as cause only if the stop was sent.
    err = Error::WithPayload(exit.String(), exit, stopped ? ctx.Err() : Error());
  } else if (stopped) {
    // Exit code 0 after a stop may still mean unfinished work, so it is reported as cancelled.
    err = ctx.Err().ok() ? base::context::ErrCanceled : ctx.Err();
  }
  return {std::move(output), err};
}

std::pair<std::string, Error> Local::run(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.group = true;
  auto [out, err] = gentle(ctx, cmd);
  return {trimmed(out), err};
}

// For "E: one\nE: two" this gives "E: one" and lastLineOf gives "E: two".
std::string firstLine(const std::string& out, const Error& err) {
  const std::string t = trimmed(out);
  if (t.empty()) return err.ok() ? "" : err.message();
  return t.substr(0, t.find('\n'));
}

std::string lastLineOf(const std::string& out, const Error& err) {
  const std::string t = trimmed(out);
  if (t.empty()) return err.ok() ? "" : err.message();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Strips names off the end until realpath succeeds, collecting them in rest. With /a/link pointing
// to /b and nothing below it, /a/link/x/y fails twice, rest grows from "y" to "x/y", and the
// result is /b/x/y.
base::errors::Result<std::string> resolve(const std::string& path) {
  std::string current = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(current.c_str(), buf) != nullptr) {
      return rest.empty() ? std::string(buf) : base::fs::Join(buf, rest);
    }
    if (errno != ENOENT) return base::fs::PathError("lstat", current, errno);
    const std::string dir = base::fs::Dir(current);
    // Dir no longer shortens the path, so no part of it exists and it goes back as given.
    if (dir == current) return path;
    const std::string last = base::fs::Base(current);
    rest = rest.empty() ? last : base::fs::Join(last, rest);
    current = dir;
  }
}

// Gives the same sentence as output and as error.
std::pair<std::string, Error> Local::notHere(const std::string& op) const {
  Error err = Errorf("the installer does not do %q", op);
  return {err.message(), err};
}





}  // namespace zevra::installer
