// The process's event loops: one epoll set per core the process may run on,
// each with one thread that serves whichever of its connections has bytes,
// handler and all, on that thread. A request costs no hand-over between
// threads and no wake-up of its own: a busy loop takes ready connections
// one after another, and its thread sleeps only when none has anything.
//
// Handlers may block (a slow body, a long computation, an event stream).
// A monitor looks at the loops every tick; one whose thread has been in the
// same connection for a whole tick is handed to another thread, so that
// the loop's other connections wait at most about two ticks for it. The
// thread that gave it up finishes its connection and then waits as a spare
// for the next loop to take over.
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/http/conn_impl.h"
#include "internal/base/http/server.h"

namespace zevra::base::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How often the monitor looks: a handler that blocks holds up its loop's
// other connections for one to two ticks. One that computes keeps the
// loop for this many ticks: on a busy machine a thread that was only
// preempted would otherwise hand its loop on again and again.
constexpr auto kTick = std::chrono::milliseconds(2);
constexpr int kRunningTicks = 5;
// The monitor sleeps for good after this many looks found nothing
// running; each loop that starts serving then wakes it. Sooner, a server
// with a request every few milliseconds would wake it for each.
constexpr int kQuietTicks = 25;
// How long a spare thread waits for a loop to take over before it ends,
// and how many may wait.
constexpr auto kSpareIdle = std::chrono::seconds(5);
constexpr size_t kMostSpares = 16;
// A deadline this close to the loop's own wake-up does not wake it.
constexpr auto kSlack = std::chrono::milliseconds(5);
constexpr int kMostLoops = 64;

bool isZero(SteadyTime t) { return t == SteadyTime{}; }

// The most loops LimitLoops allows; 0 for one per core.
std::atomic<int> loopLimit{0};

}  // namespace

// Written by its thread with every request: on cache lines of its own, so
// that the loops of other cores, made next to it, do not share them.
struct alignas(64) Loop {
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<ConnImpl>> conns;
  std::set<std::pair<SteadyTime, uint64_t>> timers;
  // Events taken from the epoll set and not yet served: a thread that gives
  // the loop up leaves them to the next.
  std::vector<epoll_event> ready;
  size_t next = 0;
  // When the loop's thread wakes by itself; the smallest time while it is
  // not waiting in epoll (it looks at the timers before it waits again).
  SteadyTime sleeps_until = SteadyTime::min();
  uint64_t gen = 0;     // the mandate of the thread running it; a hand-over bumps it
  bool busy = false;    // its thread is in a connection
  uint64_t served = 0;  // connections served, for the monitor
  uint64_t seen = 0;    // served at the monitor's last look
  size_t idle = 0;      // connections that nobody serves
  int stuck = 0;        // looks that found the thread in the same connection
  int stat = -1;        // the running thread's /proc stat file; -1: none

  void wakeLocked() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    sleeps_until = SteadyTime::min();
  }

  void setTimerLocked(ConnImpl& c, SteadyTime when) {
    if (!isZero(c.ltimer_)) timers.erase({c.ltimer_, c.loop_id_});
    c.ltimer_ = when;
    if (isZero(when)) return;
    timers.insert({when, c.loop_id_});
    if (when + kSlack < sleeps_until) wakeLocked();
  }
};

class Loops {
 public:
  static Loops& Get() {
    // Never destroyed: connections may outlive every other object.
    static Loops* l = new Loops();
    return *l;
  }

  size_t Idle() {
    size_t n = 0;
    for (auto& l : loops_) {
      std::lock_guard<std::mutex> lock(l->mu);
      n += l->idle;
    }
    return n;
  }

  size_t Count() const { return loops_.size(); }

  Loop& Pick() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  uint64_t NewID() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  Loops() {
    cpu_set_t set;
    int n = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    const int limit = loopLimit.load();
    if (limit >= 1) n = std::min(n, limit);
    n = std::clamp(n, 1, kMostLoops);
    for (int i = 0; i < n; i++) {
      auto l = std::make_unique<Loop>();
      const WakeSet w = OpenWakeSet("http loop");
      l->ep = w.ep;
      l->wake = w.wake;
      loops_.push_back(std::move(l));
    }
    for (auto& l : loops_) std::thread([this, l = l.get()] { thread(l, 0); }).detach();
    std::thread([this] { monitor(); }).detach();
  }

