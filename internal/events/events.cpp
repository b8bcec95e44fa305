#include "internal/events/events.h"

#include <algorithm>

#include "internal/base/json/time_codec.h"

namespace zevra::events {

using base::format::Errorf;

const Error ErrDuplicate = Error::New("events: channel already registered");
const Error ErrUnknownChannel = Error::New("events: unknown channel");

namespace detail {

struct ChannelState {
  explicit ChannelState(Channel d) : def(std::move(d)) {
    if (def.Replay < 0) def.Replay = 0;
  }
  Channel def;
  mutable std::shared_mutex mu;  // guards ring and next
  std::vector<EventPtr> ring;
  size_t next = 0;  // the slot to overwrite once the ring is full

  void push(const EventPtr& ev) {
    if (def.Replay == 0) return;
    std::unique_lock<std::shared_mutex> lock(mu);
    if (ring.size() < static_cast<size_t>(def.Replay)) {
      ring.push_back(ev);
      return;
    }
    ring[next] = ev;
    next = (next + 1) % ring.size();
  }

  std::vector<EventPtr> since(uint64_t after) const {
    std::vector<EventPtr> out;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      for (const EventPtr& ev : ring) {
        if (ev->ID > after) out.push_back(ev);
      }
    }
    std::sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) { return a->ID < b->ID; });
    return out;
  }
};

struct HubState {
  explicit HubState(base::time::Clock& c) : clock(c) {}
  base::time::Clock& clock;
  mutable std::shared_mutex mu;  // guards channels and subs
  std::map<std::string, std::shared_ptr<ChannelState>, std::less<>> channels;
  // Subscriptions by address. The owner holds the subscription; the hub
  // only refers to it, and a subscription leaves this table before it dies.
  std::map<Sub*, std::weak_ptr<Sub>> subs;
  std::atomic<uint64_t> counter{0};

