// The VPN module's broker side: what switching module "vpn" off and on
// does to the tunnel, its removal with the module's settings, the tunnel
// at the broker's start, and whether a caller reaches the machine through
// the tunnel, so that nothing cuts the caller's own connection.
//
// Two markers in the state folder carry what must survive a restart: the
// administrator took the tunnel down ("down-by-person"), and the tunnel was
// up when VPN was switched off ("resume-on-enable").
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/ip.h"
#include "internal/broker/firewall/router_module.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/wgstate/wgstate.h"
#include "internal/durable/durable.h"

namespace zevra::broker::vpn {

namespace fs = base::fs;
using base::format::Format;

namespace {

// A peer counts as using the tunnel in effect() if it was connected within this time.
constexpr Duration kUsingWithin = 180 * base::time::kSecond;

// Removes a marker; absence is fine, anything else is said.
void removeMarker(const std::string& path, const base::log::Logger& log) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log.Warnf("%v", fs::PathError("remove", path, errno));
}

// Strictly earlier, with nanoseconds deciding within the same second: 5.2 s is before 5.7 s, and
// equal times give false.
bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::string throughTunnel(const std::string& addr, const std::string& action) {
  return Format(
      "you are connected through this tunnel (from %s), so %s would cut you off with nothing able to undo it; do it "
      "from the local network instead",
      addr, action);
}

// The paths are worked out from cfg_ after its defaults are in, which needs cfg_ to be declared
// ahead of them in the class, since members are initialised in declaration order.
vpnModule::vpnModule(WireguardConfig cfg, std::shared_ptr<commit::CommitManager> mgr)
    : cfg_(withDefaults(std::move(cfg))),
      mgr_(std::move(mgr)),
      confPath_(cfg_.confPath()),
      wgQuick_(cfg_.wgQuick()),
      wgBin_(cfg_.wg()) {}

// Without a gate there is nothing to switch VPN off, so it counts as on.
bool vpnModule::vpnOn() const { return cfg_.Gate == nullptr || cfg_.Gate->Enabled("vpn"); }

std::string vpnModule::downMarker() const { return fs::Join(cfg_.StateDir, "down-by-person"); }
std::string vpnModule::resumeMarker() const { return fs::Join(cfg_.StateDir, "resume-on-enable"); }

bool vpnModule::isUp(const Context& ctx) const {
  return server::runTool(ctx, wgBin_, {"show", cfg_.Interface}).err.ok();
}

// Succeeds whenever the interface is gone at the end, even if wg-quick complained on the way.
// Direct deletion is tried only when wg-quick failed and the interface is still there.
errors::Error vpnModule::down(const Context& ctx) const {
  combined c = runCombined(ctx, server::outside({wgQuick_, "down", cfg_.Interface}), kWgQuickLimit);
  if (!c.err.ok() && isUp(ctx)) (void)server::runTool(ctx, cfg_.ip(), {"link", "delete", "dev", cfg_.Interface});
  if (!isUp(ctx)) return errors::Error();
  return base::format::Errorf("the tunnel is still up: %s", failureText(c));
}

// Recording is best effort: a failure is logged and not returned, because the tunnel is already
// down by then. Passing false clears the marker, so the next start may bring the tunnel up.
void vpnModule::recordDown(bool down) const {
  if (down) {
    errors::Error err = fs::MkdirAll(cfg_.StateDir, 0700);
    if (err.ok()) err = durable::WriteFile(downMarker(), "down\n", 0600);
    if (!err.ok()) {
      cfg_.log().Warnf("the tunnel was taken down, and that could not be recorded, so it comes up at the next start: %v",
                       err);
    }
    return;
  }
  removeMarker(downMarker(), cfg_.log());
}

// The marker holds only while it is at least as new as the configuration. Marked at 10:00 with a
// file from 09:00, the tunnel stays down; once the file is rewritten at 11:00 the marker no longer
// counts. Equal times still hold it down.
bool vpnModule::heldDown() const {
  struct stat marker {};
  if (::stat(downMarker().c_str(), &marker) != 0) return false;
  struct stat conf {};
  // With no configuration to compare against, the marker stands.
  if (::stat(confPath_.c_str(), &conf) != 0) return true;
  return !earlier(marker.st_mtim, conf.st_mtim);
}

// True when the configuration sets no listening port, or cannot be read at all; ports() then
// announces nothing.
bool vpnModule::dialsOutOnly() const {
  errors::Result<std::string> text = fs::ReadFile(confPath_);
  if (!text.ok()) return true;
  wgconf::Parsed parsed;
  (void)wgconf::Parse(*text, &parsed);
  return parsed.Config.ListenPort <= 0;
}

// Words what disabling would do, by the number of devices recently connected. It is empty when the
// tunnel is down or the tool fails, as there is then nothing to warn about.
std::string vpnModule::effect(const Context& ctx) const {
  server::ToolRun r = server::runTool(ctx, wgBin_, {"show", cfg_.Interface, "dump"});
  if (!r.err.ok()) return "";
  wgstate::Interface iface = wgstate::ParseDump(cfg_.Interface, r.text);
  const Time now = cfg_.clock().Now();
  int using_it = 0;
  for (const wgstate::Peer& p : iface.Peers) {
    if (p.ConnectedWithin(kUsingWithin, now)) ++using_it;
  }
  if (using_it == 0) return "The tunnel is up. Disabling VPN takes it down; enabling it again brings it back.";
  if (using_it == 1) {
    return "The tunnel is up and 1 device is using it. Disabling VPN takes it down and that device loses it until VPN "
           "is enabled again.";
  }
  return Format(
      "The tunnel is up and %d devices are using it. Disabling VPN takes it down and they lose it until VPN is enabled "
      "again.",
      using_it);
}

// Gives the reason VPN may not be disabled now, or an empty string when it may. The caller's route
// matters only while the tunnel is up, so it is looked up only then.
std::string vpnModule::checkDisable(const Context& ctx, const proto::Actor& actor) const {
  if (mgr_ != nullptr && fileExists(fs::Join(cfg_.StateDir, "pending.json"))) {
    return "a change to the tunnel is waiting to be confirmed; keep it or put it back first";
  }
  if (isUp(ctx)) {
    auto [addr, through] = arrivedThroughTunnel(ctx, actor.RemoteAddr);
    if (through) return throughTunnel(addr, "disabling VPN");
  }
  return "";
}

// The resume marker is written before anything is taken down: if that fails, the tunnel is
// untouched, and if the broker stops half-way, the marker still tells enable() to bring the tunnel
// back. A tunnel that was already down gets no marker and so is not started by a later enable.
errors::Error vpnModule::disable(const Context& ctx) const {
  const bool was_up = isUp(ctx);
  if (was_up) {
    ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(cfg_.StateDir, 0700));
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(resumeMarker(), "up\n", 0600));
  }
  // A split tunnelling failure is only logged, so it cannot keep the tunnel from going down.
  if (cfg_.PauseSplit) {
    if (errors::Error err = cfg_.PauseSplit(ctx); !err.ok()) cfg_.log().Warnf("disabling VPN: split tunnelling: %v", err);
  }
  if (was_up) {
    if (errors::Error err = down(ctx); !err.ok()) {
      // The tunnel is still up, so the marker is withdrawn and split tunnelling resumed, which
      // puts back the state before the attempt.
      removeMarker(resumeMarker(), cfg_.log());
      if (cfg_.ResumeSplit) (void)cfg_.ResumeSplit(ctx);
      return err;
    }
    // Anything the tunnel's going down let split tunnelling put back.
    if (cfg_.PauseSplit) (void)cfg_.PauseSplit(ctx);
    cfg_.log().Printf("VPN disabled: tunnel %s taken down; its configuration is kept", cfg_.Interface);
  }
  return errors::Error();
}

