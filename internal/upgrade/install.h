// Installing a staged release and going back: the running version is kept
// whole under "previous" before anything is replaced, and "upgrade.json"
// records an installed upgrade until it is confirmed or reverted. Only files
// change here; the new programs run after a restart.
#pragma once

#include <optional>
#include <string>

#include "internal/base/json/time_codec.h"
#include "internal/base/time/time.h"
#include "internal/upgrade/stage.h"

namespace zevra::upgrade {

// The record of an installed, not yet confirmed upgrade ("upgrade.json").
struct State {
  std::string Version;
  std::string From;
  base::time::Time StartedAt;
  base::time::Time Deadline;  // always the zero time: nothing reverts by itself
  base::time::Duration Window;
  bool Confirmed = false;
  int64_t Boots = 0;
  void JsonFields(base::json::Fields& f);
};

// The saved command-line tool, which tells the saved version.
std::string PreviousZevractl(const Config& cfg);

// Installs rel over the running version, keeping that one under "previous".
Result<State> Apply(const Config& cfg, const Release& rel, base::time::Duration window);
// Throws the staged release away; nothing staged is no error.
Error Discard(const Config& cfg);
// Keeps the installed upgrade.
Error Confirm(const Config& cfg);
// Puts the saved version back while the upgrade waits.
Error Revert(const Config& cfg);
// Swaps the saved version and the running one; answers the version gone back to.
Result<std::string> RollBack(const Config& cfg);
// The saved version: empty without a saved tool, "unknown" when it cannot tell.
std::string PreviousVersion(const Config& cfg);
// The record, none when there is no "upgrade.json".
Result<std::optional<State>> ReadState(const Config& cfg);

namespace internal {
Error saveCurrent(const Config& cfg);
Error writeState(const Config& cfg, const State& st);
Error replaceBinaries(const Config& cfg, const std::string& from);
Error replaceTree(const std::string& from, const std::string& target);
Error copyFile(const std::string& from, const std::string& to);
}  // namespace internal

}  // namespace zevra::upgrade
