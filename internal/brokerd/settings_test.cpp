// The families' settings as the configuration file gives them: each row a
// configuration and the one field it must come out as.
#include "internal/brokerd/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/broker/startup/facts.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::brokerd {
namespace {

// Gives each test a scratch directory and two ways to put files in it, so that settings are
// checked through the real configuration parser and not on hand-built values. A test loads a row's
// text with Load, hands the resulting Conf to the settings functions and compares single fields;
// Write supplies further files that a function under test reads by path. GoogleTest builds a new
// fixture object for each TEST_F, so the tests do not share a directory object, but the rows
// inside one test do.
class Settings : public ::testing::Test {
 protected:
  // Goes through a file because conf::Load takes a path. The name is the same at every call, so a
  // later call replaces the earlier text, and a test that wants two configurations must load one
  // after the other.
  conf::Conf Load(const std::string& text) {
    const std::string path = tmp_.Path() + "/zevra.conf";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // parser opens the file. A named stream would still be open, with its text possibly in the
    // buffer, when the next line reads. Opening also truncates, so nothing of a longer earlier row
    // remains.
    std::ofstream(path) << text;
    auto [c, err] = conf::Load(path);
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. After a
    // parse error the test is marked failed but carries on with whatever Conf came back, so read
    // this message before the field mismatches that may follow it.
    EXPECT_TRUE(err.ok()) << err.message();
    return c;
  }
  // Returns the full path so that the caller can pass it straight on. As in Load, the temporary
  // stream closes before the return, and writing the same name again replaces the content.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Both helpers build their paths from this directory, so a name given to Write must not be
  // zevra.conf, or it would overwrite the configuration file of the row being tested.
  testsupport::TempDir tmp_{"zevra-brokerd-settings"};
};

// One row of the table. The members are filled by position, so their order is part of how every
// row is written.
struct fieldCase {
  std::string name;
  // The whole text of the configuration file. Empty means no key is set, so the row pins the
  // default; with a key set, it pins that the key reaches the field.
  std::string conf;
  // Turns the field into text so that strings, numbers, switches and commands fit one table. It
  // returns by value, which matters because the settings record is a temporary that is gone once
  // the call ends.
  std::function<std::string(const conf::Conf&)> field;
  std::string want;
};

// Sizes are unsigned and are cast to int64_t by the callers, which keeps the conversion to this
// parameter explicit.
std::string num(int64_t n) { return std::to_string(n); }
// A command's words, each followed by a blank.
std::string words(const std::vector<std::string>& argv) {
  // The blank after the last word stays, so expected values must end in one: the words systemctl,
  // restart and dnsmasq come out as "systemctl restart dnsmasq ". An empty command gives an empty
  // string.
  std::string s;
  for (const std::string& w : argv) s += w + " ";
  return s;
}
std::string yes(bool b) { return b ? "yes" : "no"; }

// Checks one field per row, mostly in isolation, so a failure points to one key or default. Some
// rows check a derived value: web_dir = /t/share/zevra/web must give the share directory
// /t/share/zevra, and modules_state = /t/mods/state.json the state directory /t/mods.
TEST_F(Settings, EachKeyReachesItsField) {
  // The arguments after c, such as "systemd", "sysv" or a version, are fixed literals in place of
  // what the caller would detect, so no row depends on the init system of the machine running the
  // test. With "systemd" the DHCP restart command has three words; with "sysv" it must be empty,
  // which the row sees as size 0.
  const std::vector<fieldCase> cases = {
      // The firewall's own port: the first usable one of listen.
      {"port without listen", "", [](auto& c) { return num(firewallSettings(c, "systemd").ZevraPort); }, "443"},
      {"port from listen", "listen = 0.0.0.0:8443, [::]:9443\n",
       [](auto& c) { return num(firewallSettings(c, "systemd").ZevraPort); }, "8443"},
      {"firewall state", "", [](auto& c) { return firewallSettings(c, "systemd").StateDir; }, "/var/db/zevra/fw"},
      {"firewall nft empty", "", [](auto& c) { return firewallSettings(c, "systemd").NftPath; }, ""},
      {"firewall tunnel", "", [](auto& c) { return firewallSettings(c, "systemd").TunnelIface; }, "wg0"},
      {"firewall ssh port", "ssh_port = 2222\n", [](auto& c) { return num(firewallSettings(c, "").SSHPort); }, "2222"},
      {"forwarding switch", "", [](auto& c) { return firewallSettings(c, "").ForwardingProc; },
       "/proc/sys/net/ipv4/ip_forward"},
      {"dnsmasq on under systemd", "",
       [](auto& c) {
         // Kept in a local because it is read several times.
         auto on = firewallSettings(c, "systemd").DnsmasqOn;
         // Indexes only when there is exactly one command. Otherwise the row yields the count, so
         // a missing command shows up as "0" against "systemctl enable" and not as a read past the
         // end.
         return on.size() == 1 ? on[0][0] + " " + on[0][1] : num(static_cast<int64_t>(on.size()));
       },
       "systemctl enable"},
      {"dnsmasq on configured", "dnsmasq_on = /bin/echo, on\n",
       [](auto& c) { return firewallSettings(c, "systemd").DnsmasqOn.at(0).at(0); }, "/bin/echo"},
      {"pauses", "fw_state_dir = /t/fw\n", [](auto& c) { return pausesPath(c); }, "/t/fw/paused.json"},
      {"blocks", "", [](auto& c) { return blocksPath(c); }, "/var/db/zevra/fw/blocked.json"},
      // Line sharing names its tools itself when the keys are empty.
      {"shaping nft", "", [](auto& c) { return shapingSettings(c).NftPath; }, "nft"},
      {"shaping tc", "tc_path = /t/tc\n", [](auto& c) { return shapingSettings(c).TcPath; }, "/t/tc"},
      {"shaping state", "fw_state_dir = /t/fw\n", [](auto& c) { return shapingSettings(c).StateDir; }, "/t/fw"},
      {"usage nft", "", [](auto& c) { return usageSettings(c).NftPath; }, "nft"},
      {"cert state", "", [](auto& c) { return certSettings(c).StateDir; }, "/var/db/zevra/acme"},
      {"cert dir", "", [](auto& c) { return certSettings(c).CertDir; }, "/etc/zevra/acme"},
      {"household ifdown empty", "", [](auto& c) { return householdSettings(c).Ifdown; }, ""},
      {"household ifup", "ifup_path = /t/ifup\n", [](auto& c) { return householdSettings(c).Ifup; }, "/t/ifup"},
      {"dhcp state", "", [](auto& c) { return dhcpSettings(c, "/etc/dnsmasq.d/zevra.conf", "").StateDir; },
       "/var/db/zevra/dhcp"},
      {"dhcp log", "", [](auto& c) { return dhcpSettings(c, "/x/zevra.conf", "").LogFacility; }, "/var/log/dnsmasq.log"},
      {"dhcp restart under systemd", "",
       [](auto& c) { return words(dhcpSettings(c, "/x/zevra.conf", "systemd").ServiceCmd); },
       "systemctl restart dnsmasq "},
      {"dhcp restart without systemd", "",
       [](auto& c) { return num(static_cast<int64_t>(dhcpSettings(c, "/x/zevra.conf", "sysv").ServiceCmd.size())); },
       "0"},
      {"blocklist file set", "blocklist_file = /t/bl.servers\n",
       [](auto& c) { return dhcpSettings(c, "/x/zevra.conf", "").BlocklistFile; }, "/t/bl.servers"},
      {"keeper pid file", "", [](auto& c) { return queryLogSettings(c).pidfile; }, "/run/dnsmasq/dnsmasq.pid"},
      {"upgrade share dir", "web_dir = /t/share/zevra/web\n",
       [](auto& c) { return upgradeSettings(c, "1.0", "").ShareDir; }, "/t/share/zevra"},
      {"upgrade work dir", "", [](auto& c) { return upgradeSettings(c, "1.0", "").WorkDir; }, "/var/db/zevra/upgrade"},
      {"upgrade spool owner", "", [](auto& c) { return upgradeSettings(c, "1.0", "").SpoolOwner; }, "_zevra"},
      {"restart under systemd", "", [](auto& c) { return words(upgradeSettings(c, "1.0", "systemd").ServiceCmd); },
       "systemctl --no-block restart zevra-masterd.service "},
      {"restart without systemd", "",
       [](auto& c) { return num(static_cast<int64_t>(upgradeSettings(c, "1.0", "sysv").ServiceCmd.size())); }, "0"},
      {"backup wireguard", "", [](auto& c) { return backupSettings(c, "1.0").WireGuardDir; }, "/etc/wireguard"},
      {"backup key", "", [](auto& c) { return backupSettings(c, "1.0").TLSKey; }, "/etc/zevra/zevra.key"},
      {"backup restore dir", "", [](auto& c) { return backupSettings(c, "1.0").RestoreDir; }, "/var/db/zevra/restore"},
      {"interfaces file", "", [](auto& c) { return interfacesSettings(c).ConfPath; }, "/etc/network/interfaces"},
      {"interfaces state", "", [](auto& c) { return interfacesSettings(c).StateDir; }, "/var/db/zevra/net"},
      {"wifi state", "", [](auto& c) { return wifiSettings(c).StateDir; }, "/var/db/zevra/wifi"},
      {"wifi boot config", "", [](auto& c) { return wifiSettings(c).BootConfig; }, "/boot/firmware/config.txt"},
      {"wifi interfaces.d", "interfaces_conf = /t/net/interfaces\n",
       [](auto& c) { return wifiSettings(c).InterfacesDir; }, "/t/net/interfaces.d"},
      {"wifi sysfs", "", [](auto& c) { return wifiSettings(c).SysRoot; }, "/sys"},
      {"wireguard up at start", "", [](auto& c) { return yes(wireguardSettings(c).UpAtStart); }, "yes"},
      {"wireguard not up at start", "vpn_up_at_start = no\n",
       [](auto& c) { return yes(wireguardSettings(c).UpAtStart); }, "no"},
      {"wireguard state", "", [](auto& c) { return wireguardSettings(c).StateDir; }, "/var/db/zevra/wg"},
      // The split family's tunnel file follows the interface's name.
      {"split tunnel file", "", [](auto& c) { return splitSettings(c).WGConfPath; }, "/etc/wireguard/wg0.conf"},
      {"split tunnel file of wg1", "wg_iface = wg1\nwg_dir = /t/wg\n",
       [](auto& c) { return splitSettings(c).WGConfPath; }, "/t/wg/wg1.conf"},
      {"split tunnel of wg1", "wg_iface = wg1\n", [](auto& c) { return splitSettings(c).TunnelIface; }, "wg1"},
      {"split state", "", [](auto& c) { return splitSettings(c).StateDir; }, "/var/db/zevra/split"},
      {"blocklist dir", "", [](auto& c) { return blocklistSettings(c, "/x").Dir; }, "/var/db/zevra/blocklists"},
      {"containers on", "containers_on = /t/sc, enable, --now, podman.socket\n",
       [](auto& c) {
         auto on = containersSettings(c).OnCmds;
         // The comma-separated value must become one command of four words, not four commands.
         // Word 0 is /t/sc and word 3 is podman.socket, so checking both ends shows that the split
         // kept the order.
         return on.size() == 1 ? on[0][0] + " " + on[0][3] : num(static_cast<int64_t>(on.size()));
       },
       "/t/sc podman.socket"},
      {"containers on empty", "",
       [](auto& c) { return num(static_cast<int64_t>(containersSettings(c).OnCmds.size())); }, "0"},
      {"install state dir", "modules_state = /t/mods/state.json\n", [](auto& c) { return installSettings(c).StateDir; },
       "/t/mods"},
      {"install spool", "upgrade_dir = /t/up\n", [](auto& c) { return installSettings(c).Spool; },
       "/t/up/spool/bundle.tar.gz"},
      {"install keyring", "", [](auto& c) { return installSettings(c).Keyring; },
       "/usr/share/keyrings/debian-archive-keyring.gpg"},
      {"install first-start settings", "apps_state_dir = /t/apps\n",
       [](auto& c) { return installSettings(c).Apps.FirstEnvDir; }, "/t/apps"},
      // Credentials go to an app only once its port is seen to be its own,
      // unless apps_urls sends the apps elsewhere.
      {"apps check listener", "", [](auto& c) { return yes(appsSettings(c, "1.0", {}).CheckListener); }, "yes"},
      {"apps urls turn the check off", "apps_urls = trek=http://10.0.0.2:3000\n",
       [](auto& c) { return yes(appsSettings(c, "1.0", {}).CheckListener); }, "no"},
      {"apps urls", "apps_urls = trek = http://10.0.0.2:3000, =x, y\n",
       [](auto& c) {
         // A local non-const copy, since looking up by key with brackets may insert and so is not
         // allowed on a const map.
         auto urls = appsSettings(c, "1.0", {}).URLs;
         return num(static_cast<int64_t>(urls.size())) + " " + urls["trek"];
       },
       "1 http://10.0.0.2:3000"},
      {"apps state", "", [](auto& c) { return appsSettings(c, "1.0", {}).StateDir; }, "/var/db/zevra/apps"},
      {"apps resolver file", "", [](auto& c) { return appsSettings(c, "1.0", {}).ResolvConf; }, "/etc/resolv.conf"},
      {"apps dns every", "", [](auto& c) { return appsSettings(c, "1.0", {}).DNSEvery.String(); }, "30s"},
      {"apps data root from the test", "apps_data_dir = /t/conf\n",
       [](auto& c) { return appsSettings(c, "1.0", {.dataDir = "/t/env"}).DataRoot; }, "/t/env"},
      // nas_proc has two defaults: the apps take their own when it is
      // empty, the NAS reads the machine's.
      {"apps disk proc", "", [](auto& c) { return appsSettings(c, "1.0", {}).DiskProc; }, ""},
      {"nas proc", "", [](auto& c) { return nasSettings(c).Roots.Proc; }, "/proc"},
      {"apps disk proc set", "nas_proc = /t/proc\n", [](auto& c) { return appsSettings(c, "1.0", {}).DiskProc; },
       "/t/proc"},
      {"nas proc set", "nas_proc = /t/proc\n", [](auto& c) { return nasSettings(c).Roots.Proc; }, "/t/proc"},
      {"nas sys", "", [](auto& c) { return nasSettings(c).Roots.Sys; }, "/sys"},
      {"nas tend", "", [](auto& c) { return nasSettings(c).Tend.String(); }, "1m0s"},
      {"nas state", "", [](auto& c) { return nasSettings(c).StateDir; }, ""},
      {"ssh keys", "", [](auto& c) { return sshSettings(c).KeysDir; }, "/etc/ssh/zevra_keys"},
      {"ssh drop-in", "", [](auto& c) { return sshSettings(c).DropIn; },
       "/etc/ssh/sshd_config.d/10-zevra-accounts.conf"},
      {"ssh state", "", [](auto& c) { return sshSettings(c).StateDir; }, "/var/db/zevra/ssh"},
      {"gate state", "", [](auto& c) { return gateSettings(c, "").StatePath; }, "/var/db/zevra/modules/state.json"},
      {"gate units from the test", "apps_unit_dir = /t/conf\n",
       [](auto& c) { return gateSettings(c, "/t/env").AppUnitDir; }, "/t/env"},
      {"gate units", "", [](auto& c) { return gateSettings(c, "").AppUnitDir; }, ""},
      // The journal is never read once log_dir is set.
      {"logs from the journal", "", [](auto& c) { return logSettings(c, "/usr/bin/journalctl").Journalctl; },
       "/usr/bin/journalctl"},
      {"logs from log_dir", "log_dir = /t/logs\n",
       [](auto& c) { return logSettings(c, "/usr/bin/journalctl").Journalctl; }, ""},
      {"switches", "",
       [](auto& c) {
         startSwitches s = switchSettings(c);
         // Joined in a fixed order with nothing between, so the text tells which switch is wrong:
         // "noyesyes" would mean osUpdates alone.
         return yes(s.osUpdates) + yes(s.catchUp) + yes(s.sshAccounts);
       },
       "yesyesyes"},
      {"switches off", "os_updates = no\nmodules_catch_up = off\nssh_accounts = 0\n",
       [](auto& c) {
         // The row spells off in three ways, no, off and 0, one for each switch, so it also pins
         // that the parser takes them all as false.
         startSwitches s = switchSettings(c);
         return yes(s.osUpdates) + yes(s.catchUp) + yes(s.sshAccounts);
       },
       "nonono"},
  };
  for (const fieldCase& tc : cases) {
    const conf::Conf c = Load(tc.conf);
    // A mismatch does not stop the loop, so one run reports each wrong row. The name is added
    // because the assertion itself prints only the expressions and the two values.
    EXPECT_EQ(tc.field(c), tc.want) << tc.name;
  }
}

// Where dnsmasq's settings live, from the system's defaults file, and the
// blocklist file beside them.
TEST_F(Settings, DnsmasqPathAndTheBlocklistBesideIt) {
  struct dnsCase {
    std::string name;
    std::string conf;
    std::string defaults;  // none: the file is missing
    // Kept apart from an empty defaults text, which still writes a file: the last row has an empty
    // file that exists, the row before it has none.
    bool missing;
    std::string path;
    // False only for the row that sets dnsmasq_conf; in the others the path was worked out from
    // the defaults file or its absence.
    bool chosen;
    // Whether a reason text is expected. A defaults file that names another directory gives one; a
    // missing file does not, although the path is chosen there too.
    bool warned;
    // The directory of path plus .zevra-blocked.servers, so /etc/dnsmasq.conf goes with
    // /etc/.zevra-blocked.servers.
    std::string blocklist;
  };
  // The rows pin how CONFIG_DIR is matched. /etc/dnsmasq.d.off must not pass for /etc/dnsmasq.d
  // merely because it starts the same, while a trailing slash, a list of suffixes after a comma
  // and surrounding quotes must not prevent a match. Of two CONFIG_DIR lines the later one counts,
  // here /srv, which leads to /etc/dnsmasq.conf.
  const std::vector<dnsCase> cases = {
      {"names no dnsmasq.d", "", "ENABLED=1\nCONFIG_DIR=/etc/dnsmasq.d.off\n", false, "/etc/dnsmasq.conf", true, true,
       "/etc/.zevra-blocked.servers"},
      {"names dnsmasq.d", "", "CONFIG_DIR=/etc/dnsmasq.d/,.dpkg-dist,.dpkg-old\n", false, "/etc/dnsmasq.d/zevra.conf",
       true, false, "/etc/dnsmasq.d/.zevra-blocked.servers"},
      {"quoted", "", "CONFIG_DIR=\"/etc/dnsmasq.d\"\n", false, "/etc/dnsmasq.d/zevra.conf", true, false,
       "/etc/dnsmasq.d/.zevra-blocked.servers"},
      {"the last line decides", "", "CONFIG_DIR=/etc/dnsmasq.d\nCONFIG_DIR=/srv\n", false, "/etc/dnsmasq.conf", true,
       true, "/etc/.zevra-blocked.servers"},
      {"no defaults file", "", "", true, "/etc/dnsmasq.d/zevra.conf", true, false,
       "/etc/dnsmasq.d/.zevra-blocked.servers"},
      {"set in the file", "dnsmasq_conf = /t/dnsmasq/zevra.conf\n", "", false, "/t/dnsmasq/zevra.conf", false, false,
       "/t/dnsmasq/.zevra-blocked.servers"},
  };
  for (const dnsCase& tc : cases) {
    const conf::Conf c = Load(tc.conf);
    // The missing case needs a name that is never written, because dnsmasq-defaults is still there
    // from the rows before. Only the selected branch runs, so Write is not called for that row.
    const std::string defaults = tc.missing ? tmp_.Path() + "/none" : Write("dnsmasq-defaults", tc.defaults);
    const broker::startup::dnsmasqPath got = broker::startup::dnsmasqConfPath(c, defaults);
    EXPECT_EQ(got.path, tc.path) << tc.name;
    EXPECT_EQ(got.chosen, tc.chosen) << tc.name;
    EXPECT_EQ(!got.why.empty(), tc.warned) << tc.name << ": " << got.why;
    // Takes the path just computed, not the expected one, so the steps are tested as a chain. A
    // wrong path therefore also shows up in the checks below; look at the first failure of a row.
    const broker::dhcp::DHCPConfig d = dhcpSettings(c, got.path, "systemd");
    EXPECT_EQ(d.ConfPath, tc.path) << tc.name;
    EXPECT_EQ(d.BlocklistFile, tc.blocklist) << tc.name;
    // The blocklist family is handed the DHCP family's result and must keep it unchanged, so that
    // both name the same file.
    EXPECT_EQ(blocklistSettings(c, d.BlocklistFile).File, tc.blocklist) << tc.name;
  }
}

}  // namespace
}  // namespace zevra::brokerd
