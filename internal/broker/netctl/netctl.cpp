#include "internal/broker/netctl/netctl.h"

#include <utility>

namespace zevra::broker::netctl {

void control::SetHold(std::function<std::string()> hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = std::move(hold);
}

std::string control::Hold() const {
  std::function<std::string()> hold;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold = hold_;
  }
  // Asked outside the lock: the hold reads other families' state.
  return hold ? hold() : std::string();
}

std::shared_ptr<commit::CommitManager> control::Manager() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mgr_;
}

void DHCPControl::SetManager(std::shared_ptr<commit::CommitManager> m) {
  std::lock_guard<std::mutex> lock(mu_);
  mgr_ = std::move(m);
}

void InterfacesControl::SetManager(std::shared_ptr<commit::CommitManager> m) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mgr_ = std::move(m);
    if (mgr_ != nullptr) run.swap(waiting_);
  }
  for (std::function<void()>& fn : run) fn();
}

void InterfacesControl::WhenReady(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mgr_ == nullptr) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace zevra::broker::netctl
