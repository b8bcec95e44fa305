/*
 * Collects interfaces, neighbours, lease names and byte counters and joins them into client lists.
 * With an empty runner the data comes from netlink through netwatch; otherwise ip's JSON is parsed
 * into the same types. readClients drives the chain: overview gives the facts, neighbors the
 * devices, and lease names and traffic are added where available. Interfaces and neighbours are
 * required, while a missing route, name or traffic count only makes the answer poorer.
 */
#include "internal/netmod/readers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::netmod {

namespace li = linuxnetinfo;
using base::format::Errorf;

namespace {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // Both searches give inclusive positions, hence the + 1. The early return above matters because
  // npos can't be used as a start.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The host names of a dnsmasq lease file, one lease per MAC (the one that
// ends last).
std::map<std::string, std::string> namesOfLeases(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& [mac, l] : dnsmasqleases::ByMAC(dnsmasqleases::Parse(text))) {
    if (!l.Hostname.empty()) out[mac] = l.Hostname;
  }
  return out;
}

bool parsesAsNetwork(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  // At most three digits reach stoi, so it can't throw. A sign or a space is refused here as well.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(bits);
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

}  // namespace

Result<Overview> overview(const base::context::Context& ctx, const IPRunner& ip) {
  Overview o;
  if (!ip) {
    auto ifaces = netwatch::ReadInterfaces();
    if (!ifaces.ok()) return Errorf("reading the interfaces: %w", ifaces.error());
    o.interfaces = std::move(*ifaces);
  } else {
    auto text = ip(ctx, {"-d", "-j", "-s", "addr", "show"});
    if (!text.ok()) return Errorf("ip addr show: %w", text.error());
    auto ifaces = li::ParseAddrShow(*text);
    if (!ifaces.ok()) return Errorf("parsing ip addr show: %w", ifaces.error());
    o.interfaces = std::move(*ifaces);
  }
  auto routes = defaultRoutes(ctx, ip);
  // A failed route lookup isn't an error: the interfaces are still returned, just without an
  // egress mark.
  if (routes.ok()) {
    std::string dev = li::DefaultRouteInterface(*routes);
    if (!dev.empty()) li::MarkEgress(o.interfaces, dev);
  }
  // Must come after MarkEgress, since the facts are drawn from the interfaces as marked.
  o.facts = li::Infer(o.interfaces);
  return o;
}

Result<std::vector<li::Neighbor>> neighbors(const base::context::Context& ctx, const IPRunner& ip) {
  if (!ip) {
    auto n = netwatch::ReadNeighbors();
    if (!n.ok()) return Errorf("reading the neighbours: %w", n.error());
    return n;
  }
  auto text = ip(ctx, {"-j", "neigh", "show"});
  if (!text.ok()) return Errorf("ip neigh show: %w", text.error());
  auto n = li::ParseNeighShow(*text);
  if (!n.ok()) return Errorf("parsing ip neigh show: %w", n.error());
  return n;
}

// Tells three outcomes apart: no value when the path is empty or the file doesn't exist, a map
// (possibly empty) when it was read, and an error for other failures.
Result<std::optional<std::map<std::string, std::string>>> leaseNames(const std::string& path) {
  using Names = std::optional<std::map<std::string, std::string>>;
  if (path.empty()) return Names();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once because later calls may overwrite it.
    int e = errno;
    if (e == ENOENT) return Names();
    return base::fs::PathError("open", path, e);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // The descriptor is closed on this path too; errno was copied first because close may change
      // it.
      close(fd);
      return base::fs::PathError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return Names(namesOfLeases(text));
}

