// Contexts: cancellation, deadlines and request-scoped values, after Go's
// context package.
//
// A Context is a cheap handle (copy it freely). Background() never ends.
// WithCancel, WithDeadline and WithTimeout make a child that ends when its
// cancel function is called, when its deadline passes, or when its parent
// ends, whichever comes first; a child's deadline is never later than its
// parent's. Ending is one-way and wakes every waiter. No thread is started
// per context. A deadline of the system clock is seen by whoever looks at
// the context (Done, Err, the waits) once it has passed, and is put on the
// clock's timer thread only when an AfterFunc is to run at it; another
// clock's deadline runs on that clock's timer.
//
// As in Go, call the cancel function once the work is done: until then a
// child stays registered with its parent. Scoped does that on every way
// out of a block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::base::context {

using errors::Error;
using time::Clock;
using time::Duration;
using time::SteadyTime;
using time::Time;

// Err() of a context ended by its cancel function (or a parent's).
extern const Error ErrCanceled;          // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct CancelState;

// One link of a context's chain, made and read by context.cpp.
struct Node {
  std::shared_ptr<const Node> parent;  // keeps the values above alive
  std::shared_ptr<CancelState> cancel;  // null: never ends
  std::optional<Time> deadline;
  std::optional<SteadyTime> steady_deadline;
  const void* key = nullptr;
  const void* value = nullptr;  // stored under key, inside the node itself
};

// A node with its value inside it: one allocation for both.
template <class T>
struct ValueNode : Node {
  explicit ValueNode(T v) : held(std::move(v)) {}
  const T held;
};
}  // namespace detail

// The identity of a context value of type T. Keys are compared by address,
// so each is one object with static storage:
//   inline const context::Key<std::string> kRequestID("request id");
template <class T>
class Key {
 public:
  constexpr explicit Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // The same as Background().
  Context() = default;

  // True once the context has ended.
  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; empty while it runs.
  Error Err() const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;
  // Blocks until the context ends or d of real time passes; true when it
  // ended. Code whose wait must follow a test's clock uses Sleep instead.
  bool WaitFor(Duration d) const;
  // The same with a point of the steady clock.
  bool WaitUntil(SteadyTime t) const;

  // When the context ends by itself, if it has a deadline.
  std::optional<Time> Deadline() const;
  // The same deadline on the steady scale of the clock that keeps it.
  std::optional<SteadyTime> SteadyDeadline() const;

  // The value stored under key by this context or the nearest ancestor
  // that has one, or nullptr. It lives as long as this context.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct Access;
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  detail::CancelState* State() const;

  std::shared_ptr<const detail::Node> node_;
};

// A context that is never cancelled and has no deadline or values.
Context Background();

// Ends its context with ErrCanceled; later calls do nothing. Safe to call
// from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded at deadline (of clock's wall time, kept on
// its steady time) unless the parent's deadline is earlier, in which case
// the child keeps the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = time::SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = time::SystemClock());

// A child that keeps parent's values but never ends, whatever parent does:
// for a write that must not be abandoned half way because the request or
// task that asked for it went away (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

// A child context whose cancel runs when the block holding it ends, on
// every way out, so no return path can leave the child registered:
//   context::Scoped limited(context::WithTimeout(ctx, kLimit));
//   Run(limited, cmd);
// It stands wherever a const Context& is taken.
class Scoped {
 public:
  explicit Scoped(std::pair<Context, CancelFunc> made)
      : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { Cancel(); }

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT(google-explicit-constructor)
  // Ends the child now; the end of the block then does nothing more.
  void Cancel() const {
    if (cancel_) cancel_();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

namespace detail {
// Hangs node, its key and value set, under parent.
Context WithValueNode(const Context& parent, std::shared_ptr<Node> node);
}  // namespace detail

// A child that carries value under key and ends with its parent.
template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  auto node = std::make_shared<detail::ValueNode<T>>(std::move(value));
  node->key = &key;
  node->value = &node->held;
  return detail::WithValueNode(parent, std::move(node));
}

// The handle that AfterFunc returns.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Keeps fn from running. True when this call did; false when the context
  // had ended already (fn ran or is about to) or Stop was called before.
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
  std::shared_ptr<std::atomic<bool>> stopped_;  // for contexts that never end
};

// Runs fn once when ctx ends, on the thread that ends it (the one calling
// cancel, or the clock's timer thread for a deadline); at once on this
// thread when ctx has ended already. fn must be short and must not block or
// take a lock that whoever cancels may hold: it is meant to wake a blocking
// call (shut a socket down, kill a process group).
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

// Waits d of clock's time; false when ctx ended first (or had ended).
bool Sleep(const Context& ctx, Duration d, Clock& clock = time::SystemClock());

}  // namespace zevra::base::context
