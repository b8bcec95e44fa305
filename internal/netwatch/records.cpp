// Records of links, addresses, neighbours and routes from dumped routing
// netlink messages, written as ip writes them: each text below is what
// `ip -j` prints for the same attribute, so that the records equal what
// linuxnetinfo reads from ip's JSON.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "internal/netwatch/attrs.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::netwatch {

namespace li = linuxnetinfo;
using detail::u16;
using detail::u32;
using detail::u64;
using detail::walk;

namespace {

// Families, attribute numbers and flag bits, by number, as in the
// watchers' walk.
constexpr unsigned char kInet = 2, kInet6 = 10, kBridge = 7;
constexpr uint16_t kLinkAddress = 1, kLinkName = 3, kLinkMTU = 4, kLinkParent = 5, kLinkStats = 7, kLinkOperState = 16,
                   kLinkInfo = 18, kLinkStats64 = 23, kLinkNetNSID = 37;
constexpr uint16_t kInfoKind = 1, kInfoData = 2, kVLANID = 1;
constexpr uint16_t kAddrAddress = 1, kAddrLocal = 2;
constexpr uint16_t kNeighDst = 1, kNeighLLAddr = 2;
constexpr uint16_t kRouteDst = 1, kRouteOIF = 4, kRouteGateway = 5, kRouteTable = 15;
constexpr uint32_t kIffUp = 0x1, kIffRunning = 0x40;
constexpr uint32_t kMainTable = 254, kRouteCloned = 0x200;
constexpr uint8_t kNtfProxy = 0x08, kNtfExtLearned = 0x10;
// The states ip lists by default: all but NOARP.
constexpr uint16_t kShownStates = 0xff & ~0x40;

// What the readers need of every link: its name, flags and hardware type.
struct linkHead {
  std::string name;
  uint32_t flags = 0;
  uint16_t type = 0;
};

// The links of a link dump by index; a bridge port's record (family 7)
// is not the link's own.
std::unordered_map<int32_t, linkHead> linkHeads(const std::vector<std::string>& links) {
  std::unordered_map<int32_t, linkHead> out;
  for (const std::string& d : links) {
    if (d.size() < 16 || static_cast<unsigned char>(d[0]) == kBridge) continue;
    linkHead h;
    h.type = u16(d, 2);
    h.flags = u32(d, 8);
    walk(d, 16, [&](uint16_t t, std::string_view v) {
      if (t == kLinkName) h.name = detail::textOf(v);
    });
    out[static_cast<int32_t>(u32(d, 4))] = std::move(h);
  }
  return out;
}

// ip's name for an index: the link's, or "if" and the number.
std::string nameOf(const std::unordered_map<int32_t, linkHead>& heads, uint32_t idx) {
  auto it = heads.find(static_cast<int32_t>(idx));
  return it != heads.end() ? it->second.name : "if" + std::to_string(idx);
}

// A hardware address as ip prints it: the addresses of IPv4 tunnels
// (ipip, sit, gre) and of IPv6 ones (ip6tnl, ip6gre) as IP addresses, every
// other as hex pairs.
std::string hardwareText(std::string_view v, uint16_t type) {
  const bool v4_tunnel = type == 768 || type == 776 || type == 778;
  const bool v6_tunnel = type == 769 || type == 823;
  if ((v.size() == 4 && v4_tunnel) || (v.size() == 16 && v6_tunnel)) return detail::ipText(v);
  return detail::macText(v);
}

// The flag words of ip's link listing, in its order: NO-CARRIER for a link
// up without carrier, the named flags, any bits left in hex, and M-DOWN
// when the link's parent is down.
std::vector<std::string> flagWords(uint32_t flags, bool parent_down) {
  std::vector<std::string> out;
  if ((flags & kIffUp) != 0 && (flags & kIffRunning) == 0) out.emplace_back("NO-CARRIER");
  flags &= ~kIffRunning;
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x8, "LOOPBACK"},     {0x2, "BROADCAST"},    {0x10, "POINTOPOINT"}, {0x1000, "MULTICAST"}, {0x80, "NOARP"},
      {0x200, "ALLMULTI"},   {0x100, "PROMISC"},    {0x400, "MASTER"},     {0x800, "SLAVE"},      {0x4, "DEBUG"},
      {0x8000, "DYNAMIC"},   {0x4000, "AUTOMEDIA"}, {0x2000, "PORTSEL"},   {0x20, "NOTRAILERS"},  {0x1, "UP"},
      {0x10000, "LOWER_UP"}, {0x20000, "DORMANT"},  {0x40000, "ECHO"},
  };
  for (const auto& [bit, word] : kNames) {
    if ((flags & bit) == 0) continue;
    flags &= ~bit;
    out.emplace_back(word);
  }
  if (flags != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", flags);
    out.emplace_back(hex);
  }
  if (parent_down) out.emplace_back("M-DOWN");
  return out;
}

