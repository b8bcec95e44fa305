/*
 * Turns netlink changes, leases file notices and conntrack activity into timeline moments and
 * refreshes of cards or topics. The watchers run as tasks; a batch of changes passes through
 * momentFor, after which plain link up or down moments go through flapLimiter and the rest are
 * published directly. The conntrack watcher runs on demand and paces its own nudges. Separate
 * mutexes guard the link states, the conntrack record and the pacing state. The context must end
 * before a netEvents is destroyed, because the destructor waits for its tasks.
 */
#include "internal/netmod/events.h"

#include <sys/stat.h>

#include <cctype>

#include "internal/base/format/format.h"

namespace zevra::netmod {

namespace context = base::context;
using modevents::Event;
using modevents::Moment;
using netwatch::Change;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A string shorter than the prefix does not match, since compare then sees only the shorter text.
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Interfaces of containers, tunnels and the like come and go with the
// software that owns them; their changes are no news to the household.
bool quiet(const std::string& name) {
  if (name == "lo") return true;
  // "br-" takes in a name such as br-1a2b but leaves br0, whose arrival and removal are still
  // told.
  for (std::string_view p : {"veth", "docker", "br-", "virbr", "wg", "tun", "tap"}) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

Moment moment(std::string kind, std::string level, std::string text, std::string detail = "") {
  Moment m;
  m.kind = std::move(kind);
  m.level = std::move(level);
  m.text = std::move(text);
  m.detail = std::move(detail);
  return m;
}

Event cardsEvent(std::vector<std::string> ids) {
  Event ev;
  ev.cards = std::move(ids);
  return ev;
}

Event topicEvent(std::string topic) {
  Event ev;
  ev.topics = {std::move(topic)};
  return ev;
}

Event momentEvent(const Moment& m) {
  Event ev;
  ev.moment = std::make_shared<Moment>(m);
  return ev;
}

}  // namespace

std::string ifaceKind(const std::string& name, const std::string& sys_net, const std::string& proc_vlan) {
  if (exists(sys_net + "/" + name + "/wireless")) return "wireless";
  if (exists(sys_net + "/" + name + "/bridge")) return "bridge";
  // Either sign is enough: lan7 counts as a vlan through its entry under proc_vlan, eth0.7 through
  // its dot alone. The earlier tests win, so a dotted name with a wireless directory is
  // "wireless".
  if (exists(proc_vlan + "/" + name) || name.find('.') != std::string::npos) return "vlan";
  return "";
}

std::optional<Moment> momentFor(const Change& c, const std::string& uplink,
                                const std::function<std::string(const std::string&)>& kind) {
  const std::string& name = c.Iface;
  if (quiet(name)) return std::nullopt;
  const bool isUplink = !name.empty() && name == uplink;
  if (c.Kind == "link") {
    // New and Gone are tested before the kind, so a bridge or vlan is announced when it appears or
    // goes although its up and down changes are dropped below.
    if (c.New) return moment("link", "good", "New interface: " + name);
    if (c.Gone) return moment("link", "warn", "Interface removed: " + name);
    const std::string k = kind(name);
    if (k == "bridge" || k == "vlan") return std::nullopt;
    if (k == "wireless") {
      return c.Up ? moment("link", "good", name + " is up") : moment("link", "warn", name + " went down");
    }
    if (c.Up) return moment("link", "good", "Cable in on " + name);
    if (isUplink) return moment("link", "bad", "Cable out on " + name + ", the uplink");
    return moment("link", "warn", "Cable out on " + name);
  }
  if (c.Kind == "address") {
    // 2 is AF_INET on Linux, so IPv6 addresses yield no moment.
    if (c.Family != 2) return std::nullopt;
    if (c.Added && startsWith(c.Addr, "169.254.")) {
      return moment("address", "warn", name + " got no answer from DHCP",
                    "It gave itself " + c.Addr + ", which reaches only this cable.");
    }
    if (c.Added) return moment("address", "good", name + " has the address " + c.Addr + "/" + std::to_string(c.Prefix));
    return moment("address", "warn", name + " lost " + c.Addr);
  }
  if (c.Kind == "route") {
    if (c.Family != 2) return std::nullopt;
    const std::string via = c.Addr.empty() ? name : name + " (gateway " + c.Addr + ")";
    // Remaining decides whether the way out itself changed: 1 after an addition means there was
    // none before, 0 after a removal means none is left. Adding a second route (Remaining 2) or
    // losing one of two (Remaining 1) stays silent.
    if (c.Added && c.Remaining == 1) return moment("route", "good", "A way out again, through " + via);
    if (!c.Added && c.Remaining == 0) return moment("route", "bad", "No way out: the route through " + via + " is gone");
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- The flap limiter ----

flapLimiter::flapLimiter(Duration window, std::function<void(const Moment&)> say, base::sync::TimerService& timers,
                         base::time::Clock& clock)
    : window_(window), say_(std::move(say)), timers_(timers), clock_(clock) {}

flapLimiter::~flapLimiter() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, st] : ifs_) st.timer.Stop();
}

