// The modules' event streams: one follower per module that has events and
// is on and available, turning each line into card nudges, presence
// samples and activity moments, and resuming exactly where it stopped.
#include <string>
#include <vector>

#include "internal/api/household.h"
#include "internal/api/netwatch.h"

namespace zevra::api {

eventsState& Server::events() {
  std::call_once(eventsOnce_, [this] { eventsS_ = std::make_shared<eventsState>(); });
  return *eventsS_;
}

std::pair<bool, Context> Server::wantConntrack() {
  eventsState& st = events();
  std::lock_guard<std::mutex> lock(st.mu);
  return {st.wantCT, st.wantCh.first};
}

void Server::setWantConntrack(bool on) {
  eventsState& st = events();
  std::lock_guard<std::mutex> lock(st.mu);
  if (on == st.wantCT) return;
  st.wantCT = on;
  st.wantCh.second();
  st.wantCh = base::context::WithCancel(base::context::Background());
}

}  // namespace zevra::api
