// The line-sharing and usage-counting steps of the broker's wiring. Both
// ask the firewall settings, at every use, whether this machine routes the
// household and which ports face the LAN and the internet, so that a Router
// switch is seen at once.
#include "internal/broker/shaping/shaping.h"
#include "internal/brokerd/brokerd.h"
#include "internal/brokerd/settings.h"

namespace zevra::brokerd {

base::errors::Error wireShaping(Broker& b) {
  const broker::firewall::FirewallConfig* fw = &b.fwCfg;
  broker::shaping::ShapingConfig sc = shapingSettings(b.conf);
  sc.Available = [fw] { return fw->RoutesDevices(); };
  sc.Wan = [fw](const base::context::Context& ctx) { return fw->Uplink(ctx); };
  sc.Lan = [fw] { return fw->Lan(); };
  sc.Logger = b.logger;
  sc.StartTask = taskStarter(b);
  return broker::shaping::RegisterShapingVerbs(b.registry, sc);
}

base::errors::Error wireUsage(Broker& b) {
  const broker::firewall::FirewallConfig* fw = &b.fwCfg;
  broker::shaping::UsageConfig uc = usageSettings(b.conf);
  uc.Available = [fw] { return fw->RoutesDevices(); };
  uc.Lan = [fw] { return fw->Lan(); };
  uc.Logger = b.logger;
  return broker::shaping::RegisterUsageVerbs(b.registry, uc);
}

}  // namespace zevra::brokerd
