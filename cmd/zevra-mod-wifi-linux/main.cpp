// zevra-mod-wifi-linux: the access point, its devices named from the
// leases and the join code, with new settings committed through the
// broker under a 180 s confirm window. It holds no state of its own.
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/wifimod/wifimod.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-wifi-linux";
  p.prefix = "wifi: ";
  p.options = {{"leases", "/var/lib/misc/dnsmasq.leases", "dnsmasq's lease file, for the devices' names"}};
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: the Wi-Fi cannot be read or changed";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 90 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    return std::vector<mf::Unveiled>{{zevra::base::fs::Dir(env.Opt("leases")), "r"},
                                     {zevra::base::fs::Dir(env.socket), "rwc"},
                                     {"/run/zevra", "rwc"},
                                     {"/proc/self", "r"}};
  };
  p.forwarding.body = mf::BodyRule::kAlways;
  p.routes = zevra::wifimod::Routes;
  mf::Main(p, argc, argv);
}
