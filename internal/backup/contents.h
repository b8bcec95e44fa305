// What a backup holds and what restoring it would change. Collect reads
// this machine's files into one Contents record, the archive's payload;
// Compare holds an opened backup against this machine and gives the
// findings the administrator reads before a restore. Plain functions: they
// read files and write none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::backup {

using base::errors::Error;
using base::errors::Result;
namespace json = base::json;

// Where each item is read from and restored to; an empty path: the item
// has no place on this machine.
struct Sources {
  std::string ZevraConf{};
  std::string FirewallModel{};
  std::string DHCPModel{};
  std::string WireGuardConf{};
  std::string TLSCert{};
  std::string TLSKey{};
  std::string BlocklistDir{};
};

// The item names of "missing" and of the findings.
inline constexpr std::string_view kItemConf = "zevra.conf";
inline constexpr std::string_view kItemFirewall = "firewall model";
inline constexpr std::string_view kItemDHCP = "DHCP and DNS model";
inline constexpr std::string_view kItemWireGuard = "WireGuard configuration";
inline constexpr std::string_view kItemCert = "TLS certificate";
inline constexpr std::string_view kItemKey = "TLS key";
inline constexpr std::string_view kItemBlocklists = "blocklists";
inline constexpr std::string_view kItemModules = "which modules are on";
// Written by zevra-api once the broker has written the files, and noted
// with the pending restore when it has.
inline constexpr std::string_view kItemAccounts = "accounts";

struct Contents {
  base::time::Time TakenAt{};
  std::string Zevra{};
  std::string Host{};
  std::string ZevraConf{};
  // The two models as stored, embedded as JSON values (written compactly).
  json::Raw FirewallModel{};
  json::Raw DHCPModel{};
  std::string WireGuardConf{};
  std::string TLSCert{};
  std::string TLSKey{};
  std::vector<std::string> Blocklists{};
  // The accounts as zevra-api sent them: an array of account records.
  json::Raw Accounts{};
  std::optional<std::map<std::string, bool>> Modules{};
  std::optional<std::map<std::string, std::string>> Missing{};

  void JsonFields(json::Fields& f);
};

// One switchable module of this machine, as the preview sees it.
struct ModuleNow {
  std::string ID{};
  std::string Name{};
  bool On = false;
  bool ForcedOff = false;
  // What switching it on would install: its own packages and those of
  // every module it requires.
  std::vector<std::string> Missing{};
};

// This machine, as the preview describes it.
struct Machine {
  std::string Zevra{};
  std::string Host{};
  // Loopback left out, in the system's order.
  std::vector<std::string> Interfaces{};
  std::string LanIface{};
  std::vector<std::string> Accounts{};
  std::vector<ModuleNow> Modules{};
  // The LAN interface chosen for this restore; empty: none.
  std::string LanChoice{};
};

struct Difference {
  std::string Kind{};
  std::string What{};
  std::string Detail{};
  bool NeedsChoice = false;
  std::vector<std::string> Options{};

  void JsonFields(json::Fields& f);
  bool operator==(const Difference&) const = default;
};

// Gathers the contents, taken now in the broker's local time; fails only
// when nothing that makes a backup could be read.
Result<Contents> Collect(const std::string& version, const std::string& host, const json::Raw& accounts,
                         const Sources& src);
// The JSON text of the contents; none: "there is nothing to write".
Result<std::string> Payload(const Contents* c);
// Decompressed contents back into the record.
Result<Contents> Parse(std::string_view text);
// The findings, in their fixed order; c may be none.
std::vector<Difference> Compare(const Contents* c, const Machine& m);

// The lan_iface value of a configuration text, or "".
std::string lanIfaceOf(std::string_view conf);
// The value when this one line of a configuration text sets lan_iface.
std::optional<std::string> lanIfaceLine(std::string_view line);
// The backed-up LAN's router address, or "".
std::string LanAddrOf(const Contents* c);
// "a", "a and b", "a, b and c".
std::string names(const std::vector<std::string>& list);
// Go's %v of a map of texts: "map[a:x b:y]", keys in byte order.
std::string mapText(const std::map<std::string, std::string>& m);

}  // namespace zevra::backup
