// A paired machine's whole account record of a size a large household
// reaches: the input of the merge and exchange benchmarks.
#pragma once

#include <string>
#include <utility>

#include "internal/base/time/clock.h"
#include "internal/store/store.h"

namespace zevra::store {

inline constexpr int kBenchAccounts = 500;
inline constexpr int kBenchRoles = 20;

// Stamped a second ago by the machine whose fingerprint is by.
inline AccountSet BigAccountRecord(const std::string& by = std::string(64, 'b')) {
  const int64_t now = base::time::SystemClock().Now().UnixMilli();
  AccountSet set;
  for (int i = 0; i < kBenchRoles; i++) {
    SharedRole r;
    r.Name = "role" + std::to_string(i);
    r.Description = "Role number " + std::to_string(i);
    r.Grants = {"core.system.read", "core.r" + std::to_string(i) + ".read", "mod" + std::to_string(i) + ".**"};
    r.Ver = {now - 1000, by};
    set.Roles.push_back(std::move(r));
  }
  for (int i = 0; i < kBenchAccounts; i++) {
    SharedAccount a;
    a.Username = "user" + std::to_string(i);
    a.DisplayName = "User " + std::to_string(i);
    // Stand-ins with the length of real hashes; nothing signs in here.
    a.PwHash = "pbkdf2-sha256$600000$" + std::string(22, 's') + "$" + std::string(43, 'h');
    a.NTHash = "0123456789ABCDEF0123456789ABCDEF";
    a.Roles = RoleNames{{i == 0 ? "admin" : "role" + std::to_string(i % kBenchRoles)}, true};
    a.Home = base::json::Raw("{\"cards\":[\"net\",\"apps\",\"people\"]}");
    a.SSHKeys = std::vector<std::string>{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(43, 'k') + " user"};
    a.Ver = {now - 1000, by};
    set.Accounts.push_back(std::move(a));
  }
  return set;
}

}  // namespace zevra::store
