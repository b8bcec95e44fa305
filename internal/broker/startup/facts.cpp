/*
 * Works out from the settings and the machine what the broker's start needs: ports, modules,
 * directories to make in /etc, service commands, and which dnsmasq to signal. Nothing is kept
 * between calls; the three module functions each read the module directory afresh. The path chosen
 * by dnsmasqConfPath is meant for etcDirs and prepareEtc here and for the allow-list in
 * confine.cpp. To signal dnsmasq, dnsmasqReopen goes through systemDnsmasq, which reads the pid
 * file and has isDnsmasq confirm the process.
 */
#include "internal/broker/startup/facts.h"

#include "internal/installer/client.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/exe.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/conftext/conftext.h"
#include "internal/installer/client.h"
#include "internal/modreg/manifest.h"
#include "internal/modstate/modstate.h"

namespace zevra::broker::startup {

namespace {

using base::format::Errorf;



// brokerPaths unveils the same key with the same default, so the two have to change together.
std::string moduleDir(const conf::Conf& c) { return c.Str("module_dir", "/usr/local/share/zevra/modules"); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Entries without a usable port are skipped, not reported: ":0" followed by ":8080" gives 8080,
// and the fallback is returned when no entry has one.
int64_t firstListenPort(const std::vector<std::string>& addrs, int64_t fallback) {
  for (const std::string& raw : addrs) {
    std::string a(conftext::TrimSpace(raw));
    std::string port;
    if (!a.empty() && a[0] == '[') {
      size_t close = a.find(']');
      // In "[::]:8080" the bracket closes at index 3, so the port starts at index 5. A bracketed
      // address with no colon after it has no port and is skipped.
      if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') continue;
      port = a.substr(close + 2);
    } else {
      size_t colon = a.rfind(':');
      // More than one colon without brackets is a bare IPv6 address, whose last group must not be
      // taken for a port.
      if (colon == std::string::npos || a.find(':') != colon) continue;
      port = a.substr(colon + 1);
    }
    if (std::optional<int64_t> n = conftext::ParseInt(port); n && *n > 0) return *n;
  }
  return fallback;
}

std::vector<OpenService> moduleServices(const conf::Conf& c) {
  std::vector<OpenService> out;
  for (const modreg::Module& m : modreg::Discover(moduleDir(c)).Modules) {
    for (const modreg::Service& s : m.Provides) {
      // A service whose port text is not a plain number is left out here, whereas
      // moduleHostServices passes the text on as it stands.
      if (std::optional<int64_t> port = conftext::ParseInt(s.Port)) out.push_back({s.Name, s.Proto, *port});
    }
  }
  return out;
}

std::vector<nftconf::HostService> moduleHostServices(const conf::Conf& c) {
  std::vector<nftconf::HostService> out;
  for (const modreg::Module& m : modreg::Discover(moduleDir(c)).Modules) {
    for (const modreg::Service& s : m.Provides) out.push_back({s.Name, s.Proto, s.Port, s.Scope, m.ID});
  }
  return out;
}

std::vector<modgate::ModuleInfo> moduleInfo(const conf::Conf& c) {
  const std::vector<std::string> disabled = modstate::Disabled(c.List("modules_disabled"));
  const std::set<std::string> forced(disabled.begin(), disabled.end());
  std::vector<modgate::ModuleInfo> out;
  for (const modreg::Module& m : modreg::Discover(moduleDir(c)).Modules) {
    modgate::ModuleInfo i;
    i.ID = m.ID;
    i.Name = m.Name;
    i.Base = m.Base;
    i.Packages = m.Packages;
    // Forced off comes from the modules_disabled setting by way of modstate, and is kept apart
    // from DefaultOff, which the module's own manifest declares.
    i.ForcedOff = forced.count(m.ID) != 0;
    i.Group = m.Group;
    i.PartOf = m.PartOf;
    i.Requires = m.Requires;
    i.DefaultOff = m.DefaultOff;
    i.Hidden = m.Hidden;
    out.push_back(std::move(i));
  }
  return out;
}

dnsmasqPath dnsmasqConfPath(const conf::Conf& c, const std::string& defaults_file) {
  // A configured path wins and the defaults file is not read. The false marks it as set, where the
  // paths chosen below carry true.
  if (std::string set = c.Str("dnsmasq_conf", ""); !set.empty()) return {set, false, ""};
  base::errors::Result<std::string> text = base::fs::ReadFile(defaults_file);
  // A defaults file that cannot be read, for whatever reason, counts as dnsmasq reading
  // /etc/dnsmasq.d.
  if (!text.ok()) return {"/etc/dnsmasq.d/zevra.conf", true, ""};
  bool yes = false;
  size_t start = 0;
  // The comparison includes the end of the text, so a last line without a newline is still looked
  // at. Setting start to end + 1 then passes the size and ends the loop.
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line(conftext::TrimSpace(std::string_view(*text).substr(start, end - start)));
    start = end + 1;
    // The line has to begin with the name, so a commented-out "#CONFIG_DIR=" does not count.
    if (line.rfind("CONFIG_DIR=", 0) != 0) continue;
    // The prefix is 11 characters long. From CONFIG_DIR="/etc/dnsmasq.d/,.bak" the quotes go
    // first, then everything from the comma on, then the trailing slash, which leaves
    // /etc/dnsmasq.d.
    std::string v = line.substr(11);
    size_t b = v.find_first_not_of("\"'");
    size_t e = v.find_last_not_of("\"'");
    v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
    v = v.substr(0, v.find(','));
    while (!v.empty() && v.back() == '/') v.pop_back();
    // Assigned on each match, so the last CONFIG_DIR line decides, as it would if a shell read the
    // file.
    yes = v == "/etc/dnsmasq.d";
  }
  if (!yes) {
    return {"/etc/dnsmasq.conf", true,
            std::string("/etc/default/dnsmasq") + " does not have dnsmasq read " + "/etc/dnsmasq.d" +
                ", so its settings stay in " + "/etc/dnsmasq.conf" + " and the broker may write all of /etc"};
  }
  return {"/etc/dnsmasq.d/zevra.conf", true, ""};
}

std::vector<etcDir> etcDirs(const conf::Conf& c, const std::string& dnsmasq_conf) {
  std::vector<etcDir> dirs{{"/etc/sysctl.d", 0755}, {c.Str("wg_dir", "/etc/wireguard"), 0700}};
  if (dnsmasq_conf != "/etc/dnsmasq.conf") dirs.push_back({base::fs::Dir(dnsmasq_conf), 0755});
  const std::string dropin = c.Str("ssh_dropin", "/etc/ssh/sshd_config.d/10-zevra-accounts.conf");
  const std::string dropin_dir = base::fs::Dir(dropin);
  // Tests /etc/ssh by default, not the drop-in directory, which may still have to be made.
  // brokerPaths grants both directories on the same condition.
  if (exists(base::fs::Dir(dropin_dir)) && c.Bool("ssh_accounts", true)) {
    dirs.push_back({dropin_dir, 0755});
    dirs.push_back({c.Str("ssh_keys_dir", "/etc/ssh/zevra_keys"), 0755});
  }
  return dirs;
}

void prepareDirs(const std::vector<etcDir>& dirs, const base::log::Logger& logger) {
  for (const etcDir& d : dirs) {
    // A path that exists keeps its mode and owner; the listed mode applies to new directories. One
    // that cannot be made is logged and the rest are still tried.
    if (exists(d.path)) continue;
    if (Error err = base::fs::MkdirAll(d.path, d.mode); !err.ok()) logger.Printf("WARNING: could not make %s: %v", d.path, err);
  }
}

void prepareEtc(const conf::Conf& c, const std::string& dnsmasq_conf, const base::log::Logger& logger) {
  prepareDirs(etcDirs(c, dnsmasq_conf), logger);
}

// Splits at the first equals sign, so "a=b=c" gives a the value "b=c". Items with no equals sign
// or a blank key are dropped, "a=" gives an empty value, and a repeated key keeps its last one.
std::map<std::string, std::string> pairs(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key(conftext::TrimSpace(std::string_view(item).substr(0, eq)));
    if (key.empty()) continue;
    out[key] = std::string(conftext::TrimSpace(std::string_view(item).substr(eq + 1)));
  }
  return out;
}

namespace {

// The setting wins over systemctl. An empty command means that neither applies, and the caller has
// to be ready for it.
Command orSystemd(const conf::Conf& c, std::string_view key, const std::string& kind, const char* service) {
  Command cmd = c.List(key);
  if (!cmd.empty()) return cmd;
  if (kind == initsystem::kSystemd) return {"systemctl", "restart", service};
  return {};
}

}  // namespace

Command dnsmasqRestart(const conf::Conf& c, const std::string& kind) {
  return orSystemd(c, "dnsmasq_restart", kind, "dnsmasq");
}

Command serviceCmd(const conf::Conf& c, const std::string& kind) {
  Command cmd = c.List("zevra_service_cmd");
  if (!cmd.empty()) return cmd;
  // The unit the package installs. The restart is queued, not waited for:
  // it stops this broker too, and the caller is answered first.
  if (kind == initsystem::kSystemd) return {"systemctl", "--no-block", "restart", "zevra-masterd.service"};
  return {};
}

// A configured command replaces the init system's whole list, even where that list has several
// commands.
std::vector<Command> dnsmasqSwitch(const conf::Conf& c, const std::string& key, const std::vector<Command>& init_cmds) {
  Command cmd = c.List(key);
  if (!cmd.empty()) return {cmd};
  return init_cmds;
}

std::shared_ptr<installer::Ops> installerOps(const conf::Conf& c, const std::string& broker_socket, bool identified,
                                             const base::log::Logger& logger) {
  // A null result means that no installer is used and the work is done in this process, so callers
  // have to test for it.
  if (!identified) {
    logger.Print("installing and upgrading: done here (no master, so no installer)");
    return nullptr;
  }
  // By default the socket lies beside the broker's own: /run/x/broker.sock gives
  // /run/x/installer.sock.
  std::string path = c.Str("installer_socket", base::fs::Join(base::fs::Dir(broker_socket), "installer.sock"));
  logger.Printf("installing and upgrading: by zevra-installd, on %s", path);
  return std::make_shared<installer::Client>(std::move(path));
}

std::string dnsmasqProgram(const std::string& configured) {
  const std::string name = configured.empty() ? "dnsmasq" : configured;
  if (name.find('/') != std::string::npos) return name;
  base::errors::Result<std::string> found = base::exec::LookPath(name);
  // A name not found on the path comes back bare. isDnsmasq then has no full path to compare with
  // and does not match.
  return found.ok() ? *found : name;
}

bool isDnsmasq(const std::string& proc_dir, int64_t pid, const std::string& program) {
  const std::string dir = base::fs::Join(proc_dir, std::to_string(pid));
  base::errors::Result<std::string> comm = base::fs::ReadFile(base::fs::Join(dir, "comm"));
  // The kernel ends comm with a newline, hence the trim. A process can set this name itself, so
  // the program file is compared as well where it can be read.
  if (!comm.ok() || conftext::TrimSpace(*comm) != "dnsmasq") return false;
  char link[PATH_MAX];
  const std::string exe = base::fs::Join(dir, "exe");
  const ssize_t n = ::readlink(exe.c_str(), link, sizeof(link) - 1);
  // Confined, the broker may not look at the program of a process outside
  // its domain (the dnsmasq the init system starts): there the pid file the
  // process was named by vouches for it, and the command name is checked.
  if (n < 0 && (errno == EACCES || errno == EPERM)) return true;
  if (n <= 0) return false;
  // Linux adds " (deleted)" to the link once the program file has been replaced, as a package
  // upgrade does, and a dnsmasq still running from the old file has to be recognised.
  const std::string ran(base::fs::WithoutDeletedMark(std::string_view(link, static_cast<size_t>(n))));
  // Both sides are resolved so that two routes to one file, such as /sbin being a link to
  // /usr/sbin, compare equal. A path that does not resolve is compared as written.
  auto real = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
  };
  return real(dnsmasqProgram(program)) == real(ran);
}

