/*
 * Runs installer jobs for admitted peers of a socket, one job per connection, and decides when the
 * daemon is done. ServeUntilIdle accepts and counts connections and gives each a task in
 * serveConn, which puts the peer to Allow, reads one request line, hands it to runRequest and
 * writes the reply lines through writeReply. A writeLock belongs to one connection and is shared
 * by its progress lines and its final line; the accept loop and its tasks share a mutex-guarded
 * state. News of a lost master passes from the admission check through serveConn into that state,
 * and the loop ends after the running jobs have finished.
 */
#include "internal/installer/serve.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/base/sync/sync.h"
#include "internal/installer/os.h"
#include "internal/whois/client.h"

namespace zevra::installer {

namespace {

using base::format::Errorf;
using base::format::Format;
using base::time::Duration;
using base::time::kSecond;
namespace net = base::net;

constexpr int kWhoIsQuestions = 5;
// The request must come soon: a peer that never writes would hold the
// daemon from leaving.
constexpr Duration kRequestWait = 10 * kSecond;
constexpr size_t kMaxRequest = 64 << 10;
constexpr size_t kReadBuffer = 4096;
// The final line carries what a job of hours did; it gets longer than a
// progress line before it is given up.
constexpr Duration kFinalWait = 60 * kSecond;

// An empty error in a reply means success, so a failure without a message still needs some text,
// or outcome would call the job done.
std::string errorText(const Error& err) {
  if (err.ok()) return "";
  return err.message().empty() ? "failed" : err.message();
}

}  // namespace

Allow BrokerOnly(WhoIs who, Duration gap) {
  return [who = std::move(who), gap](int32_t pid, uint32_t uid) -> Error {
    if (uid != 0) return Error::New("not root");
    // The gap falls between questions and not after the last: five questions with the default 20
    // ms sleep 80 ms at most. Only an empty name is asked again; an error or another name settles
    // it at once.
    for (int i = 0; i < kWhoIsQuestions; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap.Chrono());
      base::errors::Result<std::string> name = who(pid);
      if (!name.ok()) return name.error();
      if (*name == "brokerd") return Error();
      if (!name->empty()) return Errorf("the master says this is %s, not the broker", *name);
    }
    return Error::New("not a daemon the master started");
  };
}

base::errors::Result<net::PeerCred> peerCred(net::Conn& conn) { return conn.PeerCredentials(); }

void writeReply(net::Conn& conn, writeLock& lock, const reply& r, Duration limit) {
  base::errors::Result<std::string> line = json::Marshal(r);
  if (!line.ok()) return;
  *line += '\n';
  // The lock covers the check, the write and the marking, so a progress line and the final line
  // cannot mix, and a writer that waited here sees a failure that came before it.
  std::lock_guard guard(lock.mu);
  if (lock.broken) return;
  conn.SetWriteTimeout(limit);
  if (!conn.Write(*line).ok()) lock.broken = true;
}

// Also called for requests that runRequest turned down, so a missing app, apt, disk or machine
// part must yield a plain word and not be dereferenced.
std::string describe(const request& req) {
  const std::string& op = req.op;
  if (op == "os") return req.os == "check" ? "look at whether Debian's updates need a restart" : "install Debian's updates";
  if (op == "app") {
    if (!req.app) return "app";
    const AppRequest& a = *req.app;
    std::string d = a.Op + " " + a.App;
    // std::map keeps its ids in bytewise order.
    for (const auto& [id, path] : a.Folders) d += " " + id + "=" + path;
    if (a.Op == "drop") d += " " + a.Path;
    if (a.Op == "move") d += " " + (a.Folder.empty() ? std::string("its data") : a.Folder) + " to " + a.To;
    if (a.Keep) d += " (keeping its folders)";
    if (a.Purge) d += ", and its data";
    return d;
  }
  if (op == "apt") {
    if (!req.apt) return "apt";
    std::string d = "apt-get " + req.apt->Kind;
    if (req.apt->Simulate) d += " (simulated)";
    if (req.apt->Source == "bundle") d += " from the bundle";
    for (const std::string& p : req.apt->Packages) d += " " + p;
    return d;
  }
  if (op == "doh") return "set up encrypted DNS";
  if (op == "disk") {
    if (!req.disk) return "disk";
    const DiskRequest& r = *req.disk;
    if (r.Op == "folder") return "disk folder " + r.Path + (r.Write ? " to write" : "");
    // Disk and Part are joined without a space because a request is expected to name one of them:
    // part "sdb1" with name "photos" gives "disk mount sdb1 as photos".
    return "disk " + r.Op + " " + r.Disk + r.Part + " as " + r.Name;
  }
  if (op == "machine") return req.machine ? "install this machine onto /dev/" + req.machine->Disk : "machine";
  if (op == "upgrade") return "upgrade " + req.upgrade;
  if (op == "bundle.open") return "opening a bundle for " + req.module;
  return op;
}

