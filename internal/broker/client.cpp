#include "internal/broker/client.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "internal/base/fs/io.h"
#include "internal/base/fs/syserr.h"
#include "internal/secret/secret.h"

namespace zevra::broker {

namespace net = base::net;
using base::time::kSecond;

namespace {

const base::context::Key<Duration> kCallTimeout("broker call timeout");
// The context whose end gives a call up: the one marked, not a shorter
// one made from it, whose deadline the call's own limit already keeps.
const base::context::Key<Context> kGiveUp("broker call given up when done");
const base::context::Key<bool> kChangesNothing("broker call changes nothing");
constexpr std::string_view kMayHaveDone = "the broker may have done it";

constexpr Duration kDefaultTimeout = 30 * kSecond;
constexpr Duration kDialTimeout = 5 * kSecond;

// Whether err says that the connection was closed under the call. A passed
// deadline never counts: the broker may still be working on the call.
bool closedUnder(const errors::Error& err) {
  if (errors::Is(err, net::ErrTimeout)) return false;
  if (errors::Is(err, base::fs::ErrEOF) || errors::Is(err, base::fs::ErrUnexpectedEOF) ||
      errors::Is(err, net::ErrClosed)) {
    return true;
  }
  const int code = base::fs::ErrnoOf(err);
  return code == EPIPE || code == ECONNRESET;
}

// Whether an idle connection was hung up, or has bytes nobody asked for,
// looked at without waiting: either way it is not one to write a request on.
bool hungUp(const net::Conn& conn) {
  struct pollfd p = {conn.fd(), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

Client::Client(std::string path, Duration timeout, ClientOptions opts)
    : path_(std::move(path)),
      timeout_(timeout > Duration() ? timeout : kDefaultTimeout),
      maxIdle_(proto::kIdleLimit / 2),
      max_(4),
      clock_(opts.clock ? *opts.clock : base::time::SystemClock()) {}

Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(std::string path, Duration timeout, ClientOptions opts) {
  return std::make_unique<Client>(std::move(path), timeout, opts);
}

Context WithTimeout(const Context& ctx, Duration d) { return base::context::WithValue(ctx, kCallTimeout, d); }

Context GiveUpWhenDone(const Context& ctx) { return base::context::WithValue(ctx, kGiveUp, ctx); }

Context ChangesNothing(const Context& ctx) { return base::context::WithValue(ctx, kChangesNothing, true); }

bool IsUnavailable(const errors::Error& err) {
  const proto::Error* e = errors::As<proto::Error>(err);
  return e != nullptr && e->Code == proto::kEUNAVAIL;
}

bool MayHaveBeenDone(const errors::Error& err) {
  const proto::Error* e = errors::As<proto::Error>(err);
  return e != nullptr && e->Code == proto::kEUNAVAIL && e->Message.rfind(kMayHaveDone, 0) == 0;
}

errors::Result<net::Conn> Client::get(bool* pooled) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_.Steady();
    while (!idle_.empty()) {
      idleConn& last = idle_.back();
      if (now - last.since >= maxIdle_.Chrono() || hungUp(last.conn)) {
        (void)last.conn.Close();
        idle_.pop_back();
        continue;
      }
      *pooled = true;
      // Moved once, straight into what the caller gets.
      errors::Result<net::Conn> conn = std::move(last.conn);
      idle_.pop_back();
      return conn;
    }
  }
  *pooled = false;
  return net::Dial("unix", path_, kDialTimeout);
}

void Client::put(net::Conn&& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || idle_.size() >= max_) {
    (void)conn.Close();
    return;
  }
  // Moved once, into its place in the pool.
  idleConn& idle = idle_.emplace_back();
  idle.conn = std::move(conn);
  idle.since = clock_.Steady();
}

void Client::dropIdle() {
  std::vector<idleConn> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(idle_);
  }
  for (idleConn& c : taken) (void)c.conn.Close();
}

errors::Error Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  errors::Error last;
  for (idleConn& c : idle_) {
    if (errors::Error err = c.conn.Close(); !err.ok()) last = err;
  }
  idle_.clear();
  return last;
}

