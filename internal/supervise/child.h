// One supervised program: what to run and with which sockets, and the state
// of its current (or last) process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/supervise/listener.h"

namespace zevra::supervise {

// A snapshot of one child.
struct Status {
  std::string Name;
  int PID = 0;           // while running
  bool Running = false;  // a process runs and its handle is known
  // Successful starts after the first, except those that follow a clean
  // exit of an on-demand child.
  int Restarts = 0;
  std::optional<base::time::Time> Since;  // the last start

  void JsonFields(base::json::Fields& f);
};

class Group;
class WaitCount;

class Child {
 public:
  std::string Name;  // unique in its group
  std::string Path;  // the program; also its argument 0
  std::vector<std::string> Args;
  std::string User;  // empty: the master's own account
  // Capability numbers raised as ambient capabilities; only when the child
  // runs under an account of its own.
  std::vector<unsigned> Ambient;
  std::vector<Listener> Listeners;  // handed down in this order
  std::vector<Pair> Pairs;          // made at each start
  bool OnDemand = false;            // start only when the first listener has a client waiting
  std::vector<std::string> Env;     // NAME=value, added to the master's environment
  int Stdout = -1;                  // descriptors; -1: the master's own
  int Stderr = -1;
  // Starts with the soft limit of open descriptors this process raised
  // its own to (base::net::RaiseFileLimit); otherwise with the one it
  // started with, and so does everything the child starts in turn.
  bool RaisedFileLimit = false;

  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  supervise::Status Status() const;

 private:
  friend class Group;
  struct runState;

  // Starts one process of the child; pair services go to serve_tasks.
  Error start(const base::log::Logger& logger, base::time::Clock& clock, base::sync::TaskGroup& serve_tasks);
  // The restart loop, until ctx ends (or at once for an on-demand child
  // without an open listener).
  void supervise(const base::context::Context& ctx, const base::log::Logger& logger, base::time::Clock& clock,
                 base::sync::TaskGroup& serve_tasks);
  // Waits for the current process; its exit.
  base::exec::Exit wait();
  // Sends sig to the running process. One that finds none is kept for the
  // process being spawned, if any (a kill over any other), so that a stop
  // that ends the loop and then signals cannot slip between the spawn and
  // its record.
  void signal(int sig);
  // Held while the group opens or closes the listeners.
  std::mutex& listenersMu();

  std::unique_ptr<runState> run_;
};

// Runs hook on the supervising thread after each spawn, before the process
// is recorded; an empty hook removes it.
void SetSpawnedHookForTest(std::function<void()> hook);

}  // namespace zevra::supervise