std::string outcome(const reply& r) {
  if (!r.error.empty()) {
    // The search starts at the last character but one and stops before index 0. In
    // "one\ntwo\nthree\n", 14 characters long, it starts at 12, meets the newline at 7 and returns
    // "failed: three\n". The size test keeps the unsigned subtraction from wrapping on shorter
    // messages.
    const std::string& e = r.error;
    // The last line of a longer message says what finally went wrong; a
    // newline at either end does not start a line of its own.
    for (size_t i = e.size() >= 2 ? e.size() - 2 : 0; i >= 1; --i) {
      if (e[i] == '\n') return "failed: " + e.substr(i + 1);
    }
    return "failed: " + e;
  }
  if (!r.problem.empty()) return "refused: " + r.problem;
  // Only a boolean false counts as a refusal; a missing "ok" or the string "false" falls through
  // to "done".
  if (auto ok = r.result.find("ok"); ok != r.result.end() && ok->second.is_bool() && !ok->second.as_bool()) {
    auto problem = r.result.find("problem");
    std::string text;
    if (problem != r.result.end()) {
      if (problem->second.is_string()) {
        text = std::string(problem->second.as_string());
      } else if (!problem->second.is_null()) {
        // A problem that is not a string is shown as its JSON text; a null or missing one leaves
        // nothing after "refused: ".
        base::errors::Result<std::string> raw = json::Marshal(problem->second);
        if (raw.ok()) text = *raw;
      }
    }
    return "refused: " + text;
  }
  return "done";
}

// Each branch with an optional part tests that it is there, then checks it, and only then calls
// ops, so the job never starts on an absent or rejected part. What goes wrong is put into the
// reply, not returned separately: error for a failure, problem for a bundle that was turned down.
reply runRequest(const Context& ctx, Ops& ops, const request& req, const Progress& progress) {
  reply r;
  r.done = true;
  auto outAndError = [&r](std::pair<std::string, Error> got) {
    r.out = std::move(got.first);
    r.error = errorText(got.second);
  };
  const std::string& op = req.op;
  if (op == "os") {
    if (Error err = checkOSOp(req.os); !err.ok()) {
      r.error = errorText(err);
      return r;
    }
    auto [result, out, err] = ops.OS(ctx, req.os, progress);
    r.out = std::move(out);
    r.os = std::move(result);
    r.error = errorText(err);
  } else if (op == "app") {
    if (!req.app) {
      r.error = "no application request";
    } else if (Error err = Check(*req.app); !err.ok()) {
      r.error = errorText(err);
    } else {
      outAndError(ops.App(ctx, *req.app, progress));
    }
  } else if (op == "apt") {
    if (!req.apt) {
      r.error = "no apt request";
    } else if (Error err = Check(*req.apt); !err.ok()) {
      r.error = errorText(err);
    } else {
      outAndError(ops.Apt(ctx, *req.apt, progress));
    }
  } else if (op == "doh") {
    outAndError(ops.DoH(ctx));
  } else if (op == "disk") {
    if (!req.disk) {
      r.error = "no disk request";
    } else if (Error err = Check(*req.disk); !err.ok()) {
      r.error = errorText(err);
    } else {
      outAndError(ops.Disk(ctx, *req.disk, progress));
    }
  } else if (op == "machine") {
    if (!req.machine) {
      r.error = "no machine request";
    } else if (Error err = Check(*req.machine); !err.ok()) {
      r.error = errorText(err);
    } else {
      outAndError(ops.Machine(ctx, *req.machine, progress));
    }
  } else if (op == "upgrade") {
    auto [result, err] = ops.Upgrade(ctx, req.upgrade, req.by, req.args);
    r.result = std::move(result);
    r.error = errorText(err);
  } else if (op == "configure") {
    outAndError(ops.Configure(ctx));
  } else if (op == "bundle.open") {
    auto [meta, problem] = ops.OpenBundle(ctx, req.module, req.packages);
    r.meta = std::move(meta);
    r.problem = std::move(problem);
  } else if (op == "bundle.check") {
    r.problem = ops.CheckBundle();
  } else if (op == "bundle.clean") {
    ops.CleanBundle();
  } else {
    // An unknown op still yields a reply with done set, so the caller gets its final line and does
    // not wait for more.
    r.error = Format("the installer does not do %q", op);
  }
  return r;
}

