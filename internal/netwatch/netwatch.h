// A small picture of the machine's network as routing netlink reports it
// (links and their up state, addresses, the main table's default routes,
// the hardware addresses of present neighbours) and the watchers that turn
// kernel notifications into Change records.
//
// zevra-brokerd links Watch alone, for its watch of the machine's own
// networks; the network module uses all of it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::netwatch {

using base::errors::Error;
using base::errors::Result;

// One observed difference. Which fields each kind sets:
//   "link": Iface, Up, and New or Gone
//   "address": Iface, Family, Addr, Prefix, Added
//   "route": Iface (the output interface), Family, Addr (the gateway),
//            Added, Remaining
//   "neighbour": MAC, Added, and Iface when it came from a live message
struct Change {
  std::string Kind;
  std::string Iface;
  int Family = 0;
  bool Up = false;
  bool New = false;
  bool Gone = false;
  std::string Addr;
  int Prefix = 0;
  bool Added = false;
  int Remaining = 0;
  std::string MAC;

  void JsonFields(base::json::Fields& f);
  bool operator==(const Change&) const = default;
};

// One netlink message: its header fields and the bytes after the header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  std::string_view data;
};

// The messages of one datagram; false when it does not split cleanly.
bool SplitMessages(std::string_view datagram, std::vector<Message>* out);

struct link {
  std::string name;
  bool up = false;
};
struct addrKey {
  int32_t idx = 0;
  int family = 0;
  std::string addr;
  int prefix = 0;
};
struct routeKey {
  int family = 0;
  std::string gw;
  int32_t oif = 0;
};

// Owned by one task; no lock.
struct State {
  std::unordered_map<int32_t, link> links;
  std::unordered_map<std::string, addrKey> addrs;    // "idx|addr/prefix"
  std::unordered_map<std::string, routeKey> defaults;  // "family|gw|oif|metric"
  std::unordered_map<std::string, std::string> neigh;  // "idx|addr" -> MAC
  std::unordered_map<std::string, int> macCount;       // MAC -> keys holding it

  // Folds m into the state; the changes it made when report is true.
  std::vector<Change> Apply(const Message& m, bool report);
  // The link's name, or "if" and the index when it is not known.
  std::string name(int32_t idx) const;
  // How many default routes of the family are held.
  int defaultsOf(int family) const;
  // Reads the default routes again after a link or address change, which
  // can take routes away without a notification of their own.
  std::vector<Change> rereadRoutes();
};

// The neighbour changes between two sets of MACs, sorted by MAC.
std::vector<Change> diffMACs(const std::set<std::string>& before, const std::set<std::string>& after);
// What changed between two pictures.
std::vector<Change> Diff(const State& old_state, const State& now);

// The current picture from four dumps (links, addresses, routes,
// neighbours).
Result<State> Read();
// One dump of the request type into s.
Error dump(State& s, uint16_t type);

// Follows routing netlink until ctx ends (no error) or a receive fails.
// The initial picture is not reported; a socket overflow is answered by a
// full re-read whose Diff is reported.
Error Watch(const base::context::Context& ctx, const std::function<void(const std::vector<Change>&)>& fn);
// Nudges fn with a count whenever connections are created or destroyed.
Error WatchConntrack(const base::context::Context& ctx, const std::function<void(int)>& fn);
// Calls fn whenever the file at path is written, replaced or removed.
Error WatchFile(const base::context::Context& ctx, const std::string& path, const std::function<void()>& fn);

// The network as ip lists it, read from routing netlink in the calling
// thread's namespace, without running ip: the same records linuxnetinfo
// makes of the JSON of `ip -d -j -s addr show` (ReadInterfaces, sorted by
// name), `ip -j neigh show` (ReadNeighbors) and `ip -j route show default`
// (ReadDefaultRoutes: the IPv4 main table's default routes). Each reads
// the links too, for their names; a dump the kernel reports as cut short
// by a change is read again.
Result<std::vector<linuxnetinfo::Interface>> ReadInterfaces();
Result<std::vector<linuxnetinfo::Neighbor>> ReadNeighbors();
Result<std::vector<linuxnetinfo::Route>> ReadDefaultRoutes();

// The same records from the bodies (what follows each message header) of
// the new-link, new-address, new-neighbour and new-route messages of
// dumps, in the order received.
std::vector<linuxnetinfo::Interface> InterfacesOf(const std::vector<std::string>& links,
                                                  const std::vector<std::string>& addrs);
std::vector<linuxnetinfo::Neighbor> NeighborsOf(const std::vector<std::string>& links,
                                                const std::vector<std::string>& neighbours);
std::vector<linuxnetinfo::Route> DefaultRoutesOf(const std::vector<std::string>& links,
                                                 const std::vector<std::string>& routes);

// The receive buffer the watchers ask for; tests shrink it to force an
// overflow.
void SetReceiveBufferForTest(int bytes);
// How many overflows Watch has answered with a full re-read.
int OverflowsForTest();
// Whether a read of inotify records names the file.
bool mentions(std::string_view records, std::string_view file);

}  // namespace zevra::netwatch
