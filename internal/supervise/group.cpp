/*
 * Runs a set of supervised children, each in a restart loop on its own task, and takes them down
 * again. Run launches the children in the list and blocks until its context ends; Start and Stop
 * add and remove single children meanwhile. Ending a child follows one order: cancel its loop,
 * send SIGTERM, wait out the grace period, then send SIGKILL. The list, the per-child controls and
 * the state flags are guarded by mu_, while wg_ counts the running loops so that shutdown can wait
 * for them all.
 */
#include "internal/supervise/group.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/base/format/format.h"

namespace zevra::supervise {

namespace context = base::context;
namespace time = base::time;
using base::format::Format;

const Error ErrNotRunning = Error::New("supervise: the group is not running yet");
const Error errAlreadyRunning = Error::New("supervise: group is already running");
const Error errShuttingDown = Error::New("supervise: the group is shutting down");

void WaitCount::Add() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->n++;
}

void WaitCount::Done() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (--s_->n <= 0) s_->cv.notify_all();
}

// Returns true once the count is zero, false when the limit passes first. A negative limit sets no
// timer and waits as long as it takes; callers use that after a SIGKILL.
bool WaitCount::WaitZero(time::Duration limit, time::Clock& clock) {
  // The timer callback shares ownership of the state and the flag, so it stays valid even if it
  // runs after this call has returned.
  std::shared_ptr<State> s = s_;
  auto expired = std::make_shared<bool>(false);
  time::Timer timer;
  if (limit >= time::Duration()) {
    timer = clock.After(limit, [s, expired] {
      std::lock_guard<std::mutex> lock(s->mu);
      *expired = true;
      s->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->n <= 0 || *expired; });
  const bool zero = s->n <= 0;
  // The timer callback takes this same mutex, so it is released before the timer is stopped.
  lock.unlock();
  timer.Stop();
  return zero;
}

Group::Group(base::log::Logger logger, time::Clock& clock) : logger_(std::move(logger)), clock_(clock) {}

// Loops go first because they are what adds tasks to serve_tasks_. Nothing is cancelled here, so a
// loop whose context has not ended blocks the destructor.
Group::~Group() {
  loops_.Wait();
  serve_tasks_.Wait();
}

std::unique_ptr<Group> NewGroup(base::log::Logger logger) { return std::make_unique<Group>(std::move(logger)); }

void Group::Add(Child child) {
  auto c = std::make_shared<Child>(std::move(child));
  std::lock_guard<std::mutex> lock(mu_);
  children_.push_back(std::move(c));
}

// Returns a copy, so callers can walk the children and signal them without holding mu_ while Stop
// erases from the list.
std::vector<std::shared_ptr<Child>> Group::Children() const {
  std::lock_guard<std::mutex> lock(mu_);
  return children_;
}

std::vector<supervise::Status> Group::Status() const {
  std::vector<supervise::Status> out;
  for (const std::shared_ptr<Child>& c : Children()) out.push_back(c->Status());
  return out;
}

bool Group::Has(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c->Name == name; });
}

bool Group::holds(const std::shared_ptr<Child>& child) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(children_.begin(), children_.end(), child) != children_.end();
}

// All or nothing: one failure closes every listener of this child again.
Error Group::openListeners(Child& child) {
  std::lock_guard<std::mutex> lock(child.listenersMu());
  for (Listener& l : child.Listeners) {
    if (Error err = l.Open(); !err.ok()) {
      for (Listener& opened : child.Listeners) opened.Close();
      return err;
    }
    logger_.Printf("listening on %s %s for %s", l.Net, l.Addr, child.Name);
  }
  return Error();
}

void Group::closeListeners(Child& child, bool remove_files) {
  std::lock_guard<std::mutex> lock(child.listenersMu());
  for (Listener& l : child.Listeners) {
    l.Close();
    if (remove_files && l.Net == "unix") ::unlink(l.Addr.c_str());
  }
}

Error Group::Open() {
  for (const std::shared_ptr<Child>& c : Children()) {
    std::unique_lock<std::mutex> lock(c->listenersMu());
    for (Listener& l : c->Listeners) {
      if (Error err = l.Open(); !err.ok()) {
        // CloseListeners locks this child's listener mutex too, and the mutex is not recursive, so
        // keeping it here would deadlock.
        lock.unlock();
        CloseListeners();
        return err;
      }
      logger_.Printf("listening on %s %s for %s", l.Net, l.Addr, c->Name);
    }
  }
  return Error();
}

void Group::CloseListeners() {
  for (const std::shared_ptr<Child>& c : Children()) closeListeners(*c, false);
}

