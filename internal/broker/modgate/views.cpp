/*
 * Builds read-only views of the gate's modules: which switches are on, and what each switchable
 * module still lacks. RestoreView starts from Choices and uses requiresAll to count in the
 * packages of required modules.
 */
#include "internal/broker/modgate/views.h"

#include <algorithm>
#include <functional>
#include <set>

namespace zevra::broker::modgate {

namespace {
// Deeper chains are cut here rather than followed: the manifests never
// nest this far, and a cycle must not walk forever.
constexpr size_t kMaxDepth = 9;
}  // namespace

bool switchable(const ModuleInfo& m) { return !m.Base && m.PartOf.empty() && !m.Hidden; }

// No gate gives nullopt, while a gate without switchable modules gives an empty map.
std::optional<std::map<std::string, bool>> Choices(const ModuleGate* g) {
  if (g == nullptr) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [id, m] : g->infos()) {
    if (switchable(m)) out[id] = g->Enabled(id);
  }
  return out;
}

std::optional<std::vector<::zevra::backup::ModuleNow>> RestoreView(const ModuleGate* g) {
  std::optional<std::map<std::string, bool>> choices = Choices(g);
  if (!choices) return std::nullopt;
  std::vector<::zevra::backup::ModuleNow> out;
  for (const auto& [id, on] : *choices) {
    const ModuleInfo* m = g->info(id);
    ::zevra::backup::ModuleNow mn{.ID = id, .Name = id, .On = on};
    if (m != nullptr) {
      if (!m->Name.empty()) mn.Name = m->Name;
      mn.ForcedOff = m->ForcedOff;
    }
    std::vector<std::string> walk = requiresAll(g, id);
    // requiresAll leaves out the module itself, so it is added last. If a requirement lacks a and
    // b and the module lacks b and c, Missing becomes a, b, c.
    walk.push_back(id);
    for (const std::string& r : walk) {
      for (const std::string& p : g->Missing(r)) {
        if (std::find(mn.Missing.begin(), mn.Missing.end(), p) == mn.Missing.end()) mn.Missing.push_back(p);
      }
    }
    out.push_back(std::move(mn));
  }
  return out;
}

// Requirements come before what needs them: if A requires B and B requires C, the result for A is
// C, B.
std::vector<std::string> requiresAll(const ModuleGate* g, const std::string& id) {
  std::vector<std::string> out;
  if (g == nullptr) return out;
  // Starting with id in the set keeps a cycle from listing the module as its own requirement.
  std::set<std::string> seen = {id};
  std::function<void(const std::string&, size_t)> walk = [&](const std::string& m, size_t depth) {
    const ModuleInfo* info = g->info(m);
    if (info == nullptr) return;
    for (const std::string& r : info->Requires) {
      if (seen.count(r)) continue;
      seen.insert(r);
      // At depth 9 a requirement is still listed but not followed, so a straight chain yields nine
      // entries.
      if (depth < kMaxDepth) walk(r, depth + 1);
      out.push_back(r);
    }
  };
  walk(id, 1);
  return out;
}

}  // namespace zevra::broker::modgate
