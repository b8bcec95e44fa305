// The verb server: zevra-brokerd's listening side. It owns the broker
// socket, works out which program calls on each accepted connection (peer
// credentials, then the master's who-is answer, or in development the uid
// and the program file of the peer), and answers that connection's request
// frames one after another. For each request it checks, in this order,
// that the verb exists, that the caller's module may call it, that it is
// not the web tier's own, that the verb's module is switched on and that
// the arguments pass; only then does it run the verb, under a time limit
// and with crash capture. Every decision is one audit record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/time.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::server {

// One permitted caller (one -caller option): an account, the module it
// acts as, and optionally the program it must be running.
struct Caller {
  uint32_t UID = 0;
  std::string Module;
  std::string Exec;
};

// The module gate's answer for one module: whether it is switched on, and
// the release the server calls exactly once when the dispatch is over
// (after the verb has returned, when it ran).
struct Admission {
  bool enabled = true;
  std::function<void()> release;
};

struct Config {
  std::string SocketPath;
  // The socket file's permission bits; 0 means 0660.
  mode_t SocketMode = 0;
  // The group to give the socket file (its owner becomes root); negative
  // leaves ownership alone.
  int64_t SocketGroup = -1;
  // The permitted callers; must not be empty.
  std::vector<Caller> Callers;
  server::Registry* Registry = nullptr;
  server::Auditor* Auditor = nullptr;
  // Time limit of every verb run; 0 or less means 30 s.
  base::time::Duration CallTimeout;
  // The module gate's entry; absent: every module is switched on.
  std::function<Admission(std::string_view module)> Enter;
  // Asks the master which of its children a process is; absent when the
  // broker runs without the master. Any failure of it is taken to mean
  // the master can no longer be asked at all.
  std::function<errors::Result<std::string>(int32_t pid)> WhoIs;
  // Where refusals and read and write failures are logged; absent: the
  // process's standard log.
  std::optional<base::log::Logger> Logger;
  // Where the processes' "exe" links are read in development, so tests
  // can stand a tree of their own in for /proc.
  std::string ProcDir = "/proc";
};

class Server;

// Checks the configuration and builds the lookup tables of callers.
errors::Result<std::unique_ptr<Server>> New(Config cfg);

class Server {
 public:
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket at SocketPath (removing a stale file first), owned
  // by root and SocketGroup when that is set, with SocketMode.
  errors::Error Listen();
  // Takes over a listening Unix socket handed down by the master. Its
  // socket file is never removed by this server.
  errors::Error Adopt(base::net::Listener ln);
  // Accepts connections until Close, then returns no failure. When the
  // master can no longer be asked who calls, the server stops by itself
  // and returns why, so that the master starts a fresh broker with a fresh
  // line: refusing every later caller would leave a broker that looks
  // alive and serves no one.
  errors::Error Serve();
  // Stops accepting, ends the connections that wait for their next
  // request, lets those in the middle of one finish it, and waits for
  // them. Only the first call does this; later ones return no failure.
  errors::Error Close();

 private:
  friend errors::Result<std::unique_ptr<Server>> New(Config cfg);
  struct childCaller {
    uint32_t uid = 0;
    std::vector<std::string> modules;
  };
  struct execCaller {
    uint32_t uid = 0;
    std::string module;
  };
  struct connState;

  explicit Server(Config cfg);

  void startConn(base::net::Conn conn);
  void work(std::shared_ptr<connState> c);
  void handle(connState& c);
  void serve(connState& c, uint32_t uid, const std::vector<std::string>& modules);
  // The answer to one request, as its whole frame (a too large one fails).
  // The answer is encoded as soon as the call is decided; the decision's
  // audit line is written and synced after that and before this returns,
  // and the module gate is released last. The request's id moves into the
  // answer. A call that changed something and whose line the audit log
  // could not keep is answered with that failure.
  errors::Result<std::string> answer(uint32_t uid, const std::vector<std::string>& modules,
                                     const std::string& joined, proto::Request& req);
  // Decides one request: rec gets the decision for the audit log and
  // high_volume whether it may go into a summary, mutates whether the
  // verb changes the machine; release gets the gate's release when the
  // gate was entered.
  proto::Response dispatch(uint32_t uid, const std::vector<std::string>& modules, const std::string& joined,
                           const proto::Request& req, AuditRecord& rec, bool& high_volume, bool& mutates,
                           std::function<void()>& release);
  errors::Result<VerbResult> runGuarded(const Verb& v, const BoundCall& call, const proto::Request& req);
  void refuse(uint32_t uid, std::string detail, const std::string& line);
  std::string readExe(pid_t pid);
  // Stops accepting; the first call's listener close failure is kept.
  errors::Error stopListening();
  void stopForRestart(const errors::Error& why);

  Config cfg_;
  base::log::Logger log_;
  base::log::Logger stdlog_;
  std::map<uint32_t, std::vector<std::string>> callers_;
  std::map<std::string, std::vector<execCaller>> byExec_;
  std::map<std::string, childCaller> byChild_;
  std::once_flag noExecOnce_;

  std::mutex mu_;  // guards the fields below
  base::net::Listener ln_;
  bool listening_ = false;
  bool adopted_ = false;
  errors::Error fatal_;
  std::atomic<bool> quit_{false};
  std::once_flag stopOnce_;
  errors::Error stopErr_;
  std::once_flag closeOnce_;
  // Ended by Close: the calls of verbs that change nothing (a long poll)
  // run under it, so that closing waits for none of them. A change under
  // way runs to its end.
  base::context::Context closing_;
  base::context::CancelFunc endReads_;

  // The connections being answered, which Close wakes when they wait for
  // their next request; liveMu_ also guards the spares below.
  std::mutex liveMu_;
  std::set<std::shared_ptr<connState>> live_;
  // A task that has finished its connection waits a while as a spare for
  // the next one, so that callers that dial often (more of them at once
  // than their pools keep) cost no new thread per connection.
  std::deque<std::shared_ptr<connState>> handoff_;
  size_t spares_ = 0;
  std::condition_variable spareCv_;
  // One task per connection at a time. Declared last, so that the
  // server's end waits for every task before anything they use is gone.
  base::sync::TaskGroup conns_;
};

}  // namespace zevra::broker::server
