// Records of interfaces, addresses, routes and neighbours made from what
// `ip -j` prints, the role of every interface, and the LAN clients seen in
// the neighbour table. Nothing here runs a program or keeps state: callers
// run ip and hand its output over, or read the same records from routing
// netlink (netwatch).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::linuxnetinfo {

using base::errors::Error;
using base::errors::Result;

struct Address {
  std::string Family;  // "inet" or "inet6"
  std::string Addr;
  int Prefix = 0;
  std::string Scope;

  std::string CIDR() const;
  // The IPv4 network with the host bits cleared ("192.168.1.0/24"), or
  // empty for IPv6 and anything unreadable.
  std::string Network() const;
  void JsonFields(base::json::Fields& f);
};

struct Interface {
  std::string Name;
  int Index = 0;
  std::vector<std::string> Flags;
  int MTU = 0;
  std::string LLAddr;
  std::string OperState;
  std::string Kind;
  int VLANID = 0;
  std::string VLANParent;
  std::vector<Address> Addresses;
  bool Egress = false;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;

  bool Up() const;
  bool Active() const;
  bool IsWireGuard() const { return Kind == "wireguard"; }
  bool IsVLAN() const { return Kind == "vlan"; }
  bool Physical() const { return Kind.empty() && Name != "lo"; }
  void JsonFields(base::json::Fields& f);
};

using Role = std::string;  // "wan", "lan", "unused", "tunnel", "internal"

struct Fact {
  std::string Interface;
  linuxnetinfo::Role Role;
  std::string Network;
  std::string Address;
  std::string Why;
  int VLANID = 0;
  std::string VLANParent;
  void JsonFields(base::json::Fields& f);
};

struct Neighbor {
  std::string Addr;
  std::string Interface;
  std::string LLAddr;
  std::string State;
  bool Present() const;
  void JsonFields(base::json::Fields& f);
};

// One route of a route listing: the destination as ip prints it
// ("default" for a default route), the output interface and the gateway,
// each empty when the route has none (a route over several next hops has
// neither).
struct Route {
  std::string Dst;
  std::string Dev;
  std::string Gateway;
  bool operator==(const Route&) const = default;
};

struct ClientAddress {
  std::string Addr;
  std::string Family;
  std::string Interface;
  std::string State;
  void JsonFields(base::json::Fields& f);
};

struct Client {
  std::string MAC;
  std::string Name;
  std::vector<ClientAddress> Addresses;
  std::optional<uint64_t> BytesIn;
  std::optional<uint64_t> BytesOut;
  void JsonFields(base::json::Fields& f);
};

// "inet" for an address text without ":", else "inet6".
std::string familyOf(std::string_view addr);

// From `ip -d -j [-s] addr show`: the interfaces sorted by name.
Result<std::vector<Interface>> ParseAddrShow(std::string_view text);
// From `ip -j route show default`: the routes in the order printed.
Result<std::vector<Route>> ParseRouteShow(std::string_view text);
// The dev, or the gateway, of the first default route that has one; empty
// when none, or when the text is unreadable.
std::string DefaultRouteInterface(std::string_view text);
std::string DefaultGateway(std::string_view text);
std::string DefaultRouteInterface(const std::vector<Route>& routes);
std::string DefaultGateway(const std::vector<Route>& routes);
// From `ip -j neigh show`, in the order printed.
Result<std::vector<Neighbor>> ParseNeighShow(std::string_view text);

void MarkEgress(std::vector<Interface>& ifaces, std::string_view name);
std::vector<Fact> Infer(const std::vector<Interface>& ifaces);
std::vector<Client> Clients(const std::vector<Neighbor>& neighbors, const std::vector<Fact>& facts);
// Copies when they fill anything, so a shared list may be passed.
std::vector<Client> WithNames(const std::vector<Client>& clients, const std::map<std::string, std::string>& names);
std::vector<Client> WithTraffic(const std::vector<Client>& clients, const std::map<std::string, uint64_t>& in,
                                const std::map<std::string, uint64_t>& out);

// Whether an IPv4 address text is in 10/8, 172.16/12 or 192.168/16.
bool isPrivate(std::string_view addr);

}  // namespace zevra::linuxnetinfo
