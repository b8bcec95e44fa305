// The line-sharing and usage-counting steps of the broker's wiring. Both
// ask the firewall settings, at every use, whether this machine routes the
// household and which ports face the LAN and the internet, so that a Router
// switch is seen at once.
#include "internal/broker/shaping/shaping.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {

base::errors::Error wireShaping(Broker& b) {
  const conf::Conf& c = b.conf;
  const broker::firewall::FirewallConfig* fw = &b.fwCfg;
  const auto routes = [fw] { return fw->RoutesDevices(); };
  const auto lan = [fw] { return fw->Lan(); };

  broker::shaping::ShapingConfig sc;
  sc.StateDir = c.Str("fw_state_dir", "/var/db/zevra/fw");
  sc.NftPath = c.Str("nft_path", "");
  sc.IPPath = c.Str("ip_path", "");
  sc.TcPath = c.Str("tc_path", "");
  sc.Available = routes;
  sc.Wan = [fw](const base::context::Context& ctx) { return fw->Uplink(ctx); };
  sc.Lan = lan;
  sc.SpeedTest = c.Str("speedtest_url", std::string(broker::shaping::kDefaultSpeedTest));
  sc.MeasureFor = 10 * base::time::kSecond;
  sc.Every = 30 * base::time::kSecond;
  sc.Logger = b.logger;
  sc.StartTask = taskStarter(b);
  ZEVRA_RETURN_IF_ERROR(broker::shaping::RegisterShapingVerbs(b.registry, sc));

  broker::shaping::UsageConfig uc;
  uc.NftPath = c.Str("nft_path", "");
  uc.Available = routes;
  uc.Lan = lan;
  uc.Logger = b.logger;
  return broker::shaping::RegisterUsageVerbs(b.registry, uc);
}

}  // namespace zevra::brokerd
