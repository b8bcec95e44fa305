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

const char* const kStandins[] = {"systemctl", "systemd-run", "ifup", "ifdown", "iw", "rfkill", "wg", "wg-quick", "tc"};

}  // namespace

std::string SourceDir() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

std::string BinDir() {
  if (const char* d = std::getenv("ZEVRA_BIN_DIR")) return d;
  if (const char* d = std::getenv("ZEVRA_BINARY_DIR")) return std::string(d) + "/bin";
  return "build/default/bin";
}

NetTree::NetTree(const std::string& prefix) : tmp_(prefix), root_(tmp_.Path()), ns_(prefix) {
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"bin", "standin", "etc", "var/db", "run", "log"}) {
    std::string path = root_;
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
  const std::string standin = SourceDir() + "/tests/fixtures/bin/netstandin";
  if (::access(standin.c_str(), X_OK) != 0) {
    why_ = "the stand-in " + standin + " is missing (is ZEVRA_SOURCE_DIR set?)";
    return;
  }
  for (const char* tool : kStandins) {
    (void)::symlink(standin.c_str(), (StandinDir() + "/" + tool).c_str());
  }
  std::ofstream(StandinLog(), std::ios::app);
  if (ns_.Exec("ip link set lo up") != 0) why_ = "cannot bring lo up in the namespace";
}

int NetTree::NftCmd(const std::string& args, std::string* out) const { return ns_.Exec("nft " + args, out); }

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

bool NetTree::AddPort(const std::string& iface, const std::string& cidr) const {
  const std::string peer = iface + "p";
  return ns_.Exec("ip link add " + ShellQuote(iface) + " type veth peer name " + ShellQuote(peer) +
                  " && ip addr add " + ShellQuote(cidr) + " dev " + ShellQuote(iface) + " && ip link set " +
                  ShellQuote(iface) + " up && ip link set " + ShellQuote(peer) + " up") == 0;
}

std::string NetTree::BrokerConf(const std::string& extra) const {
  const std::string p = Path("zevra.conf");
  std::ofstream out(p);
  out << "allow_unprivileged_broker = yes\n"
      << "broker_socket = " << BrokerSocket() << "\n"
      << "broker_audit_log = " << BrokerAudit() << "\n"
      << "module_dir = " << Path("modules") << "\n"
      << "modules_state = " << Db("zevra/modules/state.json") << "\n"
      << "dpkg_status = " << Path("dpkg-status") << "\n"
      << "log_dir = " << Path("logs") << "\n"
      << "dnsmasq_log = " << Path("logs/dnsmasq") << "\n"
      << "dnsmasq_conf = " << Etc("dnsmasq.d/zevra.conf") << "\n"
      << "wg_dir = " << Etc("wireguard") << "\n"
      << "fw_conf = " << Etc("zevra/nftables.conf") << "\n"
      << "interfaces_conf = " << Etc("network/interfaces") << "\n"
      << "hostapd_conf = " << Etc("hostapd/hostapd.conf") << "\n"
      << "ip_forward_proc = " << Path("proc/ip_forward") << "\n"
      << "sysctl_dir = " << Etc("sysctl.d") << "\n"
      << "ssh_accounts = no\n"
      << "os_updates = no\n";
  for (const char* key : {"fw_state_dir", "dhcp_state_dir", "interfaces_state_dir", "wg_state_dir", "split_state_dir",
                          "wifi_state_dir", "blocklist_dir", "restore_dir", "sbin_dir", "upgrade_dir", "nas_state_dir",
                          "acme_state_dir", "acme_cert_dir", "apps_state_dir", "media_state_dir", "dhcp_seen_dir", "apps_data_dir"}) {
    out << key << " = " << Db(std::string("zevra/") + key) << "\n";
  }
  out << "nas_smb_conf = " << Etc("samba/smb.conf") << "\n";
  out << extra;
  out.close();
  ::mkdir(Path("proc").c_str(), 0755);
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
    size_t eq = kv.find('=');
    opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return std::make_unique<Child>(argv, BrokerLog(), opts);
}

}  // namespace zevra::testsupport
