// The readers the module's routes and tasks share: interfaces and their
// roles, neighbours, the LAN client list with names, identities and
// traffic, the machine's own networks and addresses, and the interface
// counters. They keep no state: every call reads routing netlink (or runs
// ip) and files afresh.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/devid/devid.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"
#include "internal/netmod/accounting.h"
#include "internal/netmod/line.h"

namespace zevra::netmod {

using base::errors::Error;

struct Overview {
  std::vector<linuxnetinfo::Interface> interfaces;
  std::vector<linuxnetinfo::Fact> facts;
};
Result<Overview> overview(const base::context::Context& ctx, const IPRunner& ip = {});
Result<std::vector<linuxnetinfo::Neighbor>> neighbors(const base::context::Context& ctx, const IPRunner& ip = {});

// MAC to host name from a dnsmasq lease file; nothing (and no error) for
// an empty path or a file that does not exist.
Result<std::optional<std::map<std::string, std::string>>> leaseNames(const std::string& path);

struct ClientList {
  std::vector<linuxnetinfo::Client> clients;
  std::vector<linuxnetinfo::Fact> facts;
};
// On a failure after the overview, the facts come with the error in
// *facts_on_error.
Result<ClientList> readClients(const base::context::Context& ctx, const std::string& lease_file, accountant* acct,
                               const base::log::Logger& logger, const IPRunner& ip = {},
                               std::vector<linuxnetinfo::Fact>* facts_on_error = nullptr);

// A client with its device identity beside its own members.
struct clientView {
  linuxnetinfo::Client client;
  std::optional<devid::Identity> device;
};
std::string marshalClientView(const clientView& v);
std::vector<clientView> withDevices(const std::vector<linuxnetinfo::Client>& clients, devid::Identifier* id);

// The LAN networks ("lan"), or else the networks the machine sits on
// ("network").
std::pair<std::vector<std::string>, std::string> hostNetworks(const std::vector<linuxnetinfo::Fact>& facts);
std::vector<std::string> ownAddresses();

// A name safe to build a /sys path from.
bool validIfaceName(std::string_view name);
Result<std::pair<uint64_t, uint64_t>> ifaceCounters(const std::string& name,
                                                    const std::string& sys_net = "/sys/class/net");
Result<uint64_t> readCounter(const std::string& path);

}  // namespace zevra::netmod
