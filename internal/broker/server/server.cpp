#include "internal/broker/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "internal/base/context/context.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/exe.h"
#include "internal/base/fs/io.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/server/tools.h"

namespace zevra::broker::server {

namespace net = base::net;
namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using base::time::Duration;
using base::time::kMillisecond;
using base::time::kMinute;
using base::time::kSecond;

namespace {

constexpr Duration kDefaultCallTimeout = 30 * kSecond;
constexpr Duration kIdleTimeout = proto::kIdleLimit;
constexpr Duration kWriteTimeout = 30 * kSecond;
// The master may not know a child yet in the moment after starting it:
// six questions, about 100 ms in all.
constexpr int kWhoIsQuestions = 6;
constexpr Duration kWhoIsGap = 20 * kMillisecond;
constexpr Duration kAcceptRetry = 20 * kMillisecond;
// How long a spare task waits for a new connection, and how many wait.
constexpr Duration kSpareIdle = 5 * kSecond;
constexpr size_t kMostSpares = 8;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isClosed(const errors::Error& err) {
  return err.message().find("use of closed network connection") != std::string::npos;
}

// Accept failures that pass by themselves: out of descriptors or memory
// for a moment, or a connection that died while it waited.
bool temporary(const errors::Error& err) {
  switch (fs::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The answer for a failure: the broker Error itself when the failure is
// one (not one wrapped inside another failure), else code with its text.
proto::Error answerFor(const errors::Error& err, std::string_view code) {
  if (const proto::Error* e = errors::AsOuter<proto::Error>(err)) return *e;
  return proto::Error{std::string(code), err.message()};
}

// Calls the gate's release once, on every way out of an answer.
struct releaseOnExit {
  std::function<void()> release;
  ~releaseOnExit() {
    if (release) release();
  }
};

}  // namespace

struct Server::connState {
  net::Conn conn;
  std::mutex mu;
  // Waiting for the first byte of the next request.
  bool idle = false;
  // The server is closing: answer what is under way, then end.
  bool quitting = false;
};

errors::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (cfg.Registry == nullptr || cfg.Auditor == nullptr) return errors::New("broker: registry and auditor are required");
  if (cfg.Callers.empty()) return errors::New("broker: no callers configured; nobody could talk to it");
  if (cfg.SocketMode == 0) cfg.SocketMode = 0660;
  if (cfg.CallTimeout <= Duration()) cfg.CallTimeout = kDefaultCallTimeout;
  return std::unique_ptr<Server>(new Server(std::move(cfg)));
}

Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger ? *cfg_.Logger : base::log::Logger()) {
  std::tie(closing_, endReads_) = base::context::WithCancel(base::context::Background());
  for (const Caller& c : cfg_.Callers) {
    callers_[c.UID].push_back(c.Module);
    if (!c.Exec.empty()) byExec_[c.Exec].push_back(execCaller{c.UID, c.Module});
    // The names under which the master supervises zevra-api and the
    // module programs.
    childCaller& child = byChild_[c.Module == "core" ? "api" : "mod-" + c.Module];
    child.modules.push_back(c.Module);
    child.uid = c.UID;
  }
}

Server::~Server() { (void)Close(); }

errors::Error Server::Listen() {
  const std::string& path = cfg_.SocketPath;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::PathError("remove", path, errno);
  // The file is 0600 from the moment it exists until the owner and mode
  // below are in place, so nobody connects under looser rights.
  errors::Result<net::Listener> ln = net::ListenUnix(path, 0600);
  if (!ln.ok()) return ln.error();
  if (cfg_.SocketGroup >= 0) {
    int rc;
    do {
      rc = ::chown(path.c_str(), 0, static_cast<gid_t>(cfg_.SocketGroup));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      errors::Error err = fs::PathError("chown", path, errno);
      (void)ln->Close();
      return err;
    }
  }
  if (::chmod(path.c_str(), cfg_.SocketMode) != 0) {
    errors::Error err = fs::PathError("chmod", path, errno);
    (void)ln->Close();
    return err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ln_ = std::move(*ln);
  listening_ = true;
  return errors::Error();
}

errors::Error Server::Adopt(net::Listener ln) {
  if (ln.network() != "unix") {
    return errors::New(Format("broker: expected a unix listener, got a %s listener", ln.network()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  ln_ = std::move(ln);
  listening_ = true;
  adopted_ = true;
  return errors::Error();
}

errors::Error Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!listening_) return errors::New("broker: nothing to serve on; Listen or Adopt first");
  }
  for (;;) {
    errors::Result<net::Conn> conn = ln_.Accept();
    if (conn.ok()) {
      startConn(std::move(*conn));
      continue;
    }
    if (quit_.load()) {
      errors::Error fatal;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fatal = fatal_;
      }
      if (fatal.ok()) return errors::Error();
      (void)Close();
      return fatal;
    }
    if (temporary(conn.error())) {
      std::this_thread::sleep_for(kAcceptRetry.Chrono());
      continue;
    }
    return conn.error();
  }
}

errors::Error Server::stopListening() {
  std::call_once(stopOnce_, [&] {
    quit_.store(true);
    std::lock_guard<std::mutex> lock(mu_);
    if (listening_) stopErr_ = ln_.Close();
  });
  return stopErr_;
}

void Server::stopForRestart(const errors::Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fatal_.ok()) {
      fatal_ = Errorf("broker: the master can no longer be asked who is calling (%w); stopping so that it starts "
                      "the broker afresh",
                      why);
    }
  }
  (void)stopListening();
}

