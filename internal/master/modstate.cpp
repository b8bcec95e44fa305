// Which modules the master starts: the administrator's choices in the
// module state file (read with modstate::Load), the modules' own defaults,
// and the ones the configuration forces off.
#include "internal/master/master.h"

namespace zevra::master {

// Callers deal with the forced-off set first (start-up logs those modules
// apart, the watch never touches them), so it is not asked here.
bool moduleOn(const modreg::Module& mod, const modstate::File& state, std::string* why) {
  auto [on, reason] = modstate::Resolve(mod.ID, mod.Base, false, mod.DefaultOff, state);
  if (why) *why = std::move(reason);
  return on;
}

std::set<std::string> forcedOff(const std::vector<std::string>& modules_disabled,
                                const std::vector<modreg::Module>& all) {
  std::set<std::string> forced;
  for (const std::string& id : modstate::Disabled(modules_disabled)) forced.insert(id);
  // Groups cannot be part of groups, so one pass finds every member.
  for (const modreg::Module& m : all) {
    if (!m.PartOf.empty() && forced.count(m.PartOf)) forced.insert(m.ID);
  }
  return forced;
}

}  // namespace zevra::master
