// This machine's short name and the IPv4 addresses at which the household
// reaches it, for the pages that tell people how to find it. On a router
// whose LAN ports the fleet side knows, only those ports count, so the
// internet-facing address is never offered.
#include "internal/api/here.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/api/routes.h"
#include "internal/base/net/udp.h"

namespace zevra::api {

namespace {

// Tunnels, containers and links to other namespaces: nobody at home
// reaches the machine through them.
constexpr std::string_view kNeverCounted[] = {"wg",  "tun",    "tap",   "veth", "podman",
                                             "cni", "docker", "virbr", "br-"};

bool counted(const ifaceAddrs& iface, const std::optional<std::set<std::string>>& lan) {
  if (!iface.Up || iface.Loop) return false;
  for (std::string_view p : kNeverCounted) {
    if (iface.Name.rfind(p, 0) == 0) return false;
  }
  return !lan.has_value() || lan->count(iface.Name) > 0;
}

std::vector<ifaceAddrs> systemIfaces() {
  Result<std::vector<base::net::Interface>> all = base::net::Interfaces();
  std::vector<ifaceAddrs> out;
  if (!all.ok()) return out;
  for (const base::net::Interface& i : *all) {
    ifaceAddrs a;
    a.Name = i.Name;
    a.Up = (i.Flags & base::net::kFlagUp) != 0;
    a.Loop = (i.Flags & base::net::kFlagLoopback) != 0;
    for (const base::net::Prefix& p : i.Addrs) a.Addrs.push_back(p.addr());
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::errors::Error::New("the host name could not be read");
  return std::string(buf);
}

struct hereReply {
  std::string name;
  std::optional<std::vector<std::string>> addresses;  // null when there is none
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("addresses", addresses);
  }
};

void handleHere(Server& s, http::ResponseWriter& w, http::Request&) {
  std::optional<std::set<std::string>> lan = s.fleetLAN();
  hereReply reply;
  Result<std::string> host = readHostname();
  if (host.ok()) reply.name = host->substr(0, host->find('.'));
  std::vector<std::string> addrs = homeAddresses(readIfaces(), lan);
  if (!addrs.empty()) reply.addresses = std::move(addrs);
  httpx::JSON(w, http::kStatusOK, reply);
}

}  // namespace

std::function<std::vector<ifaceAddrs>()> readIfaces = systemIfaces;
std::function<Result<std::string>()> readHostname = systemHostname;

std::vector<std::string> homeAddresses(const std::vector<ifaceAddrs>& ifaces,
                                       const std::optional<std::set<std::string>>& lan) {
  std::vector<std::string> main;
  std::vector<std::string> reserve;
  for (const ifaceAddrs& iface : ifaces) {
    if (!counted(iface, lan)) continue;
    for (const base::net::IP& ip : iface.Addrs) {
      if (!ip.Has4()) continue;
      base::net::IP v4 = ip.Unmap();
      (v4.IsLinkLocalUnicast() ? reserve : main).push_back(v4.String());
    }
  }
  std::vector<std::string> out = main.empty() ? std::move(reserve) : std::move(main);
  std::sort(out.begin(), out.end());
  return out;
}

void hereRoutes(httpx::Router& mux, Server& s) {
  mux.Handle("GET /api/hostname", s.authedAny({"nas.access", "zevra.admin"}, on(s, handleHere)));
}

}  // namespace zevra::api
