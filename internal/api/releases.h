// The release spool and the upgrade page's view of releases: an archive
// arriving from an upload, a peer or the download site is written once
// into the spool (spool.cpp) and staged from there. The upgrade page
// (system/upgrade.cpp) shows what the fleet side offers and what the
// download site said, which the fleet area answers (fleet/release.cpp,
// fleet/site.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/server.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/http/message.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"

namespace zevra::api {

// The processor architecture of this build, as release files name it.
std::string buildArch();
std::string spoolDir(const Server& s);
std::string keptPath(const Server& s);
std::string keptMetaPath(const Server& s);

// "release.json": the kept copy's record.
struct keptRelease {
  std::string version;
  std::string arch;
  int64_t size = 0;
  std::string sha256;
  std::string from;  // the peer it came from; empty for uploads and the site
  void JsonFields(base::json::Fields& f);
};

// "fetched.json": what was last fetched from a peer or the site.
struct fetchedState {
  std::string version;
  std::string from;
  std::string from_fp;
  Time at;
  std::string problem;
  bool declined = false;
  bool site = false;
  void JsonFields(base::json::Fields& f);
};

// What copyFrom read: the bytes copied, and the failure that stopped it
// early, of reading the source or of writing the incoming file.
struct spoolCopy {
  int64_t bytes = 0;
  Error readErr;
  Error writeErr;
};

// One archive arriving: written to the parts of "incoming.tar.gz" and of
// the kept copy at once, and hashed. Only the holder of the release mutex
// makes one. Destroyed unfinished, it aborts.
class spooled {
 public:
  ~spooled();
  spooled(const spooled&) = delete;
  spooled& operator=(const spooled&) = delete;

  // A failure to write the kept copy drops it and the download goes on.
  Result<size_t> Write(const char* data, size_t len);
  // Copies src in fixed pieces until it ends, reading at most limit + 1
  // bytes, so that a source longer than limit shows as bytes > limit.
  spoolCopy copyFrom(base::http::Body& src, int64_t limit);
  // Both parts removed.
  void abort();
  // The lower-case hex SHA-256 of what was written.
  std::string sum() const;
  int64_t size() const { return size_; }
  // "incoming.tar.gz" in place; the kept copy's part waits for keep.
  Error finish();
  // After a stage result: the kept copy and its record in place when the
  // stage took it and the copy is whole; otherwise its part removed.
  void keep(const base::json::Value& result, const std::string& from);
  // After a stage call that failed.
  void dropKept();

 private:
  explicit spooled(Server& s) : s_(s) {}
  friend Result<std::unique_ptr<spooled>> openSpooled(Server& s);

  Server& s_;
  std::string inPart_, keptPart_;
  int inFd_ = -1, keptFd_ = -1;
  bool keptBroken_ = false;
  base::crypto::Hasher hash_{base::crypto::Hash::kSha256};
  int64_t size_ = 0;
};
Result<std::unique_ptr<spooled>> openSpooled(Server& s);

// Says what holds the release mutex for as long as it lives; made by its
// holder only, after taking it. With giveWay, an upload that finds the
// mutex taken cancels the holder rather than wait for it.
class holdingRelease {
 public:
  holdingRelease(Server& s, std::string what, base::context::CancelFunc giveWay = nullptr);
  ~holdingRelease();
  holdingRelease(const holdingRelease&) = delete;
  holdingRelease& operator=(const holdingRelease&) = delete;
  void say(std::string what);
  // Whether an upload cancelled it.
  bool gaveWay();

 private:
  Server& s_;
};
// For an upload that found the release mutex taken: true once the holder
// was asked to give way (or has let go already), false with what holds it
// in why when it waits for nobody.
bool askReleaseToGiveWay(Server& s, std::string* why);

// The kept record, and whether "release.tar.gz" matches it.
std::pair<keptRelease, bool> readKept(Server& s);
// "fetched.json" in the spool.
std::string fetchedPath(const Server& s);
// The empty record when missing or unreadable.
fetchedState readFetched(Server& s);
// Failures are ignored; the directory is not made.
void writeFetched(Server& s, const fetchedState& st);

// The part of the broker's upgrade state the fleet reads.
struct upgradeView {
  struct pendingUpgrade {
    std::string version;
    bool confirmed = false;
  };
  std::string version;
  std::optional<pendingUpgrade> pending;
  std::optional<std::string> staged;  // the staged release's version
};
Result<upgradeView> readUpgradeView(Server& s, const Context& ctx);
// "core.upgrade.stage" of the finished "incoming.tar.gz"; its result map.
Result<base::json::Value> stageSpooled(Server& s, const Context& ctx, const broker::proto::Actor& actor);
// The problem of a stage result whose ok is not true; empty for one that is.
std::string stageProblem(const base::json::Value& result);

// The fleet's part of the upgrade page, for the key "zevras"; empty
// without a fleet (fleet/release.cpp).
base::json::Object fromZevras(Server& s, const Context& ctx, const std::string& staged);
// The download site's part of the upgrade page, for the key "site"
// (fleet/site.cpp).
base::json::Object siteView(Server& s, const std::string& staged);

}  // namespace zevra::api
