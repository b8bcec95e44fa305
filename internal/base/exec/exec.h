// Running programs with an argument list, never through a shell (unless the
// list itself names one), with a time limit that kills the whole process
// tree the program started.
//
// The child runs in a process group of its own, so when the context ends
// every process of the group is killed, also a grandchild that a shell left
// running in the background and that still holds the output pipes. How the
// run ended comes back in three distinguishable forms:
//   - the program could not be started: Run fails (ErrNotFound for a name
//     not found in $PATH, the system's error otherwise: "fork/exec
//     /usr/bin/x: permission denied", "chdir /x: no such file or directory");
//   - it exited: Output::exit.code, Err() "exit status 3";
//   - a signal ended it: Output::exit.signal, Err() "signal: killed".
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::exec {

using errors::Error;
using time::Duration;

// A program name without a slash was not found in $PATH ("executable file
// not found in $PATH").
extern const Error ErrNotFound;

// Where a standard stream of the child goes.
enum class Stream {
  kCapture,   // into Output (the default)
  kDiscard,   // /dev/null
  kInherit,   // this process's own stream
  kToStdout,  // standard error only: into the same pipe as standard output,
              // interleaved as written
  kFile,      // the descriptor in Command::stdout_file or stderr_file
};

// The user and groups the child runs as (needs the right to switch).
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty drops them all
};

struct Command {
  // argv[0] is the program: a path, or a name looked up in $PATH (this
  // process's), as Go's exec.Command does.
  std::vector<std::string> argv;
  // The child's environment ("NAME=value"): this process's unless replaced
  // here, then with add applied on top (an entry replaces one of the same
  // name).
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> env_add;
  // The working directory; empty: this process's.
  std::string dir;
  // Fed to standard input, which then ends; without it standard input is
  // /dev/null.
  std::optional<std::string> stdin_data;
  Stream stdout_to = Stream::kCapture;
  Stream stderr_to = Stream::kCapture;
  // With Stream::kCapture: at most this many bytes of standard output are
  // kept, the rest is read and thrown away (0: all of it is kept).
  size_t stdout_limit = 0;
  // The descriptors of Stream::kFile (they stay open here).
  int stdout_file = -1;
  int stderr_file = -1;
  // Descriptors handed to the child as 3, 4, 5, ... in this order (the
  // originals stay open here). Every other descriptor above 2 is closed in
  // the child.
  std::vector<int> extra_files;
  std::optional<Credential> credential;
  // With a credential only: capability numbers the program starts with
  // although it runs as an ordinary user, raised as ambient capabilities
  // after the switch. Each must be in this process's permitted set; the
  // child keeps no other.
  std::vector<int> ambient;
  // Start the child in a process group of its own (the default), so that
  // the time limit kills the whole group. When false the child stays in
  // this process's group, and only the child itself is killed.
  bool own_group = true;
  // The signal the child gets when the thread that started it ends (the
  // whole process killed, say); 0: none. Only the child itself gets it, not
  // what it starts in turn.
  int parent_death_signal = 0;
  // The soft limit of open descriptors the program starts with (no more
  // than the hard one); below 0: this process's.
  int64_t file_limit = -1;
  // After a kill, how long output is still collected from pipes that a
  // process outside the group keeps open before they are abandoned.
  Duration wait_delay = time::kSecond;
};

// How the child ended.
struct Exit {
  int code = -1;   // the exit status; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // Go's text: "exit status 3", "signal: killed", "signal: terminated".
  std::string String() const;
};

struct Output {
  std::string stdout_data;  // with standard error too under Stream::kToStdout
  std::string stderr_data;
  Exit exit;
  // The context's error when the run was killed because the context ended.
  Error context_err;
  // Empty for a successful exit; otherwise an error with the text of
  // exit.String() and exit as its payload (errors::As<Exit>), wrapping
  // context_err when that is set (errors::Is finds
  // context::ErrDeadlineExceeded after a time limit).
  Error Err() const;
};

// Runs cmd and waits for it to end. When ctx ends first, the child's
// process group is killed with SIGKILL. Fails only when the program could
// not be started (or ctx had ended before); an unsuccessful end is an
// Output whose Err() says how.
errors::Result<Output> Run(const context::Context& ctx, const Command& cmd);

// A program started by Start.
class Process {
 public:
  Process() = default;
  pid_t Pid() const;
  // Waits for the process to end and collects it; only the first call
  // waits, later ones give the same Exit.
  Exit Wait();
  // Sends sig unless the process has been collected (its number may be
  // another process's by then). Safe from any thread, also during Wait.
  void Signal(int sig);
  // Sends sig to the process group it leads (Command::own_group) unless
  // the process has been collected.
  void SignalGroup(int sig);

 private:
  friend errors::Result<Process> Start(const Command& cmd);
  struct State;
  std::shared_ptr<State> s_;
};

// Starts cmd without waiting for it, for programs that run for long and
// are watched by their caller. Output cannot be captured (nothing would
// read it): standard output and error are inherited, discarded or given
// descriptors. No time limit applies; the caller ends the process with
// Signal. Fails as Run does when the program cannot be started.
errors::Result<Process> Start(const Command& cmd);

// Go's exec.LookPath: the path of an executable regular file named file, a
// path used as it is when file holds a slash, else looked up in $PATH.
errors::Result<std::string> LookPath(const std::string& file);

}  // namespace zevra::base::exec
