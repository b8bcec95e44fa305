// The arguments of the SSH account verbs as they travel: zevra-api writes
// them and the broker's verbs read them, so both use these records.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json/json.h"

namespace zevra::sshaccounts {

struct UsernameArgs {
  std::string username;
  void JsonFields(base::json::Fields& f) { f("username", username); }
};

struct PasswordArgs {
  std::string username;
  std::string password;
  bool only_if_unsynced = false;
  void JsonFields(base::json::Fields& f) {
    f("username", username);
    f("password", password);
    f("only_if_unsynced", only_if_unsynced);
  }
};

struct KeysArgs {
  std::string username;
  std::vector<std::string> keys;
  void JsonFields(base::json::Fields& f) {
    f("username", username);
    f("keys", keys);
  }
};

}  // namespace zevra::sshaccounts
