// A real zevra-api for end-to-end tests: a directory of its own with its
// database, fleet directory, certificate and a stand-in broker on its
// broker socket, run inside a network namespace the test made (the fleet
// speaks mDNS on every interface it has, so never in the machine's own)
// and inside a UTS namespace of its own, so that each program has the host
// name the test gives it. An administrator "ann" is signed in through the
// real route once it runs; calls are curl inside the namespace.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::store {
class Store;
}

namespace zevra::testsupport {

// One answer as curl saw it.
struct APIReply {
  int status = 0;     // 0 when no answer came
  int curl_exit = 0;  // curl's own exit status
  std::string body;
  std::string head;  // the status line and header lines, as sent
  base::json::Value doc() const;
  // The error envelope's code, or empty.
  std::string code() const;
  // Whether the header named (any case) is in head.
  bool HasHeader(const std::string& name) const;
};

struct CallOptions {
  // Sent without the signed-in session's cookie and token.
  bool anonymous = false;
  // Further curl arguments, as shell words ("--path-as-is").
  std::string curl;
  // The session's cookie is sent but what the answer sets is not kept: for
  // calls made at once, which would each write the cookie file.
  bool keep_cookies = true;
};

// The configuration of a zevra-api whose files all lie in dir: the
// database at db/zevra.db, the stand-in broker's socket broker.sock, the
// certificate c.pem with its key k.pem, HTTPS on port 8443 of every
// address, and every address it would fetch from on a closed loopback port.
std::string ApiConf(const TempDir& dir);

class ApiProgram {
 public:
  // name becomes the program's host name, and so the fleet's name for it;
  // address is the one other machines reach it at (its port is 8443).
  ApiProgram(const NetNamespace& ns, std::string name, std::string address);
  ~ApiProgram();
  ApiProgram(const ApiProgram&) = delete;
  ApiProgram& operator=(const ApiProgram&) = delete;

  // Called with the opened database before the first start, after "ann"
  // was made; what it answers that is not ok fails the start.
  void Seed(std::function<base::errors::Error(store::Store&)> seed) { seed_ = std::move(seed); }
  // Lines added to its configuration, before the first start.
  void AddConf(std::string lines) { extra_conf_ += lines; }
  // Arguments of the shell's ulimit the program starts under ("-Sn
  // 1024": the soft limit of open descriptors a service starts with).
  void Ulimit(std::string args) { ulimit_ = std::move(args); }
  // Starts the program (again, after Stop, on the same files) and signs
  // ann in; empty, or why it could not.
  std::string Start();
  // Signs user in, in place of whoever was; empty, or why it could not.
  std::string SignIn(const std::string& user, const std::string& password);
  // SIGTERM, and waits for the end.
  void Stop();

  APIReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                const CallOptions& opts = {});

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  std::string HostPort() const { return address_ + ":8443"; }
  const std::string& Fingerprint() const { return fp_; }
  std::string DbPath() const { return dir_.File("db/zevra.db"); }
  // A file of its directory ("modules/router/module.json").
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string LogPath() const { return dir_.File("api" + std::to_string(starts_) + ".log"); }
  std::string Log() const;
  // There from the start, so a test gives its answers before the program
  // first asks.
  StandinBroker& Broker() { return *broker_; }
  const NetNamespace& Namespace() const { return ns_; }

 private:
  const NetNamespace& ns_;
  std::string name_, address_;
  TempDir dir_{"zevra-api-e2e"};
  std::function<base::errors::Error(store::Store&)> seed_;
  std::unique_ptr<StandinBroker> broker_;
  std::unique_ptr<Child> child_;
  std::string csrf_, fp_, extra_conf_, ulimit_;
  int starts_ = 0;
  std::atomic<int> calls_{0};  // calls may come from several threads at once
};

}  // namespace zevra::testsupport
