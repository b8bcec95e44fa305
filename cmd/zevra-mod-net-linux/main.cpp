// zevra-mod-net-linux: the network module. It watches links, addresses,
// routes, neighbours, the connection table, DNS answers on the wire and
// the line's health, shows them live on the home page, and passes the
// network changes a user asks for to the broker.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/base/sync/sync.h"
#include "internal/conntrack/conntrack.h"
#include "internal/devid/devid.h"
#include "internal/dnswatch/dnswatch.h"
#include "internal/modevents/modevents.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/netmod/accounting.h"
#include "internal/netmod/events.h"
#include "internal/netmod/flows.h"
#include "internal/netmod/homecards.h"
#include "internal/netmod/line.h"
#include "internal/netmod/pulse.h"
#include "internal/netmod/routes.h"
#include "internal/netprobe/netprobe.h"

namespace {

namespace mf = zevra::moduleframe;
namespace netmod = zevra::netmod;

// False for a path that cannot be examined for whatever reason, not just a missing one. A symbolic
// link is followed, so one whose target is gone counts as absent. With dir set, a plain file of
// that name gives false as well.
bool exists(const std::string& path, bool dir = false) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (!dir || S_ISDIR(st.st_mode));
}

// Everything the module runs, built once confinement is in force. Its
// tasks end with the frame's stop; the process ends right after, so it is
// never destroyed.
struct netModule {
  // Stays null unless the "accounting" option is non-empty, so whoever takes acct.get() is handed
  // null when accounting is off.
  std::unique_ptr<netmod::accountant> acct;
  netmod::homeCards cards;
  zevra::modevents::Hub hub;
  std::unique_ptr<netmod::netEvents> events;
  std::unique_ptr<zevra::devid::Identifier> id = zevra::devid::New();
  netmod::pulse pulse{360};
  zevra::netprobe::ICMP pinger;
  // Built with the address of pinger, so the two must stay in one object that does not move.
  zevra::netprobe::Prober line{&pinger};
  // Must stay declared before flows: members are initialised in declaration order, and flows would
  // otherwise be given a pointer not yet built.
  std::shared_ptr<zevra::dnswatch::Names> names = std::make_shared<zevra::dnswatch::Names>(20000);
  netmod::flowWatch flows{names};
  netmod::routeDeps deps;
  zevra::base::sync::TaskGroup tasks;

  explicit netModule(const mf::Env& env) {
    // Settled before the tasks start, because the pulse task reads acct on its own thread and
    // nothing locks the pointer.
    if (!env.Opt("accounting").empty()) {
      acct = std::make_unique<netmod::accountant>(env.logger);
      env.logger.Printf("per-device traffic accounting enabled (nftables table %q)", std::string("zevra_acct"));
    }
    const std::string leases = env.Opt("leases");
    events = netmod::watchNetwork(env.stop, hub, cards, leases, env.logger);
    // The stop, the lease path and the logger are captured by value, since env is only a reference
    // and the task runs on after this constructor returns. The members are reached through this,
    // which is why the object must never be freed while tasks run.
    tasks.Go([this, env_stop = env.stop, leases, logger = env.logger] {
      pulse.run(env_stop, netmod::readPulse(cards, leases, acct.get(), id.get(), logger), logger);
    });
    tasks.Go([this, env_stop = env.stop] { netmod::runLine(env_stop, line); });
    tasks.Go([this, env_stop = env.stop, logger = env.logger] { flows.listen(env_stop, logger); });
    // From here deps is filled with plain pointers into this object; they own nothing and hold
    // only as long as it lives.
    deps.logger = env.logger;
    deps.leases = leases;
    deps.acct = acct.get();
    deps.broker = env.broker;
    deps.probe = env.Opt("probe");
    deps.id = id.get();
    deps.cards = &cards;
    deps.hub = &hub;
    deps.pulse = &pulse;
    deps.flows = &flows;
    deps.line = &line;
    deps.stop = env.stop;
  }
};

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-net-linux";
  p.prefix = "net: ";
  p.options = {{"leases", "/var/lib/misc/dnsmasq.leases", "dnsmasq lease file, for device names"},
               {"probe", "", "host:port to test reachability against (default: the gateway)"},
               {"accounting", "", "install an nftables table counting per-device traffic", true}};
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: connection sharing will not be readable";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 15 * zevra::base::time::kSecond;
  // A failure here is logged and start-up goes on.
  p.prepare = [](const mf::Env& env) {
    if (auto err = zevra::conntrack::EnsureAccounting(); !err.ok()) env.logger.Printf("%v", err);
  };
  p.paths = [](const mf::Env& env) {
    std::vector<mf::Unveiled> u = {{"/proc", "r"},           {"/sys", "r"},
                                   {"/sbin", "rx"},          {"/usr/sbin", "rx"},
                                   {"/bin", "rx"},           {"/usr/bin", "rx"},
                                   {"/lib", "rx"},           {"/usr/lib", "rx"},
                                   {"/dev/null", "rw"},      {"/etc/ld.so.cache", "r"},
                                   {zevra::base::fs::Dir(env.socket), "rwc"}, {"/var/lib/misc", "r"}};
    // Kept writable so the flow view can switch accounting on again.
    for (const std::string& f : {zevra::conntrack::acctPath, zevra::conntrack::timestampPath}) {
      // A kernel without one of these files gets no entry for it: the list names just what exists
      // at this moment.
      if (exists(f)) u.push_back({f, "rw"});
    }
    if (exists("/usr/share/ieee-data", true)) u.push_back({"/usr/share/ieee-data", "r"});
    return u;
  };
  p.caps = {12, 13};  // CAP_NET_ADMIN, CAP_NET_RAW
  p.routes = [](zevra::httpx::Router& r, const mf::Env& env) {
    // Deliberately a bare new with no delete: the tasks and the routes keep pointers into it after
    // this callback returns, so a local or an owning pointer here would leave them dangling.
    auto* m = new netModule(env);
    netmod::routes(r, m->deps);
  };
  mf::Main(p, argc, argv);
}
