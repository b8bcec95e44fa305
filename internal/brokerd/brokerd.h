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
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/netctl/netctl.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/netroles.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"
#include "internal/broker/server/settled.h"
#include "internal/conf/conf.h"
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
  // The one job record and the install daemon's operations, shared by
  // every family that starts long root work.
  std::unique_ptr<broker::install::Installer> installer{};
  // The restore's module switcher, shared by the backup verbs and its task.
  std::unique_ptr<broker::backup::RestoreModules> restore{};
  // The nightly Debian updates, on the Installer (so made after it, and
  // gone before it).
  std::unique_ptr<osupdates::OSUpdates> osUpdates{};
  // The dnsmasq configuration the broker owns, as the DHCP step chose it,
  // and the encrypted-DNS watcher, whose probe is one of the tasks.
  std::string dnsmasqConf{};
  std::unique_ptr<broker::dhcp::EncryptedDNS> encryptedDNS{};
  // The keeper of the machine's public name and its certificate.
  std::unique_ptr<broker::certs::Certs> certs{};
  // Background tasks the families ask for. They start only after the
  // second wiring point has confined the process: the kernel confines the
  // threads that exist when it is applied, and a thread started earlier
  // would stay outside, so no thread may exist before then. A task ends
  // when `stopping` ends, which happens once the server has stopped; a task
  // takes its own copy of the context, since `stopping` is gone before
  // `background` has waited for it.
  std::vector<std::function<void()>> tasks{};
  base::sync::TaskGroup background{};
  base::context::Scoped stopping{base::context::WithCancel(base::context::Background())};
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

// The firewall step of the product's wiring: fills b.fwCfg from the
// configuration and registers the firewall family.
base::errors::Error wireFirewall(Broker& b);
// The DHCP and DNS steps: the family, the query log keeper, the blocklists
// and encrypted DNS with their tasks (dhcp_wiring.cpp). Needs the installer.
base::errors::Error wireDHCP(Broker& b);
// The interfaces family, which wires the interfaces control
// (ifaces_wiring.cpp). After the firewall and DHCP steps.
base::errors::Error wireIfaces(Broker& b);
// The Wi-Fi access point's verbs (wifi_wiring.cpp). After the interfaces
// step, whose control gives the Wi-Fi port its LAN address.
base::errors::Error wireWiFi(Broker& b);
// The uplink restart and the reboot (ifaces_wiring.cpp); the first of
// the network families.
base::errors::Error wireHousehold(Broker& b);
// The pause store, its verbs and its prune task (ifaces_wiring.cpp).
// Before the firewall step, whose settings take the paused devices.
base::errors::Error wirePauses(Broker& b);
// The far-end block store and its verbs (ifaces_wiring.cpp). Before the
// firewall step, whose settings take the store's rules.
base::errors::Error wireBlocks(Broker& b);
// The install jobs: the Installer on the module gate, its verbs, and the
// catch-up after an upgrade as a background task (install.cpp).
base::errors::Error wireInstall(Broker& b);
// The backup and restore verbs and the restore's module switcher, whose
// task starts with the others (backup_wiring.cpp).
base::errors::Error wireBackup(Broker& b);
// Line sharing with its upkeep task, and the usage counters
// (shaping_wiring.cpp).
base::errors::Error wireShaping(Broker& b);
// What a family's StartTask is given: it queues the task in b.tasks, to
// start once the process is confined and end when the broker stops.
std::function<void(std::function<void(const base::context::Context&)>)> taskStarter(Broker& b);
// Whether a release upgrade is pending in upgrade_dir: its state record
// exists, or cannot even be looked at (install.cpp).
bool upgradePending(const std::string& upgrade_dir);
// The machine install's verbs, on the real /proc, /sys and /run
// (system_wiring.cpp).
base::errors::Error wireMachine(Broker& b);
// Debian's updates: their verbs, and the nightly task when os_updates is
// on (system_wiring.cpp).
base::errors::Error wireOSUpdates(Broker& b);
// The SSH accounts' verbs, only when ssh_accounts is on
// (system_wiring.cpp).
base::errors::Error wireSSHAccounts(Broker& b);
// The WireGuard family and split tunnelling (vpn_wiring.cpp).
base::errors::Error wireVPN(Broker& b);
// The containers and apps families on the gate and the job runner, and the
// apps' unit follow-up as a background task (apps_wiring.cpp).
base::errors::Error wireApps(Broker& b);
// The NAS module's disk verbs on the gate and the job runner
// (nas_wiring.cpp).
base::errors::Error wireNAS(Broker& b);
// The certificate keeper, its verbs and its renewal loop
// (release_wiring.cpp).
base::errors::Error wireCerts(Broker& b);
// The upgrade verbs; a spool that cannot be made fails the start-up
// (release_wiring.cpp).
base::errors::Error wireUpgrade(Broker& b);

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
