/*
 * Decides whether a client's address belongs to the household, from the machine's ports, its
 * default routes and the ports named as uplinks. DefaultRoutes asks the kernel over netlink, first
 * for the links and then for the routes that refer to them by index. Uplinks turns those facts
 * into a set of port names, and AtHome tests an address against the networks of the ports outside
 * that set. HomeNetworks joins the steps, caching ports and routes under its mutex but working out
 * the uplinks anew for each address that is not loopback. The file-limit functions at the end
 * stand apart and share only the remembered starting limit.
 */
#include "internal/base/net/near.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>

#include "internal/base/format/format.h"

namespace zevra::base::net {

namespace {

// A reserved block no public network is in.
bool inPrivateBlock(const IP& ip) {
  // Built once, on the first call. Each literal must parse, since the optional is read unchecked.
  static const std::vector<Prefix> kBlocks = [] {
    std::vector<Prefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16"}) {
      out.push_back(*Prefix::Parse(p));
    }
    return out;
  }();
  for (const Prefix& p : kBlocks) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// A public IPv4 address (the provider's shared range included). IPv6
// tells nothing here: the LAN's ports carry global prefixes delegated to
// them as the uplink does.
bool holdsPublicAddress(const Interface& itf) {
  for (const Prefix& p : itf.Addrs) {
    const IP ip = p.addr().Unmap();
    if (ip.Is4() && !ip.IsMulticast() && !inPrivateBlock(ip)) return true;
  }
  return false;
}

// One routing netlink dump of type for family; calls fn with each
// message's type and the bytes after its header. Empty, or what failed.
Error dump(uint16_t type, uint8_t family, const std::function<void(uint16_t, std::string_view)>& fn) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return format::Errorf("netlink socket: %s", std::strerror(errno));
  // Closes the socket on each way out of the function, the errors in the loop included.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  // Zeroed as a whole, so the padding that sizeof req sends along after the one-byte rtgenmsg
  // holds no stray stack bytes.
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return format::Errorf("netlink send: %s", std::strerror(errno));
  }
  // One recv takes one datagram, which can hold many messages; a long dump comes in several, hence
  // the outer loop.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return format::Errorf("netlink receive: %s", std::strerror(errno));
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The end of the dump is a message of its own. Running out of bytes in the buffer only means
      // another recv.
      if (h->nlmsg_type == NLMSG_DONE) return Error();
      if (h->nlmsg_type == NLMSG_ERROR) return errors::New("netlink: the dump was refused");
      // The view points into buf, which the next recv overwrites: fn has to copy whatever it
      // keeps.
      fn(h->nlmsg_type, std::string_view(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN));
    }
    if (n == 0) return errors::New("netlink: the dump ended early");
  }
}

