// The home network's DHCP and DNS service as one model, and the text of the
// dnsmasq configuration that provides it on the LAN interface. Pure: a model
// (and the time, for the text) goes in; problems, text or one error come out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/conftext/conftext.h"

namespace zevra::base::json {
class Fields;
}  // namespace zevra::base::json

namespace zevra::dnsmasqconf {

struct StaticLease {
  std::string MAC;
  std::string Address;
  std::string Name;

  void JsonFields(base::json::Fields& f);
  bool operator==(const StaticLease&) const = default;
};

struct LocalName {
  std::string Name;
  std::string Address;

  void JsonFields(base::json::Fields& f);
  bool operator==(const LocalName&) const = default;
};

// A device the household has named (its owner given), and the DHCP name it
// holds; a card of it without a name of its own has Name empty.
struct NamedDevice {
  std::string MAC;
  std::string Name;

  void JsonFields(base::json::Fields& f);
  bool operator==(const NamedDevice&) const = default;
};

// One finding of Validate; its text is "field: reason".
using Problem = conftext::Problem;

// The encrypted-DNS proxy's address on this machine.
inline constexpr std::string_view kEncryptedProxy = "127.0.2.1";
// dnsmasq asks an upstream again after this many milliseconds.
inline constexpr int kFastRetryMillis = 500;

struct Config {
  int Version = 0;
  std::string Interface;
  std::string DHCPFrom;
  std::string DHCPTo;
  int LeaseHours = 0;
  std::string Router;
  std::string DNSServer;
  std::vector<std::string> Upstreams;  // IP, optionally "#port"
  bool Encrypted = false;
  int CacheSize = 0;                  // 0: dnsmasq's own default
  std::optional<int> MinCacheTTL;     // absent: 60; 0: off
  bool CacheRR = false;               // not stored: what the installed dnsmasq supports
  bool FastRetry = false;             // not stored, likewise
  // Not stored: the LAN's address and prefix ("192.168.50.1/24"), when the
  // caller knows them; the pinned addresses must then lie inside it.
  std::string LANNetwork;
  std::vector<StaticLease> StaticLeases;
  std::vector<LocalName> LocalNames;
  std::optional<bool> LocalOnly;  // absent: true
  std::string BlocklistDir;
  std::string BlocklistFile;
  std::string LogFacility;
  bool LogQueries = false;
  bool LogQueriesToday = false;
  std::string DeviceScript;
  std::string DeviceScriptUser;
  std::vector<std::string> SelfNames;
  // Not stored here: the household's named devices. A name one of them
  // holds is never taken by a device the household has not named; between
  // named devices (a laptop's two cards) and among the others, the newest
  // lease keeps the name, as dnsmasq has it.
  std::vector<NamedDevice> Named;
  std::optional<std::string> Domain;  // absent: "home.arpa"; empty: none
  // Domains besides the home's own whose names the internet may answer with
  // an address inside the house (a NAS's dynamic-DNS name, a work network's
  // names); every other answer from the upstream pointing inside is dropped.
  std::vector<std::string> RebindOK;

  // The domain in force, trimmed, without a trailing dot, lower-cased.
  std::string HomeDomain() const;
  bool AnswersLocallyOnly() const;
  int MinCacheTTLSeconds() const;
  // The plain servers to fall back on while encrypted DNS does not answer.
  std::vector<std::string> Fallback() const;
  // Every problem, in a fixed order; empty when the model is valid.
  std::vector<Problem> Validate() const;
  // What a change to the stored model is refused for: the problems of the
  // settings as a whole, and those of every entry (a local name, a
  // reservation, a domain allowed to answer inside) that the stored model
  // does not hold as it stands. A stored entry a later check refuses is the
  // rendering's to pass over (PassedOver), never a reason to refuse.
  std::vector<Problem> ValidateChange(const Config& stored) const;
  // The entries the rendering passes over, or serves on one line with an
  // earlier one under its name, each with why; empty when every entry
  // renders as it stands.
  std::vector<Problem> PassedOver() const;
  // The configuration file's text, or "invalid dnsmasq configuration: ..."
  // when the settings as a whole are invalid; entries that are not are
  // passed over (PassedOver) rather than failing the whole.
  base::errors::Result<std::string> Render(const base::time::Time& now) const;

  // The stored JSON form; CacheRR and FastRetry are not part of it.
  void JsonFields(base::json::Fields& f);
  bool operator==(const Config&) const = default;
};

// A fresh machine's model for the LAN interface and address.
Config Default(const std::string& iface, const std::string& lan_addr);

// Whether the text is one DNS label.
bool ValidName(std::string_view s);

}  // namespace zevra::dnsmasqconf