void Group::launch(const context::Context& ctx, const std::shared_ptr<Child>& child) {
  wg_.Add();
  launchCounted(ctx, child);
}

// The caller must already have counted the child in wg_, since the loop's end takes one off.
void Group::launchCounted(const context::Context& ctx, const std::shared_ptr<Child>& child) {
  auto [child_ctx, cancel] = context::WithCancel(ctx);
  auto done = std::make_shared<WaitCount>();
  done->Add();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stops_[child.get()] = childControl{cancel, done};
  }
  context::Context loop_ctx = child_ctx;
  loops_.Go([this, child, loop_ctx, done] {
    child->supervise(loop_ctx, logger_, clock_, serve_tasks_);
    // wg_ drops before done, so when Stop's wait on done succeeds, the group's count no longer
    // includes this loop.
    wg_.Done();
    done->Done();
  });
}

Error Group::Run(const context::Context& ctx, time::Duration shutdown_grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return errAlreadyRunning;
    running_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = ctx;
  }

  for (const std::shared_ptr<Child>& c : Children()) {
    // The list is a snapshot, and a Stop during the pauses between launches may have removed this
    // child since.
    if (!holds(c)) continue;
    launch(ctx, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  ctx.Wait();
  // Each loop's own context is ended before any child is signalled, as a
  // stop ends it: ctx ends them too, but only a moment later, from the
  // thread that ended it, and a loop that saw its child exit before then
  // would take the SIGTERM for a crash, log it and wait to restart it.
  std::vector<context::CancelFunc> loops;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Start checks this flag and counts its child in wg_ under the same lock, so a late child is
    // either refused or included in the wait below.
    stopping_ = true;
    for (const auto& [child, ctl] : stops_) loops.push_back(ctl.cancel);
  }
  for (const context::CancelFunc& end : loops) end();
  logger_.Print("shutting down");
  for (const std::shared_ptr<Child>& c : Children()) c->signal(SIGTERM);
  if (!wg_.WaitZero(shutdown_grace, clock_)) {
    logger_.Print("grace period elapsed; killing what is left");
    for (const std::shared_ptr<Child>& c : Children()) c->signal(SIGKILL);
    wg_.WaitZero(-time::kNanosecond, clock_);
  }
  // Comes after the wait because the loops use the listeners' descriptors without taking the
  // listener mutex. Unix socket files stay on disk.
  CloseListeners();
  return Error();
}

Error Group::Start(Child child_record) {
  auto child = std::make_shared<Child>(std::move(child_record));
  std::optional<context::Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::shared_ptr<Child>& c : children_) {
      if (c->Name == child->Name) return Error::New(Format("supervise: %s is already running", child->Name));
    }
    ctx = ctx_;
  }
  if (!ctx) return ErrNotRunning;
  if (ctx->Done()) return errShuttingDown;
  ZEVRA_RETURN_IF_ERROR(openListeners(*child));
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The listeners were opened without mu_, so shutdown may have begun meanwhile. The child is
    // not in the list yet, so CloseListeners would miss it and its listeners are closed here.
    if (stopping_) {
      lock.unlock();
      closeListeners(*child, false);
      return errShuttingDown;
    }
    children_.push_back(child);
    wg_.Add();
  }
  launchCounted(*ctx, child);
  return Error();
}

Error Group::Stop(const std::string& name, time::Duration grace) {
  std::shared_ptr<Child> child;
  std::optional<childControl> ctl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::shared_ptr<Child>& c : children_) {
      if (c->Name == name) {
        child = c;
        break;
      }
    }
    if (!child) return Error::New(Format("supervise: no child named %s", name));
    auto it = stops_.find(child.get());
    if (it != stops_.end()) ctl = it->second;
  }
  // A child that was added but not launched has no control entry; it only has its listeners closed
  // and is dropped from the list.
  if (ctl) {
    // Cancelling before the signal makes the loop return when the process exits, rather than
    // restart it.
    ctl->cancel();
    child->signal(SIGTERM);
    if (!ctl->done->WaitZero(grace, clock_)) {
      logger_.Printf("%s did not stop within %s; killing it", name, grace.String());
      child->signal(SIGKILL);
      ctl->done->WaitZero(-time::kNanosecond, clock_);
    }
  }
  // Unlike a group shutdown, this also removes the child's unix socket files.
  closeListeners(*child, true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
    // The key is a raw pointer; the local child still owns the object, so no new Child can have
    // this address yet.
    stops_.erase(child.get());
  }
  logger_.Printf("stopped %s", name);
  return Error();
}

}  // namespace zevra::supervise
