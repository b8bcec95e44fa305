// zevra-brokerd's start-up, from the configuration file to the serving
// loop and back: everything it builds is owned here and destroyed in
// order once the verb server has stopped. The verb families are wired in
// at two points: first the module gate, the other core verb groups, every
// verb family and the background tasks; later, once the socket is open,
// the directories under /etc and the confinement of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/broker/backup/switcher.h"
#include "internal/broker/certs/certs.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/ifaces/blocks.h"
#include "internal/broker/ifaces/pauses.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"
#include "internal/broker/server/settled.h"
#include "internal/brokerd/joins.h"
#include "internal/conf/conf.h"
#include "internal/installer/ops.h"
#include "internal/osupdates/osupdates.h"

namespace zevra::brokerd {

// What start-up has made by the time the families are wired in. Run owns
// it and everything it refers to; it outlives the verb server.
struct Broker {
  const conf::Conf& conf;
  const base::log::Logger& logger;
  base::time::Time started;
  broker::server::Registry& registry;
  broker::server::Auditor& auditor;
  broker::server::NetRoles& roles;
  broker::server::settledFeed& settled;
  const std::vector<broker::server::Caller>& callers;
  // The master started the broker: callers are identified by asking it,
  // long jobs go to the install daemon, and the process confines itself.
  bool identified = false;
  // The program's version, which the catch-up after an upgrade looks at.
  std::string version{};

  // Filled by the first wiring point: the module gate's entry, which the
  // verb server consults for every verb of a module other than "core".
  // Empty: every module counts as switched on.
  std::function<broker::server::Admission(std::string_view module)> enter{};
  // The module gate, made by the first wiring point for the families.
  std::unique_ptr<broker::modgate::ModuleGate> gate{};
  // Shared by the network families: the interfaces and DHCP controls,
  // completed by their families, and the firewall settings, filled by the
  // firewall step and read by the families that ask whether the machine
  // routes devices.
  std::shared_ptr<broker::netctl::InterfacesControl> ifaces{};
  std::shared_ptr<broker::netctl::DHCPControl> dhcpCtl{};
  broker::firewall::FirewallConfig fwCfg{};
  // The paused devices and the far-end blocks, whose rules the firewall
  // renders.
  std::shared_ptr<broker::ifaces::Pauses> pauses{};
  // Why a pause or a block cannot reach the ruleset now, from the
  // firewall step; empty until then.
  std::function<std::string()> fwHeld{};
  std::shared_ptr<broker::ifaces::Blocks> blocks{};
  // The blocklist settings, filled by the blocklist step and read by the
  // encrypted-DNS watcher's reload whenever it runs.
  broker::dhcp::BlocklistConfig blockCfg{};
  // Where the WireGuard family and split tunnelling meet.
  tunnelCells cells{};
  // The install daemon's operations when the master started the broker;
  // none: installs run in this process.
  std::shared_ptr<installer::Ops> ops{};
  // The one job record, shared by every family that starts long root work.
  std::unique_ptr<broker::install::Installer> installer{};
  // The restore's module switcher, shared by the backup verbs and its task.
  std::unique_ptr<broker::backup::RestoreModules> restore{};
  // The nightly Debian updates, on the Installer (so made after it, and
  // gone before it).
  std::unique_ptr<osupdates::OSUpdates> osUpdates{};
  // The dnsmasq configuration the broker owns, chosen once by the DHCP
  // step; the directories made before confinement and confinement itself
  // take the same path.
  std::string dnsmasqConf{};
  // The blocklist file's path, the DHCP family's, which the blocklists
  // rebuild.
  std::string blocklistFile{};
  // The encrypted-DNS watcher, whose probe is one of the tasks.
  std::unique_ptr<broker::dhcp::EncryptedDNS> encryptedDNS{};
  // The keeper of the machine's public name and its certificate.
  std::unique_ptr<broker::certs::Certs> certs{};
  // Background work the families ask for, held until the second wiring
  // point has confined the process (no thread may exist before then). A
  // task ends when `stopping` ends, which happens only once the server has
  // stopped and Run is on its way out.
  heldTasks tasks{};
  base::context::Scoped stopping{base::context::WithCancel(base::context::Background())};

