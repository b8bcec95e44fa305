// zevra-mod-sys-linux: the machine itself, from /proc and /sys: the system
// report with its hardware, the processes by service and the "status"
// card. It changes nothing and calls no broker. It checks no grants
// either: zevra-api's proxy checks "sys.access" before it forwards, and
// the socket (0600, the master's) admits nobody else.
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/sysmod/sysmod.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-sys-linux";
  p.prefix = "sys: ";
  p.options = {{"memory", "", "the memory's kind, as the firmware's tables say it"}};
  p.broker = mf::BrokerUse::kNone;
  p.broker_usage = "broker socket (accepted; not used yet)";
  p.write_timeout = 15 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    return std::vector<mf::Unveiled>{{"/proc", "r"},           {"/sys", "r"},
                                     {"/etc/passwd", "r"},     {"/etc/os-release", "r"},
                                     {"/usr/lib/os-release", "r"}, {zevra::base::fs::Dir(env.socket), "rwc"}};
  };
  p.routes = zevra::sysmod::Routes;
  mf::Main(p, argc, argv);
}