// Returns the problems as text, empty when all went well. Only the marker left by disable() leads
// to bringing the tunnel up; split tunnelling is resumed with or without it.
std::string vpnModule::enable(const Context& ctx) const {
  std::string problem;
  if (fileExists(resumeMarker())) {
    // A tunnel that is already up, or whose configuration has gone, needs no start; the marker is
    // then just cleared.
    if (fileExists(confPath_) && !isUp(ctx)) {
      combined up = runCombined(ctx, server::outside({wgQuick_, "up", cfg_.Interface}), kWgQuickLimit);
      if (!up.err.ok()) {
        problem = "the tunnel did not come back up: " + failureText(up);
      } else {
        cfg_.log().Printf("VPN enabled: tunnel %s brought back up", cfg_.Interface);
      }
    }
    // Removed only after the attempt, so a broker stopped in the middle finds the marker at its
    // next start and holdDownIfDisabled() finishes the work.
    removeMarker(resumeMarker(), cfg_.log());
  }
  if (cfg_.ResumeSplit) {
    if (errors::Error err = cfg_.ResumeSplit(ctx); !err.ok()) {
      // Both problems are kept, joined with "; " when the tunnel also failed to come up.
      return problem + (problem.empty() ? "" : "; ") + "split tunnelling did not apply: " + err.message();
    }
  }
  return problem;
}

