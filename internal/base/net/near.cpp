#include "internal/base/net/near.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "internal/base/net/udp.h"

namespace zevra::base::net {

NearNetworks::NearNetworks(std::chrono::steady_clock::duration every) : every_(every) {}

bool NearNetworks::Contains(const IP& addr) {
  const IP ip = addr.Unmap();
  if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) return true;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (read_ == std::chrono::steady_clock::time_point{} || now - read_ >= every_) {
    // Kept as they were when the interfaces cannot be read.
    if (Result<std::vector<Interface>> list = Interfaces(); list.ok()) {
      nets_.clear();
      for (const Interface& itf : *list) {
        for (const Prefix& p : itf.Addrs) nets_.push_back(p.Unmap());
      }
    }
    read_ = now;
  }
  for (const Prefix& p : nets_) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

namespace {

long asLong(rlim_t v) { return v == RLIM_INFINITY ? LONG_MAX : static_cast<long>(std::min<rlim_t>(v, LONG_MAX)); }

// The soft limit before the first raise; -1 until then.
std::atomic<long> startingSoft{-1};

}  // namespace

long StartingFileLimit() {
  const long was = startingSoft.load();
  if (was >= 0) return was;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  return asLong(rl.rlim_cur);
}

long RaiseFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  long unset = -1;
  (void)startingSoft.compare_exchange_strong(unset, asLong(rl.rlim_cur));
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = was;
  }
  return asLong(rl.rlim_cur);
}

}  // namespace zevra::base::net
