// The Home catalogue and card asks as the fleet's one-line health needs
// them, until the Home publisher that owns them is in place: the cards the
// enabled modules declare, asked of the modules themselves. The core cards
// join the catalogue with the publisher.
#include "internal/api/server.h"
#include "internal/base/json/value.h"

namespace zevra::api {

std::vector<homeEntry> Server::homeCatalog() {
  std::vector<homeEntry> out;
  if (cfg_.Modules == nullptr) return out;
  std::vector<modreg::Module> mods = cfg_.Modules->List();
  auto enabled = [&](const std::string& id) {
    for (const modreg::Module& m : mods) {
      if (m.ID == id) return m.Enabled;
    }
    return false;
  };
  for (const modreg::Module& m : mods) {
    if (!m.Enabled) continue;
    for (const cards::Decl& d : m.Cards) {
      if (!d.When.empty() && !enabled(d.When)) continue;
      out.push_back({m.ID + "/" + d.ID, m.ID, "", d});
    }
  }
  return out;
}

std::optional<std::map<std::string, cards::Card>> Server::askCards(const Context& ctx,
                                                                    const std::vector<homeEntry>& entries) {
  if (entries.empty() || entries.front().module == "core") return std::nullopt;
  std::string ids;
  for (const homeEntry& e : entries) ids += (ids.empty() ? "" : ",") + e.decl.ID;
  base::json::Value v;
  if (!moduleGetAs(ctx, entries.front().module, "/cards?ids=" + ids, entries.front().decl.Perm, &v).ok()) {
    return std::nullopt;
  }
  Result<std::string> text = base::json::Marshal(v);
  cards::Reply reply;
  if (!text.ok() || !base::json::Unmarshal(*text, reply).ok()) return std::nullopt;
  return reply.Cards;
}

}  // namespace zevra::api
