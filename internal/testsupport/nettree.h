// A machine of the test's own for the broker's network families: a
// temporary tree that stands for /etc and /var/db, a network namespace
// made and removed with it, the recording stand-ins of the tools a test
// must never run for real (tests/fixtures/bin/netstandin), and the way to
// run nft and the real zevra-brokerd inside the namespace.
//
// Nothing here ever loads a ruleset or changes a link outside the
// namespace: nft is reached only through Nft(), a script that runs it
// there, and the broker runs wholly inside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::testsupport {

// The broker's configuration lines that put every file and directory it
// keeps or makes under root ("key = root/path\n" each), from the one list
// the soak and scripts/run read too (scripts/broker-paths.list).
std::string BrokerPathLines(const std::string& root);
// BrokerPathLines and the lines of the files and directories that
// zevra-masterd and zevra-api keep or make beyond the broker's: every path
// a root program started on the shared configuration would otherwise take
// from /var, /etc or /usr (those that follow db, as the fleet's folder
// does, follow the test's db). A test's own lines after them take
// precedence.
std::string RootPathLines(const std::string& root);

class NetTree {
 public:
  // Makes the tree and the namespace (named prefix and the process id).
  explicit NetTree(const std::string& prefix = "zfw");
  NetTree(const NetTree&) = delete;
  NetTree& operator=(const NetTree&) = delete;

  // False when the namespace could not be made (not root, no ip); a test
  // skips with Why().
  bool ok() const { return ns_.ok() && why_.empty(); }
  std::string Why() const { return !ns_.ok() ? ns_.Why() : why_; }
  const NetNamespace& Namespace() const { return ns_; }

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Etc(const std::string& rel) const { return Path("etc/" + rel); }
  std::string Db(const std::string& rel) const { return Path("var/db/" + rel); }

  // A script that runs nft inside the namespace with the arguments given;
  // the nft_path of everything a test runs in-process.
  std::string Nft() const { return Path("bin/nft"); }
  // Runs nft in the namespace; its output, standard error included.
  int NftCmd(const std::string& args, std::string* out = nullptr) const;
  // A script like Nft() for another real tool (ip, tc), made on first ask.
  std::string Tool(const std::string& name) const;

  // The directory of the stand-ins, to put first on PATH.
  std::string StandinDir() const { return Path("standin"); }
  std::string StandinLog() const { return Path("standin.log"); }
  // The stand-ins' calls so far, one per line ("systemctl restart dnsmasq").
  std::vector<std::string> StandinCalls() const;
  // Adds an answer: tool, its first argument or "*", exit status, output.
  void Answer(const std::string& tool, const std::string& first, int status, const std::string& output = "") const;
  // Forgets every answer added, so the stand-ins answer nothing again.
  void ClearAnswers() const;
  // The environment that makes the stand-ins work for a program.
  std::vector<std::string> StandinEnv() const;

  // A veth pair whose first end, named iface, is in the namespace with
  // the address (CIDR) and up; the peer stays there too, down.
  bool AddPort(const std::string& iface, const std::string& cidr) const;

  // A zevra.conf in the tree with every path key inside it, followed by
  // extra lines; answers its path.
  std::string BrokerConf(const std::string& extra = "") const;
  std::string BrokerSocket() const { return Path("run/broker.sock"); }
  std::string BrokerAudit() const { return Path("log/broker-audit.log"); }
  std::string BrokerLog() const { return Path("brokerd.log"); }

  // Starts the real zevra-brokerd inside the namespace on a configuration
  // of BrokerConf, with the stand-ins first on PATH and the given -caller
  // options; its output goes to BrokerLog().
  std::unique_ptr<Child> StartBroker(const std::string& conf, const std::vector<std::string>& callers) const;

  // For a broker with every family wired, which loads rulesets, writes
  // sysctl files and runs service tools as it starts. BrokerConf, with
  // every other path key in the tree as well and every tool key at a
  // recording stand-in (the network tools through PATH, the package, disk
  // and account tools at tests/fixtures/bin), no install at start, and
  // every outside address at a closed port on loopback.
  std::string WholeBrokerConf(const std::string& extra = "") const;
  // StartBroker in a mount namespace of the broker's own where the
  // machine's SystemDirs() are read-only and only the tree is writable.
  // more adds environment and the descriptors handed down (fd3, fd4).
  // Skip first when ReadOnlyMountsWhyNot() says why not.
  std::unique_ptr<Child> StartSealedBroker(const std::string& conf, const std::vector<std::string>& callers,
                                           const ChildOptions& more = {}) const;

 private:
  TempDir tmp_;
  std::string root_;
  NetNamespace ns_;
  std::string why_;
};

// What a broker under test sees read-only: /etc, /usr, /var, /boot and
// /proc/sys of the machine.
const std::vector<std::string>& SystemDirs();

// The tree's source directory (ZEVRA_SOURCE_DIR) and the built programs'
// directory (ZEVRA_BIN_DIR, else ZEVRA_BINARY_DIR/bin).
std::string SourceDir();
std::string BinDir();

}  // namespace zevra::testsupport
