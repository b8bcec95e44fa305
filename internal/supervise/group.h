// The supervised process group: every program the master keeps running.
//
// The group opens every child's listening sockets before any child starts,
// starts the children one after the other (50 ms apart), restarts each one
// when it exits after a delay that doubles from 1 s up to 30 s (back to 1 s
// after a run of more than a minute), starts on-demand children only when
// a client knocks on their socket, lets children be added and stopped while
// it runs, and at shutdown sends SIGTERM, waits a grace period, sends
// SIGKILL to what is left and closes the listeners.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/supervise/child.h"
#include "internal/supervise/listener.h"

namespace zevra::supervise {

// Start before Run ("supervise: the group is not running yet").
extern const Error ErrNotRunning;
// Run a second time ("supervise: group is already running").
extern const Error errAlreadyRunning;
// Start once the shutdown has begun ("supervise: the group is shutting down").
extern const Error errShuttingDown;

// Counts tasks still alive and lets a caller wait, with a limit on a clock,
// until none is.
class WaitCount {
 public:
  void Add();
  void Done();
  // True when the count reached zero within limit of clock's time; a
  // negative limit waits without one.
  bool WaitZero(base::time::Duration limit, base::time::Clock& clock);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class Group {
 public:
  // Backoffs, run times and grace periods follow clock.
  explicit Group(base::log::Logger logger = base::log::Logger(),
                 base::time::Clock& clock = base::time::SystemClock());
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // Appends a child, for the set built before Run; names are not checked.
  void Add(Child child);
  // A copy of the list, in launch order.
  std::vector<std::shared_ptr<Child>> Children() const;
  std::vector<supervise::Status> Status() const;
  bool Has(const std::string& name) const;

  // Opens every listener of every child; on the first failure closes them
  // all and returns that error.
  Error Open();
  // Closes every listener; the socket files stay.
  void CloseListeners();

  // Launches the children, blocks until ctx ends, then shuts everything
  // down. Fails only when called a second time.
  Error Run(const base::context::Context& ctx, base::time::Duration shutdown_grace);

  // Adds and launches one more child while the group runs.
  Error Start(Child child);
  // Stops one child (SIGTERM, SIGKILL after grace), closes its listeners,
  // removes its socket files and takes it out of the group.
  Error Stop(const std::string& name, base::time::Duration grace);

 private:
  struct childControl {
    base::context::CancelFunc cancel;
    std::shared_ptr<WaitCount> done;
  };

  bool holds(const std::shared_ptr<Child>& child) const;
  void launch(const base::context::Context& ctx, const std::shared_ptr<Child>& child);
  void launchCounted(const base::context::Context& ctx, const std::shared_ptr<Child>& child);
  // Opens one child's listeners, logging each; closes them on a failure.
  Error openListeners(Child& child);
  void closeListeners(Child& child, bool remove_files);

  base::log::Logger logger_;
  base::time::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Child>> children_;
  bool running_ = false;
  std::optional<base::context::Context> ctx_;
  WaitCount wg_;
  std::map<const Child*, childControl> stops_;
  bool stopping_ = false;
  // Pair services first, so that the restart loops (which start them) are
  // joined before them.
  base::sync::TaskGroup serve_tasks_;
  base::sync::TaskGroup loops_;
};

// A group writing to logger.
std::unique_ptr<Group> NewGroup(base::log::Logger logger = base::log::Logger());

// Whether the listening descriptor fd has a client waiting; false once ctx
// has ended. Descriptors beyond select()'s set are not waited on.
bool waitReadable(const base::context::Context& ctx, int fd);

}  // namespace zevra::supervise