  // A thread of the loops: runs a loop until it hands it over, then takes
  // over others as a spare.
  void thread(Loop* l, uint64_t gen) {
    for (;;) {
      run(*l, gen);
      std::unique_lock<std::mutex> lock(smu_);
      if (idle_ >= kMostSpares) return;
      idle_++;
      const bool got = scv_.wait_for(lock, kSpareIdle, [&] { return !jobs_.empty(); });
      idle_--;
      if (!got) return;
      std::tie(l, gen) = jobs_.front();
      jobs_.pop_front();
    }
  }

  // What the loop's thread does next, with the loop's mutex held.
  enum class Act { kNone, kServe, kTimedOut, kWatch };

  void run(Loop& l, uint64_t gen) {
    epoll_event evs[128];
    std::unique_lock<std::mutex> lock(l.mu);
    if (l.gen == gen) l.stat = threadStat();
    for (;;) {
      if (l.gen != gen) return;
      std::shared_ptr<ConnImpl> c;
      Act act = Act::kNone;
      if (l.next < l.ready.size()) {
        const epoll_event ev = l.ready[l.next++];
        if (l.next == l.ready.size()) {
          l.ready.clear();
          l.next = 0;
        }
        // epoll_event is packed: the id is copied out, not bound to the
        // reference find takes.
        const uint64_t id = ev.data.u64;
        auto it = l.conns.find(id);
        if (it != l.conns.end()) c = it->second.lock();
        if (c) act = eventLocked(l, *c, ev.events);
      } else if (!l.timers.empty() && l.timers.begin()->first <= Clock::now()) {
        const uint64_t id = l.timers.begin()->second;
        l.timers.erase(l.timers.begin());
        auto it = l.conns.find(id);
        if (it != l.conns.end()) c = it->second.lock();
        if (c) act = timerLocked(l, *c);
      } else {
        poll(l, evs, lock);
        continue;
      }
      const bool serving = act == Act::kServe || act == Act::kTimedOut;
      if (serving) {
        l.busy = true;
        l.served++;
      }
      lock.unlock();
      if (serving) {
        if (asleep_.load(std::memory_order_relaxed) && asleep_.exchange(false)) {
          std::lock_guard<std::mutex> mlock(mmu_);
          mcv_.notify_one();
        }
        c->serve_fn_(act == Act::kTimedOut);
      } else if (act == Act::kWatch) {
        c->checkLoopWatch();
      }
      // The last reference may close the connection, which takes the lock.
      c.reset();
      lock.lock();
      if (l.gen != gen) return;
      if (serving) l.busy = false;
    }
  }

  // Waits for events (or the next timer) and queues them; with the lock
  // held on entry and on return.
  void poll(Loop& l, epoll_event* evs, std::unique_lock<std::mutex>& lock) {
    int timeout = -1;
    l.sleeps_until = SteadyTime::max();
    if (!l.timers.empty()) {
      l.sleeps_until = l.timers.begin()->first;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(l.sleeps_until - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    lock.unlock();
    const int n = ::epoll_wait(l.ep, evs, 128, timeout);
    lock.lock();
    l.sleeps_until = SteadyTime::min();
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(l.wake, &v, sizeof v);
        continue;
      }
      l.ready.push_back(evs[i]);
    }
  }

  static Act eventLocked(Loop& l, ConnImpl& c, uint32_t events) {
    if (c.loop_id_ == 0) return Act::kNone;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.lended_ = true;
    if (c.lstate_ == ConnImpl::LoopState::kIdle) {
      c.lstate_ = ConnImpl::LoopState::kTaken;
      c.lnotified_ = false;
      l.idle--;
      return Act::kServe;
    }
    c.lnotified_ = true;
    return c.lwatch_ ? Act::kWatch : Act::kNone;
  }

