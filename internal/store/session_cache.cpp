/*
 * Find, Keep and FingerprintOf work on the calling thread's shard and hold its mutex throughout. A
 * caller should read Changes before the database and pass that same number to Keep; a commit
 * counted in between then makes the record stale from the start. Whenever the record behind the
 * remembered token is dropped or replaced, the token's bytes are wiped with it.
 */
#include "internal/store/session_cache.h"

#include <string.h>

#include "internal/base/sync/sync.h"
#include "internal/secret/secret.h"

namespace zevra::store {

sessionCache::shard& sessionCache::mine() { return shards_[base::sync::ThreadSlot() % kShards]; }

std::shared_ptr<const SessionUser> sessionCache::Find(const std::string& fp, uint64_t changes) {
  shard& s = mine();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.records.find(fp);
  if (it == s.records.end()) return nullptr;
  if (it->second.changes != changes) {
    s.records.erase(it);
    s.forgetGone();
    return nullptr;
  }
  return it->second.su;
}

void sessionCache::Keep(const std::string& fp, std::shared_ptr<const SessionUser> su, uint64_t changes,
                        std::string_view token) {
  shard& s = mine();
  std::lock_guard<std::mutex> lock(s.mu);
  // Replacing a key does not grow the map, so only a new one evicts: at 128 records with 40 stale,
  // 88 stay; with none stale, all go.
  if (s.records.size() >= kMax && s.records.find(fp) == s.records.end()) {
    const uint64_t now = changes_.load();
    for (auto it = s.records.begin(); it != s.records.end();) {
      it = it->second.changes != now ? s.records.erase(it) : std::next(it);
    }
    if (s.records.size() >= kMax) s.records.clear();
  }
  s.records.insert_or_assign(fp, kept{std::move(su), changes});
  s.forgetToken();
  s.token.assign(token);
  s.token_fp = fp;
}

std::string sessionCache::FingerprintOf(std::string_view token) {
  shard& s = mine();
  std::lock_guard<std::mutex> lock(s.mu);
  // Compared in constant time, as any secret a request brings.
  if (s.token.empty() || !secret::EqualConst(token, s.token)) return std::string();
  return s.token_fp;
}

// The caller must already hold mu, which is not recursive.
void sessionCache::shard::forgetGone() {
  if (!token.empty() && records.find(token_fp) == records.end()) forgetToken();
}

void sessionCache::shard::forgetToken() {
  // The wipe comes before clear, which sets the size to zero.
  if (!token.empty()) ::explicit_bzero(token.data(), token.size());
  token.clear();
  token_fp.clear();
}

size_t sessionCache::size() {
  size_t n = 0;
  for (shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.records.size();
  }
  return n;
}

}  // namespace zevra::store