base::errors::Result<int64_t> systemDnsmasq(const std::string& pidfile, const std::string& proc_dir,
                                            const std::string& program) {
  base::errors::Result<std::string> text = base::fs::ReadFile(pidfile);
  if (!text.ok()) return base::fs::IsNotExist(text.error()) ? ErrDnsmasqNotRunning : text.error();
  std::optional<int64_t> read = conftext::ParseInt(conftext::TrimSpace(*text));
  // Process 1 is the init system, and kill takes 0 and negative numbers as process groups or as
  // every process, so none of these may come from the file.
  if (!read || *read <= 1) return Errorf("%s does not hold a process id", pidfile);
  const int64_t pid = *read;
  // The broker signals as root: a stale pid file may name a process that
  // is no longer dnsmasq, and that process must not get the signal.
  base::errors::Result<std::string> comm = base::fs::ReadFile(base::fs::Join(proc_dir, std::to_string(pid), "comm"));
  // No comm file means the process is gone, which is reported as not running. Without this read
  // isDnsmasq would return false and a stale pid file would look like another program's process.
  if (!comm.ok()) return base::fs::IsNotExist(comm.error()) ? ErrDnsmasqNotRunning : comm.error();
  if (!isDnsmasq(proc_dir, pid, program)) return Errorf("%s names process %d, which is not dnsmasq", pidfile, pid);
  return pid;
}

// The arguments are copied into the closure, and the process is looked up on each call because
// dnsmasq may have restarted since. SIGUSR2 has dnsmasq close and reopen the log file it writes.
std::function<Error()> dnsmasqReopen(std::string pidfile, std::string proc_dir, std::string program) {
  return [pidfile, proc_dir, program]() -> Error {
    base::errors::Result<int64_t> pid = systemDnsmasq(pidfile, proc_dir, program);
    // A dnsmasq that is not running holds no log open, so there is nothing to do and the call
    // succeeds.
    if (!pid.ok()) return base::errors::Is(pid.error(), ErrDnsmasqNotRunning) ? Error() : pid.error();
    if (::kill(static_cast<pid_t>(*pid), SIGUSR2) != 0) {
      // The process ended between the check and the signal, which is the same case as not running.
      if (errno == ESRCH) return Error();
      return base::fs::SyscallError("kill", errno);
    }
    return Error();
  };
}

}  // namespace zevra::broker::startup
