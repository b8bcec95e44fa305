// The programs the master supervises: their arguments, accounts and
// sockets.
#include <sys/stat.h>

#include "internal/base/fs/path.h"
#include "internal/master/master.h"
#include "internal/whois/server.h"

namespace zevra::master {

namespace fs = base::fs;

namespace {

// stat follows links, so a link to a program counts and a dangling one does not. Any error, such
// as a directory that may not be searched, reads as missing.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> addressRule(std::vector<std::string> addrs) {
  // "*:443" listens on every address, as ":443" does.
  for (std::string& a : addrs) {
    if (a.size() >= 2 && a.compare(0, 2, "*:") == 0) a.erase(0, 1);
  }
  return addrs;
}

supervise::Pair whoisPair(const supervise::Group& group) {
  // The callbacks keep this plain pointer, so the group must outlive every connection they serve.
  // whoIs asks for the status anew each time, and so sees restarted children.
  const supervise::Group* g = &group;
  return supervise::Pair{"whois", [g](base::net::Conn conn) {
                           whois::ServeConn(std::move(conn), [g](int32_t pid) { return whoIs(*g, pid); });
                         }};
}

}  // namespace

std::vector<std::string> listenAddrs(const conf::Conf& cfg) {
  std::vector<std::string> addrs = addressRule(cfg.List("listen"));
  if (addrs.empty()) addrs.push_back("127.0.0.1:8080");
  return addrs;
}

std::vector<std::string> redirectAddrs(const conf::Conf& cfg) { return addressRule(cfg.List("redirect_listen")); }

