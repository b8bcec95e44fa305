// Module manifests and their discovery.
//
// Every module program is described by a "module.json" in a folder of its
// own under the module directory; the folder's name is the module's id.
// zevra-api, zevra-brokerd and zevra-masterd all run the same discovery
// over the same directory, so they see the same modules: each manifest is
// read strictly and checked, modules whose group or requirements are
// missing or circular are dropped, and the rest come back in display order
// with a list of problems. Discovery never fails as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/cards/cards.h"

namespace zevra::modreg {

using base::errors::Error;

// The manifest format and module interface this code implements.
inline constexpr int64_t kAPIVersion = 1;

// The patterns of ids, ports and Debian package names.
inline constexpr const char* idRE = "^[a-z][a-z0-9_]{1,15}$";
inline constexpr const char* portRE = "^[0-9]{1,5}$";
inline constexpr const char* pkgRE = "^[a-z0-9][a-z0-9+.-]*[a-z0-9+]$";

// The capabilities a manifest may ask for, by name, with the Linux numbers
// the master daemon hands on.
extern const std::map<std::string, int, std::less<>> Capabilities;

// A network service a module offers; the broker's firewall admits it and
// its open-ports view lists it.
struct Service {
  std::string Name;
  std::string Proto;  // "tcp" or "udp"
  std::string Port;   // 1 to 5 digits, as text
  std::string Scope;  // "local" or "anywhere"
  std::string Note;

  bool operator==(const Service&) const = default;
  void JsonFields(base::json::Fields& f);
};

// The module's entry in the browser's navigation.
struct Nav {
  std::string Section;
  std::string Label;
  int64_t Order = 0;  // the sort key of every module list, lower first
  std::vector<std::string> Find;  // search words

  bool operator==(const Nav&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Permission {
  std::string Name;  // a grant pattern under "<id>."
  std::string Summary;

  bool operator==(const Permission&) const = default;
  void JsonFields(base::json::Fields& f);
};

// An event channel the module publishes through zevra-api.
struct ChannelDef {
  std::string Name;
  std::string Perm;
  std::string Desc;
  std::string Delivery;  // "lossless" in any case; anything else is lossy
  int64_t Replay = 0;

  bool operator==(const ChannelDef&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Version;
  int64_t APIVersion = 0;
  std::string Socket;
  std::string RunAs;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Reads;
  std::string Exec;
  std::vector<std::string> Args;
  std::vector<Service> Provides;
  bool WantsState = false;
  bool WantsMemory = false;
  bool WantsZevraPort = false;
  bool Base = false;
  std::vector<std::string> Packages;
  bool Group = false;
  std::string PartOf;
  std::vector<std::string> Requires;
  bool Hidden = false;
  bool DefaultOff = false;
  std::string UI;
  modreg::Nav Nav;
  // These three are written as null when the manifest left them out, so
  // they remember whether it did.
  std::optional<std::vector<Permission>> Permissions;
  std::optional<std::vector<ChannelDef>> Channels;
  std::optional<std::vector<std::string>> Verbs;
  std::vector<cards::Decl> Cards;
  bool Events = false;

  const std::vector<Permission>& permissions() const;
  const std::vector<ChannelDef>& channels() const;
  const std::vector<std::string>& verbs() const;

  // The first rule the manifest breaks, or nothing. dir is the name of the
  // folder the manifest was read from.
  Error Validate(std::string_view dir) const;

  bool operator==(const Manifest&) const = default;
  void JsonFields(base::json::Fields& f);
};

// One discovered module: its manifest and what is known about it now.
struct Module : Manifest {
  std::string Dir;  // the module's folder; not written
  bool Available = false;  // the daemon answers (a group always does)
  std::string Problem;     // why it is not available
  bool Enabled = false;    // at discovery the opposite of default_off, later the broker's word
  std::string Why;
  bool ForcedOff = false;
  std::vector<std::string> Missing;  // Debian packages still to install
  int64_t DownloadSize = 0;
  std::optional<base::time::Time> Changed;
  std::string By;
  std::string Effect;
  base::json::Raw Notice;  // the broker's notices, passed on as they came
  std::vector<std::string> Apps;

  // The path of its manifest.
  std::string ManifestPath() const;

  // One flat object: the manifest's keys, then the module's own.
  void JsonFields(base::json::Fields& f);
};

inline constexpr const char* kNotRunning = "module daemon is not running";
inline constexpr const char* kNotASocket = "socket path is not a socket";

struct Discovered {
  std::vector<Module> Modules;  // in display order
  std::vector<Error> Problems;  // each begins with the path of its manifest
};

// Reads, checks and orders every module under dir.
Discovered Discover(std::string_view dir);

// True when following requires from id leads back to target; a chain
// longer than the table counts as one.
bool requiresCycle(const std::map<std::string, const Module*>& table, const std::string& id,
                   const std::string& target, size_t depth);

}  // namespace zevra::modreg
