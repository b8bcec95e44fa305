// The sessions signed-in requests were last answered with, kept by their
// token's fingerprint beside the count of database changes they were read
// after. Every commit of the store's own connections counts as a change
// once it is in place, and so does any commit by another connection or
// program that a lookup finds before it trusts what is kept
// (Conn::ChangedElsewhere): a record is handed out only while nothing at
// all has been written since it was read, so it is what the database
// would answer.
//
// The records are kept in shards, each thread using one of its own as a
// rule: requests on many cores then neither take turns at one lock nor
// share one record's count of references; a session asked for on several
// cores is read, and kept, once in each of their shards.
//
// Beside its records a shard holds the token that the record it kept last
// was looked up by, so that a session asked for again and again on one
// core is found without hashing its token each time. The token is held
// only while that record is, and its bytes are wiped when it goes: the
// cache keeps no secret longer than it keeps the session's own (its CSRF
// token).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/store/store.h"

namespace zevra::store {

class sessionCache {
 public:
  // Keeping starts only once the database is known to log its commits
  // ahead (WAL), the only mode whose commits are counted.
  void Enable() { on_.store(true); }
  bool enabled() const { return on_.load(); }

  // Something was committed: every record kept so far is stale.
  void Changed() { changes_.fetch_add(1); }
  // The changes counted so far; read before the database is.
  uint64_t Changes() const { return changes_.load(); }

  // The record kept for fp when it was read after exactly changes.
  std::shared_ptr<const SessionUser> Find(const std::string& fp, uint64_t changes);
  // Keeps su as read after changes, looked up by token (fp is its
  // fingerprint).
  void Keep(const std::string& fp, std::shared_ptr<const SessionUser> su, uint64_t changes, std::string_view token);
  // The fingerprint of token when it is the one this thread's shard holds;
  // empty otherwise.
  std::string FingerprintOf(std::string_view token);

  size_t size();

 private:
  // Past this many in a shard, its stale records go, and all of them when
  // none is.
  static constexpr size_t kMax = 128;
  static constexpr size_t kShards = 16;
  struct kept {
    std::shared_ptr<const SessionUser> su;
    uint64_t changes = 0;
  };
  // On a cache line of its own, so that shards do not share one.
  struct alignas(64) shard {
    std::mutex mu;
    std::unordered_map<std::string, kept> records;
    // The token the last record kept was looked up by, and that record's
    // key; both empty when it has gone.
    std::string token;
    std::string token_fp;
    // Wipes the token when the record it belongs to is no longer kept.
    void forgetGone();
    void forgetToken();
    ~shard() { forgetToken(); }
  };
  // The calling thread's shard.
  shard& mine();

  std::atomic<bool> on_{false};
  std::atomic<uint64_t> changes_{0};
  std::array<shard, kShards> shards_;
};

}  // namespace zevra::store
