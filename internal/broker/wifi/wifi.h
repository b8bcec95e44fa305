// The Wi-Fi family: the machine's radio as the household's access point,
// run by hostapd. "wifi.state" reports what the radio can do and who is on
// it; the "wifi.conf" commit verbs install hostapd's file provisionally.
//
// Before a commit the family makes sure hostapd can start at all: the unit
// unmasked and enabled, the radio's soft block lifted and, when the Wi-Fi
// port is the LAN, a fixed LAN address on it. Those steps stay done when
// the commit is refused or undone later: they only make hostapd startable,
// and undoing them would leave a kept access point unable to come back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"
#include "internal/hostapdconf/hostapdconf.h"

namespace zevra::broker::wifi {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;

// What the family asks of the interfaces family.
struct WiFiIfaces {
  std::function<std::string(const std::string& port)> Method;
  std::function<errors::Error(const std::string& port, const std::string& addr, const std::string& actor,
                              const std::string& note)>
      SetStatic;
};

struct WiFiConfig {
  std::string ConfPath = "/etc/hostapd/hostapd.conf";  // hostapd_conf
  std::string StateDir = "/var/db/zevra/wifi";         // wifi_state_dir
  std::optional<base::log::Logger> Logger;
  server::Auditor* Auditor = nullptr;
  server::settledFeed* Settled = nullptr;
  // The programs; empty: found on the search path.
  std::string Systemctl;
  std::string Iw;
  std::string Rfkill;
  std::string SysRoot = "/sys";
  std::string BootConfig = "/boot/firmware/config.txt";  // boot_config
  // The LAN port and its address; absent: the Wi-Fi is never the LAN.
  std::function<std::pair<std::string, std::string>()> Lan;
  std::optional<WiFiIfaces> Ifaces;
  // Further interfaces files, which may set the Wi-Fi port up too.
  std::string InterfacesDir;
  base::time::Clock* Now = nullptr;
  // How long hostapd gets before it is tested; zero: 3 s.
  base::time::Duration Settle{};
  // The manager's commands run through this; absent: the broker's.
  commit::RunToolFn RunTool;

  std::string systemctl() const { return Systemctl.empty() ? "systemctl" : Systemctl; }
  std::string iw() const { return Iw.empty() ? "iw" : Iw; }
  std::string rfkill() const { return Rfkill.empty() ? "rfkill" : Rfkill; }

  // The first interface in name order with a radio: (port, phy), or two
  // empty texts.
  std::pair<std::string, std::string> radioPort() const;
  std::optional<hostapdconf::Radio> radio(const Context& ctx, const std::string& phy) const;
  // (soft-blocked, hard-blocked) of any wlan rfkill device.
  std::pair<bool, bool> blocked() const;
  errors::Error unblock(const Context& ctx) const;
  bool disabledAtBoot() const;
  bool active(const Context& ctx, const std::string& unit) const;
  // The file in InterfacesDir that also names port, or empty.
  std::string otherStanza(const std::string& port) const;
  errors::Error prepare(const Context& ctx, const std::string& actor, const hostapdconf::Settings& s) const;
  // The shell text that tests hostapd once it has had Settle.
  std::string verifyText() const;
};

// What the family's render step gives: the commit verbs' record and the
// settings it rendered (iface filled in).
struct renderedWiFi {
  commitverbs::rendered r;
  hostapdconf::Settings settings;
};
renderedWiFi renderWiFi(const Context& ctx, const WiFiConfig& cfg, const json::Raw& args);

// "wifi.state" and the "wifi.conf" commit verbs; the manager, for the
// start-up.
errors::Result<std::shared_ptr<commit::CommitManager>> RegisterWiFiVerbs(server::Registry& reg,
                                                                         const WiFiConfig& cfg);

}  // namespace zevra::broker::wifi
