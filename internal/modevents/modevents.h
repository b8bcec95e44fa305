// A module program's event hub and the event stream it serves on
// "GET /events": card refreshes, topics and timeline moments, one JSON
// object a line.
//
// A reader learns three things from the stream besides the events: the
// first line's epoch (a new one means the module restarted and its
// sequence numbers began again), gaps in the moments' sequence numbers
// (moments it missed), and the resync line (events were dropped for it, so
// everything it shows from the module must be read again). Some line comes
// at least every keep-alive period, so a silent stream can be taken for a
// dead one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/http/message.h"

namespace zevra::modevents {

// One timeline entry.
struct Moment {
  int64_t at = 0;  // milliseconds since 1970; 0 is stamped by Publish
  std::string kind;
  std::string level;  // "good", "warn" or "bad"
  std::string text;
  std::string detail;
};

// One line of the stream; every member is left out when empty.
struct Event {
  std::string epoch;
  std::vector<std::string> cards;
  std::vector<std::string> topics;
  // Shared by the kept list and every reader once published, so it must
  // not change afterwards.
  std::shared_ptr<Moment> moment;
  int64_t seq = 0;
  bool resync = false;
};

// The event as one JSON object, without the newline; strings escaped as
// Go writes them (<, > and & included).
std::string Marshal(const Event& ev);

// What a reader asked for in `since` and `want`.
struct Since {
  std::string epoch;
  int64_t seq = 0;
};
Since ParseSince(std::string_view since);
std::vector<std::string> ParseWants(std::string_view want);

// The base-36 text of a count of nanoseconds.
std::string Base36(uint64_t n);

class Hub {
 public:
  // How many moments are kept for replay, and how many events wait for one
  // reader before it starts losing them.
  static constexpr size_t kKept = 64;
  static constexpr size_t kQueue = 256;

  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const std::string& Epoch() const { return epoch_; }

  // Registers fn for a want name, replacing an earlier one. fn(true) when
  // the name gains its first reader, fn(false) when it loses its last.
  //
  // Streams start and end on their own threads, and fn runs outside the
  // hub's lock, so two streams opening and closing at once would decide
  // true and false in one order and could call them in the other. The hub
  // therefore makes the calls of one name one at a time and only when the
  // state differs from what fn was last told, reading the count afresh
  // just before each call: fn sees alternating values and the last one
  // always matches whether anybody wants the name.
  void OnWant(const std::string& name, std::function<void(bool)> fn);
  // How many readers want the name now.
  int Wanted(const std::string& name) const;

  // Publishes ev to every reader without waiting for any of them.
  void Publish(Event ev);

  // Serves one stream until the reader goes away, a write fails or stop
  // ends.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const base::context::Context& stop);

  // The keep-alive period (15 s) and each line's write deadline (20 s);
  // tests shorten the first.
  void SetKeepAlive(std::chrono::milliseconds period) { keepalive_ = period; }
  static constexpr std::chrono::seconds kWriteDeadline{20};

 private:
  struct sub;
  struct want;
  // Tells the want functions of names whose state may have changed.
  void settle(const std::vector<std::string>& names);

  const std::string epoch_;
  std::chrono::milliseconds keepalive_{15000};

  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::vector<Event> moments_;
  std::set<std::shared_ptr<sub>> subs_;
  std::map<std::string, int> wants_;
  std::map<std::string, std::shared_ptr<want>> on_want_;
};

}  // namespace zevra::modevents
