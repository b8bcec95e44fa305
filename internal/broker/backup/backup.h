// The backup and restore verbs: zevra-api makes an encrypted backup of this
// machine's configuration, looks inside one, restores it, and keeps or
// undoes the restore. The accounts are zevra-api's: they arrive as JSON, go
// into the archive, are kept before a restore and are handed back.
//
// Every verb is limited to the web tier. A backup holds the TLS and VPN
// private keys and zevra.conf, and a restore replaces them, so no module
// program may reach either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/contents.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/broker/backup/switcher.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::backup {

struct BackupConfig {
  // Written into backups and compared in previews.
  std::string Version{};
  // This machine's LAN interface when there are no network roles.
  std::string LanIface{};
  const server::NetRoles* Roles = nullptr;
  // A fixed host name; empty: the system's, asked each time.
  std::string Host{};
  std::string ZevraConf{};
  // Each holds "model.json".
  std::string FirewallDir{};
  std::string DHCPDir{};
  // The WireGuard file is WGIface + ".conf" in WireGuardDir.
  std::string WireGuardDir{};
  std::string WGIface{};
  std::string TLSCert{};
  std::string TLSKey{};
  std::string BlocklistDir{};
  std::string RestoreDir{};
  modgate::ModuleGate* Gate = nullptr;
  RestoreModules* Modules = nullptr;
  std::optional<base::log::Logger> Logger{};
  // The names of the system's interfaces; none: interfaceNames.
  std::function<std::vector<std::string>()> Interfaces{};
};

// The six "core.backup." verbs.
base::errors::Error RegisterBackupVerbs(server::Registry& reg, const BackupConfig& cfg);

// Where each item lives, from the settings; an empty setting: no path.
zevra::backup::Sources sourcesOf(const BackupConfig& cfg);
std::string hostOf(const BackupConfig& cfg);
// The system's interfaces in its order, loopback left out; empty when they
// cannot be listed.
std::vector<std::string> interfaceNames();

}  // namespace zevra::broker::backup
