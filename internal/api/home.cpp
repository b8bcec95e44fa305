// The Home cards that zevra-api answers itself. The publisher that fetches
// and pushes them is still to be written; until then a nudge has nobody to
// wake.
#include <map>
#include <string>

#include "internal/api/server.h"

namespace zevra::api {

const std::map<std::string, std::string>& readableActions() {
  static const std::map<std::string, std::string> kWords = {
      {"core.session.login", "Signed in"},       {"core.session.logout", "Signed out"},
      {"core.session.expired", "Session expired"}, {"core.user.create", "Account created"},
      {"core.user.update", "Account changed"},   {"core.user.delete", "Account removed"},
      {"core.user.password", "Password changed"}, {"core.role.grant", "Permission granted"},
      {"core.role.revoke", "Permission revoked"}, {"core.broker.ping", "Broker reached"},
  };
  return kWords;
}

cards::Card Server::changesCard(const Context& ctx) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  store::AuditQuery q;
  q.Limit = 3;
  Result<std::vector<store::AuditEntry>> entries = cfg_.Store->ListAudit(ctx, q);
  if (!entries.ok()) {
    c.List->Empty = "The trail could not be read.";
    return c;
  }
  if (entries->empty()) {
    c.List->Empty = "Nothing recorded yet.";
    return c;
  }
  const auto& words = readableActions();
  for (const store::AuditEntry& e : *entries) {
    cards::Row r;
    auto w = words.find(e.Action);
    r.Name = w != words.end() ? w->second : e.Action;
    if (!e.Target.empty() && e.Target != e.Action) r.Name += " · " + e.Target;
    r.Detail = e.Actor.empty() ? "system" : e.Actor;
    if (!e.Detail.empty()) r.Detail += " · " + e.Detail;
    r.When = e.TS.UTC().Format("2006-01-02T15:04:05Z");
    if (!e.Result.empty() && e.Result != "ok") r.Cols.push_back(cards::Col{e.Result, "bad", false});
    c.List->Rows.push_back(std::move(r));
  }
  return c;
}

void Server::nudgeHome(const std::vector<std::string>&) {}

}  // namespace zevra::api
