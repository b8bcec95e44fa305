// The Wi-Fi step of the broker's wiring: the access point's settings from
// the configuration file, after the interfaces family, whose control gives
// the Wi-Fi port its LAN address.
#include <memory>
#include <utility>

#include "internal/base/fs/path.h"
#include "internal/broker/wifi/wifi.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireWiFi(Broker& b) {
  const conf::Conf& c = b.conf;
  broker::wifi::WiFiConfig w;
  w.ConfPath = c.Str("hostapd_conf", "/etc/hostapd/hostapd.conf");
  w.StateDir = c.Str("wifi_state_dir", "/var/db/zevra/wifi");
  w.Logger = b.logger;
  w.Auditor = &b.auditor;
  w.Settled = &b.settled;
  w.BootConfig = c.Str("boot_config", "/boot/firmware/config.txt");
  w.SysRoot = base::fs::Join(c.Str("sys_root", "/"), "sys");
  broker::server::NetRoles* roles = &b.roles;
  w.Lan = [roles] { return std::make_pair(roles->Lan(), roles->LanAddr()); };
  std::shared_ptr<broker::netctl::InterfacesControl> ifaces = b.ifaces;
  w.Ifaces = broker::wifi::WiFiIfaces{
      .Method = [ifaces](const std::string& port) { return ifaces->Method(port); },
      .SetStatic = [ifaces](const std::string& port, const std::string& addr, const std::string& actor,
                            const std::string& note) { return ifaces->SetStatic(port, addr, actor, note); }};
  w.InterfacesDir =
      base::fs::Join(base::fs::Dir(c.Str("interfaces_conf", "/etc/network/interfaces")), "interfaces.d");
  base::errors::Result<std::shared_ptr<broker::commit::CommitManager>> mgr =
      broker::wifi::RegisterWiFiVerbs(b.registry, w);
  if (!mgr.ok()) return mgr.error();
  return base::errors::Error();
}

}  // namespace zevra::brokerd
