#include "internal/store/session_cache.h"

namespace zevra::store {

std::shared_ptr<const SessionUser> sessionCache::Find(const std::string& fp, uint64_t changes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(fp);
  if (it == kept_.end()) return nullptr;
  if (it->second.changes != changes) {
    kept_.erase(it);
    return nullptr;
  }
  return it->second.su;
}

void sessionCache::Keep(const std::string& fp, std::shared_ptr<const SessionUser> su, uint64_t changes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.size() >= kMax && kept_.find(fp) == kept_.end()) {
    const uint64_t now = changes_.load();
    for (auto it = kept_.begin(); it != kept_.end();) {
      it = it->second.changes != now ? kept_.erase(it) : std::next(it);
    }
    if (kept_.size() >= kMax) kept_.clear();
  }
  kept_.insert_or_assign(fp, kept{std::move(su), changes});
}

size_t sessionCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

}  // namespace zevra::store
