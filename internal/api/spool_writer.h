// The release spool: where a release archive that this machine receives
// (uploaded by the administrator or fetched from a paired machine or the
// download site) is written while it arrives, hashed on the way, handed to
// the broker's stage verb as "incoming.tar.gz", and kept a second time as
// "release.tar.gz" so that paired machines can fetch the same release.
//
// Whoever writes the spool holds the server's release lock (release())
// from before openSpooled until it is done; uploads wait for it, the
// background fetches only try it.
//
// One archive in:
//   auto sp = s.openSpooled();              // both .part files, truncated
//   spoolCopy c = (*sp)->copyFrom(body, limit);
//   ... refuse c.bytes > limit, or a wrong count or sum(): (*sp)->abort()
//   (*sp)->finish();                        // "incoming.tar.gz" in place
//   stage; on a result (*sp)->keep(result, from), on a failed call abort()
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/fleet.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/message.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/time/time.h"

namespace zevra::api {

// "release.json": the kept copy's description.
struct keptRelease {
  FactRelease release;
  std::string from;  // the paired machine it came from; empty otherwise
  void JsonFields(base::json::Fields& f);
};

// "fetched.json": the release last fetched from a paired machine or the
// download site.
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

// The architecture name of this build, as the release site's file list
// names it.
std::string buildArch();

// What copyFrom read: the bytes copied, and the failure that stopped it
// early, of reading the source or of writing the incoming file.
struct spoolCopy {
  int64_t bytes = 0;
  Error readErr;
  Error writeErr;
};

// One archive on its way into the spool. A writer dropped without finish
// or abort aborts, so nothing half-written is left behind.
class spooled {
 public:
  spooled(std::string dir, int incoming, int kept);
  ~spooled();
  spooled(const spooled&) = delete;
  spooled& operator=(const spooled&) = delete;

  // Writes data to the incoming file (its failure is returned and nothing
  // is counted), then to the kept copy, which is dropped silently when it
  // cannot be written; then hashes and counts it.
  Error Write(std::string_view data);
  // Copies src in fixed pieces until it ends, reading at most limit + 1
  // bytes, so that a source longer than limit shows as bytes > limit.
  spoolCopy copyFrom(base::http::Body& src, int64_t limit);
  // Closes both files and deletes both .part files.
  void abort();
  // Lower-case hex SHA-256 of everything written so far.
  std::string sum() const;
  int64_t count() const { return count_; }
  // Closes both files and renames the incoming file into place; when that
  // fails both .part files are deleted and the failure returned.
  Error finish();
  // After a stage: keeps the copy as "release.tar.gz" with its description
  // when result says ok with a version and the copy is whole, else deletes
  // it. from is the paired machine the release came from (empty for an
  // upload or the download site). Its failures leave the earlier kept
  // release, if any, in place; nothing is reported.
  void keep(const base::json::Value& result, const std::string& from);

 private:
  void closeFiles();
  void dropKept();

  const std::string dir_;
  int incoming_ = -1;
  int kept_ = -1;
  bool keptWhole_ = true;
  bool done_ = false;
  base::crypto::Hasher hash_{base::crypto::Hash::kSha256};
  int64_t count_ = 0;
};

// The spool directory of upgrade_dir, and its files.
std::string spoolDir(const std::string& upgrade_dir);

}  // namespace zevra::api
