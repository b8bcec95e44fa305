// What a test that starts a root program in namespaces of its own checks
// afterwards: that the machine around it is as it was. It reads the
// firewall of the machine's own network namespace, the entries under /etc
// and those under every entry of /var/db and /var/lib whose name starts
// with "zevra" (what a Zevra program makes there, such as the apps' data
// root /var/lib/zevra/apps; the rest of those trees moves with the
// machine's own package tools) and under /var/lib/containers/cache
// (Podman's cache of blobs) once when made, and says what differs when
// asked.
#pragma once

#include <map>
#include <string>

namespace zevra::testsupport {

class HostGuard {
 public:
  HostGuard();
  // Empty when nothing changed; otherwise one line per change: the
  // machine's ruleset differing, an entry watched new, changed or gone.
  std::string Changes() const;

 private:
  static std::string ruleset();
  // Path to kind, size and modification time, for every entry watched.
  static std::map<std::string, std::string> entries();

  std::string ruleset_;
  std::map<std::string, std::string> entries_;
};

}  // namespace zevra::testsupport
