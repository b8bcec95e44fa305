// A UDP socket for link-local multicast (mDNS): bound with address and port
// reuse so that another responder on the machine can share the port, joined
// to a group per interface, telling the arrival interface of each datagram,
// and choosing the outgoing interface of each multicast send. Also the
// machine's interfaces with their flags and networks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"

namespace zevra::base::net {

using errors::Error;
using errors::Result;

inline constexpr unsigned kFlagUp = 1u << 0;
inline constexpr unsigned kFlagLoopback = 1u << 1;
inline constexpr unsigned kFlagMulticast = 1u << 2;

// One network interface.
struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // "aa:bb:cc:dd:ee:ff"; empty when it has none
  unsigned Flags = 0;
  std::vector<Prefix> Addrs;  // each address with its network's length
};

// The machine's interfaces, ordered by index.
Result<std::vector<Interface>> Interfaces();

// An IPv4 address with a port.
struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;
};

struct Datagram {
  std::string data;
  UDPAddr from;
  int ifindex = 0;  // 0 when the kernel did not say
};

// IPv4 only.
class MulticastUDP {
 public:
  // Bound to 0.0.0.0:port (0: any free port), address and port reuse on,
  // arrival interfaces reported, multicast TTL 255 and loopback on (the
  // last three are best effort).
  static Result<MulticastUDP> Listen(uint16_t port);

  MulticastUDP() = default;
  ~MulticastUDP();
  MulticastUDP(MulticastUDP&&) noexcept;
  MulticastUDP& operator=(MulticastUDP&&) noexcept;

  // One datagram of at most max bytes, waiting at most timeout;
  // ErrTimeout when none came.
  Result<Datagram> Read(size_t max, time::Duration timeout);
  // Joins or leaves group on the interface with that index. Joining twice
  // is no error.
  Error Join(const IP& group, int ifindex);
  Error Leave(const IP& group, int ifindex);
  // Makes ifindex the interface multicast datagrams leave by.
  Error SetMulticastInterface(int ifindex);
  Error WriteTo(std::string_view data, const UDPAddr& to);
  uint16_t LocalPort() const;
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace zevra::base::net
