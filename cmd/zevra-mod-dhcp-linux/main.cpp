// zevra-mod-dhcp-linux: the address pool, the leases in and out of it with
// what is known of each device, and the reserved addresses, with DHCP
// changes applied through the broker's "dns.conf." verbs. It has no
// /extend: the DNS module's pending change is the one zevra-api lists for
// this configuration.
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/devid/devid.h"
#include "internal/dhcpmod/dhcpmod.h"
#include "internal/moduleframe/moduleframe.h"

namespace {

namespace mf = zevra::moduleframe;

bool isDir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-dhcp-linux";
  p.prefix = "dhcp: ";
  p.options = {{"leases", "/var/lib/misc/dnsmasq.leases", "dnsmasq's lease file"}};
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: the configuration cannot be read or changed";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 15 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    std::vector<mf::Unveiled> paths = {{"/var/lib/misc", "r"},
                                       {zevra::base::fs::Dir(env.socket), "rwc"},
                                       {"/run/zevra", "rwc"},
                                       {"/proc/self", "r"}};
    if (isDir("/usr/share/ieee-data")) paths.push_back({"/usr/share/ieee-data", "r"});
    return paths;
  };
  p.forwarding.body = mf::BodyRule::kAlways;
  // Lives as long as the process: Main never returns.
  std::unique_ptr<zevra::devid::Identifier> id = zevra::devid::New();
  p.routes = [&id](zevra::httpx::Router& r, const mf::Env& env) { zevra::dhcpmod::Routes(r, env, id.get()); };
  mf::Main(p, argc, argv);
}
