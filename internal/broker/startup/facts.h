// Small operations of the broker's start-up that turn the configuration and
// the module manifests into ready values: the module facts for the gate,
// the module services for the firewall, the dnsmasq settings' place, the
// directories under /etc that confinement needs to exist, the commands for
// restarting services, and the signal that makes dnsmasq reopen its log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/broker/modgate/gate.h"
#include "internal/conf/conf.h"
#include "internal/initsystem/initsystem.h"
#include "internal/installer/ops.h"
#include "internal/nftconf/nftconf.h"

namespace zevra::broker::startup {

using base::errors::Error;
using Command = initsystem::Command;

// What the open-ports view knows of a service.
struct OpenService {
  std::string Name;
  std::string Proto;
  int64_t Port = 0;
  bool operator==(const OpenService&) const = default;
};

// A directory that must exist before confinement.
struct etcDir {
  std::string path;
  mode_t mode = 0755;
  bool operator==(const etcDir&) const = default;
};

// The port of the first address whose port reads as a number above 0.
int64_t firstListenPort(const std::vector<std::string>& addrs, int64_t fallback);

std::vector<OpenService> moduleServices(const conf::Conf& c);
std::vector<nftconf::HostService> moduleHostServices(const conf::Conf& c);
std::vector<modgate::ModuleInfo> moduleInfo(const conf::Conf& c);

// Where the broker keeps dnsmasq's settings; chosen is false when the
// configuration names it; why is a warning for the log, or empty.
struct dnsmasqPath {
  std::string path;
  bool chosen = false;
  std::string why;
};
dnsmasqPath dnsmasqConfPath(const conf::Conf& c, const std::string& defaults_file = "/etc/default/dnsmasq");

// The directories under /etc, in the order they are made.
std::vector<etcDir> etcDirs(const conf::Conf& c, const std::string& dnsmasq_conf);
// Makes each of them whose status cannot be read; failures are logged.
void prepareDirs(const std::vector<etcDir>& dirs, const base::log::Logger& logger);
void prepareEtc(const conf::Conf& c, const std::string& dnsmasq_conf, const base::log::Logger& logger);

// Items "key=value": trimmed, the last of a key wins, items without a key
// are skipped.
std::map<std::string, std::string> pairs(const std::vector<std::string>& items);

// The configured command, else the systemd default when systemd runs the
// machine (kind), else none (empty).
Command dnsmasqRestart(const conf::Conf& c, const std::string& kind);
Command serviceCmd(const conf::Conf& c, const std::string& kind);
std::vector<Command> dnsmasqSwitch(const conf::Conf& c, const std::string& key, const std::vector<Command>& init_cmds);

// The install daemon's operations: a client of its socket when the master
// started the broker; none when installs run in the broker's own process.
std::shared_ptr<installer::Ops> installerOps(const conf::Conf& c, const std::string& broker_socket, bool identified,
                                             const base::log::Logger& logger);

// The dnsmasq program as an absolute path: the configured one (dnsmasq_path)
// when it names a path, else the name ("dnsmasq" when empty) found on the
// search path; the name unchanged when it is not found.
std::string dnsmasqProgram(const std::string& configured);
// Whether process pid of the process table proc_dir is that dnsmasq: its
// command name reads "dnsmasq" and it runs that program. Any account can
// give a process the command name dnsmasq, and the broker signals as root,
// so the name alone counts only where the program cannot be looked at (a
// confined broker and a process outside its domain), for a process that
// dnsmasq's own pid file names.
bool isDnsmasq(const std::string& proc_dir, int64_t pid, const std::string& program);

// No dnsmasq of this system runs: its pid file is missing, or the process
// it names has ended.
inline const Error ErrDnsmasqNotRunning = Error::New("dnsmasq is not running");

// The dnsmasq this system runs: the process its pid file names, once that
// process is seen to be dnsmasq (isDnsmasq of program, which dnsmasqProgram
// resolves). Another dnsmasq on the machine (a container tool's) is never
// taken for it.
base::errors::Result<int64_t> systemDnsmasq(const std::string& pidfile, const std::string& proc_dir,
                                            const std::string& program);

// Makes dnsmasq reopen its query log: SIGUSR2 to systemDnsmasq; nothing to
// do when it does not run.
std::function<Error()> dnsmasqReopen(std::string pidfile, std::string proc_dir = "/proc", std::string program = "");

}  // namespace zevra::broker::startup
