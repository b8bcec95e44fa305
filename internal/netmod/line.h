// The module's runs of ip, the line prober's loop, port speeds and the
// reachability probe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/netprobe/netprobe.h"

namespace zevra::netmod {

using base::errors::Result;

// How the module runs ip: the real program in the product, captured
// outputs of another machine in tests.
using IPRunner = std::function<Result<std::string>(const base::context::Context&, const std::vector<std::string>&)>;

// Runs ip with the arguments, no shell, within 5 s; a failed exit carries
// ip's standard error.
Result<std::string> runIP(const base::context::Context& ctx, const std::vector<std::string>& args);

// This round's targets: the gateway, then the public resolvers (one that
// is the gateway is probed once, as the gateway).
std::vector<netprobe::Target> lineTargets(const std::string& gateway);
// Probes every 10 s until ctx ends; the first round at once.
void runLine(const base::context::Context& ctx, netprobe::Prober& line, const IPRunner& ip = runIP);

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
Reach probeReach(const base::context::Context& ctx, const std::string& target, const IPRunner& ip = runIP);

}  // namespace zevra::netmod
