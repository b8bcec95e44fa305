#include "internal/testsupport/nettree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zevra::testsupport {

namespace {

void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// scripts/broker-paths.list, built in.
constexpr const char* kBrokerPaths =
#include "broker_paths.inc"
    ;

const char* const kStandins[] = {"systemctl", "systemd-run", "ifup", "ifdown", "iw", "rfkill", "wg", "wg-quick", "tc"};

}  // namespace

// Each row of the list is a key and a relative path parted by blanks: with root /tmp/t, the row "k
// var/x" becomes "k = /tmp/t/var/x". Blank rows, rows of one word and rows starting with # are
// skipped.
std::string BrokerPathLines(const std::string& root) {
  std::istringstream in(kBrokerPaths);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, rel;
    if (!(fields >> key >> rel) || key[0] == '#') continue;
    out << key << " = " << root << "/" << rel << "\n";
  }
  return out.str();
}

std::string RootPathLines(const std::string& root) {
  std::string out = BrokerPathLines(root);
  for (const auto& [key, rel] : std::vector<std::pair<const char*, const char*>>{
           {"db", "var/db/zevra/zevra.db"},
           {"owners_dir", "var/db/zevra/owners"},
           {"module_state_dir", "var/db/zevra/mod"},
           {"web_dir", "usr/share/zevra/web"},
           {"tls_cert", "etc/zevra/zevra.crt"},
           {"tls_key", "etc/zevra/zevra.key"},
           {"log_dir", "var/log/zevra"},
           {"broker_audit_log", "var/log/zevra/broker-audit.log"},
       }) {
    out += std::string(key) + " = " + root + "/" + rel + "\n";
  }
  return out;
}

std::string SourceDir() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

std::string BinDir() {
  // ZEVRA_BIN_DIR is taken as it is, ZEVRA_BINARY_DIR gets /bin added, and the last resort is
  // relative to the working directory.
  if (const char* d = std::getenv("ZEVRA_BIN_DIR")) return d;
  if (const char* d = std::getenv("ZEVRA_BINARY_DIR")) return std::string(d) + "/bin";
  return "build/default/bin";
}

NetTree::NetTree(const std::string& prefix) : tmp_(prefix), root_(tmp_.Path()), ns_(prefix) {
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"bin", "standin", "etc", "var/db", "run", "log"}) {
    std::string path = root_;
    // mkdir makes one level at a time, so var/db is done as var and then var/db. For a directory
    // that exists mkdir fails, which is ignored.
    std::stringstream parts(d);
    for (std::string part; std::getline(parts, part, '/');) {
      path += "/" + part;
      ::mkdir(path.c_str(), 0755);
    }
  }
  if (!ns_.ok()) return;
  // The namespace's name is fixed into the script, so nft can only ever
  // run there; once the namespace is gone, ip refuses to run it at all.
  writeExecutable(Nft(), "#!/bin/sh\nexec ip netns exec " + ns_.Name() + " nft \"$@\"\n");
  // The links to the stand-in name it by its full path: a relative one
  // (a run from the source directory without ZEVRA_SOURCE_DIR) would be
  // read from the links' own directory, dangle, and leave the machine's
  // own systemctl and systemd-run to be found after them on the PATH.
  const std::string named = SourceDir() + "/tests/fixtures/bin/netstandin";
  // realpath gives null when the file does not exist, which becomes the empty string tested below.
  // Its buffer comes from malloc, and free accepts null.
  char* full = ::realpath(named.c_str(), nullptr);
  const std::string standin = full != nullptr ? full : "";
  std::free(full);
  if (standin.empty() || ::access(standin.c_str(), X_OK) != 0) {
    why_ = "the stand-in " + named + " is missing (is ZEVRA_SOURCE_DIR set?)";
    return;
  }
  for (const char* tool : kStandins) {
    (void)::symlink(standin.c_str(), (StandinDir() + "/" + tool).c_str());
  }
  std::ofstream(StandinLog(), std::ios::app);
  if (ns_.Exec("ip link set lo up") != 0) why_ = "cannot bring lo up in the namespace";
}

