// A plain guess of what a connection is for ("Watching Netflix", "Browsing
// example.org", a call), from the name a device looked up, the owner of the
// far address, the protocol, the ports and the direction, with the sentence
// it rests on. Pure: fixed tables built when the process starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json/json.h"

namespace zevra::purpose {

// What is known about one connection.
struct In {
  std::string Name;   // the name looked up that led to the far address
  std::string Owner;  // the far address's owner as the owner table gives it
  std::string Proto;  // "tcp", "udp", ...
  uint16_t Port = 0;  // the far end's port
  std::string Dir;    // "out", "in" or "self"
  uint16_t Local = 0;  // the port on the house's side
};

struct Guess {
  std::string Group;
  std::string Service;
  std::string Doing;
  std::string Basis;
  bool Known = false;

  bool operator==(const Guess&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Group {
  std::string ID;
  std::string Title;
};

// The groups in the order the page shows them.
const std::vector<Group>& Groups();

// A service of the name table.
struct Service {
  std::string_view Group;
  std::string_view Name;
  std::string_view Doing;
};

Guess Classify(const In& in);
// The site a name belongs to, for display: its last two labels, or three
// under a country's second-level domain such as co.uk.
std::string Site(std::string_view name);
// The name table's service for name or the nearest domain above it.
std::optional<Service> lookupName(std::string_view name);
// The name table, domain by domain, for the tests that count it.
std::vector<std::pair<std::string_view, Service>> nameTable();

}  // namespace zevra::purpose