// Calls fn(type, value) for each attribute in data from offset start.
template <class Fn>
void attrs(std::string_view data, size_t start, Fn fn) {
  // Copies each header out, as the view may not be aligned for rtattr. A length below the header's
  // size or past the end of data stops the walk, so a zero length cannot loop forever. Lengths
  // exclude padding: "eth0" with its NUL gives rta_len 4 + 5 = 9, and the next attribute starts 12
  // bytes on.
  while (start + sizeof(rtattr) <= data.size()) {
    rtattr a;
    std::memcpy(&a, data.data() + start, sizeof a);
    if (a.rta_len < sizeof(rtattr) || start + a.rta_len > data.size()) return;
    fn(a.rta_type & NLA_TYPE_MASK, data.substr(start + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    start += RTA_ALIGN(a.rta_len);
  }
}

// Reads a number in host byte order; a value shorter than four bytes gives 0.
uint32_t u32(std::string_view v) {
  uint32_t out = 0;
  if (v.size() >= 4) std::memcpy(&out, v.data(), 4);
  return out;
}

}  // namespace

// The links are read first because a route carries only its port's index; the map supplies the
// name and the tunnel flag.
Result<std::vector<DefaultRoute>> DefaultRoutes() {
  struct link {
    std::string name;
    bool tunnel = false;
  };
  std::map<uint32_t, link> links;
  ZEVRA_RETURN_IF_ERROR(dump(RTM_GETLINK, AF_UNSPEC, [&](uint16_t type, std::string_view m) {
    if (type != RTM_NEWLINK || m.size() < sizeof(ifinfomsg)) return;
    ifinfomsg info;
    std::memcpy(&info, m.data(), sizeof info);
    link& l = links[static_cast<uint32_t>(info.ifi_index)];
    // Tunnels carry bare packets, without a link layer of their own.
    l.tunnel = info.ifi_type == ARPHRD_NONE;
    attrs(m, NLMSG_ALIGN(sizeof info), [&](uint16_t t, std::string_view v) {
      if (t == IFLA_IFNAME) l.name = std::string(v.substr(0, v.find('\0')));
      if (t == IFLA_LINKINFO) {
        attrs(v, 0, [&](uint16_t k, std::string_view kind) {
          kind = kind.substr(0, kind.find('\0'));
          // Only ever sets the flag, so what the link type said above is not undone by another
          // kind.
          if (k == IFLA_INFO_KIND && (kind == "wireguard" || kind == "tun")) l.tunnel = true;
        });
      }
    });
  }));
  std::vector<DefaultRoute> out;
  auto add = [&](uint32_t index) {
    auto it = links.find(index);
    // A link that came up between the two dumps is not in the map: it goes by its index in
    // decimal, as no tunnel.
    DefaultRoute r{it != links.end() ? it->second.name : std::to_string(index), it != links.end() && it->second.tunnel};
    // A port with both an IPv4 and an IPv6 default route is listed once.
    for (const DefaultRoute& have : out) {
      if (have == r) return;
    }
    out.push_back(std::move(r));
  };
  ZEVRA_RETURN_IF_ERROR(dump(RTM_GETROUTE, AF_UNSPEC, [&](uint16_t type, std::string_view m) {
    if (type != RTM_NEWROUTE || m.size() < sizeof(rtmsg)) return;
    rtmsg rt;
    std::memcpy(&rt, m.data(), sizeof rt);
    // A destination length of 0 makes it a default route; the unicast test leaves out blackhole,
    // unreachable and similar ones, which leave by no port.
    if (rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) return;
    // The header's table field has only eight bits; RTA_TABLE, when present, carries the full
    // number and replaces it.
    uint32_t table = rt.rtm_table;
    std::vector<uint32_t> ports;
    attrs(m, NLMSG_ALIGN(sizeof rt), [&](uint16_t t, std::string_view v) {
      if (t == RTA_TABLE) table = u32(v);
      if (t == RTA_OIF) ports.push_back(u32(v));
      if (t == RTA_MULTIPATH) {
        size_t at = 0;
        while (at + sizeof(rtnexthop) <= v.size()) {
          rtnexthop hop;
          std::memcpy(&hop, v.data() + at, sizeof hop);
          // Without this check a next hop of length 0 would keep the loop in place for good.
          if (hop.rtnh_len < sizeof hop) break;
          ports.push_back(static_cast<uint32_t>(hop.rtnh_ifindex));
          at += RTNH_ALIGN(hop.rtnh_len);
        }
      }
    });
    // Tested only now, because the table is not settled until the attributes have been walked.
    if (table != RT_TABLE_MAIN) return;
    for (uint32_t p : ports) add(p);
  }));
  return out;
}

std::set<std::string> Uplinks(bool router, const std::optional<std::set<std::string>>& named,
                              const std::vector<DefaultRoute>& routes, const std::vector<Interface>& ifaces) {
  std::set<std::string> out;
  if (!router) return out;
  // An empty set is not the same as none: it means the module was read and names no port, so
  // tunnels and public addresses no longer count.
  if (named) {
    out = *named;
    for (const DefaultRoute& r : routes) {
      if (!r.tunnel) out.insert(r.port);
    }
  } else {
    // Nothing tells yet which port the internet is on: every one that
    // could be is taken to be.
    for (const DefaultRoute& r : routes) out.insert(r.port);
    for (const Interface& itf : ifaces) {
      if (holdsPublicAddress(itf)) out.insert(itf.Name);
    }
  }
  // A link whose name never came has "" here, which must not stand for a port.
  out.erase("");
  return out;
}

bool AtHome(const IP& addr, const std::vector<Interface>& ifaces, const std::set<std::string>& uplinks) {
  const IP at = addr.Unmap();
  if (at.IsLoopback()) return true;
  // Rebuilt from its bytes alone, which drops the zone before the address is compared with the
  // ports' prefixes.
  const IP bare = at.Is6() ? IP::From16(at.As16()) : at;
  if (at.IsLinkLocalUnicast()) {
    // Every port has a link-local network of its own: which one holds
    // the client only its zone can tell.
    if (at.Zone().empty()) return uplinks.empty();
    for (const Interface& itf : ifaces) {
      // A zone may be a name or an index: with eth0 as port 2, "%eth0" and "%2" mean the same
      // port. A zone that fits no port falls through to false.
      if (at.Zone() == itf.Name || at.Zone() == std::to_string(itf.Index)) return uplinks.count(itf.Name) == 0;
    }
    return false;
  }
  for (const Interface& itf : ifaces) {
    if (uplinks.count(itf.Name) > 0) continue;
    for (const Prefix& p : itf.Addrs) {
      const Prefix net = p.Unmap();
      // A port's link-local network is no network of the home's: the
      // same range is on the uplink too.
      if (net.addr().IsLinkLocalUnicast()) continue;
      if (net.Contains(bare)) return true;
    }
  }
  return false;
}

HomeNetworks::HomeNetworks(Options opts) : opts_(std::move(opts)) {
  if (!opts_.interfaces) opts_.interfaces = Interfaces;
  if (!opts_.routes) opts_.routes = DefaultRoutes;
}

void HomeNetworks::SetNamedUplinks(std::set<std::string> ports) {
  std::lock_guard<std::mutex> lock(mu_);
  named_ = std::move(ports);
}

// The mutex is held while the interfaces and routes callbacks run, so neither may call back into
// this object. The uplinks are worked out on each call, so a change of router or of the named
// ports shows at once, without waiting for the interval.
bool HomeNetworks::Contains(const IP& addr) {
  if (addr.Unmap().IsLoopback()) return true;
  // Read before the lock: it may read the modules' registry.
  const bool router = opts_.router && opts_.router();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (!ever_read_ || now - read_ >= opts_.every) {
    // Kept as they were when they cannot be read.
    if (Result<std::vector<Interface>> list = opts_.interfaces(); list.ok()) ifaces_ = std::move(*list);
    if (Result<std::vector<DefaultRoute>> routes = opts_.routes(); routes.ok()) routes_ = std::move(*routes);
    // Set even when a reading failed, so a failing kernel query is tried once per interval and not
    // on every call.
    read_ = now;
    ever_read_ = true;
  }
  return AtHome(addr, ifaces_, Uplinks(router, named_, routes_, ifaces_));
}

namespace {

long asLong(rlim_t v) { return v == RLIM_INFINITY ? LONG_MAX : static_cast<long>(std::min<rlim_t>(v, LONG_MAX)); }

// The soft limit before the first raise; -1 until then.
std::atomic<long> startingSoft{-1};

}  // namespace

// Before any raise the current soft limit is still the starting one; -1 means it could not be
// read.
long StartingFileLimit() {
  const long was = startingSoft.load();
  if (was >= 0) return was;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  return asLong(rl.rlim_cur);
}

long RaiseFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // The exchange succeeds only while -1 is stored. With a soft limit of 1024 and a hard one of
  // 4096, the first call stores 1024 and returns 4096; a second call leaves the 1024 alone.
  long unset = -1;
  (void)startingSoft.compare_exchange_strong(unset, asLong(rl.rlim_cur));
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = was;
  }
  return asLong(rl.rlim_cur);
}

}  // namespace zevra::base::net