int zevraPort(const conf::Conf& cfg) {
  for (const std::string& a : listenAddrs(cfg)) {
    // The last colon is the one before the port, also in "[::1]:8443", which gives 8443. An
    // address without a usable port is passed over for the next.
    const size_t colon = a.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string port = a.substr(colon + 1);
    // Nine digits at most fit an int, and with digits only std::stoi has nothing to throw on.
    if (port.empty() || port.size() > 9 || port.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::stoi(port);
  }
  return 443;
}

std::vector<std::string> brokerArgs(const childSettings& s, const std::vector<modreg::Module>& daemons,
                                    const std::set<std::string>& forced) {
  std::vector<std::string> args = {"-f", s.conf_path, "-caller",
                                   s.zevra_user + ":core:" + fs::Join(s.sbin_dir, "zevra-api")};
  for (const modreg::Module& m : daemons) {
    // Only forced is consulted: a module switched off in the state file still gets its entry.
    if (forced.count(m.ID) || m.RunAs.empty()) continue;
    // For the module "dns" run as "_zevra-dns" this gives "_zevra-dns:dns", with the program's
    // path as a third part only when the manifest names one.
    std::string caller = m.RunAs + ":" + m.ID;
    if (!m.Exec.empty()) caller += ":" + m.Exec;
    args.push_back("-caller");
    args.push_back(caller);
  }
  return args;
}

std::optional<supervise::Child> moduleChild(const childSettings& s, const modreg::Module& mod, const Logger& logger) {
  const std::string program = !mod.Exec.empty() ? mod.Exec : fs::Join(s.libexec_dir, "zevra-mod-" + mod.ID);
  if (!fileExists(program)) {
    logger.Printf("module %s: %s is not there; skipping", mod.ID, program);
    return std::nullopt;
  }
  supervise::Child c;
  c.Name = "mod-" + mod.ID;
  c.Path = program;
  c.Args = {"-socket", mod.Socket, "-broker", s.broker_socket};
  c.Args.insert(c.Args.end(), mod.Args.begin(), mod.Args.end());
  if (mod.WantsMemory && !s.memory.empty()) {
    c.Args.push_back("-memory");
    c.Args.push_back(s.memory);
  }
  if (mod.WantsZevraPort) {
    c.Args.push_back("-zevra-port");
    c.Args.push_back(std::to_string(s.zevra_port));
  }
  if (mod.WantsState) {
    const std::string dir = fs::Join(s.module_state_dir, mod.ID);
    // A failure only warns: the child is still described and gets the -state option.
    if (Error err = makeOwned(dir, mod.RunAs, s.zevra_group); !err.ok()) {
      logger.Printf("WARNING: module %s state directory: %v", mod.ID, err);
    }
    c.Args.push_back("-state");
    c.Args.push_back(dir);
  }
  c.User = mod.RunAs;
  for (const std::string& name : mod.Capabilities) {
    // A name the table does not hold adds no capability, and the child is described without it.
    auto it = modreg::Capabilities.find(name);
    if (it != modreg::Capabilities.end()) c.Ambient.push_back(static_cast<unsigned>(it->second));
  }
  // Only root and members of zevra_group can connect to the module.
  c.Listeners.emplace_back("sock", "unix", mod.Socket, "root", s.zevra_group, 0660);
  return c;
}

std::pair<std::string, bool> whoIs(const supervise::Group& group, int32_t pid) {
  for (const supervise::Status& st : group.Status()) {
    // Running is tested too, so a process id left in the entry of a stopped child cannot match.
    if (st.Running && st.PID == pid) return {st.Name, true};
  }
  return {"", false};
}

void describeChildren(const childSettings& s, const std::vector<modreg::Module>& daemons,
                      const std::set<std::string>& forced, const std::string& modules_state, supervise::Group& group,
                      const Logger& logger) {
  supervise::Child broker;
  broker.Name = "brokerd";
  broker.Path = fs::Join(s.sbin_dir, "zevra-brokerd");
  broker.Args = brokerArgs(s, daemons, forced);
  // Open to module_group, which ensureAccounts puts the module accounts and the zevra's user in,
  // so that they can reach the broker.
  broker.Listeners.emplace_back("broker", "unix", s.broker_socket, "root", s.module_group, 0660);
  broker.Pairs.push_back(whoisPair(group));
  group.Add(std::move(broker));

  const std::string installd = fs::Join(s.sbin_dir, "zevra-installd");
  if (!fileExists(installd)) {
    logger.Printf(
        "WARNING: %s is not there; modules cannot be installed and the zevra cannot be upgraded from the page",
        installd);
  } else {
    supervise::Child c;
    c.Name = "installd";
    c.Path = installd;
    c.Args = {"-f", s.conf_path};
    // Unlike the broker's socket this one admits root alone.
    c.Listeners.emplace_back("installer", "unix", s.installer_socket, "root", "root", 0600);
    c.Pairs.push_back(whoisPair(group));
    c.OnDemand = true;
    group.Add(std::move(c));
  }

  auto [state, err] = modstate::Load(modules_state);
  if (!err.ok()) {
    logger.Printf("WARNING: the module state could not be read, so every module is treated as enabled: %v", err);
    // An unreadable state does not hold up the start: an empty one replaces whatever Load
    // returned, and moduleOn decides from that.
    state = modstate::File{};
  }
  for (const modreg::Module& m : daemons) {
    // Tested first, because moduleOn takes for granted that the module is not forced off.
    if (forced.count(m.ID)) {
      logger.Printf("module %s is disabled in the configuration", m.ID);
      continue;
    }
    std::string why;
    if (!moduleOn(m, state, &why)) {
      logger.Printf("module %s is disabled (%s); not starting it", m.ID, why);
      continue;
    }
    if (std::optional<supervise::Child> c = moduleChild(s, m, logger)) group.Add(std::move(*c));
  }

  supervise::Child api;
  api.Name = "api";
  api.Path = fs::Join(s.sbin_dir, "zevra-api");
  api.Args = {"-f", s.conf_path};
  api.User = s.zevra_user;
  // Its connections need the raised limit of open descriptors; no other
  // child does, nor what they start (dnsmasq, hostapd, apt, dpkg).
  api.RaisedFileLimit = true;
  // Listener names count from zero in the order of the configuration: two addresses give api-0 and
  // api-1.
  for (size_t n = 0; n < s.listen.size(); ++n) api.Listeners.emplace_back("api-" + std::to_string(n), "tcp", s.listen[n]);
  for (size_t n = 0; n < s.redirect.size(); ++n) {
    api.Listeners.emplace_back("redirect-" + std::to_string(n), "tcp", s.redirect[n]);
  }
  group.Add(std::move(api));
}

}  // namespace zevra::master