Result<ClientList> readClients(const base::context::Context& ctx, const std::string& lease_file, accountant* acct,
                               const base::log::Logger& logger, const IPRunner& ip,
                               std::vector<li::Fact>* facts_on_error) {
  auto o = overview(ctx, ip);
  if (!o.ok()) return o.error();
  auto n = neighbors(ctx, ip);
  if (!n.ok()) {
    // The interface facts are already known when the neighbours fail, so a caller that passed a
    // pointer can still use them.
    if (facts_on_error != nullptr) *facts_on_error = o->facts;
    return n.error();
  }
  ClientList out;
  out.facts = o->facts;
  out.clients = li::Clients(*n, o->facts);
  auto names = leaseNames(lease_file);
  // Names are an extra: a failure is logged and the clients go out without them. An absent lease
  // file isn't even logged.
  if (!names.ok()) {
    logger.Printf("clients: lease names unavailable: %v", names.error());
  } else if (names->has_value()) {
    out.clients = li::WithNames(out.clients, **names);
  }
  if (acct != nullptr) {
    // Every address of every client goes in, so a device with an IPv4 and an IPv6 address adds two
    // entries.
    std::vector<std::string> addrs;
    for (const li::Client& c : out.clients) {
      for (const li::ClientAddress& a : c.Addresses) addrs.push_back(a.Addr);
    }
    // reconcile receives the current addresses before read asks for their counts. If read has no
    // answer, the clients keep no traffic figures.
    acct->reconcile(ctx, addrs);
    if (auto counts = acct->read(ctx, addrs)) out.clients = li::WithTraffic(out.clients, counts->first, counts->second);
  }
  return out;
}

// Joins two JSON objects as text. This relies on the client's JSON ending in its closing brace and
// having at least one member, or the added comma would be misplaced. pulse::view extends the
// result in the same way.
std::string marshalClientView(const clientView& v) {
  std::string text = base::json::Marshal(v.client).value();
  if (!v.device) return text;
  text.pop_back();  // the client's closing brace: the device joins its members
  return text + ",\"device\":" + base::json::Marshal(*v.device).value() + "}";
}

// Gives one view per client in the same order. A null id, a client without a MAC or an empty
// identity leaves device unset.
std::vector<clientView> withDevices(const std::vector<li::Client>& clients, devid::Identifier* id) {
  std::vector<clientView> out;
  for (const li::Client& c : clients) {
    clientView v{c, std::nullopt};
    if (id != nullptr && !c.MAC.empty()) {
      devid::Identity who = id->Identify(c.MAC, c.Name);
      if (!who.Empty()) v.device = who;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// LAN networks win: with one lan and one wan fact only the lan one is returned. Without a LAN the
// wan networks are returned under the scope network, and that list may be empty.
std::pair<std::vector<std::string>, std::string> hostNetworks(const std::vector<li::Fact>& facts) {
  std::vector<std::string> lan, wan;
  for (const li::Fact& f : facts) {
    // Facts whose network doesn't parse are skipped, so callers get only well-formed prefixes.
    if (f.Network.empty() || !parsesAsNetwork(f.Network)) continue;
    if (f.Role == "lan") lan.push_back(f.Network);
    if (f.Role == "wan") wan.push_back(f.Network);
  }
  if (!lan.empty()) return {lan, "lan"};
  return {wan, "network"};
}

std::vector<std::string> ownAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure looks the same to the caller as a host without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and reading its family would then
    // follow a null pointer.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

// Guards names that become part of a path. A slash isn't among the accepted characters, and the
// last check refuses names made only of dots, such as .. which would climb a directory. The limit
// of 15 is the kernel's 16 bytes less the closing null.
bool validIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '@';
    if (!ok) return false;
  }
  return name.find_first_not_of('.') != std::string_view::npos;
}

Result<uint64_t> readCounter(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // /sys/class/net/<name>/statistics/rx_bytes: the name is two levels up.
    std::string dir = path.substr(0, path.rfind('/'));
    dir = dir.substr(0, dir.rfind('/'));
    return Errorf("%s is not reporting counters", dir.substr(dir.rfind('/') + 1));
  }
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = trimSpace(s.str());
  // strtoull would accept a minus sign and wrap the value, and would stop quietly at trailing
  // text, so only plain digits get through.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  // strtoull sets errno on overflow but doesn't clear it, so a stale value must be removed first.
  // The returned maximum alone proves nothing, since 18446744073709551615 is also a valid count.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  return static_cast<uint64_t>(v);
}

// Returns received then sent bytes, or an error if either can't be read, so a caller never gets
// half a pair. The name goes into the path unchecked here; readPulse runs validIfaceName before
// calling.
Result<std::pair<uint64_t, uint64_t>> ifaceCounters(const std::string& name, const std::string& sys_net) {
  const std::string dir = sys_net + "/" + name + "/statistics/";
  auto rx = readCounter(dir + "rx_bytes");
  if (!rx.ok()) return rx.error();
  auto tx = readCounter(dir + "tx_bytes");
  if (!tx.ok()) return tx.error();
  return std::make_pair(*rx, *tx);
}

}  // namespace zevra::netmod
