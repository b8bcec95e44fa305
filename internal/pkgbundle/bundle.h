// The offline package bundle: a gzip-compressed tar archive that carries a
// small Debian repository, signed by Debian, and its description
// "bundle.json". Bundles are made outside this system and uploaded by the
// administrator, so everything in one is outside input: Extract writes only
// plain files and folders inside its target, never follows or makes a
// link, never replaces a file, and stops at 5000 entries or 1 GiB of files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::pkgbundle {

using base::errors::Error;

// The one format this system reads.
inline constexpr int64_t kFormat = 1;
// What one bundle may cost on disk.
inline constexpr int64_t kMaxEntries = 5000;
inline constexpr int64_t kMaxBytes = int64_t{1} << 30;

// "bundle.json", the description of a bundle.
struct Meta {
  int64_t Format = 0;
  std::string Module{};
  std::vector<std::string> Packages{};
  std::string Suite{};
  std::vector<std::string> Components{};
  std::string Arch{};
  // Free texts, not checked, carried back to the broker.
  std::string Origin{};
  std::string Made{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const Meta&) const = default;
};

// A module id: a lower-case letter, then 1 to 15 lower-case letters,
// digits or "_".
bool ModuleID(std::string_view s);

// Whether the description is well formed; the first fault as a sentence.
Error Check(const Meta& m);

// Whether the bundle fits this module and this machine.
Error For(const Meta& m, std::string_view module, const std::vector<std::string>& wanted, std::string_view arch,
          std::string_view codename);

// Unpacks the bundle read from fd (which stays the caller's) into target and
// checks it. The description comes back as far as it was read, also with
// an error. Files already written stay on failure: the caller removes the
// target.
std::pair<Meta, Error> Extract(int fd, const std::string& target);

// An archive entry's name as a relative path inside the bundle, and whether
// the name is allowed at all. An allowed name may clean to "", which means
// the entry is skipped.
std::pair<std::string, bool> cleanName(std::string_view name);

// The apt sources line that points apt at a bundle unpacked into dir, with
// keyring as the only key apt trusts for it.
std::string SourcesLine(std::string_view dir, std::string_view keyring, const Meta& m);

// The few fields of a Debian Release or InRelease text that the bundle check
// needs. The signature is not checked here; that is apt's work.
struct Release {
  std::string Origin{};
  std::string Codename{};
  base::time::Time Date{};  // zero when none was read
};
Release ReleaseInfo(std::string_view text);

}  // namespace zevra::pkgbundle
