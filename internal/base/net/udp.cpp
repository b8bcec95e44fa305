/*
 * Lists the host's network interfaces and runs an IPv4 UDP socket for multicast traffic. Listen
 * makes the socket and binds it; groups are then joined per interface index, such as the Index
 * that Interfaces reports, and Read gives back the index a datagram arrived on when the kernel
 * supplies it. The descriptor is the state the socket's methods share: one object owns it, a move
 * hands it on, and -1 marks an object without one. Failed system calls come back as errors built
 * from errno.
 */
#include "internal/base/net/udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/net.h"

namespace zevra::base::net {

namespace {

// Reads errno when called, so it must follow the failed call before anything else can overwrite
// it.
Error sysErr(std::string_view op) { return fs::SyscallError(op, errno); }

sockaddr_in toSockaddr(const UDPAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  // The address bytes are already in network order and are copied as they are; only the port is
  // swapped. An address without an IPv4 form leaves sin_addr zero, which is 0.0.0.0.
  if (a.ip.Has4()) {
    auto b = a.ip.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
  }
  return sa;
}

IP fromInAddr(const in_addr& in) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &in, 4);
  return IP::From4(b);
}

int prefixLen(const sockaddr* mask, int family) {
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const uint8_t* p = family == AF_INET ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                                       : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = family == AF_INET ? 4 : 16, bits = 0;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

}  // namespace

std::string UDPAddr::String() const { return JoinHostPort(ip.String(), std::to_string(port)); }

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysErr("getifaddrs");
  // getifaddrs gives an entry per address, so a name can come up several times; the map gathers
  // those entries into one Interface.
  std::map<std::string, Interface> by_name;
  // This socket carries no traffic: the MTU ioctl needs a descriptor to work on. If it can't be
  // opened, the listing goes on without MTUs.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& itf = by_name[a->ifa_name];
    if (itf.Name.empty()) {
      itf.Name = a->ifa_name;
      itf.Index = static_cast<int>(::if_nametoindex(a->ifa_name));
      if (a->ifa_flags & IFF_UP) itf.Flags |= kFlagUp;
      if (a->ifa_flags & IFF_LOOPBACK) itf.Flags |= kFlagLoopback;
      if (a->ifa_flags & IFF_MULTICAST) itf.Flags |= kFlagMulticast;
      if (probe >= 0) {
        ifreq req{};
        // req starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
        // terminated.
        std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (::ioctl(probe, SIOCGIFMTU, &req) == 0) itf.MTU = req.ifr_mtu;
      }
    }
    // Skipped only after the entry is recorded, so an interface without addresses is still listed.
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      IP ip = fromInAddr(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
      itf.Addrs.emplace_back(ip, prefixLen(a->ifa_netmask, AF_INET));
    } else if (family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      itf.Addrs.emplace_back(IP::From16(b), prefixLen(a->ifa_netmask, AF_INET6));
    } else if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::string hw;
      // Bytes 0x02 and 0x1a become "02:1a".
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i > 0) hw += ':';
        hw += format::Format("%02x", static_cast<unsigned>(ll->sll_addr[i]));
      }
      itf.HardwareAddr = hw;
    }
  }
  if (probe >= 0) ::close(probe);
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [name, itf] : by_name) out.push_back(std::move(itf));
  // The map yields names in alphabetical order; callers get the kernel's index order instead.
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

