// Lookups in the account and group database.
#include <unistd.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/master/master.h"

namespace zevra::master {

using base::format::Errorf;

Result<std::vector<gid_t>> lookupGroups(const std::string& name) {
  // An empty name is no failure and has no groups; an unknown name is an error.
  if (name.empty()) return std::vector<gid_t>();
  Result<supervise::Account> a = supervise::LookupAccount(name);
  if (!a.ok()) return Errorf("account %q: %w", name, a.error());
  std::vector<gid_t> ids{a->gid};
  for (gid_t g : supervise::SupplementaryGroups(name, a->gid)) ids.push_back(g);
  return ids;
}

Result<std::pair<int, int>> lookupIDs(const std::string& name) {
  // chown takes an id of -1 as "leave unchanged", so this pair changes nothing when handed to it.
  if (name.empty()) return std::make_pair(-1, -1);
  Result<supervise::Account> a = supervise::LookupAccount(name);
  if (!a.ok()) return Errorf("account %q: %w", name, a.error());
  return std::make_pair(static_cast<int>(a->uid), static_cast<int>(a->gid));
}

Result<std::pair<int, int>> zevraIDs(const std::string& user, const std::string& group) {
  // Only the user id is kept from this pair; the account's primary group gives way to the named
  // group. An empty user yields -1, but the group must exist even then.
  ZEVRA_ASSIGN_OR_RETURN(auto ids, lookupIDs(user));
  Result<gid_t> gid = supervise::LookupGroup(group);
  if (!gid.ok()) return Errorf("group %q: %w", group, gid.error());
  return std::make_pair(ids.first, static_cast<int>(*gid));
}

}  // namespace zevra::master
