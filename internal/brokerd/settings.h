// Each verb family's settings as the configuration file gives them: one
// function per family, configuration in, settings record out, touching
// nothing else, so every key and default can be checked without starting
// a family. The wiring adds the shared objects and the joining operations
// to what these return.
#pragma once

#include <string>

#include "internal/broker/apps/apps.h"
#include "internal/broker/backup/backup.h"
#include "internal/broker/certs/certs.h"
#include "internal/broker/containers/containers.h"
#include "internal/broker/coreverbs/logs.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/firewall/firewall.h"
#include "internal/broker/ifaces/household.h"
#include "internal/broker/ifaces/ifaces.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/nas/nas.h"
#include "internal/broker/shaping/shaping.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/broker/wifi/wifi.h"
#include "internal/conf/conf.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::brokerd {

// The module gate's own settings. app_unit_dir is the apps' unit
// directory a test moved (ZEVRA_TEST_APPS_UNIT_DIR), empty in normal use.
broker::modgate::ModulesConfig gateSettings(const conf::Conf& c, const std::string& app_unit_dir);

// Where the log verbs read: log_dir, and the journal reader found on the
// search path (journalctl, empty when not found) unless log_dir is set.
broker::coreverbs::LogsConfig logSettings(const conf::Conf& c, const std::string& journalctl);

// The start-up switches: which tasks and families exist at all.
struct startSwitches {
  bool osUpdates = true;    // os_updates
  bool catchUp = true;      // modules_catch_up
  bool sshAccounts = true;  // ssh_accounts
};
startSwitches switchSettings(const conf::Conf& c);

broker::ifaces::HouseholdConfig householdSettings(const conf::Conf& c);
// The two stores' files in fw_state_dir.
std::string pausesPath(const conf::Conf& c);
std::string blocksPath(const conf::Conf& c);
// init is what the init-system detection says of "/" ("systemd" or not).
broker::firewall::FirewallConfig firewallSettings(const conf::Conf& c, const std::string& init);
broker::shaping::ShapingConfig shapingSettings(const conf::Conf& c);
broker::certs::CertConfig certSettings(const conf::Conf& c);
broker::shaping::UsageConfig usageSettings(const conf::Conf& c);
// dnsmasq_conf is the path the DHCP step settled on, which the blocklist
// file's default sits beside.
broker::dhcp::DHCPConfig dhcpSettings(const conf::Conf& c, const std::string& dnsmasq_conf, const std::string& init);
// The DNS query-log keeper's log and dnsmasq's pid file.
struct keeperSettings {
  std::string path;     // dnsmasq_log
  std::string pidfile;  // dnsmasq_pidfile
};
keeperSettings queryLogSettings(const conf::Conf& c);
broker::upgrade::UpgradeConfig upgradeSettings(const conf::Conf& c, const std::string& version,
                                               const std::string& init);
broker::backup::BackupConfig backupSettings(const conf::Conf& c, const std::string& version);
broker::ifaces::InterfacesConfig interfacesSettings(const conf::Conf& c);
broker::wifi::WiFiConfig wifiSettings(const conf::Conf& c);
broker::vpn::WireguardConfig wireguardSettings(const conf::Conf& c);
broker::vpn::SplitConfig splitSettings(const conf::Conf& c);
// blocklist_file is the DHCP family's, default included.
broker::dhcp::BlocklistConfig blocklistSettings(const conf::Conf& c, const std::string& blocklist_file);
broker::containers::ContainersConfig containersSettings(const conf::Conf& c);
// Without Ops: the install operations are chosen on their own.
broker::install::InstallConfig installSettings(const conf::Conf& c);
// The apps' test overrides from the environment.
struct appsEnv {
  std::string dataDir;  // ZEVRA_TEST_APPS_DIR
};
broker::apps::AppsConfig appsSettings(const conf::Conf& c, const std::string& version, const appsEnv& env);
broker::nas::NASConfig nasSettings(const conf::Conf& c);
sshaccounts::SSHAccountsConfig sshSettings(const conf::Conf& c);

}  // namespace zevra::brokerd
