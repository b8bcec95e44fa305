// What a test that starts a root program in namespaces of its own checks
// afterwards: that the machine around it is as it was. It reads the
// firewall of the machine's own network namespace and the entries under
// /etc once when made, and says what differs when asked.
#pragma once

#include <map>
#include <string>

namespace zevra::testsupport {

class HostGuard {
 public:
  HostGuard();
  // Empty when nothing changed; otherwise one line per change: the
  // machine's ruleset differing, an entry under /etc new, changed or gone.
  std::string Changes() const;

 private:
  static std::string ruleset();
  // Path to kind, size and modification time, for every entry under /etc.
  static std::map<std::string, std::string> etc();

  std::string ruleset_;
  std::map<std::string, std::string> etc_;
};

}  // namespace zevra::testsupport
