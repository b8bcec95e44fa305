/*
 * Carries each installer operation to the daemon as one JSON request line over a new Unix socket
 * connection, then reads reply lines until one says done. The public methods name the job and fill
 * in its fields; call runs the exchange, and they sort its final reply into output, result and
 * error. A failed exchange comes back as call's Error, while a job that ran and failed comes back
 * as text in the reply's error field, so callers look at both. Calls share no connection and only
 * read the client's fields.
 */
#include "internal/installer/client.h"

#include <memory>

#include "internal/base/net/net.h"

namespace zevra::installer {

namespace {

using base::errors::Result;
namespace net = base::net;

// The connection attempt's own bound, within the caller's context.
constexpr base::time::Duration kConnectLimit = 5 * base::time::kSecond;
// The reader's buffer.
constexpr size_t kBuffer = 64 << 10;

// The daemon reports a job's failure as text, and an empty text means the job succeeded.
Error errorOf(const std::string& text) { return text.empty() ? Error() : Error::New(text); }

}  // namespace

const Error ErrUnreachable = Error::New("the installer (zevra-installd) cannot be reached; is it installed?");
const Error ErrStopped = Error::New("the installer stopped answering before the job finished");
const Error ErrNotStarted = Error::New(
    "the installer (zevra-installd) did not start, or refused this process; the zevra's log says which");

std::pair<reply, Error> Client::call(const Context& ctx, const request& req, const Progress& progress) {
  Result<net::Conn> dialed = net::DialContext(ctx, "unix", Path, kConnectLimit);
  if (!dialed.ok()) return {reply{}, ErrUnreachable};
  // Shared with the watcher, which may still be running when this returns.
  auto conn = std::make_shared<net::Conn>(std::move(*dialed));
  // The watcher ends the exchange when the caller's context ends. It shuts
  // the socket down rather than closing it, and it is stopped before the
  // socket is closed, so a blocked read returns and no descriptor number
  // is reused under it.
  base::context::AfterFuncHandle watcher = base::context::AfterFunc(ctx, [conn] { (void)conn->Shutdown(); });
  // Declared after watcher and conn, so it is destroyed before them and its references still hold;
  // as a destructor it covers every return below.
  struct finish {
    base::context::AfterFuncHandle& watcher;
    std::shared_ptr<net::Conn>& conn;
    ~finish() {
      watcher.Stop();
      (void)conn->Close();
    }
  } finish_on_return{watcher, conn};

  // The watcher's shutdown shows up here as a failed read or write. Asking the context first gives
  // a cancelled caller ctx.Err() and not, say, ErrStopped.
  auto endedOr = [&ctx](const Error& otherwise) { return ctx.Done() ? ctx.Err() : otherwise; };

  Result<std::string> line = json::Marshal(req);
  if (!line.ok()) return {reply{}, line.error()};
  *line += '\n';
  // The request goes out before the ready line is awaited. A daemon that refuses may already have
  // closed by now, so a failed write means the same as a missing ready line.
  if (!conn->Write(*line).ok()) return {reply{}, endedOr(ErrNotStarted)};

  // One buffered source serves the ready line and all later ones: a read may already hold bytes of
  // the next line, which a second source would lose.
  LineSource in([conn](char* buf, size_t len) { return conn->Read(buf, len); }, kBuffer);
  conn->SetReadTimeout(ReadyWait);
  Result<std::string> ready_line = readLine(in, kMaxReadyLine);
  reply ready;
  // A timeout, a close, an overlong line, bad JSON and ready:false all end the same way.
  if (!ready_line.ok() || !json::Unmarshal(*ready_line, ready).ok() || !ready.ready) {
    return {reply{}, endedOr(ErrNotStarted)};
  }
  // The ready wait covers the first line only. A job may stay silent for longer than that, so from
  // here the caller's context sets the limit.
  conn->SetReadDeadline(base::time::SteadyTime());

  for (;;) {
    Result<std::string> next = readLine(in, kMaxReplyLine);
    if (!next.ok()) return {reply{}, endedOr(ErrStopped)};
    reply r;
    if (!json::Unmarshal(*next, r).ok()) return {reply{}, Error::New("the installer's answer could not be read")};
    // Done is looked at before progress, so a progress text in the final line is not reported. The
    // reply's error is left for the caller to read.
    if (r.done) return {std::move(r), Error()};
    if (progress && !r.progress.empty()) progress(r.progress);
  }
}

// A failed exchange puts its message in both halves of the pair. A failed job keeps its output:
// out "o" with error "E: no" gives "o" and an Error saying "E: no".
std::pair<std::string, Error> Client::outcome(const Context& ctx, const request& req, const Progress& progress) {
  auto [r, err] = call(ctx, req, progress);
  if (!err.ok()) return {err.message(), err};
  return {r.out, errorOf(r.error)};
}

std::pair<std::string, Error> Client::App(const Context& ctx, const AppRequest& req, const Progress& progress) {
  return outcome(ctx, request{.op = "app", .app = req}, progress);
}

std::pair<std::string, Error> Client::Apt(const Context& ctx, const AptRequest& req, const Progress& progress) {
  return outcome(ctx, request{.op = "apt", .apt = req}, progress);
}

// Folds three outcomes into one string, in this order: the exchange failed, the job failed, the
// bundle has a problem. Empty means none of them.
std::string Client::CheckBundle() {
  base::context::Scoped limited(base::context::WithTimeout(base::context::Background(), BundleLimit));
  auto [r, err] = call(limited, request{.op = "bundle.check"}, nullptr);
  if (!err.ok()) return err.message();
  return r.error.empty() ? r.problem : r.error;
}

// Waits for the reply or the limit, but drops the result: a failed clean-up is not reported to the
// caller.
void Client::CleanBundle() {
  base::context::Scoped limited(base::context::WithTimeout(base::context::Background(), BundleLimit));
  (void)call(limited, request{.op = "bundle.clean"}, nullptr);
}

std::pair<std::string, Error> Client::Configure(const Context& ctx) {
  return outcome(ctx, request{.op = "configure"}, nullptr);
}

std::pair<std::string, Error> Client::Disk(const Context& ctx, const DiskRequest& req, const Progress& progress) {
  return outcome(ctx, request{.op = "disk", .disk = req}, progress);
}

std::pair<std::string, Error> Client::DoH(const Context& ctx) { return outcome(ctx, request{.op = "doh"}, nullptr); }

std::pair<std::string, Error> Client::Machine(const Context& ctx, const MachineRequest& req,
                                              const Progress& progress) {
  return outcome(ctx, request{.op = "machine", .machine = req}, progress);
}

std::tuple<OSResult, std::string, Error> Client::OS(const Context& ctx, const std::string& op,
                                                    const Progress& progress) {
  auto [r, err] = call(ctx, request{.op = "os", .os = op}, progress);
  if (!err.ok()) return {OSResult{}, err.message(), err};
  // The OS result and output are returned even beside a job error; a reply without an os field
  // gives a default OSResult.
  return {r.os.value_or(OSResult{}), r.out, errorOf(r.error)};
}

std::pair<Meta, std::string> Client::OpenBundle(const Context& ctx, const std::string& module,
                                                const std::vector<std::string>& packages) {
  auto [r, err] = call(ctx, request{.op = "bundle.open", .module = module, .packages = packages}, nullptr);
  if (!err.ok()) return {Meta{}, err.message()};
  if (!r.error.empty()) return {Meta{}, r.error};
  // A problem does not empty the Meta, so both can be filled; only the two failures above return
  // an empty one.
  return {r.meta.value_or(Meta{}), r.problem};
}

std::pair<UpgradeResult, Error> Client::Upgrade(const Context& ctx, const std::string& op, const std::string& by,
                                                const json::Raw& args) {
  auto [r, err] = call(ctx, request{.op = "upgrade", .upgrade = op, .by = by, .args = args}, nullptr);
  if (!err.ok()) return {UpgradeResult{}, err};
  // Unlike outcome, a job error here drops whatever result came with it.
  if (!r.error.empty()) return {UpgradeResult{}, Error::New(r.error)};
  return {std::move(r.result), Error()};
}

}  // namespace zevra::installer
