// zevra-mod-vpn-linux: the WireGuard tunnel through the broker's "vpn."
// verbs, with keys scrubbed from what goes back, and a watcher whose
// moments about peers coming and going are served on GET /events.
#include "internal/modevents/modevents.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/vpnmod/vpnmod.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-vpn-linux";
  p.prefix = "vpn: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 30 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = mf::socketPaths;
  p.forwarding.body = mf::BodyRule::kAlways;
  p.forwarding.filter = zevra::vpnmod::scrub;
  // Lives as long as the process: Main never returns.
  zevra::modevents::Hub hub;
  p.routes = [&hub](zevra::httpx::Router& r, const mf::Env& env) {
    if (env.broker != nullptr) {
      env.Go([&hub, client = env.broker, stop = env.stop] {
        zevra::vpnmod::Watcher w(client, [&hub](zevra::modevents::Event ev) { hub.Publish(std::move(ev)); });
        w.Run(stop);
      });
    }
    zevra::vpnmod::Routes(r, env, hub);
  };
  mf::Main(p, argc, argv);
}
