// zevra-mod-dns-linux: the resolver's figures, today's query-log tally and
// the "dns" card, with every change of the DHCP and DNS configuration
// passed to the broker's "dns." verbs.
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/dnsmod/dnsmod.h"
#include "internal/moduleframe/moduleframe.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-dns-linux";
  p.prefix = "dns: ";
  p.options = {{"dnsmasq-log", "/var/log/dnsmasq.log", "the file dnsmasq's log-facility names"},
               {"leases", "/var/lib/misc/dnsmasq.leases", "dnsmasq's lease file"}};
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: the configuration cannot be read or changed";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 15 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    return std::vector<mf::Unveiled>{{zevra::base::fs::Dir(env.Opt("dnsmasq-log")), "r"},
                                     {"/proc", "r"},
                                     {"/var/lib/misc", "r"},
                                     {zevra::base::fs::Dir(env.socket), "rwc"},
                                     {"/run/zevra", "rwc"}};
  };
  p.caps = {5};  // CAP_KILL: SIGUSR1 to a dnsmasq of another account
  p.forwarding.body = mf::BodyRule::kOptional;
  p.routes = zevra::dnsmod::Routes;
  mf::Main(p, argc, argv);
}
