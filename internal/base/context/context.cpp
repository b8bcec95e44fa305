#include "internal/base/context/context.h"

#include <condition_variable>
#include <map>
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
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  // Run once when this ends: children's cancellation and AfterFuncs. They
  // hold their children strongly, as Go's parent holds its children, so a
  // child whose handles are gone still ends with its parent.
  std::map<uint64_t, std::function<void(const Error&)>> listeners;
  uint64_t next_id = 1;
  // Where this one is registered, to leave when it ends first.
  std::weak_ptr<CancelState> parent;
  uint64_t parent_id = 0;
  time::Timer timer;

  // Registers fn; when this has ended already, runs fn now and returns 0.
  uint64_t Listen(std::function<void(const Error&)> fn) {
    Error e;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!done.load()) {
        uint64_t id = next_id++;
        listeners.emplace(id, std::move(fn));
        return id;
      }
      e = err;
    }
    fn(e);
    return 0;
  }

  bool Remove(uint64_t id) {
    if (id == 0) return false;
    std::function<void(const Error&)> gone;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = listeners.find(id);
    if (it == listeners.end()) return false;
    gone = std::move(it->second);
    listeners.erase(it);
    return true;
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void(const Error&)>> run;
    time::Timer t;
    uint64_t pid = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      run.swap(listeners);
      t = timer;
      pid = parent_id;
      cv.notify_all();
    }
    t.Stop();
    if (auto p = parent.lock()) p->Remove(pid);
    // Listeners run without the lock, so they may cancel, wait or register.
    for (auto& [id, fn] : run) fn(why);
  }

  bool WaitUntil(std::optional<SteadyTime> t) {
    std::unique_lock<std::mutex> lock(mu);
    if (!t) {
      cv.wait(lock, [&] { return done.load(); });
      return true;
    }
    return cv.wait_until(lock, *t, [&] { return done.load(); });
  }
};

struct Node {
  std::shared_ptr<const Node> parent;  // keeps the values above alive
  std::shared_ptr<CancelState> cancel;  // null: never ends
  std::optional<Time> deadline;
  std::optional<SteadyTime> steady_deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

struct Access {
  static const std::shared_ptr<const detail::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); }
};

detail::CancelState* Context::State() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  auto* s = State();
  return s && s->done.load();
}

Error Context::Err() const {
  auto* s = State();
  if (!s) return Error();
  std::lock_guard<std::mutex> lock(s->mu);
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
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Background() { return Context(); }

namespace {

// A new cancellable child of parent, registered so that it ends with it.
std::shared_ptr<detail::Node> NewCancelNode(const Context& parent) {
  auto node = std::make_shared<detail::Node>();
  const auto& pn = Access::NodeOf(parent);
  node->parent = pn;
  if (pn) {
    node->deadline = pn->deadline;
    node->steady_deadline = pn->steady_deadline;
  }
  auto state = std::make_shared<detail::CancelState>();
  node->cancel = state;
  if (pn && pn->cancel) {
    state->parent = pn->cancel;
    uint64_t id = pn->cancel->Listen([state](const Error& e) { state->Cancel(e); });
    std::lock_guard<std::mutex> lock(state->mu);
    state->parent_id = id;
  }
  return node;
}

CancelFunc CancelOf(const std::shared_ptr<detail::Node>& node) {
  std::shared_ptr<detail::CancelState> s = node->cancel;
  return [s] { s->Cancel(ErrCanceled); };
}

std::pair<Context, CancelFunc> WithSteadyDeadline(const Context& parent, Time wall, SteadyTime steady,
                                                  Clock& clock) {
  // A parent that ends sooner decides.
  if (auto cur = parent.Deadline(); cur && cur->Before(wall)) return WithCancel(parent);
  auto node = NewCancelNode(parent);
  node->deadline = wall;
  node->steady_deadline = steady;
  std::shared_ptr<detail::CancelState> s = node->cancel;
  if (steady <= clock.Steady()) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    // Armed outside the lock: a clock may run a due callback at once.
    time::Timer t = clock.At(steady, [s] { s->Cancel(ErrDeadlineExceeded); });
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      ended = s->done.load();
      if (!ended) s->timer = t;
    }
    if (ended) t.Stop();
  }
  return {Access::Make(node), CancelOf(node)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent);
  return {Access::Make(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  SteadyTime steady = clock.Steady() + deadline.Sub(clock.Now());
  return WithSteadyDeadline(parent, deadline, steady, clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithSteadyDeadline(parent, clock.Now().Add(timeout), clock.Steady() + timeout, clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::Node>();
  node->parent = Access::NodeOf(parent);  // for the values only
  return Access::Make(std::move(node));
}

namespace detail {

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  const auto& pn = Access::NodeOf(parent);
  node->parent = pn;
  if (pn) {
    node->cancel = pn->cancel;
    node->deadline = pn->deadline;
    node->steady_deadline = pn->steady_deadline;
  }
  node->key = key;
  node->value = std::move(value);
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
  h.id_ = n->cancel->Listen([fn = std::move(fn)](const Error&) { fn(); });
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
