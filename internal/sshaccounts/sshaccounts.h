// Linux accounts for the zevra's administrators, so they can log in over
// SSH with their public keys and use sudo.
//
// Two rules shape it. Administrators' keys live in one directory owned by
// root, never in a home directory: nothing here writes into a home. And
// members of the SSH group log in with a key only, which the sshd drop-in
// enforces: a password over SSH would skip the zevra's own two-factor
// sign-in. The Linux password exists for sudo alone.
//
// Only accounts this component made or took over (managed.json) are ever
// changed; no account is deleted, and locking one is done through its
// expiry date, its password field, its sudo membership and its keys file.
// The account tools must write /etc/passwd, /etc/shadow and /etc/group,
// which the confined broker may only read, so they run outside its
// confinement; sshd, loginctl and systemctl run directly.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/server/registry.h"
#include "internal/sshaccounts/keys.h"

namespace zevra::sshaccounts {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using Argv = std::vector<std::string>;
namespace json = base::json;

// Every path and tool is a setting, so tests run on account files and
// stand-in tools of their own.
struct SSHAccountsConfig {
  // managed.json.
  std::string StateDir{};
  // One keys file per administrator.
  std::string KeysDir{};
  std::string DropIn{};
  // Its members log in with a key only.
  std::string Group{};
  std::string SudoGrp{};
  std::string PasswdPath{};
  std::string GroupPath{};
  std::string ShadowPath{};
  std::string Useradd{};
  std::string Usermod{};
  std::string Groupadd{};
  std::string Gpasswd{};
  std::string Chpasswd{};
  // For its test and query modes only.
  std::string Sshd{};
  // Only looked for.
  std::string SudoBin{};
  std::string Loginctl{};
  // The uid range of people's accounts.
  std::string LoginDefs{};
  // Tried in order until one works.
  std::vector<Argv> Reload{};
  // The password a fresh machine's first account signs in with, which is
  // never copied to Linux.
  std::string FirstPassword{};
  std::optional<base::log::Logger> Logger{};
  std::function<base::time::Time()> Now{};
  // How an account tool runs outside the confinement; none: the broker's
  // own rule (broker::server::outside).
  std::function<Argv(const Argv&)> Outside{};

  // Fills every empty field with its default.
  void defaults();
};

struct linuxAccount {
  std::string Name{};
  int64_t UID = 0;
  std::string Home{};
  std::string Shell{};
  // The supplementary groups that list it as a member.
  std::set<std::string> Groups{};
  bool PasswordSet = false;
  bool Expired = false;
};

struct managedEntry {
  int64_t UID = 0;
  base::time::Time Since{};
  bool Adopted = false;
  bool PwSynced = false;
  void JsonFields(json::Fields& f);
};

// managed.json: the accounts this component made or took over.
struct managedFile {
  int64_t Version = 1;
  std::map<std::string, managedEntry> Accounts{};
  void JsonFields(json::Fields& f);
};

// One entry of the list zevra-api sends.
struct Wanted {
  std::string Username{};
  std::string Display{};
  bool Admin = false;
  bool Enabled = false;
  void JsonFields(json::Fields& f);
};

// What reconcile did for one account.
struct Outcome {
  std::string Username{};
  std::string State{};
  std::string Problem{};
  void JsonFields(json::Fields& f);
  bool operator==(const Outcome&) const = default;
};

// A managed account and its entry, or why the account is not ours.
struct ownedAccount {
  std::optional<linuxAccount> account{};
  managedEntry entry{};
  std::string why{};
};

// Whether a name may be looked up, written into a path or handed to a
// tool.
bool linuxName(std::string_view name);

// The comment field of a new account, from a display name.
std::string gecos(std::string_view display);

class sshAccounts {
 public:
  // cfg must have had defaults run on it.
  explicit sshAccounts(SSHAccountsConfig cfg);

  const SSHAccountsConfig& config() const { return cfg_; }

  // The rows of a colon-separated system file, and the error that stopped
  // the reading (with the rows read so far).
  static std::pair<std::vector<std::vector<std::string>>, Error> readColonFile(const std::string& path);
  Result<std::optional<linuxAccount>> lookup(const std::string& name) const;
  std::pair<int64_t, int64_t> uidRange() const;
  bool regular(const linuxAccount& a) const;
  bool groupExists(const std::string& group) const;
  ownedAccount owned(const managedFile& m, const std::string& name) const;
  Result<managedFile> loadManaged() const;
  Error saveManaged(const managedFile& m) const;

  // Runs a tool under ctx, its output and error collected together; the
  // failure names the tool as first named.
  Error run(const Context& ctx, const Argv& argv, const std::optional<std::string>& input = std::nullopt) const;
  Argv outsideFor(const Argv& argv) const;
  Error ensureGroup(const Context& ctx) const;
  Error ensureDropIn(const Context& ctx) const;
  std::string dropInBody() const;
  std::string keysPath(const std::string& name) const;
  std::vector<PublicKey> readKeys(const std::string& name) const;

  // The Linux accounts follow the zevra's accounts: the outcomes and one
  // problem for the whole machine ("" when none). Takes mu.
  std::pair<std::vector<Outcome>, std::string> reconcile(const Context& ctx, const std::vector<Wanted>& list);
  Result<bool> grant(const Context& ctx, const linuxAccount& a, bool sudo) const;
  Result<bool> revoke(const Context& ctx, const linuxAccount& a, bool gone) const;
  // Why sshd would let the account in with more than a key, or "".
  std::string keyOnly(const Context& ctx, const std::string& name) const;

  // Serialises every verb's work on accounts and files.
  std::mutex mu;

 private:
  std::vector<Outcome> lockDown(const Context& ctx, const std::set<std::string>& allowed);
  base::time::Time now() const { return cfg_.Now(); }

  SSHAccountsConfig cfg_;
  base::log::Logger log_;
};

// "core.ssh.state", "core.ssh.reconcile", "core.ssh.adopt",
// "core.ssh.password", "core.ssh.password.lock" and "core.ssh.keys",
// sharing one component.
Error RegisterSSHAccountVerbs(broker::server::Registry& reg, SSHAccountsConfig cfg);

}  // namespace zevra::sshaccounts
