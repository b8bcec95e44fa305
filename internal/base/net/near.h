// Which clients are at home: on loopback, or on a network of a port that
// is not an uplink (the LAN's ports, Wi-Fi, the tunnel, the apps'
// bridges). Strangers beyond the uplink, and those on the uplink's own
// network (the provider's other customers, the building's network), are
// not: they must never take what is kept for the household, nor count
// where the household's own sign-ins count.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/udp.h"

namespace zevra::base::net {

using errors::Result;

// A default route of the main table, as the kernel holds it: the port it
// leaves by, and whether that port is a tunnel (a wireguard or tun link).
struct DefaultRoute {
  std::string port;
  bool tunnel = false;
  bool operator==(const DefaultRoute&) const = default;
};

// The main table's IPv4 and IPv6 default routes, read from the kernel (a
// route over several next hops gives one entry for each).
Result<std::vector<DefaultRoute>> DefaultRoutes();

// The uplinks. With Router off there are none: every port is home. With
// it on: the ports the network module calls wan (named, once it has been
// read), and any port holding a default route that does not go into a
// tunnel; while named has never been read, every port holding a default
// route or a public IPv4 address.
std::set<std::string> Uplinks(bool router, const std::optional<std::set<std::string>>& named,
                              const std::vector<DefaultRoute>& routes, const std::vector<Interface>& ifaces);

// Whether a client at addr is at home: loopback, or inside a network of a
// port (ifaces) that is not in uplinks (an IPv4-mapped address as its IPv4
// one). A link-local address is at home only with a zone that names a
// port that is not an uplink, or, without a zone, when there is no uplink
// at all.
bool AtHome(const IP& addr, const std::vector<Interface>& ifaces, const std::set<std::string>& uplinks);

// AtHome over the machine's ports as they are now: the ports and default
// routes are read again at most once every interval (a port that comes up
// later, the LAN once the router is on, counts soon after), and kept as
// they were when they cannot be read.
class HomeNetworks {
 public:
  struct Options {
    // Whether Router is on; none: off, every port is home.
    std::function<bool()> router;
    std::chrono::steady_clock::duration every = std::chrono::seconds(5);
    // The machine's ports and default routes; none: Interfaces and
    // DefaultRoutes.
    std::function<Result<std::vector<Interface>>()> interfaces;
    std::function<Result<std::vector<DefaultRoute>>()> routes;
  };
  explicit HomeNetworks(Options opts);
  HomeNetworks() : HomeNetworks(Options()) {}

  bool Contains(const IP& ip);
  // The ports the network module calls wan, each time they have been read.
  void SetNamedUplinks(std::set<std::string> ports);

 private:
  Options opts_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point read_{};
  bool ever_read_ = false;
  std::vector<Interface> ifaces_;
  std::vector<DefaultRoute> routes_;
  std::optional<std::set<std::string>> named_;
};

// Raises the process's soft limit of open descriptors to its hard limit,
// and says the soft limit now in force (what it was when it could not be
// raised).
long RaiseFileLimit();

// The soft limit of open descriptors the process started with, before
// RaiseFileLimit raised it: the one for the programs it starts that need
// no more.
long StartingFileLimit();

}  // namespace zevra::base::net