void serveConn(net::Conn conn, Ops& ops, const Allow& allow, const base::log::Logger& log,
               const std::function<void(const Error&)>& unreachable) {
  // Declared before everything else that uses conn, so it is destroyed last: the descriptor is
  // closed only after the watcher has been joined, and on the early returns too.
  struct closer {
    net::Conn& conn;
    ~closer() { (void)conn.Close(); }
  } close_on_return{conn};

  base::errors::Result<net::PeerCred> cred = peerCred(conn);
  Error refused = cred.ok() ? allow(cred->pid, cred->uid) : cred.error();
  if (!refused.ok()) {
    log.Printf("refused a connection (pid %d, uid %d): %v", cred.ok() ? cred->pid : 0, cred.ok() ? cred->uid : 0,
               refused);
    // Other refusals concern this peer alone. Losing the master would affect later peers as well,
    // so only that error is passed on to the accept loop.
    if (unreachable && base::errors::Is(refused, whois::ErrUnreachable)) unreachable(refused);
    return;
  }

  writeLock lock;
  writeReply(conn, lock, reply{.ready = true});

  conn.SetReadTimeout(kRequestWait);
  LineSource in([&conn](char* buf, size_t len) { return conn.Read(buf, len); }, kReadBuffer);
  base::errors::Result<std::string> line = readLine(in, kMaxRequest);
  // When no line could be read the connection just ends; only a line that arrived but cannot be
  // decoded is answered with an error.
  if (!line.ok()) return;
  // The wait for the request must not carry over to the watcher below: a read that timed out there
  // would end its loop and cancel a job that is still wanted.
  conn.SetReadDeadline(base::time::SteadyTime());
  request req;
  if (!json::Unmarshal(*line, req).ok()) {
    writeReply(conn, lock, reply{.done = true, .error = "the request could not be read"}, kFinalWait);
    return;
  }

  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  // The only reader from here on: the client going away ends the job.
  std::thread watcher([&conn, cancel = cancel] {
    char c;
    // Bytes after the request are read and dropped. The loop ends when a read fails, whether the
    // client left or stop_watcher shut the connection down.
    while (conn.Read(&c, 1).ok()) {
    }
    cancel();
  });
  // The watcher is stopped by a shutdown, never by the close, so the
  // descriptor it reads cannot be another file's by then.
  struct stopper {
    net::Conn& conn;
    std::thread& watcher;
    base::context::CancelFunc& cancel;
    ~stopper() {
      // The shutdown must come before the join, since it is what wakes a watcher blocked in Read;
      // without it the join would last until the client left. This runs at scope exit, after the
      // final line was written.
      cancel();
      (void)conn.Shutdown();
      watcher.join();
    }
  } stop_watcher{conn, watcher, cancel};

  const Progress progress = [&conn, &lock](const std::string& sentence) {
    writeReply(conn, lock, reply{.progress = sentence});
  };
  const reply final = runRequest(ctx, ops, req, progress);
  // These two ops are left out of the log when they succeed; a failure or a problem is still
  // logged.
  const bool quiet = (req.op == "bundle.check" || req.op == "configure") && final.error.empty() && final.problem.empty();
  // Logged before the final write, so the outcome is on record even if the client has gone or is
  // slow to read.
  if (!quiet) log.Printf("%s: %s", describe(req), outcome(final));
  writeReply(conn, lock, final, kFinalWait);
}

