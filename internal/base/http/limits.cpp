/*
 * Counts open connections in all and per client address, and refuses one that would go over a cap.
 * Take checks the caps and hands out a slot; the slot's destructor calls release with the key it
 * was counted under, so dropping the last reference gives the place back. One mutex guards the
 * counts and the time of the last log line.
 */
#include "internal/base/http/limits.h"

#include <optional>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"

namespace zevra::base::http {

struct ConnLimits::Slot {
  std::shared_ptr<ConnLimits> limits;
  std::string key;
  ~Slot() { limits->release(key); }
};

ConnLimits::ConnLimits(Options opts) : opts_(std::move(opts)) {}

std::shared_ptr<void> ConnLimits::Take(std::string_view remote, std::string* why) {
  std::optional<net::IP> ip;
  if (errors::Result<net::HostPort> hp = net::SplitHostPort(remote); hp.ok()) ip = net::IP::ParseWithZone(hp->host);
  // One client, however it is written: a dual-stack listener sees IPv4
  // clients as mapped IPv6 addresses.
  std::string key = ip ? ip->Unmap().String() : "";
  const bool far = !ip || !opts_.near || !opts_.near(ip->Unmap());
  std::lock_guard<std::mutex> lock(mu_);
  if (opts_.most > 0) {
    // The total includes near clients too: with most 4 and kept_for_near 1, a far client is
    // refused once 3 are open, a near one once 4 are.
    const int room = far ? opts_.most - opts_.kept_for_near : opts_.most;
    if (total_ >= room) {
      if (why != nullptr) {
        *why = far ? base::format::Format("%d connections are open, the most for clients beyond the local networks",
                                          total_)
                   : base::format::Format("%d connections are open, the most there may be", total_);
      }
      return nullptr;
    }
  }
  // Loopback is the machine itself, or a proxy in front of it that all
  // clients come through: not one client; nor is a proxy named as one.
  if (opts_.per_client > 0 && !key.empty() && !ip->Unmap().IsLoopback() && !(opts_.proxy && opts_.proxy(ip->Unmap()))) {
    // A new key starts at 0, below a cap that is positive here, so a refusal leaves no new entry
    // behind.
    int& n = per_client_[key];
    if (n >= opts_.per_client) {
      if (why != nullptr)
        *why = base::format::Format("%d connections from %s are open, the most for one client", n, key);
      return nullptr;
    }
    ++n;
  } else {
    // An empty key makes release lower only the total.
    key.clear();
  }
  ++total_;
  auto slot = std::make_shared<Slot>();
  slot->limits = shared_from_this();
  slot->key = std::move(key);
  return slot;
}

void ConnLimits::release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  if (key.empty()) return;
  auto it = per_client_.find(key);
  // An entry goes with its client's last counted connection, so the map does not grow with every
  // address seen.
  if (it != per_client_.end() && --it->second <= 0) per_client_.erase(it);
}

bool ConnLimits::ShouldLog(std::chrono::steady_clock::duration interval) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (logged_ != std::chrono::steady_clock::time_point{} && now - logged_ < interval) return false;
  logged_ = now;
  return true;
}

}  // namespace zevra::base::http
