// The module state file as the master reads it: which modules the
// administrator switched on or off. zevra-brokerd alone writes it, whole,
// through a rename.
#include <map>

#include "cmd/zevra-masterd/master.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"

namespace zevra::masterd {

namespace json = base::json;
using base::format::Errorf;
using base::format::Format;

namespace {

// The format version this master reads.
constexpr int64_t kStateVersion = 1;

// Old module ids and the ids that replaced them.
const std::map<std::string, std::string> Renamed = {{"media", "apps"}};

struct entryJSON {
  bool enabled = false;
  json::Raw changed;
  std::string by;
  void JsonFields(json::Fields& f) {
    f("enabled", enabled);
    f("changed", changed, json::kOmitEmpty);
    f("by", by, json::kOmitEmpty);
  }
};

struct fileJSON {
  int64_t version = 0;
  std::map<std::string, entryJSON> modules;
  void JsonFields(json::Fields& f) {
    f("version", version);
    f("modules", modules);
  }
};

}  // namespace

std::pair<moduleState, Error> loadModuleState(const std::string& path) {
  Result<std::string> data = base::fs::ReadFile(path);
  if (!data.ok()) {
    if (base::fs::IsNotExist(data.error())) return {moduleState{}, Error()};
    return {moduleState{}, data.error()};
  }
  Result<fileJSON> f = json::Decode<fileJSON>(*data);
  if (!f.ok()) return {moduleState{}, Errorf("%s: %w", path, f.error())};
  if (f->version > kStateVersion) {
    return {moduleState{}, Error::New(Format("%s is version %d; this zevra reads %d", path, f->version,
                                             kStateVersion))};
  }
  moduleState s;
  for (const auto& [id, e] : f->modules) s.modules[id].enabled = e.enabled;
  for (const auto& [old_id, new_id] : Renamed) {
    auto old_entry = s.modules.find(old_id);
    if (old_entry != s.modules.end() && s.modules.count(new_id) == 0) s.modules[new_id] = old_entry->second;
  }
  return {s, Error()};
}

std::vector<std::string> disabledIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (const std::string& id : ids) {
    auto it = Renamed.find(id);
    if (it != Renamed.end()) out.push_back(it->second);
  }
  return out;
}

bool moduleOn(const modreg::Module& mod, const moduleState& state, std::string* why) {
  auto say = [&](const char* reason) {
    if (why) *why = reason;
  };
  if (mod.Base) {
    say("base");
    return true;
  }
  auto it = state.modules.find(mod.ID);
  if (it != state.modules.end()) {
    say("chosen");
    return it->second.enabled;
  }
  say("default");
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