// Reports the port the running interface really listens on, not the one in the file. A tunnel that
// only dials out is left out first, because WireGuard gives it an arbitrary port that nobody needs
// to reach.
std::vector<nftconf::HostService> vpnModule::ports() const {
  if (dialsOutOnly()) return {};
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 3 * base::time::kSecond);
  server::ToolRun r = server::runTool(ctx, wgBin_, {"show", cfg_.Interface, "listen-port"});
  cancel();
  if (!r.err.ok()) return {};
  std::string_view text = base::format::TrimSpace(r.text);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be one number from 1 to 65535: "51820" passes, while "51820x", "0" and an
  // empty answer yield no service.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return {};
  return {nftconf::HostService{
      .Name = "WireGuard", .Proto = "udp", .Port = std::to_string(port), .Scope = "anywhere", .Module = "vpn"}};
}

// The text lists what was removed even when there is an error, so a partial removal can be told in
// full.
std::pair<std::string, errors::Error> vpnModule::purge(const Context& ctx) const {
  removal r = deleteTunnel(ctx, mgr_.get(), confPath_, wgQuick_, wgBin_, cfg_);
  if (!r.problems.empty()) return {joined(r.removed, ", "), errors::Error::New(joined(r.problems, "; "))};
  if (r.removed.empty()) return {"there was no tunnel configured", errors::Error()};
  return {joined(r.removed, ", "), errors::Error()};
}

// Brings the tunnel in line with the module's switch. When VPN is on, only a leftover resume
// marker leads to action; when it is off, a running tunnel is taken down. This path writes no
// resume marker of its own.
void vpnModule::holdDownIfDisabled(const Context& ctx) const {
  if (vpnOn()) {
    if (!fileExists(resumeMarker())) return;
    cfg_.log().Print("the VPN is enabled and was left half-way; bringing the tunnel back");
    if (std::string problem = enable(ctx); !problem.empty()) cfg_.log().Warnf("VPN: %s", problem);
    return;
  }
  if (!isUp(ctx)) return;
  if (errors::Error err = down(ctx); !err.ok()) {
    cfg_.log().Warnf("the VPN module is disabled and tunnel %s is up, and taking it down failed: %v", cfg_.Interface,
                     err);
    return;
  }
  cfg_.log().Printf("the VPN module is disabled, so tunnel %s, which was up, was taken down", cfg_.Interface);
}

