#include "internal/testsupport/dnsmasq.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/testsupport/wait.h"

namespace zevra::testsupport {

namespace {

// The pids whose comm is dnsmasq, and how many.
int dnsmasqCount(pid_t* only) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm("/proc/" + name + "/comm");
    std::string c;
    if (std::getline(comm, c) && c == "dnsmasq") {
      ++n;
      if (only != nullptr) *only = static_cast<pid_t>(std::atol(name.c_str()));
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace

bool DnsmasqRuns() { return dnsmasqCount(nullptr) > 0; }

Dnsmasq::Dnsmasq(const std::string& log, const std::string& pid_file, const std::string& extra)
    : pid_file_(pid_file) {
  if (Sh("command -v dnsmasq >/dev/null") != 0) {
    why_ = "dnsmasq is not installed";
    return;
  }
  if (DnsmasqRuns()) {
    why_ = "another dnsmasq runs on this machine";
    return;
  }
  if (!ns_.ok()) {
    why_ = ns_.Why();
    return;
  }
  std::string out;
  if (ns_.Exec("ip link set lo up && dnsmasq --conf-file=/dev/null --user=root --group=root --no-resolv "
               "--no-hosts --bind-interfaces --listen-address=127.0.0.1 --port=53 --cache-size=150 "
               "--server=127.0.0.1#5300 --server=::1#5301 --pid-file=" +
                   pid_file + " --log-facility=" + log + (extra.empty() ? "" : " " + extra),
               &out) != 0) {
    why_ = "dnsmasq did not start: " + out;
    return;
  }
  // Until the starting process has handed over to its daemon both are
  // dnsmasq; the daemon is the one in the pid file.
  pid_t want = 0;
  bool up = WaitFor([&] {
    std::ifstream in(pid_file);
    pid_t one = 0;
    return static_cast<bool>(in >> want) && dnsmasqCount(&one) == 1 && one == want;
  });
  // Its start-up lines are all written before the tests signal it.
  if (up && WaitForInFile(log, "using nameserver ::1#5301", Match::kSubstring).found) {
    pid_ = want;
  } else {
    why_ = "dnsmasq did not come up";
    if (want > 0) ::kill(want, SIGTERM);
  }
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  WaitFor([] { return !DnsmasqRuns(); });
}

}  // namespace zevra::testsupport
