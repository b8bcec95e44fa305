// The sockets the master holds for its children. Every listening socket is
// bound once, before any child starts, with the owner, group and mode that
// decide who may connect, and stays open across every restart of its child:
// a client that connects while the child is down waits in the backlog. At
// each start the child gets copies as descriptors 3, 4, ... (listeners
// first, then one end of each socket pair) and their names, in the same
// order, in ZEVRA_LISTEN_FDS.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/exec/exec.h"
#include "internal/base/log/log.h"
#include "internal/base/net/net.h"

namespace zevra::supervise {

using base::errors::Error;
using base::errors::Result;

// One listening socket of a child.
class Listener {
 public:
  std::string Name;   // the name the child asks for ("broker", "sock", "api-0")
  std::string Net;    // "unix" or "tcp"
  std::string Addr;   // socket file path, or host:port
  std::string Owner;  // account to own the socket file; empty: as made
  std::string Group;  // group to own the socket file; empty: as made
  mode_t Mode = 0;    // of the socket file; 0 means 0660

  Listener() = default;
  Listener(std::string name, std::string net, std::string addr, std::string owner = "", std::string group = "",
           mode_t mode = 0);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Binds the socket unless it is open already. A stale file at a Unix
  // socket's path is replaced; its directory is made (0750) when missing.
  Error Open();
  // Closes it. The socket file stays: the next Open replaces it, and a
  // stopped child's file is removed by the group.
  void Close();
  bool IsOpen() const { return file_ >= 0; }
  // The descriptor handed down and waited on; -1 while closed.
  int fd() const { return file_; }

  // Owner, group and mode of the Unix socket file at path.
  Error applyOwnership(const std::string& path) const;

 private:
  base::net::Listener ln_;
  int file_ = -1;
};

// A socket pair made at each start of a child: the child gets one end, the
// master serves the other with Serve on a thread of its own.
struct Pair {
  std::string Name;  // "whois"
  std::function<void(base::net::Conn)> Serve;
};

// An account of the account database.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};

// The account named name ("user: unknown user NAME" when there is none).
Result<Account> LookupAccount(const std::string& name);
// The id of the group named name ("group: unknown group NAME").
Result<gid_t> LookupGroup(const std::string& name);
// The groups of the group database that list the account as a member, in
// the database's order, without primary. Empty when they cannot be read.
std::vector<gid_t> SupplementaryGroups(const std::string& name, gid_t primary);

// The user and groups a child meant for account runs as; none for an empty
// account, and none (after a warning naming the child) when the master is
// not root.
Result<std::optional<base::exec::Credential>> credential(const std::string& child, const std::string& account,
                                                         const base::log::Logger& logger);

}  // namespace zevra::supervise
