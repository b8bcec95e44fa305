// zevra-api's in-process events hub.
//
// Parts of the server publish small JSON events on named channels; the
// browser's event stream and the fleet's card stream subscribe and pass them
// on. Each channel keeps a short ring of its latest events, so a browser that
// reconnects can catch up from the last id it saw. Each subscription has a
// queue of 256 events. On a lossy channel a slow subscriber loses its oldest
// queued events and is told how many per channel; on a lossless channel it is
// cut off instead. Either way a publisher never waits for a subscriber.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::events {

using base::errors::Error;
using base::errors::Result;

// "events: channel already registered"
extern const Error ErrDuplicate;
// "events: unknown channel"
extern const Error ErrUnknownChannel;

// How a channel treats a subscriber whose queue is full.
using Delivery = int;
inline constexpr Delivery kLossy = 0;     // drop its oldest event and count the loss
inline constexpr Delivery kLossless = 1;  // close the subscription

// The definition of a channel.
struct Channel {
  std::string Name;  // unique in the hub
  std::string Perm;  // needed to subscribe; stored here, checked by the subscribing handler
  std::string Desc;
  events::Delivery Delivery = kLossy;
  int Replay = 0;  // how many of the latest events are kept; negative counts as 0
};

// One published event, shared by the ring and every subscriber and never
// changed after it is made.
struct Event {
  uint64_t ID = 0;  // from one counter for the whole hub, starting at 1
  std::string Channel;
  std::string Type;
  base::time::Time TS;
  base::json::Raw Data;  // the publisher's value, encoded once

  // The JSON form the event stream sends.
  void JsonFields(base::json::Fields& f);
};

using EventPtr = std::shared_ptr<const Event>;

class Sub;

namespace detail {
struct HubState;
}

// The hub. Copies share one hub; any thread may call any operation.
class Hub {
 public:
  // An empty hub whose events are stamped with clock's time.
  explicit Hub(base::time::Clock& clock = base::time::SystemClock());

  Error Register(const Channel& ch);
  // Removes the channel and closes every subscription that includes it.
  // An unknown name does nothing.
  void Unregister(std::string_view name);
  // Copies of every definition, sorted by name.
  std::vector<Channel> Channels() const;
  // A copy of one definition, and whether it exists.
  std::pair<Channel, bool> Lookup(std::string_view name) const;

  // Encodes value as JSON and publishes it. Fails when the value cannot be
  // encoded or the channel is not registered; then nothing is published.
  template <class T>
  Error Publish(std::string_view channel, std::string_view type, const T& value) {
    Result<std::string> data = base::json::Marshal(value);
    if (!data.ok()) return data.error();
    return publishEncoded(channel, type, base::json::Raw(std::move(*data)));
  }

  // How many live subscriptions include the channel.
  size_t Listeners(std::string_view channel) const;
  // How many live subscriptions there are.
  size_t SubCount() const;

  // A new subscription to the named channels, which must all be registered;
  // else ErrUnknownChannel and nothing is made.
  Result<std::shared_ptr<Sub>> Subscribe(const std::vector<std::string>& channels);

 private:
  Error publishEncoded(std::string_view channel, std::string_view type, base::json::Raw data);
  std::shared_ptr<detail::HubState> s_;
};

inline Hub NewHub() { return Hub(); }

// One subscription. Its owner reads Events until it ends and calls Close
// on every way out; dropping the last reference closes it too.
class Sub {
 public:
  static constexpr size_t kQueueSize = 256;

  ~Sub();
  Sub(const Sub&) = delete;
  Sub& operator=(const Sub&) = delete;

  // The receiving side of the queue. Once the subscription is closed it
  // still yields what was queued, then reports its end.
  base::sync::Channel<EventPtr>& Events() { return queue_; }
  // A context that ends when the subscription closes.
  base::context::Context Done() const { return done_; }
  // Why it was closed: "" while open and after a plain Close.
  std::string Reason() const;
  void Close() { closeWith(""); }

  // The events lost per channel since the last call; empty when none were
  // lost, in which case the running count is left as it is.
  std::map<std::string, uint64_t> TakeGaps();
  // The ring events with an id above after, for every subscribed channel
  // that is still registered, all merged in id order. after = 0 gives
  // nothing: a client without a last event id gets no replay.
  std::vector<EventPtr> Replay(uint64_t after) const;

 private:
  friend class Hub;
  friend struct detail::HubState;
  Sub(std::shared_ptr<detail::HubState> hub, std::set<std::string> channels);

  void deliver(const EventPtr& ev, Delivery delivery);
  void closeWith(const std::string& reason);

  std::shared_ptr<detail::HubState> hub_;
  const std::set<std::string> channels_;
  base::sync::Channel<EventPtr> queue_{kQueueSize};
  base::context::Context done_;
  base::context::CancelFunc fire_done_;
  std::once_flag close_once_;

  std::mutex send_mu_;  // guards closed_ and every send into the queue
  bool closed_ = false;

  mutable std::mutex reason_mu_;
  std::string reason_;

  std::mutex gap_mu_;
  std::map<std::string, uint64_t> gaps_;
};

}  // namespace zevra::events
