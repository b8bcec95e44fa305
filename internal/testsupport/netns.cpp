#include "internal/testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zevra::testsupport {

int Sh(const std::string& cmd, std::string* out) {
  // Braced, so standard error of every command of a list goes with the
  // output, not only the last one's.
  FILE* p = popen(("{ " + cmd + "\n} 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (out) *out = std::move(text);
  return pclose(p);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

NetNamespace::NetNamespace(const std::string& prefix) : name_(prefix + std::to_string(getpid())) {
  if (geteuid() != 0) {
    why_ = "needs root for a network namespace";
    return;
  }
  std::string out;
  int rc = Sh("ip netns add " + name_, &out);
  if (rc != 0 && out.find("exists") != std::string::npos) {
    // Left behind by a killed test program that had this process id; no
    // running program can own a name made from our own id.
    Sh("ip netns del " + name_);
    rc = Sh("ip netns add " + name_, &out);
  }
  if (rc != 0) {
    why_ = "cannot make a network namespace: " + out;
    return;
  }
  made_ = true;
}

NetNamespace::~NetNamespace() {
  if (made_) Sh("ip netns del " + name_);
}

// The whole command line runs in a shell inside the namespace, so a second
// command after ";", "&&" or "|" can never run in the machine's own network
// stack.
int NetNamespace::Exec(const std::string& cmd, std::string* out) const {
  std::string quoted = "'";
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return Sh("ip netns exec " + name_ + " sh -c " + quoted, out);
}

namespace {

// Moves the calling thread into the namespace; the reason when it could not.
std::string setNamespace(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the namespace: " + std::string(std::strerror(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) return "cannot enter the namespace: " + std::string(std::strerror(err));
  return "";
}

}  // namespace

bool NetNamespace::Enter() {
  if (!made_) return false;
  if (std::string why = setNamespace(name_); !why.empty()) {
    why_ = why;
    return false;
  }
  std::string out;
  if (Sh("ip link set lo up", &out) != 0) {
    why_ = "cannot bring the namespace's loopback up: " + out;
    return false;
  }
  return true;
}

std::string NetNamespace::Within(const std::function<void()>& fn) const {
  if (!made_) return why_;
  std::string why;
  std::thread t([&] {
    why = setNamespace(name_);
    if (why.empty()) fn();
  });
  t.join();
  return why;
}

std::string Veth(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr, const NetNamespace& b,
                 const std::string& b_if, const std::string& b_cidr) {
  std::string out;
  if (a.Exec("ip link set lo up && ip link add " + ShellQuote(a_if) + " type veth peer name " + ShellQuote(b_if) +
                 " netns " + ShellQuote(b.Name()) + " && ip addr add " + ShellQuote(a_cidr) + " dev " +
                 ShellQuote(a_if) + " && ip link set " + ShellQuote(a_if) + " up",
             &out) != 0) {
    return out;
  }
  if (b.Exec("ip link set lo up && ip addr add " + ShellQuote(b_cidr) + " dev " + ShellQuote(b_if) + " && ip link set " +
                 ShellQuote(b_if) + " up",
             &out) != 0) {
    return out;
  }
  return "";
}

}  // namespace zevra::testsupport
