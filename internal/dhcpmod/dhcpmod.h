// The DHCP module's own parts beside the frame: the pool arithmetic, the
// overview of the pool and its leases with what is known of each device,
// and the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/devid/devid.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"
#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"

namespace zevra::dhcpmod {

namespace json = base::json;

// An IPv4 address (also in IPv4-mapped IPv6 form) as a number.
std::optional<uint32_t> ipv4(const std::string& text);
// The number of addresses from..to; 0 when either is not IPv4 or to lies
// before from.
int64_t poolSize(const std::string& from, const std::string& to);
bool inPool(const std::string& addr, const std::string& from, const std::string& to);

// Each lease as the overview lists it: its own members, then "device" when
// the identifier (nullptr: none) knows anything of the device behind it.
json::Array withDevices(const std::vector<dnsmasqleases::Lease>& leases, devid::Identifier* id);

// GET /health aside, every route of the module. id outlives the router.
void Routes(httpx::Router& r, const moduleframe::Env& env, devid::Identifier* id);

}  // namespace zevra::dhcpmod