errors::Error Client::CallRaw(const Context& ctx, std::string_view verb, const json::Raw& args, json::Raw* result,
                              const proto::Actor& actor) {
  proto::Request req;
  ZEVRA_ASSIGN_OR_RETURN(req.ID, secret::Token(8));
  req.Verb = std::string(verb);
  req.Args = args;
  req.Actor = actor;

  Duration limit = timeout_;
  if (const Duration* asked = ctx.Value(kCallTimeout); asked != nullptr && *asked > Duration()) limit = *asked;
  base::time::SteadyTime deadline = std::chrono::steady_clock::now() + limit.Chrono();
  if (std::optional<base::time::SteadyTime> own = ctx.SteadyDeadline(); own && *own < deadline) deadline = *own;

  // The context whose end gives the call up, when one was marked.
  const Context* until = ctx.Value(kGiveUp);
  auto givenUp = [&] { return proto::Errorf(proto::kEUNAVAIL, "the call of %s was given up: %v", verb, until->Err()); };
  if (until && until->Done()) return givenUp();

  const bool* marked = ctx.Value(kChangesNothing);
  const bool readOnly = until != nullptr || (marked != nullptr && *marked) || verb == "core.ping";
  proto::Response resp;
  errors::Error failure;
  bool answered = false;
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    bool pooled = false;
    errors::Result<net::Conn> got = get(&pooled);
    if (!got.ok()) return proto::Errorf(proto::kEUNAVAIL, "broker unreachable: %v", got.error());
    // Shared with the watcher, when there is one, which may still be
    // running when this returns.
    std::shared_ptr<net::Conn> watched;
    if (until) watched = std::make_shared<net::Conn>(std::move(*got));
    net::Conn* const conn = until ? watched.get() : &*got;
    conn->SetDeadline(deadline);
    // The context's end shuts the connection down, which ends the wait
    // for the answer; a connection it may have reached is never pooled.
    base::context::AfterFuncHandle watcher;
    if (until) watcher = base::context::AfterFunc(*until, [watched] { (void)watched->Shutdown(); });
    auto cut = [&] { return until && !watcher.Stop(); };
    errors::Error err;
    {
      // Gone before the wait for the answer, rather than after it.
      errors::Result<std::string> frame = proto::EncodeRequestFrame(req);
      err = frame.ok() ? conn->Write(*frame).error() : frame.error();
    }
    bool written = false;
    if (!err.ok()) {
      (void)cut();
      (void)conn->Close();
      failure = proto::Errorf(proto::kEUNAVAIL, "broker write failed: %v", err);
    } else {
      written = true;
      resp = proto::Response();
      proto::FrameReader in;
      // The answer's first bytes are waited for before they are read: a
      // read at once would find nothing.
      err = in.Wait([conn](char* buf, size_t len) { return conn->ReadWhenReady(buf, len); });
      if (err.ok()) err = proto::ReadFrame(in, *conn, resp);
      const bool was_cut = cut();
      if (err.ok()) {
        conn->SetDeadline(base::time::SteadyTime());
        // Bytes after the answer were never asked for: the connection is
        // not reused.
        if (in.Buffered() || was_cut) {
          (void)conn->Close();
        } else {
          put(std::move(*conn));
        }
        answered = true;
        break;
      }
      (void)conn->Close();
      if (errors::Is(err, net::ErrTimeout)) {
        failure = proto::Errorf(proto::kEUNAVAIL, "the broker did not answer %s within %s; it may still be doing it",
                                verb, limit.Round(kSecond));
      } else if (closedUnder(err) && !readOnly) {
        failure = proto::Errorf(proto::kEUNAVAIL, "%s: %s was sent, and the connection closed before its answer (%v)",
                                kMayHaveDone, verb, err);
      } else {
        failure = proto::Errorf(proto::kEUNAVAIL, "broker read failed: %v", err);
      }
    }
    if (until && until->Done()) return givenUp();
    // Sent again only where the broker cannot have read it, or where a
    // second run changes nothing.
    if (!pooled || !closedUnder(err) || (written && !readOnly)) return failure;
    dropIdle();
  }
  if (!answered) return failure;

  if (resp.ID != req.ID) return proto::Errorf(proto::kEINTERNAL, "broker response id mismatch");
  if (resp.OK) {
    if (result != nullptr && !resp.Result.empty()) *result = std::move(resp.Result);
    return errors::Error();
  }
  // A failure with a result is a change that was made and not recorded:
  // what it gave is the caller's still.
  if (result != nullptr && !resp.Result.empty()) *result = std::move(resp.Result);
  if (resp.Error) return proto::AsFailure(*resp.Error);
  return proto::Errorf(proto::kEFAILED, "broker reported failure with no detail");
}

errors::Result<std::map<std::string, json::Value>> Client::Ping(const Context& ctx, const proto::Actor& actor) {
  std::map<std::string, json::Value> out;
  ZEVRA_RETURN_IF_ERROR(Call(ctx, "core.ping", std::nullopt, &out, actor));
  return out;
}

}  // namespace zevra::broker