  static Act timerLocked(Loop& l, ConnImpl& c) {
    c.ltimer_ = SteadyTime{};
    // A taken connection gets its next deadline when it is given back.
    if (c.loop_id_ == 0 || c.lstate_ != ConnImpl::LoopState::kIdle || isZero(c.ldeadline_)) return Act::kNone;
    if (c.ldeadline_ > Clock::now()) {
      // Moved on since the entry was made: served meanwhile.
      l.setTimerLocked(c, c.ldeadline_);
      return Act::kNone;
    }
    c.lstate_ = ConnImpl::LoopState::kTaken;
    l.idle--;
    return Act::kTimedOut;
  }

  // Hands l to another thread; with l's mutex held.
  void handOverLocked(Loop& l) {
    l.gen++;
    l.busy = false;
    l.stat = -1;
    std::lock_guard<std::mutex> lock(smu_);
    jobs_.emplace_back(&l, l.gen);
    if (idle_ >= jobs_.size()) {
      scv_.notify_one();
      return;
    }
    try {
      std::thread([this] {
        Loop* next;
        uint64_t gen;
        {
          std::lock_guard<std::mutex> lock(smu_);
          if (jobs_.empty()) return;
          std::tie(next, gen) = jobs_.front();
          jobs_.pop_front();
        }
        thread(next, gen);
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: the loop stays with the one it has.
      jobs_.pop_back();
      l.gen--;
      l.busy = true;
      l.stat = threadStat();
    }
  }

  void monitor() {
    int quiet = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mmu_);
        mcv_.wait_for(lock, kTick);
      }
      if (look()) {
        quiet = 0;
        continue;
      }
      if (++quiet < kQuietTicks) continue;
      quiet = 0;
      // Nothing runs: sleep until a loop starts serving. A loop that began
      // between the look and the flag sees the flag; the second look sees
      // one that began before it.
      asleep_.store(true);
      if (look()) {
        asleep_.store(false);
        continue;
      }
      std::unique_lock<std::mutex> lock(mmu_);
      mcv_.wait(lock, [&] { return !asleep_.load(); });
    }
  }

  // One look at every loop: true when one is serving.
  bool look() {
    bool any = false;
    for (auto& l : loops_) {
      std::lock_guard<std::mutex> lock(l->mu);
      if (l->busy) {
        any = true;
        // In the same connection since the last look: waiting for
        // something, or computing for long.
        if (l->served != l->seen) {
          l->stuck = 0;
        } else if (++l->stuck >= kRunningTicks || blocked(l->stat)) {
          l->stuck = 0;
          handOverLocked(*l);
        }
      }
      l->seen = l->served;
    }
    return any;
  }

  // This thread's /proc stat file, open for the thread's life.
  static int threadStat() {
    struct Stat {
      int fd = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
      ~Stat() {
        if (fd >= 0) ::close(fd);
      }
    };
    thread_local Stat st;
    return st.fd;
  }

  // Whether the thread whose stat file this is sleeps (in a system call, on
  // a lock); without the file, whether it runs is unknown and it counts as
  // running.
  static bool blocked(int fd) {
    char buf[256];
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    std::string_view st(buf, static_cast<size_t>(n));
    const size_t paren = st.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= st.size()) return false;
    const char state = st[paren + 2];
    return state == 'S' || state == 'D';
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> next_id_{0};

  // Spare threads and the loops waiting for one.
  std::mutex smu_;
  std::condition_variable scv_;
  std::deque<std::pair<Loop*, uint64_t>> jobs_;
  size_t idle_ = 0;

  std::mutex mmu_;
  std::condition_variable mcv_;
  std::atomic<bool> asleep_{false};
};

size_t LoopsWaiting() { return Loops::Get().Idle(); }
size_t LoopsCount() { return Loops::Get().Count(); }

