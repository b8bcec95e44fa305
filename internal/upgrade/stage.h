// Staging a new release: an uploaded gzip tarball is unpacked into the
// upgrade work directory, checked against its checksum manifest and
// described, and compared with what is installed. Nothing that runs is
// touched here; installing and going back live beside it.
//
// Every operation is a plain function over a Config and keeps no state in
// memory: staging runs inside the install daemon's one-job lock, and the
// broker's state verb reads staged releases at any time without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::upgrade {

using base::errors::Error;
using base::errors::Result;

// 256 MiB: larger unpacked contents are refused; the compressed stream is
// read to one byte past that, so a longer stream ends early for the readers
// instead of being read without end.
inline constexpr int64_t kContentLimit = 268435456;
inline constexpr int64_t kReadLimit = kContentLimit + 1;

struct Config {
  std::string SbinDir;   // the installed programs
  std::string ShareDir;  // the shared tree a release's "share" replaces
  std::string WorkDir;   // the upgrade work directory
  std::string Version;   // the running programs' version
  // Test seams: the two limits above, lowered so no test writes 256 MiB.
  int64_t ReadLimit = kReadLimit;
  int64_t ContentLimit = kContentLimit;
  // How long the saved command-line tool may take to tell its version.
  int64_t ToolTimeoutMs = 10000;
};

struct Release {
  std::string Version;
  std::string Root;  // the release directory; never encoded
  std::vector<std::string> Binaries;
  int64_t Files = 0;
  void JsonFields(base::json::Fields& f);
};

struct Plan {
  // Unset lists are written as null, as the web page expects of an empty one.
  std::optional<std::vector<std::string>> Changed;
  std::optional<std::vector<std::string>> Restart;
  bool Full = false;
  bool WebOnly = false;
  void JsonFields(base::json::Fields& f);
};

// "the machine's storage cannot be written to", in the chain of the storage
// sentence given for EROFS and EIO.
extern const Error ErrReadOnly;

// The architecture the running programs were built for ("amd64", "arm64").
std::string_view MachineArch();

// Unpacks the archive read from fd into WorkDir/staged and checks it. After
// a failure later than the storage probe nothing remains under "staged".
Result<Release> Stage(const Config& cfg, int fd);
// The release under "staged", verified afresh.
Result<Release> Staged(const Config& cfg);
// Nothing, or the sentence naming the directory that cannot be written to.
Error Writable(const Config& cfg);
// What installing rel would change.
Result<Plan> PlanFor(const Config& cfg, const Release& rel);

// The lower-case hexadecimal SHA-256 of a file's content, streamed.
Result<std::string> sha256File(const std::string& path);

namespace internal {
struct Unpacked {
  int64_t bytes = 0;
  Error err;
};
// Stops copying once more than content_limit bytes are written: the archive
// is refused then whatever follows, and a small archive that inflates to
// gigabytes must not fill the disk first.
Unpacked unpack(const std::string& dest, int fd, int64_t read_limit, int64_t content_limit);
Result<Release> inspect(const std::string& dir);
Error verifyManifest(const std::string& root);
Error probeWrite(const std::string& dir);
Error storageProblem(const std::string& dir, const Error& err);
Result<bool> sameFile(const std::string& a, const std::string& b);
Result<bool> treeDiffers(const std::string& from, const std::string& to);
// The names of a directory's entries, in name order.
Result<std::vector<std::string>> readDirNames(const std::string& dir);
// Removes path with everything under it; a missing path is no error.
Error removeAll(const std::string& path);
}  // namespace internal

}  // namespace zevra::upgrade
