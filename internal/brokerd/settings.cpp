/*
 * Turns the loaded configuration into the settings struct of each broker family. Each function
 * reads its keys with a default and returns a fresh struct by value; live objects such as loggers,
 * gates and the installer are added afterwards by the wiring code. Families that share a file or
 * directory do so only by reading the same key with the same default, so a key or default changed
 * in one function has to change in the others that read it. Paths that depend on another setting
 * are derived here, so moving the one moves the other.
 */
#include "internal/brokerd/settings.h"

#include "internal/base/fs/path.h"
#include "internal/broker/startup/facts.h"
#include "internal/initsystem/initsystem.h"
#include "internal/installer/spool.h"

namespace zevra::brokerd {

namespace {

// Apart from kSbinDir, each of these is the default of a key that at least two functions below
// read. Keeping it in one place stops two families from falling back to different paths when the
// key is not set.
constexpr const char* kFwStateDir = "/var/db/zevra/fw";
constexpr const char* kWgDir = "/etc/wireguard";
constexpr const char* kWgIface = "wg0";
constexpr const char* kDhcpStateDir = "/var/db/zevra/dhcp";
constexpr const char* kBlocklistDir = "/var/db/zevra/blocklists";
constexpr const char* kDnsmasqLog = "/var/log/dnsmasq.log";
constexpr const char* kHostapdConf = "/etc/hostapd/hostapd.conf";
constexpr const char* kInterfacesConf = "/etc/network/interfaces";
constexpr const char* kUpgradeDir = "/var/db/zevra/upgrade";
constexpr const char* kModulesState = "/var/db/zevra/modules/state.json";
constexpr const char* kSbinDir = "/usr/local/sbin";
constexpr const char* kZevraUser = "_zevra";

}  // namespace

broker::modgate::ModulesConfig gateSettings(const conf::Conf& c, const std::string& app_unit_dir) {
  broker::modgate::ModulesConfig mc;
  // installSettings takes the directory of this same file as its state directory, so both must
  // read modules_state with the same default.
  mc.StatePath = c.Str("modules_state", kModulesState);
  mc.Modules = broker::startup::moduleInfo(c);
  mc.DpkgStatus = c.Str("dpkg_status", "/var/lib/dpkg/status");
  // A test that keeps its app units elsewhere may name them in the file
  // too; the environment's wins.
  mc.AppUnitDir = app_unit_dir.empty() ? c.Str("apps_unit_dir", "") : app_unit_dir;
  return mc;
}

broker::coreverbs::LogsConfig logSettings(const conf::Conf& c, const std::string& journalctl) {
  broker::coreverbs::LogsConfig lc;
  lc.Dir = c.Str("log_dir", "");
  // A configured log_dir wins: journalctl is filled in only without one, so the result names one
  // source of logs and not both.
  if (lc.Dir.empty()) lc.Journalctl = journalctl;
  return lc;
}

startSwitches switchSettings(const conf::Conf& c) {
  // All three default to on, so a configuration that does not mention them gets the full start-up
  // behaviour; switching one off takes an explicit setting.
  return {.osUpdates = c.Bool("os_updates", true),
          .catchUp = c.Bool("modules_catch_up", true),
          .sshAccounts = c.Bool("ssh_accounts", true)};
}

broker::ifaces::HouseholdConfig householdSettings(const conf::Conf& c) {
  broker::ifaces::HouseholdConfig hc;
  hc.Ifdown = c.Str("ifdown_path", "");
  hc.Ifup = c.Str("ifup_path", "");
  return hc;
}

// Both files sit in the directory that firewallSettings gives as StateDir, so moving fw_state_dir
// moves them along. With the default, the paths are /var/db/zevra/fw/paused.json and
// /var/db/zevra/fw/blocked.json.
std::string pausesPath(const conf::Conf& c) { return base::fs::Join(c.Str("fw_state_dir", kFwStateDir), "paused.json"); }
std::string blocksPath(const conf::Conf& c) { return base::fs::Join(c.Str("fw_state_dir", kFwStateDir), "blocked.json"); }

broker::firewall::FirewallConfig firewallSettings(const conf::Conf& c, const std::string& init) {
  broker::firewall::FirewallConfig fw;
  fw.ConfPath = c.Str("fw_conf", "/etc/zevra/nftables.conf");
  fw.StateDir = c.Str("fw_state_dir", kFwStateDir);
  fw.NftPath = c.Str("nft_path", "");
  fw.ZevraPort = broker::startup::firstListenPort(c.List("listen"), 443);
  fw.SSHPort = c.Int("ssh_port", 22);
  fw.LanIface = c.Str("lan_iface", "");
  fw.WanIface = c.Str("wan_iface", "");
  // The same key and default as the WireGuard, split tunnelling and backup settings. If they
  // differed, the firewall would be told of another interface than the one the tunnel uses.
  fw.TunnelIface = c.Str("wg_iface", kWgIface);
  fw.Services = broker::startup::moduleServices(c);
  fw.ModuleServices = broker::startup::moduleHostServices(c);
  fw.WatchSubnets = true;
  // init selects the commands offered as defaults here, so it has to be the init system of the
  // running machine, detected before this is called.
  fw.DnsmasqOn = broker::startup::dnsmasqSwitch(c, "dnsmasq_on", initsystem::OnCmds(init, "dnsmasq"));
  fw.DnsmasqOff = broker::startup::dnsmasqSwitch(c, "dnsmasq_off", initsystem::OffCmds(init, "dnsmasq"));
  // Reads the same hostapd_conf key as wifiSettings, so the firewall looks at the access point
  // file that the Wi-Fi family is configured with.
  fw.ZevraAP = broker::firewall::ZevraAccessPoint(c.Str("hostapd_conf", kHostapdConf));
  // The sysfs tree the open-ports view reads; tests point it at their own.
  fw.SysRoot = c.Str("sys_root", "/");
  fw.ForwardingProc = c.Str("ip_forward_proc", "/proc/sys/net/ipv4/ip_forward");
  fw.SysctlDir = c.Str("sysctl_dir", "/etc/sysctl.d");
  return fw;
}

broker::shaping::ShapingConfig shapingSettings(const conf::Conf& c) {
  broker::shaping::ShapingConfig sc;
  // State is kept in the firewall's directory, not in one of its own. File names used by the two
  // families there must therefore stay distinct.
  sc.StateDir = c.Str("fw_state_dir", kFwStateDir);
  // The tools default to bare names here, while firewallSettings and splitSettings pass an empty
  // string for the same nft_path key. Setting the key changes all of them; leaving it out does not
  // give them equal values.
  sc.NftPath = c.Str("nft_path", "nft");
  sc.IPPath = c.Str("ip_path", "ip");
  sc.TcPath = c.Str("tc_path", "tc");
  sc.SpeedTest = c.Str("speedtest_url", broker::shaping::kDefaultSpeedTest);
  sc.MeasureFor = 10 * base::time::kSecond;
  sc.Every = 30 * base::time::kSecond;
  return sc;
}

broker::certs::CertConfig certSettings(const conf::Conf& c) {
  broker::certs::CertConfig cc;
  // wireCerts creates this directory with mode 0700 before the certificate keeper is made, and
  // passes both paths on to the certificate verbs.
  cc.StateDir = c.Str("acme_state_dir", "/var/db/zevra/acme");
  cc.CertDir = c.Str("acme_cert_dir", "/etc/zevra/acme");
  cc.Directory = c.Str("acme_directory", broker::certs::kLetsEncrypt);
  // The DNS provider's API and the resolvers the challenge record must
  // show at: the public ones unless a broker under test points them at
  // loopback stand-ins.
  cc.CloudflareAPI = c.Str("acme_cloudflare_api", "");
  cc.Resolvers = c.List("acme_resolvers");
  cc.Every = 12 * base::time::kHour;
  return cc;
}

broker::shaping::UsageConfig usageSettings(const conf::Conf& c) {
  broker::shaping::UsageConfig uc;
  uc.NftPath = c.Str("nft_path", "nft");
  return uc;
}

broker::dhcp::DHCPConfig dhcpSettings(const conf::Conf& c, const std::string& dnsmasq_conf, const std::string& init) {
  broker::dhcp::DHCPConfig d;
  d.ConfPath = dnsmasq_conf;
  d.BlocklistDir = c.Str("blocklist_dir", kBlocklistDir);
  d.LogFacility = c.Str("dnsmasq_log", kDnsmasqLog);
  // The default lies beside the dnsmasq configuration: /etc/dnsmasq.conf gives
  // /etc/.zevra-blocked.servers. Because it depends on dnsmasq_conf, blocklistSettings takes the
  // finished path as an argument and does not read the key again.
  d.BlocklistFile = c.Str("blocklist_file", base::fs::Join(base::fs::Dir(dnsmasq_conf), ".zevra-blocked.servers"));
  d.StateDir = c.Str("dhcp_state_dir", kDhcpStateDir);
  d.ServiceCmd = broker::startup::dnsmasqRestart(c, init);
  d.DnsmasqPath = c.Str("dnsmasq_path", "");
  d.LanIface = c.Str("lan_iface", "");
  d.LanAddr = c.Str("lan_addr", "");
  // Where the device script writes; only a test tree names it.
  d.SeenDir = c.Str("dhcp_seen_dir", "");
  return d;
}

keeperSettings queryLogSettings(const conf::Conf& c) {
  // The log path matches LogFacility in dhcpSettings, so the keeper works on the file dnsmasq is
  // told to write. The pid file matches the one in blocklistSettings.
  return {.path = c.Str("dnsmasq_log", kDnsmasqLog), .pidfile = c.Str("dnsmasq_pidfile", broker::dhcp::kDnsmasqPidFile)};
}

broker::upgrade::UpgradeConfig upgradeSettings(const conf::Conf& c, const std::string& version,
                                               const std::string& init) {
  broker::upgrade::UpgradeConfig uc;
  uc.SbinDir = c.Str("sbin_dir", kSbinDir);
  // The parent of the web directory, so that an upgrade covers what lies beside it too:
  // /usr/local/share/zevra/web gives /usr/local/share/zevra.
  uc.ShareDir = base::fs::Dir(c.Str("web_dir", "/usr/local/share/zevra/web"));
  // installSettings builds its spool path under this same key, and SpoolOwner below names the user
  // whose uid it looks up.
  uc.WorkDir = c.Str("upgrade_dir", kUpgradeDir);
  uc.Version = version;
  uc.SpoolOwner = c.Str("zevra_user", kZevraUser);
  uc.ServiceCmd = broker::startup::serviceCmd(c, init);
  return uc;
}

broker::backup::BackupConfig backupSettings(const conf::Conf& c, const std::string& version) {
  broker::backup::BackupConfig bc;
  bc.Version = version;
  bc.LanIface = c.Str("lan_iface", "");
  // The path the configuration was loaded from, not a fixed one, so a broker started with another
  // file backs up that file.
  bc.ZevraConf = c.path();
  // From here on the places belong to other families, and the keys and defaults must equal theirs.
  // A mismatch would raise no error here; the backup would simply be pointed at a directory the
  // family does not use.
  bc.FirewallDir = c.Str("fw_state_dir", kFwStateDir);
  bc.DHCPDir = c.Str("dhcp_state_dir", kDhcpStateDir);
  bc.WireGuardDir = c.Str("wg_dir", kWgDir);
  bc.WGIface = c.Str("wg_iface", kWgIface);
  bc.TLSCert = c.Str("tls_cert", "/etc/zevra/zevra.crt");
  bc.TLSKey = c.Str("tls_key", "/etc/zevra/zevra.key");
  bc.BlocklistDir = c.Str("blocklist_dir", kBlocklistDir);
  bc.RestoreDir = c.Str("restore_dir", "/var/db/zevra/restore");
  return bc;
}

broker::ifaces::InterfacesConfig interfacesSettings(const conf::Conf& c) {
  broker::ifaces::InterfacesConfig ic;
  ic.ConfPath = c.Str("interfaces_conf", kInterfacesConf);
  ic.StateDir = c.Str("interfaces_state_dir", "/var/db/zevra/net");
  ic.IfupPath = c.Str("ifup_path", "");
  ic.IfdownPath = c.Str("ifdown_path", "");
  return ic;
}

broker::wifi::WiFiConfig wifiSettings(const conf::Conf& c) {
  broker::wifi::WiFiConfig w;
  w.ConfPath = c.Str("hostapd_conf", kHostapdConf);
  w.StateDir = c.Str("wifi_state_dir", "/var/db/zevra/wifi");
  // The radios' sysfs tree, under the root tests point into their own.
  w.SysRoot = base::fs::Join(c.Str("sys_root", "/"), "sys");
  w.BootConfig = c.Str("boot_config", "/boot/firmware/config.txt");
  // Derived from the interfaces file, so both move together: /etc/network/interfaces gives
  // /etc/network/interfaces.d.
  w.InterfacesDir = base::fs::Join(base::fs::Dir(c.Str("interfaces_conf", kInterfacesConf)), "interfaces.d");
  return w;
}

broker::vpn::WireguardConfig wireguardSettings(const conf::Conf& c) {
  broker::vpn::WireguardConfig wg;
  wg.Dir = c.Str("wg_dir", kWgDir);
  wg.Interface = c.Str("wg_iface", kWgIface);
  wg.WgQuickPath = c.Str("wg_quick_path", "");
  wg.WgPath = c.Str("wg_path", "");
  wg.StateDir = c.Str("wg_state_dir", "/var/db/zevra/wg");
  // On by default, so a configuration without the key asks for the tunnel at start.
  wg.UpAtStart = c.Bool("vpn_up_at_start", true);
  wg.IPPath = c.Str("ip_path", "");
  return wg;
}

broker::vpn::SplitConfig splitSettings(const conf::Conf& c) {
  broker::vpn::SplitConfig split;
  split.StateDir = c.Str("split_state_dir", "/var/db/zevra/split");
  split.NftPath = c.Str("nft_path", "");
  split.IPPath = c.Str("ip_path", "");
  split.TunnelIface = c.Str("wg_iface", kWgIface);
  // Uses TunnelIface, which must be assigned first; before that the name would be just ".conf".
  // With the defaults the path is /etc/wireguard/wg0.conf, in the directory and for the interface
  // that wireguardSettings names.
  split.WGConfPath = base::fs::Join(c.Str("wg_dir", kWgDir), split.TunnelIface + ".conf");
  split.SysctlDir = c.Str("sysctl_dir", "/etc/sysctl.d");
  // /proc/sys and /sys are reached through this root, which tests point
  // into their own tree.
  split.SysRoot = c.Str("sys_root", "/");
  return split;
}

broker::dhcp::BlocklistConfig blocklistSettings(const conf::Conf& c, const std::string& blocklist_file) {
  broker::dhcp::BlocklistConfig bl;
  bl.Dir = c.Str("blocklist_dir", kBlocklistDir);
  // Passed in and not read from the configuration, so that dnsmasq's settings and the rebuilt list
  // name one file. Upstream and ProcDir are not set here; the caller fills what it needs before
  // the first reload.
  bl.File = blocklist_file;
  bl.DnsmasqPath = c.Str("dnsmasq_path", "");
  bl.PidFile = c.Str("dnsmasq_pidfile", broker::dhcp::kDnsmasqPidFile);
  return bl;
}

broker::containers::ContainersConfig containersSettings(const conf::Conf& c) {
  broker::containers::ContainersConfig cc;
  cc.Socket = c.Str("containers_socket", "");
  // The setting holds the words of a single command, so the list is wrapped once to become one
  // entry of OnCmds. Without the setting the field keeps its own default.
  if (std::vector<std::string> on = c.List("containers_on"); !on.empty()) cc.OnCmds = {on};
  cc.Systemctl = c.List("containers_systemctl");
  return cc;
}

broker::install::InstallConfig installSettings(const conf::Conf& c) {
  broker::install::InstallConfig ic;
  // The directory of the gate's state file, /var/db/zevra/modules by default.
  ic.StateDir = base::fs::Dir(c.Str("modules_state", kModulesState));
  // Below the upgrade family's WorkDir: by default /var/db/zevra/upgrade/spool/bundle.tar.gz.
  // Changing upgrade_dir moves both.
  ic.Spool = base::fs::Join(c.Str("upgrade_dir", kUpgradeDir), "spool", "bundle.tar.gz");
  // The user name is turned into a uid now, when the settings are built, so a later change of the
  // account does not reach this struct.
  ic.SpoolUID = installer::SpoolUID(c.Str("zevra_user", kZevraUser));
  ic.Keyring = c.Str("debian_keyring", "/usr/share/keyrings/debian-archive-keyring.gpg");
  // The tools and system files the in-process installer touches. Only a
  // development or test broker names them; empty keeps the defaults.
  ic.WorkDir = c.Str("modules_work_dir", "");
  ic.SystemLists = c.Str("apt_lists_dir", "");
  ic.OSRelease = c.Str("os_release", "");
  ic.PolicyRcd = c.Str("policy_rcd", "");
  ic.AptGet = c.Str("apt_get", "");
  ic.AptCache = c.Str("apt_cache", "");
  ic.Dpkg = c.Str("dpkg", "");
  // An app's unit reads its first-start settings where the apps family
  // writes them; empty is the same default on both sides.
  ic.Apps.FirstEnvDir = c.Str("apps_state_dir", "");
  ic.DoH = installer::DoHSettings(c);
  return ic;
}

broker::apps::AppsConfig appsSettings(const conf::Conf& c, const std::string& version, const appsEnv& env) {
  broker::apps::AppsConfig ac;
  ac.StateDir = c.Str("apps_state_dir", "/var/db/zevra/apps");
  ac.MediaStateDir = c.Str("media_state_dir", "/var/db/zevra/media");
  // A test broker without the environment variable names its own tree.
  ac.DataRoot = env.dataDir.empty() ? c.Str("apps_data_dir", "") : env.dataDir;
  ac.URLs = broker::startup::pairs(c.List("apps_urls"));
  ac.Folders = broker::startup::pairs(c.List("apps_folders"));
  ac.Version = version;
  ac.Systemctl = c.List("apps_systemctl");
  // True only while no apps_urls are configured. A single configured address turns it off for the
  // whole family, not just for the app it names.
  ac.CheckListener = c.List("apps_urls").empty();
  // The same nas_units key as UnitDir in nasSettings, so the apps look for disk units where the
  // NAS family keeps them.
  ac.DiskUnits = c.Str("nas_units", "");
  // Empty here, unlike the NAS family's "/proc": the apps take their own.
  ac.DiskProc = c.Str("nas_proc", "");
  ac.ResolvConf = c.Str("apps_resolv_conf", "/etc/resolv.conf");
  ac.DNSEvery = c.Dur("apps_dns_every", 30 * base::time::kSecond);
  return ac;
}

broker::nas::NASConfig nasSettings(const conf::Conf& c) {
  broker::nas::NASConfig nc;
  // Three separate roots, so each tree can be replaced alone; setting nas_proc leaves /sys and
  // /run as they are.
  nc.Roots = {.Sys = c.Str("nas_sys", "/sys"), .Proc = c.Str("nas_proc", "/proc"), .Run = c.Str("nas_run", "/run")};
  nc.UnitDir = c.Str("nas_units", "");
  // Where the disk jobs mount (installer::DisksFromSettings), so that the
  // checks and the steps name the same place.
  nc.MountRoot = c.Str("nas_mount_root", "");
  // Fixed and not configurable. The tending it paces starts through the StartTask that wireNAS
  // adds, and so not before held tasks are released.
  nc.Tend = 60 * base::time::kSecond;
  nc.StateDir = c.Str("nas_state_dir", "");
  nc.SmbConf = c.Str("nas_smb_conf", "");
  nc.Passwd = c.Str("nas_passwd", "");
  nc.Systemctl = c.List("nas_systemctl");
  nc.Useradd = c.Str("nas_useradd", "");
  nc.Userdel = c.Str("nas_userdel", "");
  nc.Groupadd = c.Str("nas_groupadd", "");
  nc.Smbstatus = c.List("nas_smbstatus");
  nc.Smbcontrol = c.List("nas_smbcontrol");
  return nc;
}

sshaccounts::SSHAccountsConfig sshSettings(const conf::Conf& c) {
  sshaccounts::SSHAccountsConfig sc;
  sc.StateDir = c.Str("ssh_state_dir", "/var/db/zevra/ssh");
  sc.KeysDir = c.Str("ssh_keys_dir", "/etc/ssh/zevra_keys");
  // sshd keeps the first value it finds for most keywords and reads included files in lexical
  // order, so the 10- prefix puts this file ahead of higher-numbered ones.
  sc.DropIn = c.Str("ssh_dropin", "/etc/ssh/sshd_config.d/10-zevra-accounts.conf");
  // The account files and tools are settings too, so that a broker under
  // test works on files and stand-ins of its own; empty keeps the
  // defaults.
  sc.Group = c.Str("ssh_group", "");
  sc.SudoGrp = c.Str("ssh_sudo_group", "");
  sc.PasswdPath = c.Str("ssh_passwd", "");
  sc.GroupPath = c.Str("ssh_group_file", "");
  sc.ShadowPath = c.Str("ssh_shadow", "");
  sc.LoginDefs = c.Str("ssh_login_defs", "");
  sc.Useradd = c.Str("ssh_useradd", "");
  sc.Usermod = c.Str("ssh_usermod", "");
  sc.Groupadd = c.Str("ssh_groupadd", "");
  sc.Gpasswd = c.Str("ssh_gpasswd", "");
  sc.Chpasswd = c.Str("ssh_chpasswd", "");
  sc.Sshd = c.Str("ssh_sshd", "");
  sc.SudoBin = c.Str("ssh_sudo", "");
  sc.Loginctl = c.Str("ssh_loginctl", "");
  const std::string systemctl = c.Str("ssh_systemctl", "systemctl");
  // The OpenSSH service is called ssh on Debian and sshd on many other systems, so both names are
  // listed. The setting replaces only the program: /opt/stub gives "/opt/stub reload ssh" and
  // "/opt/stub reload sshd". It is a single string, so it cannot carry arguments as the list
  // settings of other families can.
  sc.Reload = {{systemctl, "reload", "ssh"}, {systemctl, "reload", "sshd"}};
  // The same setting zevra-api signs a fresh machine's first account in
  // with.
  sc.FirstPassword = c.Str("first_signin_password", "zevra");
  return sc;
}

}  // namespace zevra::brokerd
