/*
 * Turns the JSON that ip prints for addresses and routes into Interface and Route records, and
 * derives from them IPv4 networks, the default route's device or gateway, and the egress mark.
 * Text is first decoded into private structs whose keys are ip's own, then copied member by member
 * into the public types, which are written out again under other keys. ParseAddrShow leaves Egress
 * false, so MarkEgress has to run on its result, with a name such as DefaultRouteInterface
 * returns, before roles are inferred. No state is kept between calls.
 */
#include <algorithm>
#include <cstdint>

#include "internal/base/json/json.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::linuxnetinfo {

namespace json = base::json;

namespace {

// The members of ip's records that are read; the rest are ignored.
struct infoDataJSON {
  int id = 0;
  std::string protocol;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("protocol", protocol);
  }
};
// info_data is optional so that a link without it can be told from one whose id was read;
// ParseAddrShow fills the VLAN members only in the second case.
struct linkInfoJSON {
  std::string info_kind;
  std::optional<infoDataJSON> info_data;
  void JsonFields(json::Fields& f) {
    f("info_kind", info_kind);
    f("info_data", info_data);
  }
};
struct addrInfoJSON {
  std::string family, local, scope;
  int prefixlen = 0;
  void JsonFields(json::Fields& f) {
    f("family", family);
    f("local", local);
    f("prefixlen", prefixlen);
    f("scope", scope);
  }
};
struct bytesJSON {
  int64_t bytes = 0;
  void JsonFields(json::Fields& f) { f("bytes", bytes); }
};
struct statsJSON {
  bytesJSON rx, tx;
  void JsonFields(json::Fields& f) {
    f("rx", rx);
    f("tx", tx);
  }
};
struct linkJSON {
  int ifindex = 0;
  std::string ifname;
  std::vector<std::string> flags;
  int mtu = 0;
  std::string operstate, address, link;
  std::optional<linkInfoJSON> linkinfo;
  std::vector<addrInfoJSON> addr_info;
  std::optional<statsJSON> stats64;
  void JsonFields(json::Fields& f) {
    f("ifindex", ifindex);
    f("ifname", ifname);
    f("flags", flags);
    f("mtu", mtu);
    f("operstate", operstate);
    f("address", address);
    f("linkinfo", linkinfo);
    f("link", link);
    f("addr_info", addr_info);
    f("stats64", stats64);
  }
};
struct routeJSON {
  std::string dst, dev, gateway;
  void JsonFields(json::Fields& f) {
    f("dst", dst);
    f("dev", dev);
    f("gateway", gateway);
  }
};