  // The live subscriptions that include name; call with mu held, and drop
  // the result only after releasing it (see ~Sub).
  std::vector<std::shared_ptr<Sub>> subsOf(std::string_view name) const {
    std::vector<std::shared_ptr<Sub>> out;
    for (const auto& [ptr, weak] : subs) {
      if (ptr->channels_.count(std::string(name)) == 0) continue;
      if (std::shared_ptr<Sub> s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

}  // namespace detail

void Event::JsonFields(base::json::Fields& f) {
  f("id", ID);
  f("channel", Channel);
  f("type", Type);
  f("ts", TS);
  f("data", Data);
}

Hub::Hub(base::time::Clock& clock) : s_(std::make_shared<detail::HubState>(clock)) {}

Error Hub::Register(const Channel& ch) {
  if (ch.Name.empty() || ch.Perm.empty()) return Error::New("events: channel needs a name and a permission");
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  if (s_->channels.count(ch.Name) != 0) return Errorf("%w: %s", ErrDuplicate, ch.Name);
  s_->channels.emplace(ch.Name, std::make_shared<detail::ChannelState>(ch));
  return Error();
}

void Hub::Unregister(std::string_view name) {
  std::vector<std::shared_ptr<Sub>> affected;
  {
    std::unique_lock<std::shared_mutex> lock(s_->mu);
    auto it = s_->channels.find(name);
    if (it == s_->channels.end()) return;
    s_->channels.erase(it);
    affected = s_->subsOf(name);
  }
  // Closing takes the hub's lock again, so it happens after releasing it.
  const std::string reason = "channel " + std::string(name) + " went away";
  for (const auto& sub : affected) sub->closeWith(reason);
}

std::vector<Channel> Hub::Channels() const {
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  std::vector<Channel> out;
  out.reserve(s_->channels.size());
  for (const auto& [name, ch] : s_->channels) out.push_back(ch->def);
  return out;  // the map keeps names in byte order
}

std::pair<Channel, bool> Hub::Lookup(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  auto it = s_->channels.find(name);
  if (it == s_->channels.end()) return {Channel{}, false};
  return {it->second->def, true};
}

Error Hub::publishEncoded(std::string_view channel, std::string_view type, base::json::Raw data) {
  std::shared_ptr<detail::ChannelState> ch;
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::shared_lock<std::shared_mutex> lock(s_->mu);
    auto it = s_->channels.find(channel);
    if (it == s_->channels.end()) return Errorf("%w: %s", ErrUnknownChannel, channel);
    ch = it->second;
    subs = s_->subsOf(channel);
  }
  auto ev = std::make_shared<Event>();
  ev->ID = s_->counter.fetch_add(1) + 1;
  ev->Channel = std::string(channel);
  ev->Type = std::string(type);
  ev->TS = s_->clock.Now();
  ev->Data = std::move(data);
  const EventPtr shared = std::move(ev);
  ch->push(shared);
  for (const auto& sub : subs) sub->deliver(shared, ch->def.Delivery);
  return Error();
}

size_t Hub::Listeners(std::string_view channel) const {
  // Counted without taking references: a reference dropped here could be
  // the last one, and closing it takes the lock held here.
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  size_t n = 0;
  for (const auto& [ptr, weak] : s_->subs) {
    if (!weak.expired() && ptr->channels_.count(std::string(channel)) != 0) ++n;
  }
  return n;
}

size_t Hub::SubCount() const {
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  size_t n = 0;
  for (const auto& [ptr, weak] : s_->subs) n += weak.expired() ? 0 : 1;
  return n;
}

Result<std::shared_ptr<Sub>> Hub::Subscribe(const std::vector<std::string>& channels) {
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  for (const std::string& name : channels) {
    if (s_->channels.count(name) == 0) return ErrUnknownChannel;
  }
  std::shared_ptr<Sub> sub(new Sub(s_, std::set<std::string>(channels.begin(), channels.end())));
  s_->subs.emplace(sub.get(), sub);
  return sub;
}

Sub::Sub(std::shared_ptr<detail::HubState> hub, std::set<std::string> channels)
    : hub_(std::move(hub)), channels_(std::move(channels)) {
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  done_ = ctx;
  fire_done_ = cancel;
}

Sub::~Sub() { closeWith(Reason()); }

std::string Sub::Reason() const {
  std::lock_guard<std::mutex> lock(reason_mu_);
  return reason_;
}

void Sub::deliver(const EventPtr& ev, Delivery delivery) {
  std::unique_lock<std::mutex> lock(send_mu_);
  if (closed_) return;
  if (queue_.TrySend(ev)) return;
  if (delivery == kLossless) {
    // Closing takes the hub's lock; never with the sending lock held.
    lock.unlock();
    closeWith("subscriber fell behind on a lossless channel");
    return;
  }
  std::lock_guard<std::mutex> gaps(gap_mu_);
  if (std::optional<EventPtr> oldest = queue_.TryRecv()) ++gaps_[(*oldest)->Channel];
  if (!queue_.TrySend(ev)) ++gaps_[ev->Channel];
}

void Sub::closeWith(const std::string& reason) {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard<std::mutex> lock(reason_mu_);
      reason_ = reason;
    }
    {
      std::unique_lock<std::shared_mutex> lock(hub_->mu);
      hub_->subs.erase(this);
    }
    fire_done_();
    std::lock_guard<std::mutex> lock(send_mu_);
    closed_ = true;
    queue_.Close();
  });
}

std::map<std::string, uint64_t> Sub::TakeGaps() {
  std::lock_guard<std::mutex> lock(gap_mu_);
  if (gaps_.empty()) return {};
  return std::exchange(gaps_, {});
}

std::vector<EventPtr> Sub::Replay(uint64_t after) const {
  std::vector<EventPtr> out;
  if (after == 0) return out;
  std::shared_lock<std::shared_mutex> lock(hub_->mu);
  for (const std::string& name : channels_) {
    auto it = hub_->channels.find(name);
    if (it == hub_->channels.end()) continue;
    std::vector<EventPtr> part = it->second->since(after);
    out.insert(out.end(), part.begin(), part.end());
  }
  // One id order across the channels: the browser resumes from the last id
  // it saw, so a stream cut during the replay must not have written a higher
  // id of one channel before a lower one of another.
  std::sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) { return a->ID < b->ID; });
  return out;
}

}  // namespace zevra::events
