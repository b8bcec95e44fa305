// Which clients are near: on loopback, or in a network one of the
// machine's interfaces is directly connected to (the household's own
// devices, which a stranger from beyond the uplink must never starve).
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "internal/base/net/ip.h"

namespace zevra::base::net {

class NearNetworks {
 public:
  // The interfaces' networks are read again at most once every interval:
  // a port that comes up later (the LAN, once the router is on) counts
  // soon after.
  explicit NearNetworks(std::chrono::steady_clock::duration every = std::chrono::seconds(5));
  // Loopback, link-local, or inside one of the networks (an IPv4-mapped
  // address as its IPv4 one).
  bool Contains(const IP& ip);

 private:
  std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point read_{};
  std::vector<Prefix> nets_;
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
