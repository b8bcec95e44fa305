// zevra-mod-fw-linux: the firewall through the broker's "fw." verbs, and
// the interfaces with their roles as `ip` shows them. It makes no change
// itself, so it does not start without a broker.
#include "internal/base/fs/path.h"
#include "internal/fwmod/fwmod.h"
#include "internal/moduleframe/moduleframe.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-fw-linux";
  p.prefix = "fw: ";
  p.broker = mf::BrokerUse::kRequired;
  p.broker_missing = "-broker is required: this module makes no changes itself";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 15 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  // What the confined program needs to run ip: the programs, their
  // libraries and the loader's cache.
  p.paths = [](const mf::Env& env) {
    return std::vector<mf::Unveiled>{{"/proc", "r"},
                                     {"/sys", "r"},
                                     {"/sbin", "rx"},
                                     {"/usr/sbin", "rx"},
                                     {"/bin", "rx"},
                                     {"/usr/bin", "rx"},
                                     {"/lib", "rx"},
                                     {"/usr/lib", "rx"},
                                     {"/dev/null", "rw"},
                                     {"/etc/ld.so.cache", "r"},
                                     {zevra::base::fs::Dir(env.socket), "rwc"},
                                     {"/run/zevra", "rwc"}};
  };
  p.routes = [](zevra::httpx::Router& r, const mf::Env& env) {
    zevra::fwmod::Routes(r, env, zevra::fwmod::runIP(zevra::fwmod::findIP()));
  };
  mf::Main(p, argc, argv);
}
