#include "internal/testsupport/dnsmasq.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

std::string commOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(comm, c);
  return c;
}

pid_t parentOf(pid_t pid) {
  // The fields after the command name, which ends at the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

bool DnsmasqRuns() { return dnsmasqCount(nullptr) > 0; }

Dnsmasq::Dnsmasq(const std::string& log, const std::string& pid_file, const std::string& extra, Beside beside)
    : pid_file_(pid_file) {
  if (Sh("command -v dnsmasq >/dev/null") != 0) {
    why_ = "dnsmasq is not installed";
    return;
  }
  if (beside == Beside::kAlone && DnsmasqRuns()) {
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
  // dnsmasq; the daemon is the one in the pid file, told from every other
  // dnsmasq of the machine by that pid, once its parent is no dnsmasq.
  // Alone, it is also the only one.
  pid_t want = 0;
  bool up = WaitFor([&] {
    std::ifstream in(pid_file);
    pid_t one = 0;
    if (!(in >> want) || commOf(want) != "dnsmasq" || commOf(parentOf(want)) == "dnsmasq") return false;
    return beside == Beside::kOthers || (dnsmasqCount(&one) == 1 && one == want);
  });
  proc_ = view_.File("proc");
  ::mkdir(proc_.c_str(), 0755);
  // Its start-up lines are all written before the tests signal it.
  if (up && WaitForInFile(log, "using nameserver ::1#5301", Match::kSubstring).found &&
      ::symlink(("/proc/" + std::to_string(want)).c_str(), (proc_ + "/" + std::to_string(want)).c_str()) == 0 &&
      ::symlink("/proc/stat", (proc_ + "/stat").c_str()) == 0) {
    pid_ = want;
  } else {
    why_ = "dnsmasq did not come up";
    if (want > 0) ::kill(want, SIGTERM);
  }
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  WaitFor([this] { return commOf(pid_) != "dnsmasq"; });
}

}  // namespace zevra::testsupport
