// zevra-mod-containers-linux: the containers the engine runs, with their
// memory, and start, stop or restart of one this system made, all through
// the broker's "containers." verbs.
#include "internal/containersmod/containersmod.h"
#include "internal/moduleframe/moduleframe.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-containers-linux";
  p.prefix = "containers: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 90 * zevra::base::time::kSecond;
  p.stale_fatal = false;
  p.paths = mf::socketPaths;
  p.routes = zevra::containersmod::Routes;
  mf::Main(p, argc, argv);
}
