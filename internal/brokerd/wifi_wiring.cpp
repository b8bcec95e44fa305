// The Wi-Fi step of the broker's wiring: the access point's settings from
// the configuration file, after the interfaces family, whose control gives
// the Wi-Fi port its LAN address.
#include <memory>
#include <utility>

#include "internal/broker/wifi/wifi.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireWiFi(Broker& b) {
  broker::wifi::WiFiConfig w = wifiSettings(b.conf);
  w.Logger = b.logger;
  w.Auditor = &b.auditor;
  w.Settled = &b.settled;
  w.Lan = wifiLanJoin(&b.roles);
  std::shared_ptr<broker::netctl::InterfacesControl> ifaces = b.ifaces;
  w.Ifaces = broker::wifi::WiFiIfaces{
      .Method = [ifaces](const std::string& port) { return ifaces->Method(port); },
      .SetStatic = [ifaces](const std::string& port, const std::string& addr, const std::string& actor,
                            const std::string& note) { return ifaces->SetStatic(port, addr, actor, note); }};
  base::errors::Result<std::shared_ptr<broker::commit::CommitManager>> mgr =
      broker::wifi::RegisterWiFiVerbs(b.registry, w);
  if (!mgr.ok()) return mgr.error();
  return base::errors::Error();
}

}  // namespace zevra::brokerd