errors::Error Server::Close() {
  bool first = false;
  errors::Error err;
  std::call_once(closeOnce_, [&] {
    first = true;
    err = stopListening();
    {
      std::lock_guard<std::mutex> lock(liveMu_);
      for (const std::shared_ptr<connState>& c : live_) {
        std::lock_guard<std::mutex> cl(c->mu);
        c->quitting = true;
        // A passed deadline wakes the read that waits for the next request.
        if (c->idle) c->conn.SetReadDeadline(base::time::SteadyTime(std::chrono::nanoseconds(1)));
      }
      spareCv_.notify_all();
    }
    endReads_();
    // No connection starts after this: startConn checks quit_ under
    // liveMu_, which stopListening set before the loop above took it.
    conns_.Wait();
  });
  return first ? err : errors::Error();
}

void Server::startConn(net::Conn conn) {
  auto c = std::make_shared<connState>();
  c->conn = std::move(conn);
  std::lock_guard<std::mutex> lock(liveMu_);
  if (quit_.load()) return;  // closing: the connection is closed unanswered
  live_.insert(c);
  if (spares_ > handoff_.size()) {
    handoff_.push_back(std::move(c));
    spareCv_.notify_one();
    return;
  }
  // Started under liveMu_, so a Close that has marked the live
  // connections finds this task in the group when it waits.
  conns_.Go([this, c] { work(c); });
}

void Server::work(std::shared_ptr<connState> c) {
  for (;;) {
    handle(*c);
    (void)c->conn.Close();
    std::unique_lock<std::mutex> lock(liveMu_);
    live_.erase(c);
    c.reset();
    if (quit_.load() || spares_ >= kMostSpares) return;
    spares_++;
    // A connection handed over before a Close is still taken (and ended
    // at once, since Close marked it as quitting).
    spareCv_.wait_for(lock, kSpareIdle.Chrono(), [this] { return !handoff_.empty() || quit_.load(); });
    spares_--;
    if (handoff_.empty()) return;
    c = std::move(handoff_.front());
    handoff_.pop_front();
  }
}

void Server::refuse(uint32_t uid, std::string detail, const std::string& line) {
  AuditRecord r;
  r.PeerUID = uid;
  r.Result = "refused";
  r.Detail = std::move(detail);
  cfg_.Auditor->Write(std::move(r));
  log_.Print(line);
}

