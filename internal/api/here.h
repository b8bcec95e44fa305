// The machine's addresses as GET /api/hostname chooses them, with the two
// readers of the system that tests replace.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"

namespace zevra::api {

// One network interface as read from the system.
struct ifaceAddrs {
  std::string Name;
  bool Up = false;    // administratively up
  bool Loop = false;  // a loopback interface
  std::vector<base::net::IP> Addrs;
};

// The interfaces in the system's order (empty when they cannot be listed),
// and the host name; read through on every request.
extern std::function<std::vector<ifaceAddrs>()> readIfaces;
extern std::function<base::errors::Result<std::string>()> readHostname;

// The IPv4 addresses, as dotted text sorted as text, of the interfaces that
// are up, not loopback, not tunnels or container links, and in lan when it
// is given; link-local ones only when there is no other.
std::vector<std::string> homeAddresses(const std::vector<ifaceAddrs>& ifaces,
                                       const std::optional<std::set<std::string>>& lan);

}  // namespace zevra::api