bool ConnImpl::Attach(std::function<void(bool)> fn, SteadyTime deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || ended_ || loop_.load() || !unread_.empty() || s_->TLS() != nullptr || s_->Pending()) return false;
  }
  const int fd = s_->Fd();
  if (fd < 0) return false;
  serve_fn_ = std::move(fn);
  Loops& loops = Loops::Get();
  Loop& l = loops.Pick();
  const uint64_t id = loops.NewID();
  epoll_event ev{};
  // Edge-triggered, for the connection's life: nothing to re-arm per
  // request. A read that takes less than it asked for has emptied the
  // socket, and whatever comes after is a new edge.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  // In the set before its deadline can fire and close it.
  std::lock_guard<std::mutex> lock(l.mu);
  if (::epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  loop_ = &l;
  loop_id_ = id;
  lstate_ = LoopState::kIdle;
  l.idle++;
  ldeadline_ = deadline;
  l.conns.emplace(id, weak_from_this());
  l.setTimerLocked(*this, deadline);
  return true;
}

void ConnImpl::detachLoop() {
  Loop* l = loop_;
  if (!l) return;
  std::function<void()> watch;
  {
    std::lock_guard<std::mutex> lock(l->mu);
    if (loop_id_ == 0) return;
    l->conns.erase(loop_id_);
    if (lstate_ == LoopState::kIdle) l->idle--;
    lstate_ = LoopState::kTaken;
    if (!isZero(ltimer_)) l->timers.erase({ltimer_, loop_id_});
    ltimer_ = SteadyTime{};
    loop_id_ = 0;
    watch.swap(lwatch_);
  }
  // Out of the set before the descriptor closes (a duplicate elsewhere
  // would keep it there).
  if (const int fd = s_->Fd(); fd >= 0) ::epoll_ctl(l->ep, EPOLL_CTL_DEL, fd, nullptr);
}

bool ConnImpl::Take() {
  Loop* l = loop_;
  if (!l) return false;
  std::lock_guard<std::mutex> lock(l->mu);
  if (loop_id_ == 0 || lstate_ != LoopState::kIdle) return false;
  lstate_ = LoopState::kTaken;
  l->idle--;
  return true;
}

bool ConnImpl::Release(SteadyTime deadline) {
  Loop* l = loop_;
  if (!l) return false;
  std::lock_guard<std::mutex> lock(l->mu);
  if (loop_id_ == 0 || lnotified_ || lended_) {
    lnotified_ = false;
    return false;
  }
  lstate_ = LoopState::kIdle;
  l->idle++;
  ldeadline_ = deadline;
  // Timers move lazily: an entry earlier than the deadline finds it moved
  // on when it fires and makes a new one then, so that a steady stream of
  // requests costs no change of the set each.
  if (!isZero(deadline) && (isZero(ltimer_) || deadline < ltimer_)) l->setTimerLocked(*this, deadline);
  return true;
}

Result<size_t> ConnImpl::TryRead(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (std::optional<Result<size_t>> early = readUnread(buf, len)) return std::move(*early);
  Result<size_t> n = s_->TryRead(buf, len);
  if (!n.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  return n;
}

void ConnImpl::watchLoop(std::function<void()> fn) {
  // The loop's events tell of the peer; only one that came since the
  // connection was taken needs a look now.
  bool look;
  {
    std::lock_guard<std::mutex> lock(loop_.load()->mu);
    if (loop_id_ == 0) return;
    lwatch_ = std::move(fn);
    look = lnotified_ || lended_;
  }
  if (look) checkLoopWatch();
}

std::function<void()> ConnImpl::unwatchLoop() {
  std::function<void()> fn;
  std::lock_guard<std::mutex> lock(loop_.load()->mu);
  fn.swap(lwatch_);
  return fn;
}

void ConnImpl::checkLoopWatch() {
  int state;
  {
    // Open while the flag says so: Close sets it before the socket goes.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    state = PeekFd(s_->Fd());
    if (state == -1) return;
    if (state != 1) ended_ = true;
  }
  std::function<void()> fire;
  {
    std::lock_guard<std::mutex> lock(loop_.load()->mu);
    fire.swap(lwatch_);
  }
  // Bytes that came end the watch: the peer is there.
  if (fire && state != 1) fire();
}

}  // namespace zevra::base::http::detail

namespace zevra::base::http {

void LimitLoops(int n) { detail::loopLimit.store(std::max(n, 1)); }

}  // namespace zevra::base::http