std::string Server::readExe(pid_t pid) {
  const std::string link = Format("%s/%d/exe", cfg_.ProcDir, static_cast<int>(pid));
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return "";
  target.resize(fs::WithoutDeletedMark(std::string_view(target.data(), static_cast<size_t>(n))).size());
  return target;
}

void Server::handle(connState& c) {
  errors::Result<net::PeerCred> cred = c.conn.PeerCredentials();
  if (!cred.ok()) {
    log_.Printf("refusing connection: %v", Errorf("peer credentials unavailable: %w", cred.error()));
    return;
  }
  const uint32_t uid = cred->uid;
  const int32_t pid = cred->pid;

  if (cfg_.WhoIs) {
    std::string name;
    errors::Error failure;
    for (int i = 0; i < kWhoIsQuestions; ++i) {
      if (i > 0) std::this_thread::sleep_for(kWhoIsGap.Chrono());
      errors::Result<std::string> who = cfg_.WhoIs(pid);
      if (!who.ok()) {
        failure = who.error();
        break;
      }
      name = *who;
      if (!name.empty()) break;
    }
    if (!failure.ok()) {
      refuse(uid, "the master cannot be asked who is calling: " + failure.message(),
             Format("refusing connection from uid %d, pid %d: the master cannot be asked who it is: %v", uid, pid,
                    failure));
      stopForRestart(failure);
      return;
    }
    if (name.empty()) {
      refuse(uid, Format("pid %d is not a daemon the master started", pid),
             Format("refusing connection from uid %d, pid %d: not a daemon the master started", uid, pid));
      return;
    }
    auto it = byChild_.find(name);
    if (it == byChild_.end() || it->second.uid != uid) {
      refuse(uid, name + " is not a registered caller as this uid",
             Format("refusing connection from %s (uid %d): not a registered caller as that uid", name, uid));
      return;
    }
    serve(c, uid, it->second.modules);
    return;
  }

  // Development: the uid, narrowed by the program it runs where the
  // callers name programs.
  std::vector<std::string> modules;
  if (auto it = callers_.find(uid); it != callers_.end()) modules = it->second;
  const std::string exe = readExe(pid);
  if (exe.empty() && !byExec_.empty()) {
    std::call_once(noExecOnce_, [&] {
      log_.Print(
          "WARNING: cannot read /proc to identify callers, so the module boundary is NOT being enforced -- every "
          "caller gets everything its uid may act as");
    });
  } else if (!exe.empty() && !byExec_.empty()) {
    std::vector<std::string> narrowed;
    if (auto it = byExec_.find(exe); it != byExec_.end()) {
      for (const execCaller& e : it->second) {
        if (e.uid == uid) narrowed.push_back(e.module);
      }
    }
    if (narrowed.empty()) {
      refuse(uid, "binary " + exe + " is not a registered caller",
             Format("refusing connection from uid %d running %s: not a registered caller", uid, exe));
      return;
    }
    modules = std::move(narrowed);
  }
  if (modules.empty()) {
    refuse(uid, "uid is not a registered caller", Format("refusing connection from uid %d: not a registered caller", uid));
    return;
  }
  serve(c, uid, modules);
}

