// For tests that check their output with the real tools (nft, tc, ip): a
// shell runner and a network namespace of the test's own, so nothing is
// ever loaded into the machine's own network stack.
#pragma once

#include <functional>
#include <string>

namespace zevra::testsupport {

// Runs cmd with /bin/sh, standard error joined to standard output; returns
// the exit status as pclose reports it (0 for success).
int Sh(const std::string& cmd, std::string* out = nullptr);
// One word for such a command line, quoted so the shell takes it as it is.
std::string ShellQuote(const std::string& s);

// A network namespace made for one test and removed with this object.
class NetNamespace {
 public:
  // The name gets the process id appended, so parallel test programs never
  // share a namespace.
  explicit NetNamespace(const std::string& prefix);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // False when the namespace could not be made (not root, no ip tool); the
  // reason is in Why().
  bool ok() const { return made_; }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }
  // Runs a shell command line inside the namespace, every part of it
  // (lists and pipelines included).
  int Exec(const std::string& cmd, std::string* out = nullptr) const;
  // Moves the calling thread into the namespace and brings its loopback up;
  // threads and programs it starts afterwards are in there too. A test that
  // calls it on its main thread before starting any other keeps all its
  // traffic, and that of the programs it runs, inside. False, with the
  // reason in Why(), when it could not.
  bool Enter();
  // Runs fn on a thread of its own inside the namespace and waits for it:
  // sockets fn makes (a listener, say) belong to the namespace, whichever
  // thread uses them later. Empty, or why it could not enter.
  std::string Within(const std::function<void()>& fn) const;

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
};

// Joins two namespaces with a veth pair: a_if with a_cidr in a, b_if with
// b_cidr in b, both up, loopback up on both sides. The pair is made inside
// a with its far end put straight into b, so it never exists in the
// machine's own namespace. Empty, or what went wrong.
std::string Veth(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr, const NetNamespace& b,
                 const std::string& b_if, const std::string& b_cidr);

}  // namespace zevra::testsupport
