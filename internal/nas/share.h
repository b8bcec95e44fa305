// Samba shares: the records of a share and of an account's share password,
// the rules a share must follow, the three Samba files rendered from them,
// and Samba's own report of who is connected. Pure: nothing here reads a
// file or runs a program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::nas {

struct Share {
  // As clients see it.
  std::string Name{};
  // An absolute folder on a disk Zevra mounts.
  std::string Path{};
  std::string Comment{};
  // Account name to "read" or "write".
  std::map<std::string, std::string> Access{};
  // The Linux account that owns the folder, for "force user".
  std::string Owner{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const Share&) const = default;
};

// One account's share password, as the NT hash Samba keeps.
struct Login {
  std::string Username{};
  // 32 upper-case hexadecimal digits; made by zevra-api, never here.
  std::string NTHash{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const Login&) const = default;
};

// One account connected from one machine.
struct Session {
  // Without the "nas-" of its Linux account.
  std::string User{};
  std::string Machine{};
  // Sorted; empty when only Samba's own IPC$ is open.
  std::vector<std::string> Shares{};
  // The earliest connection to one of those shares; zero when none was read.
  base::time::Time Since{};

  void JsonFields(base::json::Fields& f);
  bool operator==(const Session&) const = default;
};

// The rendered Samba files.
struct Files {
  std::string Conf{};
  std::string UserMap{};
  std::string Passwd{};
};

// The longest account name Samba's files take here.
inline constexpr int kMaxLogin = 28;

base::errors::Error CheckShareName(std::string_view name);
bool ValidLogin(const Login& login);
bool SharePath(std::string_view path);
// The first rule the share breaks, as a sentence.
base::errors::Error CheckShare(const Share& share);

// uids maps an account name to the uid of its Linux account "nas-" + name;
// writable tells, by share name, whether the share's disk keeps Unix owners
// and modes. Logins that cannot be written are left out, and a share none
// of whose accounts is left is written unavailable.
Files Render(std::vector<Share> shares, std::vector<Login> logins, const std::map<std::string, int64_t>& uids,
             const std::map<std::string, bool>& writable, std::string_view mapPath, std::string_view passwdPath);

// The report of "smbstatus --json", one Session per account and machine.
base::errors::Result<std::vector<Session>> ParseSessions(std::string_view report);

}  // namespace zevra::nas
