// Which modules the master starts: the administrator's choices in the
// module state file (read with modstate::Load), the modules' own defaults,
// and the ones the configuration forces off.
#include "cmd/zevra-masterd/master.h"

namespace zevra::masterd {

std::vector<std::string> disabledIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (const std::string& id : ids) {
    for (const auto& [old_id, current] : modstate::Renamed) {
      if (id == old_id) out.push_back(current);
    }
  }
  return out;
}

bool moduleOn(const modreg::Module& mod, const modstate::File& state, std::string* why) {
  auto say = [&](std::string_view reason) {
    if (why) *why = reason;
  };
  if (mod.Base) {
    say(modstate::kWhyBase);
    return true;
  }
  auto it = state.Modules.find(mod.ID);
  if (it != state.Modules.end()) {
    say(modstate::kWhyChosen);
    return it->second.Enabled;
  }
  say(modstate::kWhyDefault);
  return !mod.DefaultOff;
}

std::set<std::string> forcedOff(const std::vector<std::string>& modules_disabled,
                                const std::vector<modreg::Module>& all) {
  std::set<std::string> forced;
  for (const std::string& id : disabledIDs(modules_disabled)) forced.insert(id);
  // Groups cannot be part of groups, so one pass finds every member.
  for (const modreg::Module& m : all) {
    if (!m.PartOf.empty() && forced.count(m.PartOf)) forced.insert(m.ID);
  }
  return forced;
}

}  // namespace zevra::masterd