Error ServeUntilIdle(net::Listener& ln, Ops& ops, const Allow& allow, const base::log::Logger& log, Duration idle) {
  struct state {
    std::mutex mu;
    int64_t open = 0;
    Error unreachable;
    bool stop = false;  // the listener is to be closed by the job that found the master gone
  };
  auto st = std::make_shared<state>();
  auto tasks = std::make_unique<base::sync::TaskGroup>();
  // With an idle of zero or less, or a listener that is not a Unix socket, Accept has no deadline
  // and the loop runs until Accept fails.
  const bool deadlines = idle > Duration() && ln.network() == "unix";
  const std::function<void(const Error&)> unreachable = [st](const Error& err) {
    std::lock_guard lock(st->mu);
    // The first failure is kept and later ones are ignored, so stop is raised once and the
    // listener is closed by one task.
    if (!st->unreachable.ok()) return;
    st->unreachable = err;
    st->stop = true;
  };
  for (;;) {
    // The deadline is renewed on each round, so idle counts from the last accept or timeout, not
    // from the end of a job. With 60 s, a job accepted at 0 and finished at 59 lets the daemon
    // leave at 60.
    if (deadlines) ln.SetDeadline(std::chrono::steady_clock::now() + idle.Chrono());
    base::errors::Result<net::Conn> conn = ln.Accept();
    if (!conn.ok()) {
      Error gone;
      {
        std::lock_guard lock(st->mu);
        gone = st->unreachable;
        if (gone.ok() && deadlines && base::errors::Is(conn.error(), net::ErrTimeout)) {
          if (st->open <= 0) break;
          continue;
        }
      }
      // Nothing more is accepted, but a job already running (an upgrade, a
      // disk being formatted) is not cut off half way: it finishes and its
      // caller gets the final line before the daemon leaves.
      tasks->Wait();
      if (!gone.ok()) {
        return Errorf(
            "the master can no longer be asked who is calling (%w); stopping so that it starts this "
            "daemon afresh",
            gone);
      }
      return conn.error();
    }
    // Admission rests on the process and user the kernel records for a Unix socket peer, so other
    // connections are dropped before they are counted.
    if (conn->network() != "unix") {
      (void)conn->Close();
      continue;
    }
    {
      std::lock_guard lock(st->mu);
      // Counted before the task starts; counted inside it, a deadline could pass first and find
      // open at 0 with a connection just accepted.
      ++st->open;
    }
    tasks->Go([st, c = std::make_shared<net::Conn>(std::move(*conn)), &ln, &ops, &allow, &log, unreachable]() mutable {
      serveConn(std::move(*c), ops, allow, log, unreachable);
      bool stop = false;
      {
        std::lock_guard lock(st->mu);
        --st->open;
        // Whichever task comes here first after the flag was raised takes it and clears it, so the
        // others leave the listener alone.
        stop = std::exchange(st->stop, false);
      }
      // Only once the job is no longer counted: the loop then knows
      // whether any other is still running.
      if (stop) (void)ln.Close();
    });
  }
  // The count may reach 0 while a task is still in its last steps, and tasks hold references to
  // ln, ops, allow and log, so they must end before the caller gets those back.
  tasks->Wait();
  return Error();
}

}  // namespace zevra::installer
