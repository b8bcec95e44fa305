#include "internal/base/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zevra::base::context {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

// What ends a context: shared by the cancellable context that made it and
// by every value context below it.
struct CancelState {
  // What runs once when this ends: a child's cancellation, or an
  // AfterFunc's fn. Children are held strongly, as Go's parent holds its
  // children, so a child whose handles are gone still ends with its parent.
  struct Listener {
    std::shared_ptr<CancelState> child;
    std::function<void()> fn;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  // In the order of their ids, which is the order they came in: a look-up
  // is a binary search and the end runs them in that order. A context has
  // a few at a time as a rule, and the room one leaves serves the next
  // rather than a node allocated for each.
  using Listeners = std::vector<std::pair<uint64_t, Listener>>;
  Listeners listeners;
  uint64_t next_id = 1;
  // Where this one is registered, to leave when it ends first; parent_id
  // is kept under the parent's lock.
  std::weak_ptr<CancelState> parent;
  uint64_t parent_id = 0;
  time::Timer timer;
  // A deadline of the system clock (its own or an ancestor's, the earlier),
  // set before the state is shared. Whoever looks at the context sees it
  // pass, and it gets a timer only once something is to run at the end
  // (an AfterFunc): most contexts with a deadline end by their cancel, and
  // never pay for a timer that would not have fired. Looking never ends
  // the context itself, so nobody who looks runs another's AfterFunc.
  std::optional<SteadyTime> watched;
  bool armed = false;  // under mu

  bool Passed() const { return watched && std::chrono::steady_clock::now() >= *watched; }
  bool Ended() const { return done.load() || Passed(); }

  // Registers l; when this has ended already, runs it now and returns 0.
  // self is this state, which a watched deadline's timer, armed now when
  // l is the first AfterFunc, holds until it fires or stops.
  uint64_t Listen(Listener l, const std::shared_ptr<CancelState>& self) {
    Error e = ErrDeadlineExceeded;
    uint64_t id = 0;
    bool arm = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done.load()) {
        e = err;
      } else if (!Passed()) {
        id = next_id++;
        // A child watches the same deadline itself.
        arm = !l.child && watched && !armed;
        if (arm) armed = true;
        if (l.child) l.child->parent_id = id;
        listeners.emplace_back(id, std::move(l));
      }
    }
    if (id == 0) {
      run(l, e);
      return 0;
    }
    if (arm) Arm(time::SystemClock(), *watched, self);
    return id;
  }

  // Gives the deadline at when, on clock's steady time, a timer that ends
  // this state; self is this state.
  void Arm(Clock& clock, SteadyTime when, const std::shared_ptr<CancelState>& self) {
    // Armed outside the lock: a clock may run a due callback at once.
    time::Timer t = clock.At(when, [self] { self->Cancel(ErrDeadlineExceeded); });
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = done.load();
      if (!ended) timer = t;
    }
    if (ended) t.Stop();
  }

  // The listener registered as id, or the end; under mu.
  Listeners::iterator find(uint64_t id) {
    auto it = std::lower_bound(listeners.begin(), listeners.end(), id,
                               [](const auto& entry, uint64_t want) { return entry.first < want; });
    return it != listeners.end() && it->first == id ? it : listeners.end();
  }

  bool Remove(uint64_t id) {
    if (id == 0) return false;
    Listener gone;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = find(id);
    if (it == listeners.end()) return false;
    gone = std::move(it->second);
    listeners.erase(it);
    return true;
  }

  // Takes child out of the listeners, unless this has ended meanwhile.
  void RemoveChild(const CancelState& child) {
    std::shared_ptr<CancelState> gone;  // released outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = find(child.parent_id);
    if (it == listeners.end() || it->second.child.get() != &child) return;
    gone = std::move(it->second.child);
    listeners.erase(it);
  }

  void Cancel(const Error& why) {
    Listeners run_now;
    time::Timer t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done.load()) return;
      // A watched deadline that passed ended it first.
      err = Passed() ? ErrDeadlineExceeded : why;
      done.store(true);
      run_now.swap(listeners);
      t = std::move(timer);
      cv.notify_all();
    }
    t.Stop();
    if (auto p = parent.lock()) p->RemoveChild(*this);
    // Listeners run without the lock, so they may cancel, wait or register.
    for (auto& [id, l] : run_now) run(l, err);
  }

  static void run(const Listener& l, const Error& why) {
    if (l.child) {
      l.child->Cancel(why);
    } else if (l.fn) {
      l.fn();
    }
  }

  // Waits until this ends or t passes (never, without t); true when it
  // ended.
  bool WaitUntil(std::optional<SteadyTime> t) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (Ended()) return true;
      if (t && std::chrono::steady_clock::now() >= *t) return false;
      std::optional<SteadyTime> until = t;
      if (watched && (!until || *watched < *until)) until = watched;
      if (until) {
        cv.wait_until(lock, *until);
      } else {
        cv.wait(lock);
      }
    }
  }
};

}  // namespace detail

struct Access {
  static const std::shared_ptr<const detail::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); }
};

