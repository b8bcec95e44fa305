// The module state file: which modules the administrator (or an upgrade,
// an install or a restore acting for them) switched on or off, when and by
// whom. The broker's module gate is its only writer and rewrites it whole;
// the master reads it once a second with the same Load to start and stop
// module programs. A module without an entry follows its default.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::modstate {

using base::errors::Error;

// The one format version this code writes and reads.
inline constexpr int64_t kVersion = 1;

// One module's recorded choice. A zero Changed and an empty By are left
// out of the file.
struct Entry {
  bool Enabled = false;
  base::time::Time Changed;
  std::string By;
  bool operator==(const Entry&) const = default;
};

struct File {
  int64_t Version = kVersion;
  std::map<std::string, Entry> Modules;
  bool operator==(const File&) const = default;
};

// Module ids that were replaced by new ones: old id, current id. The
// reader gives the current id a copy of the old one's entry, and the broker
// and the master apply it to modules_disabled too.
inline const std::vector<std::pair<std::string, std::string>> Renamed = {{"media", "apps"}};

// Why a module is on or off, as the gate reports it.
using Why = std::string;
inline constexpr std::string_view kWhyForcedOff = "forced_off";
inline constexpr std::string_view kWhyBase = "base";
inline constexpr std::string_view kWhyChosen = "chosen";
inline constexpr std::string_view kWhyDefault = "default";

// The ids of modules_disabled as given, followed by the current id of
// each given id that Renamed maps, so that an old id there turns off the
// module that replaced it too.
std::vector<std::string> Disabled(const std::vector<std::string>& ids);

// A module's own setting and why: forced off by the configuration wins;
// else a base module is on; else the recorded choice for id counts; else
// the module is on unless it is off by default. Groups are not looked at:
// whoever knows them applies them on top.
std::pair<bool, Why> Resolve(std::string_view id, bool base, bool forced_off, bool default_off, const File& state);

// Reads the file. A missing file is an empty File and no failure (nothing
// chosen yet); every failure comes with an empty File, never a part.
std::pair<File, Error> Load(std::string_view path);

// Writes f whole through a temporary file renamed over path (mode 0640),
// creating the directory (0750) when missing. A failure leaves the old
// file as it was.
Error Save(std::string_view path, const File& f);

// The text Save writes: two-space indentation, keys sorted, one newline.
base::errors::Result<std::string> Encode(const File& f);

}  // namespace zevra::modstate
