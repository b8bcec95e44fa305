/*
 * Probes the internet line and answers related questions about it. runLine() finds the default
 * gateway before each round and has the prober measure it along with public addresses;
 * probeReach() makes a single TCP attempt at a given target or the gateway. Both get routes from
 * defaultRoutes(), which uses the given runner or, without one, netwatch.
 */
#include "internal/netmod/line.h"

#include <errno.h>

#include <fstream>
#include <sstream>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/sync.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::netmod {

namespace exec = base::exec;
using namespace std::chrono_literals;

Result<std::string> runIP(const base::context::Context& ctx, const std::vector<std::string>& args) {
  auto [limited, cancel] = base::context::WithTimeout(ctx, base::time::Duration(5s));
  exec::Command cmd;
  cmd.argv = {"ip"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = exec::Run(limited, cmd);
  cancel();
  if (!out.ok()) return out.error();
  if (!out->Err().ok()) {
    // The command's stderr is added only if it exited by itself; otherwise the plain error is
    // returned.
    if (out->exit.Exited()) return base::format::Errorf("%w: %s", out->Err(), out->stderr_data);
    return out->Err();
  }
  return out->stdout_data;
}

Result<std::vector<linuxnetinfo::Route>> defaultRoutes(const base::context::Context& ctx, const IPRunner& ip) {
  if (!ip) return netwatch::ReadDefaultRoutes();
  auto text = ip(ctx, {"-j", "route", "show", "default"});
  if (!text.ok()) return text.error();
  return linuxnetinfo::ParseRouteShow(*text);
}

std::vector<netprobe::Target> lineTargets(const std::string& gateway) {
  std::vector<netprobe::Target> out;
  if (!gateway.empty()) out.push_back({gateway, "gateway"});
  for (const std::string& p : netprobe::Public) {
    // A gateway that is also one of the public addresses is probed once, as the gateway.
    if (p != gateway) out.push_back({p, "internet"});
  }
  return out;
}

void runLine(const base::context::Context& ctx, netprobe::Prober& line, const IPRunner& ip) {
  base::sync::Ticker tick(base::time::Duration(10s));
  // The first round runs at once, then the ticker sets the pace. A failed route read leaves the
  // gateway empty, so that round covers only the public addresses.
  do {
    std::string gateway;
    auto routes = defaultRoutes(ctx, ip);
    if (routes.ok()) gateway = linuxnetinfo::DefaultGateway(*routes);
    line.Round(ctx, lineTargets(gateway), std::chrono::system_clock::now());
  } while (tick.Wait(ctx));
}

int64_t portSpeed(const std::string& name, const std::string& sys_net) {
  // The name becomes part of a path, so a slash or dot, which could lead out of sys_net, gives 0.
  // So does a name like eth0.5.
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) return 0;
  std::ifstream in(sys_net + "/" + name + "/speed");
  if (!in) return 0;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  const char* ws = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return 0;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  // Eighteen digits always fit in int64_t, so stoll cannot overflow. A minus sign is not a digit,
  // so "-1" gives 0.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(text);
}

void Reach::JsonFields(base::json::Fields& f) {
  f("reachable", reachable);
  f("target", target, base::json::kOmitEmpty);
  f("detail", detail, base::json::kOmitEmpty);
}

Reach probeReach(const base::context::Context& ctx, const std::string& probe, const IPRunner& ip) {
  Reach r;
  std::string target = probe;
  if (target.empty()) {
    auto routes = defaultRoutes(ctx, ip);
    std::string gw = routes.ok() ? linuxnetinfo::DefaultGateway(*routes) : "";
    // An IPv6 gateway needs brackets to keep its colons apart from the port: fe80::1 becomes
    // [fe80::1]:53.
    if (!gw.empty()) target = gw.find(':') == std::string::npos ? gw + ":53" : "[" + gw + "]:53";
  }
  if (target.empty()) {
    r.detail = "there is no default route, so there is nothing to reach";
    return r;
  }
  r.target = target;
  auto conn = base::net::DialContext(ctx, "tcp", target, base::time::Duration(2s));
  if (conn.ok()) {
    (void)conn->Close();
    r.reachable = true;
    return r;
  }
  // A refusal is itself an answer, so the target counts as reachable although the port is closed.
  if (base::fs::ErrnoOf(conn.error()) == ECONNREFUSED) {
    r.reachable = true;
    r.detail = "the host answered but is not listening on that port";
    return r;
  }
  r.detail = conn.error().message();
  return r;
}

}  // namespace zevra::netmod
