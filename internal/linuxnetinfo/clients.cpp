/*
 * Turns the neighbour table into a list of LAN clients, one per MAC address, in a steady order for
 * display. Clients builds the list; WithNames and WithTraffic then each take such a list and
 * return a copy with names or byte counts filled in, leaving their input as it was. Names are
 * matched by lower-case MAC, traffic by the exact text of an address.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/json/json.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::linuxnetinfo {

namespace json = base::json;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed: tolower is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of the client's first well-formed IPv4 address.
std::optional<uint32_t> primaryV4(const Client& c) {
  for (const ClientAddress& a : c.Addresses) {
    if (a.Family != "inet") continue;
    uint32_t v = 0;
    int parts = 0;
    bool ok = true;
    size_t start = 0;
    std::string_view s = a.Addr;
    for (;;) {
      size_t dot = s.find('.', start);
      std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // At most three digits reach stoi, so it cannot throw; the range check comes after.
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        ok = false;
        break;
      }
      int n = std::stoi(std::string(p));
      if (n > 255) {
        ok = false;
        break;
      }
      v = (v << 8) | static_cast<uint32_t>(n);
      ++parts;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (ok && parts == 4) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string familyOf(std::string_view addr) { return addr.find(':') == std::string_view::npos ? "inet" : "inet6"; }

void ClientAddress::JsonFields(json::Fields& f) {
  f("addr", Addr);
  f("family", Family);
  f("interface", Interface);
  f("state", State);
}

void Client::JsonFields(json::Fields& f) {
  f("mac", MAC);
  f("name", Name, json::kOmitEmpty);
  f("addresses", Addresses);
  f("bytes_in", BytesIn, json::kOmitEmpty);
  f("bytes_out", BytesOut, json::kOmitEmpty);
}

std::vector<Client> Clients(const std::vector<Neighbor>& neighbors, const std::vector<Fact>& facts) {
  // Neighbours on other interfaces are skipped, so without a fact of role "lan" the result is
  // empty.
  std::set<std::string> lans;
  for (const Fact& f : facts) {
    if (f.Role == "lan") lans.insert(f.Interface);
  }
  std::map<std::string, std::vector<ClientAddress>> by_mac;
  for (const Neighbor& n : neighbors) {
    if (!n.Present() || lans.count(n.Interface) == 0) continue;
    // Lower-casing the key merges entries that differ just in the case of their MAC.
    by_mac[lower(n.LLAddr)].push_back(ClientAddress{n.Addr, familyOf(n.Addr), n.Interface, n.State});
  }
  std::vector<Client> out;
  for (auto& [mac, addrs] : by_mac) {
    std::stable_sort(addrs.begin(), addrs.end(), [](const ClientAddress& a, const ClientAddress& b) {
      if (a.Family != b.Family) return a.Family == "inet";
      return a.Addr < b.Addr;
    });
    Client c;
    c.MAC = mac;
    c.Addresses = std::move(addrs);
    out.push_back(std::move(c));
  }
  std::vector<std::optional<uint32_t>> keys;
  // Positions are sorted in place of the clients, so keys[i] keeps belonging to out[i] while the
  // sort runs.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    keys.push_back(primaryV4(out[i]));
  }
  // Clients with an IPv4 address come first, by its value; ties and those without one fall back to
  // the MAC, which is unique here.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a].has_value() != keys[b].has_value()) return keys[a].has_value();
    if (keys[a] && *keys[a] != *keys[b]) return *keys[a] < *keys[b];
    return out[a].MAC < out[b].MAC;
  });
  std::vector<Client> sorted;
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::vector<Client> WithNames(const std::vector<Client>& clients, const std::map<std::string, std::string>& names) {
  if (names.empty()) return clients;
  std::vector<Client> out = clients;
  for (Client& c : out) {
    // The keys of names must be lower case already, or they are not found.
    auto it = names.find(lower(c.MAC));
    if (it != names.end()) c.Name = it->second;
  }
  return out;
}

std::vector<Client> WithTraffic(const std::vector<Client>& clients, const std::map<std::string, uint64_t>& in,
                                const std::map<std::string, uint64_t>& out_bytes) {
  if (in.empty() && out_bytes.empty()) return clients;
  std::vector<Client> out = clients;
  for (Client& c : out) {
    uint64_t bin = 0, bout = 0;
    // Tells no counter at all from a count of zero: a client seen in just one map gets 0 for the
    // other direction, one seen in neither keeps its fields.
    bool found = false;
    for (const ClientAddress& a : c.Addresses) {
      if (auto it = in.find(a.Addr); it != in.end()) {
        bin += it->second;
        found = true;
      }
      if (auto it = out_bytes.find(a.Addr); it != out_bytes.end()) {
        bout += it->second;
        found = true;
      }
    }
    if (found) {
      c.BytesIn = bin;
      c.BytesOut = bout;
    }
  }
  return out;
}

}  // namespace zevra::linuxnetinfo
