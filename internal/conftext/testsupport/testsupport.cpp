#include "internal/conftext/testsupport/testsupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zevra::conftext::testsupport {

int Sh(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (out) *out = std::move(text);
  return pclose(p);
}

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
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

}  // namespace zevra::conftext::testsupport