// Four dot-separated decimal parts, each read as an integer; nothing when
// the text is not that.
std::optional<std::vector<int64_t>> fourParts(std::string_view a) {
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = a.find('.', start);
    std::string_view p = a.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The length limit keeps std::stoll from overflowing, since ten digits fit in 64 bits, and the
    // digit test refuses the signs and spaces that stoll would accept. A doubled or trailing dot
    // gives an empty part and fails here too.
    if (p.empty() || p.size() > 10 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts.push_back(std::stoll(std::string(p)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// A default route lacking the wanted member is passed over and the search goes on, so the device
// and the gateway can come from different routes.
std::string firstDefault(const std::vector<Route>& routes, std::string Route::*member) {
  for (const Route& r : routes) {
    if (r.Dst == "default" && !(r.*member).empty()) return r.*member;
  }
  return "";
}

std::string firstDefault(std::string_view text, std::string Route::*member) {
  auto routes = ParseRouteShow(text);
  return routes.ok() ? firstDefault(*routes, member) : "";
}

}  // namespace

std::string Address::CIDR() const { return Addr + "/" + std::to_string(Prefix); }

std::string Address::Network() const {
  // The mask below relies on this range check: a prefix outside 0 to 32 would give an invalid
  // shift count.
  if (Family != "inet" || Prefix < 0 || Prefix > 32) return "";
  auto parts = fourParts(Addr);
  if (!parts) return "";
  uint32_t v = 0;
  for (int64_t p : *parts) v = (v << 8) | static_cast<uint32_t>(p & 0xff);
  uint32_t mask = Prefix == 0 ? 0 : ~uint32_t{0} << (32 - Prefix);
  v &= mask;
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff) + "/" + std::to_string(Prefix);
}

bool Interface::Up() const { return std::find(Flags.begin(), Flags.end(), "UP") != Flags.end(); }
// UNKNOWN counts as active because devices that do not report an operational state, loopback among
// them, show it while working. Up reads the administrative flag instead; Infer needs both to tell
// a port that was never brought up from one without carrier.
bool Interface::Active() const { return OperState == "UP" || OperState == "UNKNOWN"; }

void Address::JsonFields(json::Fields& f) {
  f("family", Family);
  f("addr", Addr);
  f("prefix", Prefix);
  f("scope", Scope, json::kOmitEmpty);
}

// A member marked kOmitEmpty disappears when zero, false or empty, so a reader of the output
// cannot tell a zero byte counter from one that was not listed.
void Interface::JsonFields(json::Fields& f) {
  f("name", Name);
  f("index", Index);
  f("flags", Flags);
  f("mtu", MTU);
  f("lladdr", LLAddr, json::kOmitEmpty);
  f("operstate", OperState);
  f("kind", Kind, json::kOmitEmpty);
  f("vlan_id", VLANID, json::kOmitEmpty);
  f("vlan_parent", VLANParent, json::kOmitEmpty);
  f("addresses", Addresses, json::kOmitEmpty);
  f("egress", Egress, json::kOmitEmpty);
  f("bytes_in", BytesIn, json::kOmitEmpty);
  f("bytes_out", BytesOut, json::kOmitEmpty);
}

Result<std::vector<Interface>> ParseAddrShow(std::string_view text) {
  auto links = json::Decode<std::vector<linkJSON>>(text);
  if (!links.ok()) return links.error();
  std::vector<Interface> out;
  for (const linkJSON& l : *links) {
    Interface i;
    i.Name = l.ifname;
    i.Index = l.ifindex;
    i.Flags = l.flags;
    i.MTU = l.mtu;
    i.LLAddr = l.address;
    i.OperState = l.operstate;
    if (l.linkinfo) {
      i.Kind = l.linkinfo->info_kind;
      // Other kinds can carry info_data or a link as well, so both are read for a VLAN alone.
      if (i.Kind == "vlan" && l.linkinfo->info_data) {
        i.VLANID = l.linkinfo->info_data->id;
        i.VLANParent = l.link;
      }
    }
    if (l.stats64) {
      i.BytesIn = l.stats64->rx.bytes;
      i.BytesOut = l.stats64->tx.bytes;
    }
    for (const addrInfoJSON& a : l.addr_info) {
      if (a.family == "inet" || a.family == "inet6") i.Addresses.push_back(Address{a.family, a.local, a.prefixlen, a.scope});
    }
    out.push_back(std::move(i));
  }
  // Names compare byte by byte, which puts eth1.20 after eth1 and before eth2; records with equal
  // names stay in the order listed.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<Route>> ParseRouteShow(std::string_view text) {
  auto records = json::Decode<std::vector<routeJSON>>(text);
  if (!records.ok()) return records.error();
  std::vector<Route> out;
  out.reserve(records->size());
  // The decoded records are local and not used again, so their strings can be moved. The order
  // must follow Route's declaration: all three are strings, and a swap would still compile.
  for (routeJSON& r : *records) out.push_back(Route{std::move(r.dst), std::move(r.dev), std::move(r.gateway)});
  return out;
}

std::string DefaultRouteInterface(std::string_view text) { return firstDefault(text, &Route::Dev); }
std::string DefaultGateway(std::string_view text) { return firstDefault(text, &Route::Gateway); }
std::string DefaultRouteInterface(const std::vector<Route>& routes) { return firstDefault(routes, &Route::Dev); }
std::string DefaultGateway(const std::vector<Route>& routes) { return firstDefault(routes, &Route::Gateway); }

void MarkEgress(std::vector<Interface>& ifaces, std::string_view name) {
  for (Interface& i : ifaces) {
    // Marks are set and not cleared, so one from an earlier call on the same list stays.
    if (i.Name == name) i.Egress = true;
  }
}

}  // namespace zevra::linuxnetinfo
