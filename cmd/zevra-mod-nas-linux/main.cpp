// zevra-mod-nas-linux: the NAS disks, mirrors and shares through the
// broker's "nas." verbs: the state with what the caller may do, who uses
// the shares, the two cards, and ten changes forwarded as they come.
#include "internal/moduleframe/moduleframe.h"
#include "internal/nasmod/nasmod.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-nas-linux";
  p.prefix = "nas: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 30 * zevra::base::time::kSecond;
  p.stale_fatal = false;
  p.paths = mf::socketPaths;
  p.routes = zevra::nasmod::Routes;
  mf::Main(p, argc, argv);
}
