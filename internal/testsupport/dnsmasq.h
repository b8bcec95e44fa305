// A real dnsmasq for the tests of its readers, in a network namespace of
// the test's own, answering on 127.0.0.1 there with loopback upstreams
// only (127.0.0.1#5300 and ::1#5301), so no query ever leaves it. It logs
// to a file the test names.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::testsupport {

class Dnsmasq {
 public:
  // Whether it may start while other dnsmasq processes run on the machine:
  // only for code that is shown this one alone (Proc), never for code that
  // looks for a dnsmasq through the machine's /proc and would find another.
  enum class Beside { kAlone, kOthers };
  // Starts it as root, logging to log; pid_file is its own. extra holds
  // further options for its command line (local answers, say).
  Dnsmasq(const std::string& log, const std::string& pid_file, const std::string& extra = "",
          Beside beside = Beside::kAlone);
  // Stops it and waits until it is gone.
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // False when it could not be started; Why() says why (the test skips).
  bool ok() const { return pid_ > 0; }
  const std::string& Why() const { return why_; }
  pid_t pid() const { return pid_; }
  // A process tree that shows this dnsmasq alone: a folder whose entries
  // lead to its own folder under /proc and to the machine's /proc/stat.
  const std::string& Proc() const { return proc_; }
  // The namespace it answers in, on 127.0.0.1 port 53.
  NetNamespace& Namespace() { return ns_; }

 private:
  NetNamespace ns_{"zevra-dnsmasq"};
  TempDir view_{"zevra-dnsmasq-proc"};
  std::string pid_file_;
  std::string proc_;
  pid_t pid_ = 0;
  std::string why_;
};

// Whether a process whose command name is dnsmasq runs on the machine.
bool DnsmasqRuns();

}  // namespace zevra::testsupport
