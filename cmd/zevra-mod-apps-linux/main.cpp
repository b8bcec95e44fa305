// zevra-mod-apps-linux: the self-hosted apps and the media server's
// sessions, all through the broker's "apps." verbs: the catalogue with
// what the caller may do, the cards, and thirteen changes forwarded with
// a byte limit each.
#include "internal/appsmod/appsmod.h"
#include "internal/moduleframe/moduleframe.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-apps-linux";
  p.prefix = "apps: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 90 * zevra::base::time::kSecond;
  p.stale_fatal = false;
  p.paths = mf::socketPaths;
  p.routes = zevra::appsmod::Routes;
  mf::Main(p, argc, argv);
}