void Server::serve(connState& c, uint32_t uid, const std::vector<std::string>& modules) {
  const std::string joined = join(modules);
  proto::FrameReader in;
  // The next request is not here yet as a rule: its first bytes are
  // waited for before they are read.
  const proto::ReadFn read = [&c](char* buf, size_t len) { return c.conn.ReadWhenReady(buf, len); };
  for (;;) {
    // The idle deadline goes in place before the connection counts as
    // idle, so a Close in between is never undone by it.
    c.conn.SetReadTimeout(kIdleTimeout);
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.quitting || quit_.load()) return;
      c.idle = true;
    }
    errors::Error err = in.Wait(read);
    {
      std::lock_guard<std::mutex> lock(c.mu);
      c.idle = false;
    }
    proto::Request req;
    if (err.ok()) {
      // A request has begun: it gets its answer even when the server is
      // closing meanwhile. A request here whole (as a rule) needs no more
      // reads, and so no deadline of its own.
      if (!in.HasFrame()) c.conn.SetReadTimeout(kIdleTimeout);
      err = proto::ReadFrame(in, c.conn, req);
    }
    if (!err.ok()) {
      if (!errors::Is(err, fs::ErrEOF) && !isClosed(err) && !errors::Is(err, net::ErrTimeout)) {
        log_.Printf("uid %d: read: %v", uid, err);
      }
      return;
    }
    const errors::Result<std::string> frame = answer(uid, modules, joined, req);
    errors::Error werr = frame.error();
    if (werr.ok()) {
      c.conn.SetWriteTimeout(kWriteTimeout);
      werr = c.conn.Write(*frame).error();
    }
    // The call's system-log copy goes once the caller has its answer.
    cfg_.Auditor->WakeSystemLog();
    if (!werr.ok()) {
      log_.Printf("uid %d: write: %v", uid, werr);
      return;
    }
  }
}

errors::Result<std::string> Server::answer(uint32_t uid, const std::vector<std::string>& modules,
                                           const std::string& joined, proto::Request& req) {
  AuditRecord rec;
  bool high_volume = false;
  bool mutates = false;
  releaseOnExit gate;
  // The result is the verb's record as json::Marshal wrote it. It is
  // encoded before the audit line's sync, not after, and the answer gone
  // once it is: after the sync, only the write of the frame is left.
  // The result of a change, kept for the answer of one whose audit line
  // could not be kept: the caller still needs what the change gave (a
  // confirmation token, say).
  json::Raw made;
  errors::Result<std::string> frame = [&] {
    proto::Response resp = dispatch(uid, modules, joined, req, rec, high_volume, mutates, gate.release);
    // Nothing reads the request's id after the verb, but for the answer
    // of a change the audit log did not keep.
    resp.ID = mutates ? req.ID : std::move(req.ID);
    errors::Result<std::string> encoded = proto::EncodeResponseFrame(resp);
    if (mutates && resp.OK) made = std::move(resp.Result);
    return encoded;
  }();
  // A change that was made is answered as done only once its line is on
  // disk; one whose line could not be kept is answered with that failure,
  // saying that the change was made, and with the change's result.
  const bool changed = mutates && rec.Result == "ok";
  errors::Error kept = cfg_.Auditor->Note(high_volume, std::move(rec));
  if (kept.ok() || !changed) return frame;
  proto::Response failed;
  failed.ID = std::move(req.ID);
  failed.OK = false;
  failed.Result = std::move(made);
  failed.Error = proto::Error{std::string(proto::kEFAILED),
                              "the change was made, but the broker's audit log could not record it: " + kept.message()};
  return proto::EncodeResponseFrame(failed);
}

