// How the module reads the network (routing netlink, or ip where a test
// hands ip's output over), the line prober's loop, port speeds and the
// reachability probe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"
#include "internal/netprobe/netprobe.h"

namespace zevra::netmod {

using base::errors::Result;

// How the module reads links, addresses, neighbours and routes. Empty, as
// in the product: from routing netlink, in the module's own namespace,
// with no program started. Otherwise ip is run with the arguments and its
// JSON read: captured outputs of another machine in tests, and the real ip
// beside netlink in a namespace, which must give the same answers.
using IPRunner = std::function<Result<std::string>(const base::context::Context&, const std::vector<std::string>&)>;

// Runs ip with the arguments, no shell, within 5 s; a failed exit carries
// ip's standard error.
Result<std::string> runIP(const base::context::Context& ctx, const std::vector<std::string>& args);

// The IPv4 main table's default routes, as `ip -j route show default`
// lists them.
Result<std::vector<linuxnetinfo::Route>> defaultRoutes(const base::context::Context& ctx, const IPRunner& ip = {});

// This round's targets: the gateway, then the public resolvers (one that
// is the gateway is probed once, as the gateway).
std::vector<netprobe::Target> lineTargets(const std::string& gateway);
// Probes every 10 s until ctx ends; the first round at once.
void runLine(const base::context::Context& ctx, netprobe::Prober& line, const IPRunner& ip = {});

// The port's speed in Mbit/s from sys_net/<name>/speed, or 0.
int64_t portSpeed(const std::string& name, const std::string& sys_net = "/sys/class/net");

// One TCP attempt at target (host:port), or at port 53 of the default
// gateway when target is empty. Never fails: every outcome is an answer.
struct Reach {
  bool reachable = false;
  std::string target;
  std::string detail;
  void JsonFields(base::json::Fields& f);
};
Reach probeReach(const base::context::Context& ctx, const std::string& target, const IPRunner& ip = {});

}  // namespace zevra::netmod