detail::CancelState* Context::State() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  auto* s = State();
  return s && s->Ended();
}

Error Context::Err() const {
  auto* s = State();
  if (!s) return Error();
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->done.load() && s->Passed()) return ErrDeadlineExceeded;
  return s->err;
}

void Context::Wait() const {
  if (auto* s = State()) {
    s->WaitUntil(std::nullopt);
    return;
  }
  // Background never ends: park this thread for good.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) cv.wait(lock);
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d.Chrono()); }

bool Context::WaitUntil(SteadyTime t) const {
  if (auto* s = State()) return s->WaitUntil(t);
  std::this_thread::sleep_until(t);
  return false;
}

std::optional<Time> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::optional<SteadyTime> Context::SteadyDeadline() const {
  if (!node_) return std::nullopt;
  return node_->steady_deadline;
}

const void* Context::FindValue(const void* key) const {
  for (const detail::Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

namespace {

// A new cancellable child of parent, registered so that it ends with it;
// a deadline it is to watch itself (the system clock's, its own or the
// parent's) is set before the parent can end it.
std::shared_ptr<detail::Node> NewCancelNode(const Context& parent, std::optional<SteadyTime> watch = std::nullopt) {
  auto node = std::make_shared<detail::Node>();
  const auto& pn = Access::NodeOf(parent);
  node->parent = pn;
  if (pn) {
    node->deadline = pn->deadline;
    node->steady_deadline = pn->steady_deadline;
  }
  auto state = std::make_shared<detail::CancelState>();
  node->cancel = state;
  state->watched = watch;
  if (pn && pn->cancel) {
    const std::optional<SteadyTime>& above = pn->cancel->watched;
    if (above && (!watch || *above < *watch)) state->watched = above;
    state->parent = pn->cancel;
    (void)pn->cancel->Listen(detail::CancelState::Listener{state, nullptr}, pn->cancel);
  }
  return node;
}

CancelFunc CancelOf(const std::shared_ptr<detail::Node>& node) {
  std::shared_ptr<detail::CancelState> s = node->cancel;
  return [s] { s->Cancel(ErrCanceled); };
}

// now is clock's steady time, read by the caller.
std::pair<Context, CancelFunc> WithSteadyDeadline(const Context& parent, Time wall, SteadyTime steady,
                                                  SteadyTime now, Clock& clock) {
  // A parent that ends sooner decides.
  if (auto cur = parent.Deadline(); cur && cur->Before(wall)) return WithCancel(parent);
  // The system clock's deadline is watched rather than armed; another
  // clock's (a test's) gets its timer now, since only that clock knows
  // when its time has come.
  const bool watch = &clock == &time::SystemClock();
  auto node = watch ? NewCancelNode(parent, steady) : NewCancelNode(parent);
  node->deadline = wall;
  node->steady_deadline = steady;
  const std::shared_ptr<detail::CancelState>& s = node->cancel;
  if (steady <= now) {
    s->Cancel(ErrDeadlineExceeded);
  } else if (!watch) {
    s->Arm(clock, steady, s);
  }
  return {Access::Make(node), CancelOf(node)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent);
  return {Access::Make(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  const SteadyTime now = clock.Steady();
  return WithSteadyDeadline(parent, deadline, now + deadline.Sub(clock.Now()), now, clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  const SteadyTime now = clock.Steady();
  return WithSteadyDeadline(parent, clock.Now().Add(timeout), now + timeout, now, clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::Node>();
  node->parent = Access::NodeOf(parent);  // for the values only
  return Access::Make(std::move(node));
}

namespace detail {

Context WithValueNode(const Context& parent, std::shared_ptr<Node> node) {
  const auto& pn = Access::NodeOf(parent);
  node->parent = pn;
  if (pn) {
    node->cancel = pn->cancel;
    node->deadline = pn->deadline;
    node->steady_deadline = pn->steady_deadline;
  }
  return Access::Make(std::move(node));
}

}  // namespace detail

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  AfterFuncHandle h;
  const auto& n = Access::NodeOf(ctx);
  if (!n || !n->cancel) {
    h.stopped_ = std::make_shared<std::atomic<bool>>(false);
    return h;
  }
  h.state_ = n->cancel;
  h.id_ = n->cancel->Listen(detail::CancelState::Listener{nullptr, std::move(fn)}, n->cancel);
  return h;
}

bool AfterFuncHandle::Stop() {
  if (stopped_) return !stopped_->exchange(true);
  auto s = state_.lock();
  return s && s->Remove(id_);
}

bool Sleep(const Context& ctx, Duration d, Clock& clock) {
  if (ctx.Done()) return false;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
  };
  auto w = std::make_shared<Wake>();
  auto wake = [w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->woke = true;
    w->cv.notify_all();
  };
  time::Timer t = clock.After(d, wake);
  AfterFuncHandle h = AfterFunc(ctx, wake);
  {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [&] { return w->woke; });
  }
  t.Stop();
  h.Stop();
  return !ctx.Done();
}

}  // namespace zevra::base::context