proto::Response Server::dispatch(uint32_t uid, const std::vector<std::string>& modules, const std::string& joined,
                                 const proto::Request& req, AuditRecord& rec, bool& high_volume, bool& mutates,
                                 std::function<void()>& release) {
  const auto start = std::chrono::steady_clock::now();
  rec.PeerUID = uid;
  rec.Module = joined;
  rec.Verb = req.Verb;
  rec.Actor = req.Actor.User;
  rec.ActorID = req.Actor.UserID;
  rec.ReqID = req.Actor.RequestID;
  rec.Remote = req.Actor.RemoteAddr;
  // The hash is of the argument bytes exactly as they came.
  if (!req.Args.empty()) rec.ArgsHash = base::crypto::Sha256Hex(req.Args.view());

  proto::Response resp;
  const Verb* v = cfg_.Registry->Lookup(req.Verb);
  auto decide = [&](std::string result, std::string detail) {
    rec.Result = std::move(result);
    rec.Detail = std::move(detail);
    rec.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    high_volume = v != nullptr && v->HighVolume;
    mutates = v != nullptr && v->Mutates;
  };
  auto fail = [&](proto::Error e) {
    resp.OK = false;
    resp.Error = std::move(e);
    return resp;
  };

  if (v == nullptr) {
    decide("no-verb", "verb is not in the allowlist");
    return fail(proto::Error{std::string(proto::kENOVERB), "no such verb: " + req.Verb});
  }
  if (v->Sensitive) {
    rec.ArgsHash.clear();
    rec.ArgsWithheld = true;
  }

  bool also_for = false;
  for (const std::string& m : modules) also_for = also_for || contains(v->AlsoFor, m);
  auto not_available = [&] { return Format("verb %s is not available to module %s", v->Name, joined); };
  if (v->Module != "core" && !contains(modules, v->Module) && !also_for) {
    decide("denied", "caller module " + joined + " may not invoke " + v->Module + " verbs");
    return fail(proto::Error{std::string(proto::kEDENIED), not_available()});
  }
  if (v->CoreOnly && !contains(modules, "core") && !also_for) {
    decide("denied", "caller module " + joined + " may not invoke " + v->Name + ", which is the web tier's");
    return fail(proto::Error{std::string(proto::kEDENIED), not_available()});
  }

  if (v->Module != "core" && cfg_.Enter) {
    Admission a = cfg_.Enter(v->Module);
    release = std::move(a.release);
    if (!a.enabled) {
      decide("not-enabled", "module " + v->Module + " is not enabled");
      return fail(proto::Error{std::string(proto::kENOTENABLED), v->Module + " is not enabled on this device"});
    }
  }

  errors::Result<BoundCall> bound = v->Bind(req.Args);
  if (!bound.ok()) {
    decide("bad-args", bound.error().message());
    return fail(answerFor(bound.error(), proto::kEBADARGS));
  }

  errors::Result<VerbResult> result = runGuarded(*v, *bound, req);
  if (!result.ok()) {
    decide("error", result.error().message());
    return fail(answerFor(result.error(), proto::kEFAILED));
  }

  std::string detail;
  if (result->said()) {
    detail = *result->said();
  } else if (bound->Detail) {
    try {
      detail = bound->Detail();
    } catch (const std::exception& e) {
      stdlog_.Printf("PANIC in Detail for verb %s: %v", v->Name, e.what());
      detail.clear();
    } catch (...) {
      stdlog_.Printf("PANIC in Detail for verb %s: %v", v->Name, "unknown exception");
      detail.clear();
    }
  }
  if (result->declined()) {
    std::string problem = result->problem();
    decide("declined", problem.empty() ? "declined without saying why" : problem);
  } else {
    decide("ok", detail);
  }

  errors::Result<json::Raw> encoded = std::move(*result).Encode();
  if (!encoded.ok()) return fail(proto::Error{std::string(proto::kEINTERNAL), "result could not be encoded"});
  resp.OK = true;
  resp.Result = std::move(*encoded);
  return resp;
}

errors::Result<VerbResult> Server::runGuarded(const Verb& v, const BoundCall& call, const proto::Request& req) {
  // The deadline is the verb's own, not the connection's: a caller that
  // goes away does not cut a change short. A verb that changes nothing
  // ends when the server closes.
  base::context::Scoped ctx(base::context::WithTimeout(v.Mutates ? base::context::Background() : closing_,
                                                       v.Timeout > Duration() ? v.Timeout : cfg_.CallTimeout));
  errors::Result<VerbResult> r = VerbResult();
  // A change of a family whose state directory was refused at start.
  if (v.Mutates) {
    if (std::string why = VerbRefused(v.Name); !why.empty()) return VerbResult::Declined(why);
  }
  try {
    r = call.Run(ctx, req);
  } catch (const std::exception& e) {
    stdlog_.Printf("PANIC in verb %s: %v", v.Name, e.what());
    r = proto::Errorf(proto::kEINTERNAL, "verb panicked");
  } catch (...) {
    stdlog_.Printf("PANIC in verb %s: %v", v.Name, "unknown exception");
    r = proto::Errorf(proto::kEINTERNAL, "verb panicked");
  }
  return r;
}

}  // namespace zevra::broker::server