std::string operState(std::string_view v) {
  static const char* const kStates[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
  if (v.empty()) return "";
  auto s = static_cast<unsigned char>(v[0]);
  return s < std::size(kStates) ? kStates[s] : "";
}

std::string scopeName(unsigned char scope) {
  switch (scope) {
    case 0: return "global";
    case 200: return "site";
    case 253: return "link";
    case 254: return "host";
    case 255: return "nowhere";
    default: return std::to_string(scope);
  }
}

// The first state word ip prints for a neighbour state, or empty for none.
std::string neighbourState(uint16_t state) {
  static const char* const kWords[] = {"INCOMPLETE", "REACHABLE", "STALE", "DELAY",
                                       "PROBE",      "FAILED",    "NOARP", "PERMANENT"};
  if (state == 0) return "";
  for (size_t i = 0; i < std::size(kWords); ++i) {
    if ((state & (1u << i)) != 0) return kWords[i];
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", state);
  return hex;
}

li::Interface interfaceOf(const std::string& d, const std::unordered_map<int32_t, linkHead>& heads) {
  li::Interface i;
  const uint16_t type = u16(d, 2);
  i.Index = static_cast<int32_t>(u32(d, 4));
  const uint32_t flags = u32(d, 8);
  std::optional<uint32_t> parent;
  bool parent_elsewhere = false;
  std::string_view stats, stats64, info;
  walk(d, 16, [&](uint16_t t, std::string_view v) {
    switch (t) {
      case kLinkAddress: i.LLAddr = hardwareText(v, type); break;
      case kLinkName: i.Name = detail::textOf(v); break;
      case kLinkMTU:
        if (v.size() >= 4) i.MTU = static_cast<int>(u32(v, 0));
        break;
      case kLinkParent:
        if (v.size() >= 4) parent = u32(v, 0);
        break;
      case kLinkOperState: i.OperState = operState(v); break;
      case kLinkStats: stats = v; break;
      case kLinkStats64: stats64 = v; break;
      case kLinkInfo: info = v; break;
      case kLinkNetNSID: parent_elsewhere = true; break;
      default: break;
    }
  });
  // ip names the parent, and looks at its flags, only when it lives in
  // this namespace; an unknown one counts as down.
  bool parent_down = false;
  std::string parent_name;
  if (parent && *parent != 0 && !parent_elsewhere) {
    parent_name = nameOf(heads, *parent);
    auto it = heads.find(static_cast<int32_t>(*parent));
    parent_down = it == heads.end() || (it->second.flags & kIffUp) == 0;
  }
  i.Flags = flagWords(flags, parent_down);
  std::string_view data;
  bool has_data = false;
  walk(info, 0, [&](uint16_t t, std::string_view v) {
    if (t == kInfoKind) i.Kind = detail::textOf(v);
    if (t == kInfoData) {
      data = v;
      has_data = true;
    }
  });
  if (i.Kind == "vlan" && has_data) {
    walk(data, 0, [&](uint16_t t, std::string_view v) {
      if (t == kVLANID && v.size() >= 2) i.VLANID = u16(v, 0);
    });
    i.VLANParent = parent_name;
  }
  // The 64-bit counters: received bytes third, sent bytes fourth, after
  // the packet counts; the 32-bit ones where a kernel gives only those.
  if (stats64.size() >= 32) {
    i.BytesIn = static_cast<int64_t>(u64(stats64, 16));
    i.BytesOut = static_cast<int64_t>(u64(stats64, 24));
  } else if (stats.size() >= 16) {
    i.BytesIn = u32(stats, 8);
    i.BytesOut = u32(stats, 12);
  }
  return i;
}

}  // namespace

std::vector<li::Interface> InterfacesOf(const std::vector<std::string>& links, const std::vector<std::string>& addrs) {
  const std::unordered_map<int32_t, linkHead> heads = linkHeads(links);
  std::vector<li::Interface> out;
  std::unordered_map<int32_t, size_t> at;  // index -> position in out
  for (const std::string& d : links) {
    if (d.size() < 16 || static_cast<unsigned char>(d[0]) == kBridge) continue;
    at[static_cast<int32_t>(u32(d, 4))] = out.size();
    out.push_back(interfaceOf(d, heads));
  }
  for (const std::string& d : addrs) {
    if (d.size() < 8) continue;
    const auto family = static_cast<unsigned char>(d[0]);
    if (family != kInet && family != kInet6) continue;
    auto it = at.find(static_cast<int32_t>(u32(d, 4)));
    if (it == at.end()) continue;
    // The local address, or the address where there is no local one
    // (IPv6 sends only that).
    std::string address, local;
    walk(d, 8, [&](uint16_t t, std::string_view v) {
      if (t == kAddrAddress) address = detail::ipText(v);
      if (t == kAddrLocal) local = detail::ipText(v);
    });
    li::Address a;
    a.Family = family == kInet ? "inet" : "inet6";
    a.Addr = !local.empty() ? local : address;
    a.Prefix = static_cast<unsigned char>(d[1]);
    a.Scope = scopeName(static_cast<unsigned char>(d[3]));
    out[it->second].Addresses.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const li::Interface& a, const li::Interface& b) { return a.Name < b.Name; });
  return out;
}

