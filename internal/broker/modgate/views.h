// The gate as a restore sees it: which modules a backup may switch, with
// their names and the packages they would still need. A switchable module
// is one a household chooses: not part of the base system, not a part of
// another module, not hidden. Each view takes an absent gate and then has
// nothing to say.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/contents.h"
#include "internal/broker/modgate/gate.h"

namespace zevra::broker::modgate {

bool switchable(const ModuleInfo& m);
// Each switchable module with whether it is on; none without a gate.
std::optional<std::map<std::string, bool>> Choices(const ModuleGate* g);
// The switchable modules in id order, each with what switching it on
// would install; none without a gate.
std::optional<std::vector<::zevra::backup::ModuleNow>> RestoreView(const ModuleGate* g);
// Every module id requires, directly or not, each once and after the
// modules it requires itself; an unknown module requires nothing.
std::vector<std::string> requiresAll(const ModuleGate* g, const std::string& id);

}  // namespace zevra::broker::modgate