// A change outside a window is said at once and opens a new one; a change inside it only updates
// the state and arms one timer for the window's end. say_ runs under mu_ here, so it must not call
// back into the limiter.
void flapLimiter::offer(const std::string& iface, bool up, const Moment& m) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::time::SteadyTime now = clock_.Steady();
  auto it = ifs_.find(iface);
  if (it == ifs_.end() || !it->second.saidAt || Duration(now - *it->second.saidAt) >= window_) {
    // The old state is replaced whole, so a summary still waiting is stopped and this newer change
    // speaks instead.
    if (it != ifs_.end()) it->second.timer.Stop();
    flapState st;
    st.saidAt = now;
    st.saidUp = up;
    st.nowUp = up;
    ifs_[iface] = std::move(st);
    say_(m);
    return;
  }
  flapState& st = it->second;
  st.nowUp = up;
  st.latest = m;
  ++st.changes;
  if (!st.timer.Pending()) {
    // Measured from the window's opening, not from this change: opened at 0 s with a change at 5
    // s, the timer gets 25 s and fires at 30 s.
    Duration left = window_ - Duration(now - *st.saidAt);
    st.timer = timers_.AfterFunc(left, [this, iface] { settle(iface); });
  }
}

void flapLimiter::settle(const std::string& iface) {
  Moment m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ifs_.find(iface);
    // offer may have replaced the state while this call waited for mu_; the new state has no
    // latest moment, so there is nothing to sum up.
    if (it == ifs_.end() || !it->second.latest) return;
    flapState& st = it->second;
    m = *st.latest;
    // With first-window changes at 0, 5 and 10 s, two were held, and adding the one said at once
    // gives 3.
    const int count = st.changes + 1;
    // The link is back where it was last reported, so the latest moment's text would hide the
    // flap; it is reworded as a warning. If the state differs, the latest text and level stay and
    // only the detail is added.
    if (st.nowUp == st.saidUp) {
      m.kind = "link";
      m.level = "warn";
      m.text = iface + " went " + (st.nowUp ? "down and up" : "up and down") + " again";
    }
    m.detail = base::format::Format("It changed %d times in %ds.", count, static_cast<int64_t>(window_.Seconds()));
    const bool up = st.nowUp;
    flapState fresh;
    // The summary opens a window of its own, so a port that keeps flapping stays held.
    fresh.saidAt = clock_.Steady();
    fresh.saidUp = up;
    fresh.nowUp = up;
    st = std::move(fresh);
  }
  say_(m);
}

// ---- The wiring ----

// Nudges the connections card at most once per period; a burst still ends
// with one nudge at its end.
struct netEvents::pacer {
  std::mutex mu;
  // Empty until the first nudge, which therefore goes out at once.
  std::optional<base::time::SteadyTime> last;
  // True while a timer holds a nudge; further ones are dropped, as that single refresh covers
  // them.
  bool pending = false;
};

// clock_ is chosen from cfg_ and timers_ is built on clock_, so these members must stay declared
// in that order.
netEvents::netEvents(const context::Context& ctx, modevents::Hub& hub, homeCards& cards, std::string leases,
                     base::log::Logger logger, EventsConfig cfg)
    : ctx_(ctx),
      hub_(hub),
      cards_(cards),
      leases_(std::move(leases)),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::time::SystemClock()),
      timers_(clock_) {
  flaps_ = std::make_unique<flapLimiter>(
      cfg_.flapWindow, [this](const Moment& m) { publish(momentEvent(m)); }, timers_, clock_);
}

netEvents::~netEvents() {
  // The hub may still call the want function from a stream's last moments.
  hub_.OnWant("conntrack", nullptr);
  {
    std::lock_guard<std::mutex> lock(wantMu_);
    // The lock is released before the wait below, because a failing runConntrack takes wantMu_ on
    // its way out.
    if (conntrack_) conntrack_->cancel();
    conntrack_.reset();
  }
  tasks_.Wait();
  // Closed after the tasks have ended, since a running watcher could still arm a timer.
  timers_.Close();
}

void netEvents::publish(Event ev) {
  if (cfg_.publish) {
    cfg_.publish(std::move(ev));
  } else {
    hub_.Publish(std::move(ev));
  }
}