  // Ends `stopping` and waits for every task, those handed over on the way
  // out included, before anything here goes: a task's thread may start
  // only then, and it takes its context from `stopping`.
  ~Broker() {
    stopping.Cancel();
    tasks.Wait();
  }
};

// The two wiring points. A failure of either is fatal to start-up.
struct Wiring {
  // The core verb groups beyond the three that start-up registers itself,
  // the module gate, the verb families in their fixed order, their
  // background tasks.
  std::function<base::errors::Error(Broker&)> families;
  // After the socket is open and before serving: the directories under
  // /etc and the confinement of the process.
  std::function<base::errors::Error(Broker&)> confinement;
};

// The product's wiring (wiring.cpp).
Wiring ProductWiring();

// The steps of the first wiring point, in the order they run
// (wiring.cpp calls them). Each family's step makes its settings with the
// matching function of settings.h and adds the shared objects.
base::errors::Error wireHousehold(Broker& b);       // ifaces_wiring.cpp
void wireStores(Broker& b);                         // ifaces_wiring.cpp: pauses, blocks
base::errors::Error wireFirewall(Broker& b);        // firewall_wiring.cpp, fatal
base::errors::Error wirePausesAndBlocks(Broker& b); // ifaces_wiring.cpp: their verbs, the prune task
base::errors::Error wireShaping(Broker& b);         // shaping_wiring.cpp
base::errors::Error wireCerts(Broker& b);           // release_wiring.cpp
base::errors::Error wireUsage(Broker& b);           // shaping_wiring.cpp
base::errors::Error wireDHCP(Broker& b);            // dhcp_wiring.cpp, fatal
void wireQueryLogKeeper(Broker& b);                 // dhcp_wiring.cpp
base::errors::Error wireUpgrade(Broker& b);         // release_wiring.cpp, fatal
base::errors::Error wireBackup(Broker& b);          // backup_wiring.cpp, fatal
base::errors::Error wireIfaces(Broker& b);          // ifaces_wiring.cpp, fatal
base::errors::Error wireWiFi(Broker& b);            // wifi_wiring.cpp, fatal
base::errors::Error wireWireguard(Broker& b);       // vpn_wiring.cpp, fatal
base::errors::Error wireSplit(Broker& b);           // vpn_wiring.cpp, fatal
base::errors::Error wireBlocklists(Broker& b);      // dhcp_wiring.cpp, fatal
base::errors::Error wireContainers(Broker& b);      // apps_wiring.cpp
base::errors::Error wireInstall(Broker& b);         // install.cpp: installer, restore, machine, encrypted DNS
base::errors::Error wireOSUpdates(Broker& b);       // system_wiring.cpp
void wireCatchUp(Broker& b);                        // install.cpp
base::errors::Error wireApps(Broker& b);            // apps_wiring.cpp
base::errors::Error wireNAS(Broker& b);             // nas_wiring.cpp
base::errors::Error wireSSHAccounts(Broker& b);     // system_wiring.cpp

// What a family's StartTask is given: it hands the task to b.tasks, with
// the broker's stop context.
std::function<void(std::function<void(const base::context::Context&)>)> taskStarter(Broker& b);
// What a family's Go is given: short follow-up work through b.tasks, so
// that work asked for during registration (a commit left pending by an
// earlier run and settled now) waits for confinement too.
std::function<void(std::function<void()>)> goStarter(Broker& b);

struct Options {
  std::string conf_path = "/etc/zevra/zevra.conf";
  // The -caller options; none: the configuration's broker_callers.
  std::vector<std::string> callers;
  // The program's version, which the core verbs report.
  std::string version;
  // Empty members: ProductWiring's.
  Wiring wiring;
};

// Starts the broker and serves until SIGINT or SIGTERM closes the verb
// server. Returns a start-up failure, or what serving ended with. The
// shutdown signals must be blocked in every thread already
// (base::sync::BlockShutdownSignals, first thing in main).
base::errors::Error Run(const Options& opts, const base::log::Logger& logger);

}  // namespace zevra::brokerd