// args goes into the shell line unquoted so it can hold several words; a caller quotes whatever
// the shell would otherwise interpret, such as the semicolons in an nft rule.
int NetTree::NftCmd(const std::string& args, std::string* out) const { return ns_.Exec("nft " + args, out); }

// Writes the script just when no executable is there yet, so later calls return the same file.
// Without a namespace the path still comes back, but this call writes nothing. The script finds
// the tool through the PATH of the program that runs it.
std::string NetTree::Tool(const std::string& name) const {
  const std::string path = Path("bin/" + name);
  if (ns_.ok() && ::access(path.c_str(), X_OK) != 0) {
    writeExecutable(path, "#!/bin/sh\nexec ip netns exec " + ns_.Name() + " " + ShellQuote(name) + " \"$@\"\n");
  }
  return path;
}

std::vector<std::string> NetTree::StandinCalls() const {
  std::vector<std::string> out;
  std::ifstream in(StandinLog());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Appends one tab-separated row, so answers add up until ClearAnswers: Answer("tc", "*", 1, "no")
// writes tc, *, 1 and no with tabs between them. A newline inside output would start a new row.
void NetTree::Answer(const std::string& tool, const std::string& first, int status, const std::string& output) const {
  std::ofstream(Path("standin.table"), std::ios::app) << tool << '\t' << first << '\t' << status << '\t' << output
                                                      << '\n';
}

void NetTree::ClearAnswers() const { std::ofstream(Path("standin.table"), std::ios::trunc); }

std::vector<std::string> NetTree::StandinEnv() const {
  const char* path = std::getenv("PATH");
  return {"PATH=" + StandinDir() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
          "ZEVRA_STANDIN_LOG=" + StandinLog(), "ZEVRA_STANDIN_TABLE=" + Path("standin.table")};
}

// A veth end has carrier just while its peer is up, so both are raised. The peer's name is iface
// plus p, lan0 giving lan0p; Linux allows 15 characters in an interface name, which leaves 14 for
// iface.
bool NetTree::AddPort(const std::string& iface, const std::string& cidr) const {
  const std::string peer = iface + "p";
  return ns_.Exec("ip link add " + ShellQuote(iface) + " type veth peer name " + ShellQuote(peer) +
                  " && ip addr add " + ShellQuote(cidr) + " dev " + ShellQuote(iface) + " && ip link set " +
                  ShellQuote(iface) + " up && ip link set " + ShellQuote(peer) + " up") == 0;
}

// Each call rewrites the same zevra.conf, so a second configuration replaces the first. extra is
// written last, where a repeated key takes precedence over the lines above it.
std::string NetTree::BrokerConf(const std::string& extra) const {
  const std::string p = Path("zevra.conf");
  std::ofstream out(p);
  out << "allow_unprivileged_broker = yes\n"
      << "broker_socket = " << BrokerSocket() << "\n"
      << "broker_audit_log = " << BrokerAudit() << "\n"
      << "module_dir = " << Path("modules") << "\n"
      << "dpkg_status = " << Path("dpkg-status") << "\n"
      << "log_dir = " << Path("logs") << "\n"
      << "dnsmasq_log = " << Path("logs/dnsmasq") << "\n"
      << "ssh_accounts = no\n"
      << "os_updates = no\n"
      << BrokerPathLines(root_) << extra;
  out.close();
  ::mkdir(Path("proc").c_str(), 0755);
  // Append mode creates the file when it is missing and keeps what a test has already written to
  // it.
  std::ofstream(Path("proc/ip_forward"), std::ios::app);
  ::chmod(p.c_str(), 0644);
  return p;
}

std::unique_ptr<Child> NetTree::StartBroker(const std::string& conf, const std::vector<std::string>& callers) const {
  std::vector<std::string> argv = {BinDir() + "/zevra-brokerd", "-f", conf};
  for (const std::string& c : callers) {
    argv.push_back("-caller");
    argv.push_back(c);
  }
  ChildOptions opts;
  opts.netns = ns_.Name();
  for (const std::string& kv : StandinEnv()) {
    // Split at the first =, so a value that holds one itself stays whole.
    size_t eq = kv.find('=');
    opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return std::make_unique<Child>(argv, BrokerLog(), opts);
}

const std::vector<std::string>& SystemDirs() {
  static const std::vector<std::string> dirs = {"/etc", "/usr", "/var", "/boot", "/proc/sys"};
  return dirs;
}

std::string NetTree::WholeBrokerConf(const std::string& extra) const {
  const std::string fixtures = SourceDir() + "/tests/fixtures/bin/";
  const std::string systemctl = StandinDir() + "/systemctl";
  // A port on loopback where nothing listens: the broker's outside
  // addresses (the certificate authority, the speed test) lead nowhere.
  const std::string nowhere = "127.0.0.1:9";
  // These lines reach BrokerConf as part of its extra, so they follow its own path lines, and the
  // caller's extra follows them in turn.
  std::ostringstream more;
  for (const auto& [key, rel] : std::vector<std::pair<const char*, const char*>>{
           {"apps_resolv_conf", "etc/resolv.conf"},
           {"apps_unit_dir", "etc/systemd/system"},
           {"nas_units", "etc/systemd/system"},
           {"apt_lists_dir", "var/lib/apt/lists"},
           {"os_release", "etc/os-release"},
           {"policy_rcd", "usr/sbin/policy-rc.d"},
           {"modules_work_dir", "var/db/zevra/modules-work"},
           {"boot_config", "boot/firmware/config.txt"},
           {"debian_keyring", "usr/share/keyrings/debian-archive-keyring.gpg"},
           {"dnscrypt_toml", "etc/dnscrypt-proxy/dnscrypt-proxy.toml"},
           {"dnsmasq_pidfile", "run/dnsmasq/dnsmasq.pid"},
           {"sys_root", ""},
           {"nas_sys", "sys"},
           {"nas_proc", "proc"},
           {"nas_run", "run"},
           // The disk jobs change the disks through the tree's devices and
           // mount them in its folder, never the machine's.
           {"nas_dev", "dev"},
           {"nas_mount_root", "srv"},
           {"nas_passwd", "etc/samba/smbpasswd"},
           {"containers_socket", "run/podman/podman.sock"},
           {"tls_cert", "etc/zevra/zevra.crt"},
           {"tls_key", "etc/zevra/zevra.key"},
           {"web_dir", "usr/local/share/zevra/web"},
           {"ssh_state_dir", "var/db/zevra/ssh"},
           {"ssh_keys_dir", "etc/ssh/zevra_keys"},
           {"ssh_dropin", "etc/ssh/sshd_config.d/10-zevra-accounts.conf"},
           {"ssh_passwd", "etc/passwd"},
           {"ssh_group_file", "etc/group"},
           {"ssh_shadow", "etc/shadow"},
           {"ssh_login_defs", "etc/login.defs"},
           {"ssh_sudo", "usr/bin/sudo"},
       }) {
    // An empty path stands for the tree's root without a trailing slash: with root /tmp/t,
    // sys_root is /tmp/t and nas_sys is /tmp/t/sys.
    more << key << " = " << (*rel == 0 ? root_ : Path(rel)) << "\n";
  }
  for (const auto& [key, tool] : std::vector<std::pair<const char*, const char*>>{
           {"apt_get", "apt-get"},       {"apt_cache", "apt-cache"},   {"dpkg", "dpkg"},
           {"nas_useradd", "useradd"},   {"nas_userdel", "userdel"},   {"nas_groupadd", "groupadd"},
           {"ssh_useradd", "useradd"},   {"ssh_usermod", "usermod"},   {"ssh_groupadd", "groupadd"},
           {"ssh_gpasswd", "gpasswd"},   {"ssh_chpasswd", "chpasswd"}, {"ssh_sshd", "sshd"},
           {"ssh_loginctl", "loginctl"}, {"ifup_path", "ifup"},         {"ifdown_path", "ifdown"},
           {"wg_path", "wg"},            {"wg_quick_path", "wg-quick"}, {"tc_path", "tc"},
       }) {
    more << key << " = " << fixtures << tool << "\n";
  }
  more << "ssh_systemctl = " << systemctl << "\n"
       << "dnscrypt_systemctl = " << systemctl << "\n"
       << "nas_systemctl = " << systemctl << "\n"
       << "nas_job_systemctl = " << systemctl << "\n"
       << "apps_systemctl = " << systemctl << "\n"
       << "containers_systemctl = " << systemctl << "\n"
       << "nas_smbstatus = " << fixtures << "smbstatus\n"
       << "nas_smbcontrol = " << fixtures << "smbcontrol\n"
       << "dnsmasq_on = " << systemctl << ", enable, --now, dnsmasq\n"
       << "dnsmasq_off = " << systemctl << ", disable, --now, dnsmasq\n"
       << "dnsmasq_restart = " << systemctl << ", restart, dnsmasq\n"
       << "zevra_service_cmd = " << systemctl << ", restart, zevra\n"
       << "acme_directory = https://" << nowhere << "/directory\n"
       << "acme_cloudflare_api = https://" << nowhere << "\n"
       << "acme_resolvers = " << nowhere << "\n"
       << "speedtest_url = http://" << nowhere << "/\n"
       << "doh_cloudflare_host = 127.0.0.1\n"
       << "doh_quad9_host = 127.0.0.1\n"
       << "modules_catch_up = no\n";
  // Nested directories need mkdir -p, which makes the parents and accepts what exists. proc has to
  // be there before ping_group_range is written below, which is ahead of BrokerConf's own mkdir of
  // it.
  for (const char* d : {"proc", "sys", "run/dnsmasq", "etc/systemd/system", "etc/samba", "var/lib/apt/lists",
                        "usr/sbin", "logs"}) {
    Sh("mkdir -p " + ShellQuote(Path(d)));
  }
  // The kernel's own range, which admits no group.
  if (::access(Path("proc/ping_group_range").c_str(), F_OK) != 0) std::ofstream(Path("proc/ping_group_range")) << "1\t0\n";
  return BrokerConf(more.str() + extra);
}

std::unique_ptr<Child> NetTree::StartSealedBroker(const std::string& conf, const std::vector<std::string>& callers,
                                                  const ChildOptions& more) const {
  std::vector<std::string> argv = {BinDir() + "/zevra-brokerd", "-f", conf};
  for (const std::string& c : callers) {
    argv.push_back("-caller");
    argv.push_back(c);
  }
  // more is the starting point, but its namespace and its read-only and writable lists are
  // replaced below, so those three do not depend on the caller.
  ChildOptions opts = more;
  opts.netns = ns_.Name();
  opts.readonly = SystemDirs();
  opts.writable = {root_};
  for (const std::string& kv : StandinEnv()) {
    size_t eq = kv.find('=');
    opts.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // The recording package and account tools refuse to run without a log.
  for (const char* name : {"ZEVRA_APT_LOG", "ZEVRA_APT_CACHE_LOG", "ZEVRA_DPKG_LOG", "ZEVRA_ACCOUNT_TOOLS_LOG"}) {
    // Also emplaced, so a test can name its own log; otherwise ZEVRA_APT_LOG becomes
    // log/ZEVRA_APT_LOG in the tree, inside a directory the constructor made.
    opts.env.emplace(name, Path(std::string("log/") + name));
  }
  return std::make_unique<Child>(argv, BrokerLog(), opts);
}

}  // namespace zevra::testsupport