void netEvents::start() {
  tasks_.Go([this] {
    runWatcher("rtnetlink", [this](const context::Context& ctx) {
      return cfg_.watch(ctx, [this](const std::vector<Change>& changes) { batch(changes); });
    });
  });
  if (!leases_.empty()) {
    tasks_.Go([this] {
      runWatcher("leases", [this](const context::Context& ctx) {
        return cfg_.watchFile(ctx, leases_, [this] { publish(topicEvent("leases")); });
      });
    });
  }
  hub_.OnWant("conntrack", [this](bool on) { wantConntrack(on); });
}

// Reruns fn after every return, with or without an error, pausing cfg_.retry between runs until
// ctx_ ends. Only the last logged text is remembered: the same error twice and then another gives
// two lines.
void netEvents::runWatcher(const std::string& name, const std::function<Error(const context::Context&)>& fn) {
  std::string said;
  while (!ctx_.Done()) {
    Error err = fn(ctx_);
    if (!err.ok() && !ctx_.Done() && err.message() != said) {
      logger_.Printf("%s: %v; trying again every 10s", name, err);
      said = err.message();
    }
    context::Sleep(ctx_, cfg_.retry, clock_);
  }
}

void netEvents::batch(const std::vector<Change>& changes) {
  bool cards = false, topics = false;
  for (const Change& c : changes) {
    if (c.Kind == "neighbour") {
      topics = true;
    } else {
      cards = true;
    }
  }
  // Asked before the topology is forgotten; a fresh read could already lack the route that the
  // lost cable carried, and the cable-out would not be known as the uplink's.
  const std::string uplink = cards_.lastWAN(ctx_);
  if (cards) cards_.forgetTopology();
  for (const Change& c : changes) {
    std::optional<Moment> m = momentFor(c, uplink, cfg_.kind);
    if (!m) continue;
    if (c.Kind == "link" && !c.New && !c.Gone) {
      flaps_->offer(c.Iface, c.Up, *m);
    } else {
      publish(momentEvent(*m));
    }
  }
  // Refreshes follow the moments and are sent once per batch, even when no change in it yielded a
  // moment.
  if (cards) publish(cardsEvent({"internet", "traffic"}));
  if (topics) publish(topicEvent("neighbours"));
}

void netEvents::wantConntrack(bool on) {
  std::lock_guard<std::mutex> lock(wantMu_);
  // A repeated call changes nothing, so at most one watcher is on record.
  if (on == conntrack_.has_value()) return;
  if (!on) {
    // Does not wait for the task, so a new watcher can start while this one is still ending; gen
    // keeps the two apart.
    conntrack_->cancel();
    conntrack_.reset();
    return;
  }
  auto [child, cancel] = context::WithCancel(ctx_);
  const uint64_t gen = ++gens_;
  conntrack_ = running{gen, cancel};
  // The init-captures copy child and cancel because C++17 lambdas cannot capture structured
  // bindings by name.
  tasks_.Go([this, child = child, gen, cancel = cancel] { runConntrack(child, gen, cancel); });
}

bool netEvents::conntrackRunning() {
  std::lock_guard<std::mutex> lock(wantMu_);
  return conntrack_.has_value();
}

void netEvents::runConntrack(const context::Context& child, uint64_t gen, context::CancelFunc cancel) {
  // Shared, because a timer armed below may fire after this function has returned.
  auto p = std::make_shared<pacer>();
  const Duration period = cfg_.pace;
  Error err = cfg_.watchConntrack(child, [this, p, period](int) {
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->pending) return;
    const base::time::SteadyTime now = clock_.Steady();
    // With a 2 s period and nudges at 0, 0.5 and 1.2 s, the first is published at once, the second
    // arms a timer for 1.5 s and the third is dropped; the held one goes out at 2 s.
    if (p->last && Duration(now - *p->last) < period) {
      p->pending = true;
      timers_.AfterFunc(period - Duration(now - *p->last), [this, p] {
        {
          std::lock_guard<std::mutex> l(p->mu);
          p->pending = false;
          p->last = clock_.Steady();
        }
        publish(cardsEvent({"connections"}));
      });
      return;
    }
    p->last = now;
    publish(cardsEvent({"connections"}));
  });
  if (!err.ok() && !child.Done()) {
    logger_.Printf("conntrack events: %v (the Connections card keeps its pace)", err);
    std::lock_guard<std::mutex> lock(wantMu_);
    // Only its own record: the want may have been lost and gained again
    // while this watcher was failing.
    if (conntrack_ && conntrack_->gen == gen) conntrack_.reset();
  }
  // A failing watcher's record is dropped without being cancelled, so this call is what ends its
  // child context.
  cancel();
}

std::unique_ptr<netEvents> watchNetwork(const context::Context& ctx, modevents::Hub& hub, homeCards& cards,
                                        const std::string& leases, const base::log::Logger& logger) {
  auto w = std::make_unique<netEvents>(ctx, hub, cards, leases, logger);
  w->start();
  return w;
}

}  // namespace zevra::netmod