Result<MulticastUDP> MulticastUDP::Listen(uint16_t port) {
  MulticastUDP s;
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return sysErr("socket");
  int one = 1;
  // Both options have to be set before bind, as they decide whether the port can be shared with
  // other sockets. An early return closes the descriptor through the destructor of s.
  if (::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return sysErr("setsockopt SO_REUSEADDR");
  if (::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return sysErr("setsockopt SO_REUSEPORT");
  sockaddr_in sa = toSockaddr(UDPAddr{IP::From4({0, 0, 0, 0}), port});
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return format::Errorf("listen udp4 0.0.0.0:%d: %w", port, sysErr("bind"));
  }
  (void)::setsockopt(s.fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Results are ignored here: the socket still works if the kernel refuses one of these options.
  // With loop on, datagrams sent to a group also reach members on this host.
  unsigned char ttl = 255, loop = 1;
  (void)::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return s;
}

MulticastUDP::~MulticastUDP() { Close(); }

MulticastUDP::MulticastUDP(MulticastUDP&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

MulticastUDP& MulticastUDP::operator=(MulticastUDP&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. Without the self check,
    // assigning an object to itself would close its own socket.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Can be called repeatedly: fd_ becomes -1, so the destructor does not close a number the system
// may have reused.
void MulticastUDP::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Gives the port the kernel chose when Listen was asked for port 0. A result of 0 means the socket
// is closed or the query failed.
uint16_t MulticastUDP::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

Result<Datagram> MulticastUDP::Read(size_t max, time::Duration timeout) {
  if (fd_ < 0) return ErrClosed;
  pollfd p{fd_, POLLIN, 0};
  int ms = static_cast<int>(timeout.Milliseconds());
  // A negative timeout would make poll wait forever, so it is turned into 0, a check that returns
  // at once.
  int rc = ::poll(&p, 1, ms < 0 ? 0 : ms);
  if (rc < 0) return sysErr("poll");
  if (rc == 0) return ErrTimeout;
  Datagram d;
  // max bounds what is kept: the kernel cuts off the rest of a longer datagram. The buffer shrinks
  // to the received size below, so with max 1500 a 90-byte datagram leaves 90 bytes.
  d.data.resize(max);
  char control[256];
  sockaddr_in from{};
  iovec iov{d.data.data(), d.data.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The socket itself is blocking, and a datagram poll announced can be gone by now; MSG_DONTWAIT
  // makes that an error rather than a wait beyond the timeout.
  ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return sysErr("recvmsg");
  d.data.resize(static_cast<size_t>(n));
  d.from = UDPAddr{fromInAddr(from.sin_addr), ntohs(from.sin_port)};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The payload is an in_pktinfo, 12 bytes with the interface index in the first 4. It is copied
    // out with memcpy, so its alignment does not matter.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(12)) {
      int32_t idx;
      std::memcpy(&idx, CMSG_DATA(c), 4);
      d.ifindex = idx;
    }
  }
  return d;
}

Error MulticastUDP::Join(const IP& group, int ifindex) {
  ip_mreqn m{};
  m.imr_multiaddr = toSockaddr(UDPAddr{group, 0}).sin_addr;
  m.imr_ifindex = ifindex;
  // EADDRINUSE means the socket is already a member on that interface, so joining twice succeeds.
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
    return sysErr("setsockopt IP_ADD_MEMBERSHIP");
  }
  return Error();
}

Error MulticastUDP::Leave(const IP& group, int ifindex) {
  ip_mreqn m{};
  m.imr_multiaddr = toSockaddr(UDPAddr{group, 0}).sin_addr;
  m.imr_ifindex = ifindex;
  // Unlike a repeated Join, leaving a group that was not joined is reported as an error.
  if (::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0) return sysErr("setsockopt IP_DROP_MEMBERSHIP");
  return Error();
}

Error MulticastUDP::SetMulticastInterface(int ifindex) {
  ip_mreqn m{};
  // The interface is picked by index alone, the address fields staying zero. It governs outgoing
  // multicast only; receiving depends on Join.
  m.imr_ifindex = ifindex;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return sysErr("setsockopt IP_MULTICAST_IF");
  return Error();
}

Error MulticastUDP::WriteTo(std::string_view data, const UDPAddr& to) {
  sockaddr_in sa = toSockaddr(to);
  // A datagram is sent whole or not at all, so there is no partial count to handle.
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return format::Errorf("write udp %s: %w", to.String(), sysErr("sendto"));
  }
  return Error();
}

}  // namespace zevra::base::net
