// The settings of zevra.conf that stay this machine's own through a
// restore: those that choose which programs root runs, the files and
// folders it runs them from, and where it fetches what it runs or trusts
// (packages, releases, certificates). A backup from anywhere may carry
// them, but a restore neither brings nor removes them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::backup {

// Whether key is one of those settings.
bool MachineOwnKey(std::string_view key);

// The restored zevra.conf text with every line that sets one of those
// keys left out and this machine's own lines for them (read from
// current_path, the live file; none when it does not exist) added at the
// end. An empty text stays empty.
base::errors::Result<std::string> KeepMachineOwn(std::string_view restored, const std::string& current_path);

}  // namespace zevra::backup