// Retries until the tunnel is up, there is no reason left to start it, or the context ends. It
// blocks between attempts, so the caller must allow for a long run.
void vpnModule::upAtStart(const Context& ctx) const {
  const Duration period = cfg_.UpRetry > Duration() ? cfg_.UpRetry : 30 * base::time::kSecond;
  for (int attempt = 0;; ++attempt) {
    // The switch, the marker and the file are checked again on every round, since any of them may
    // change during the wait.
    if (!vpnOn()) return;
    const bool held = heldDown();
    if (!fileExists(confPath_) || held || isUp(ctx)) {
      if (attempt == 0 && held) {
        cfg_.log().Printf("tunnel %s stays down at start: it was taken down on the VPN page", cfg_.Interface);
      }
      return;
    }
    combined up = runCombined(ctx, server::outside({wgQuick_, "up", cfg_.Interface}), kWgQuickLimit);
    if (up.err.ok()) {
      cfg_.log().Printf("tunnel %s brought up at start", cfg_.Interface);
      if (cfg_.ResumeSplit) {
        if (errors::Error err = cfg_.ResumeSplit(ctx); !err.ok()) {
          cfg_.log().Warnf("VPN: split tunnelling did not apply: %v", err);
        }
      }
      if (cfg_.Gate != nullptr) cfg_.Gate->tellChanged(ctx);
      return;
    }
    // A failed start can leave the interface behind; unless it is cleared, the next round would
    // see the tunnel as up and stop trying.
    if (isUp(ctx)) (void)down(ctx);
    // Only the first failure is logged, so a long outage does not fill the log with the same line.
    if (attempt == 0) {
      cfg_.log().Printf("tunnel %s did not come up at start, trying again every %s: %s", cfg_.Interface, period,
                        failureText(up));
    }
    // Sleep returns false when the context ends first, and that ends the retries.
    if (!base::context::Sleep(ctx, period, cfg_.clock())) return;
  }
}

// Asks the kernel which device it would use to reach the address; "-o" keeps each answer on one
// line for parsing.
errors::Result<std::string> vpnModule::kernelRoute(const Context& ctx, const std::string& addr) const {
  server::ToolRun r = server::runTool(ctx, cfg_.ip(), {"-o", "route", "get", addr});
  if (!r.err.ok()) return r.err;
  return firewall::routeDev(r.text);
}

// Returns the caller's address and true when a reply would leave by the tunnel, or when the
// address lies in the stored model's ranges. A remote that does not parse as an address gives
// false.
std::pair<std::string, bool> vpnModule::arrivedThroughTunnel(const Context& ctx, const std::string& remote) const {
  auto [text, ok] = firewall::parseRemote(remote);
  if (!ok) return {"", false};
  std::optional<base::net::IP> addr = base::net::IP::Parse(text);
  if (!addr) return {"", false};
  const std::string shown = addr->String();
  // A configured RouteVia takes the place of the kernel query.
  errors::Result<std::string> dev = cfg_.RouteVia ? cfg_.RouteVia(ctx, shown) : kernelRoute(ctx, shown);
  if (!dev.ok()) {
    cfg_.log().Warnf("could not ask which way a reply to %s goes: %v; judging by the tunnel's addresses alone", shown,
                     dev.error());
  } else if (*dev == cfg_.Interface) {
    return {shown, true};
  }
  if (mgr_ == nullptr) return {"", false};
  errors::Result<wgconf::Config> model = loadWGModel(mgr_.get());
  if (!model.ok()) return {"", false};
  std::vector<std::string> prefixes = model->Addresses;
  // The tunnel's own addresses and the peers' allowed ranges are checked together, so a device
  // counts even if the route lookup failed or named another device.
  for (const wgconf::Peer& p : model->Peers) prefixes.insert(prefixes.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
  for (const std::string& entry : prefixes) {
    std::optional<base::net::Prefix> p = base::net::Prefix::Parse(base::format::TrimSpace(entry));
    if (!p || p->bits() == 0) continue;
    if (p->Masked().Contains(*addr)) return {shown, true};
  }
  return {"", false};
}

modgate::ModuleHooks vpnModule::hooks() const {
  modgate::ModuleHooks h;
  // Each hook captures its own copy of the module, so the hooks stay valid after this object is
  // gone. The commit manager is shared between the copies.
  const vpnModule m = *this;
  h.Effect = [m](const Context& ctx) { return m.effect(ctx); };
  h.CheckDisable = [m](const Context& ctx, const proto::Actor& a) { return m.checkDisable(ctx, a); };
  h.Disable = [m](const Context& ctx) { return m.disable(ctx); };
  h.Ports = [m] { return m.ports(); };
  h.Enable = [m](const Context& ctx) { return m.enable(ctx); };
  h.Purge = [m](const Context& ctx) { return m.purge(ctx); };
  return h;
}

}  // namespace zevra::broker::vpn
