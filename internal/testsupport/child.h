// A program a test starts for real, with its standard error in a file the
// test can wait on, and plain HTTP to a Unix socket for talking to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zevra::testsupport {

struct ChildOptions {
  // Added to the test's own environment (a value replaces one there).
  std::map<std::string, std::string> env;
  // Made descriptor 3 of the child, as the master hands a listener down;
  // -1 for none.
  int fd3 = -1;
  // Made descriptor 4 beside it (the master's second hand-over, a whois
  // line); -1 for none.
  int fd4 = -1;
  // Run inside this network namespace ("ip netns exec"), when not empty.
  std::string netns;
  // Run argv under this program and its arguments (strace -f -o FILE, say),
  // inside the namespace, when not empty.
  std::vector<std::string> wrapper;
  // Made read-only, with every mount below them, in a mount namespace of
  // the child's own, when not empty: the machine's /etc, /usr, /var, ...,
  // which a program under test running as root must never change. The
  // child ends with status 125 when that cannot be done.
  std::vector<std::string> readonly;
  // Kept writable in that namespace, also where they lie below one of
  // readonly (the test's own tree under /var/tmp, say).
  std::vector<std::string> writable;
  // Made read-only after those: parts of the writable ones (a state
  // directory in the test's tree) that the program must find unwritable.
  std::vector<std::string> readonly_within;
};

// Why a child cannot have read-only mounts of its own (not root, no mount
// namespaces here), or empty when it can.
std::string ReadOnlyMountsWhyNot();

class Child {
 public:
  // Starts argv (argv[0] a path); its standard error and output go to
  // stderr_path.
  Child(const std::vector<std::string>& argv, std::string stderr_path, const ChildOptions& opts = {});
  // Kills it (SIGKILL) when it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end; the wait status as waitpid gives it, or -1 when it
  // did not end before the deadline (then it is killed).
  int Wait();
  // Whether it has ended (reaped here; Wait then gives its status).
  bool Exited();
  // What the program wrote so far.
  std::string Output() const;
  const std::string& OutputPath() const { return out_; }

 private:
  pid_t pid_ = -1;
  std::string out_;
  bool reaped_ = false;
  int status_ = 0;
};

// One HTTP/1.1 exchange over a fresh connection to a Unix socket.
struct HTTPReply {
  int status = 0;  // 0 when no answer came (the connection was cut)
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};
HTTPReply UnixHTTP(const std::string& socket, const std::string& method, const std::string& target,
                   const std::map<std::string, std::string>& header = {}, const std::string* body = nullptr);

}  // namespace zevra::testsupport
