/*
 * Gives each interface one role with the reason as text, judged by its kind, its egress mark and
 * its first IPv4 address outside 127/8. Infer keeps the input order and tests WireGuard first,
 * then physical ports and VLANs, and calls the rest internal. In the second group the egress mark
 * outranks the address, so MarkEgress must have run before.
 */
#include "internal/base/json/json.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::linuxnetinfo {

namespace json = base::json;

namespace {

// The result points into i.Addresses and is valid only while that list is unchanged.
const Address* firstV4(const Interface& i) {
  for (const Address& a : i.Addresses) {
    if (a.Family == "inet" && a.Addr.rfind("127.", 0) != 0) return &a;
  }
  return nullptr;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool isPrivate(std::string_view a) {
  if (startsWith(a, "10.") || startsWith(a, "192.168.")) return true;
  if (startsWith(a, "169.254.")) return false;
  if (startsWith(a, "172.")) {
    std::string_view rest = a.substr(4);
    std::string_view second = rest.substr(0, rest.find('.'));
    // Nine digits at most keep v within an int.
    if (second.empty() || second.size() > 9) return false;
    int v = 0;
    for (char c : second) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 16 && v <= 31;
  }
  return false;
}

void Fact::JsonFields(json::Fields& f) {
  f("interface", Interface);
  f("role", Role);
  f("network", Network, json::kOmitEmpty);
  f("address", Address, json::kOmitEmpty);
  f("why", Why);
  f("vlan_id", VLANID, json::kOmitEmpty);
  f("vlan_parent", VLANParent, json::kOmitEmpty);
}

std::vector<Fact> Infer(const std::vector<Interface>& ifaces) {
  std::vector<Fact> out;
  for (const Interface& i : ifaces) {
    Fact f;
    f.Interface = i.Name;
    f.VLANID = i.VLANID;
    f.VLANParent = i.VLANParent;
    const Address* v4 = firstV4(i);
    // Internal interfaces do not call this, so their facts carry no address even when they have
    // one.
    auto from = [&] {
      if (v4 != nullptr) {
        f.Network = v4->Network();
        f.Address = v4->CIDR();
      }
    };
    if (i.IsWireGuard()) {
      f.Role = "tunnel";
      from();
      f.Why = "a wireguard tunnel";
    } else if (i.Physical() || i.IsVLAN()) {
      if (i.Egress) {
        f.Role = "wan";
        from();
        f.Why = "holds the default route";
      } else if (v4 != nullptr) {
        from();
        if (isPrivate(v4->Addr)) {
          f.Role = "lan";
          f.Why = "a private address on an interface that does not hold the default route";
        } else {
          f.Role = "unused";
          f.Why = "a public address but not the default route, which the zevra cannot account for";
        }
      } else {
        f.Role = "unused";
        // The flag is tested before the operational state because an interface that was not
        // brought up is not active either, and would otherwise be reported as lacking carrier.
        f.Why = !i.Up() ? "the interface has not been brought up" : i.Active() ? "no address configured" : "no carrier";
      }
    } else {
      f.Role = "internal";
      f.Why = "one of the kernel's own interfaces";
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zevra::linuxnetinfo