std::vector<li::Neighbor> NeighborsOf(const std::vector<std::string>& links, const std::vector<std::string>& neighbours) {
  const std::unordered_map<int32_t, linkHead> heads = linkHeads(links);
  std::vector<li::Neighbor> out;
  for (const std::string& d : neighbours) {
    if (d.size() < 12) continue;
    const auto family = static_cast<unsigned char>(d[0]);
    if (family != kInet && family != kInet6) continue;
    const uint32_t idx = u32(d, 4);
    const uint16_t state = u16(d, 8);
    const auto flags = static_cast<uint8_t>(d[10]);
    if ((state & kShownStates) == 0 && (flags & (kNtfProxy | kNtfExtLearned)) == 0) continue;
    li::Neighbor n;
    walk(d, 12, [&](uint16_t t, std::string_view v) {
      if (t == kNeighDst) n.Addr = detail::ipText(v);
      if (t == kNeighLLAddr) {
        auto it = heads.find(static_cast<int32_t>(idx));
        n.LLAddr = hardwareText(v, it != heads.end() ? it->second.type : 0);
      }
    });
    if (idx != 0) n.Interface = nameOf(heads, idx);
    n.State = neighbourState(state);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<li::Route> DefaultRoutesOf(const std::vector<std::string>& links, const std::vector<std::string>& routes) {
  const std::unordered_map<int32_t, linkHead> heads = linkHeads(links);
  std::vector<li::Route> out;
  for (const std::string& d : routes) {
    if (d.size() < 12 || static_cast<unsigned char>(d[0]) != kInet) continue;
    if (d[1] != 0 || (u32(d, 8) & kRouteCloned) != 0) continue;
    uint32_t table = static_cast<unsigned char>(d[4]);
    li::Route r;
    r.Dst = "default";
    walk(d, 12, [&](uint16_t t, std::string_view v) {
      switch (t) {
        case kRouteDst: r.Dst = detail::ipText(v) + "/0"; break;
        case kRouteOIF:
          if (v.size() >= 4) r.Dev = nameOf(heads, u32(v, 0));
          break;
        case kRouteGateway: r.Gateway = detail::ipText(v); break;
        case kRouteTable:
          if (v.size() >= 4) table = u32(v, 0);
          break;
        default: break;
      }
    });
    if (table != kMainTable) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zevra::netwatch
