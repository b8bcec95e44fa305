#include "internal/broker/server/audit.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"

namespace zevra::broker::server {

namespace json = base::json;
using base::time::Time;

namespace {

// The record with its time as text, for encoding.
struct recordJSON {
  AuditRecord& r;
  std::string ts;

  void JsonFields(json::Fields& f) {
    f("ts", ts);
    f("tier", r.Tier);
    f("peer_uid", r.PeerUID);
    f("module", r.Module);
    f("verb", r.Verb);
    f("actor", r.Actor);
    f("actor_id", r.ActorID, json::kOmitEmpty);
    f("request_id", r.ReqID, json::kOmitEmpty);
    f("remote_addr", r.Remote, json::kOmitEmpty);
    f("args_sha256", r.ArgsHash, json::kOmitEmpty);
    f("args_withheld", r.ArgsWithheld, json::kOmitEmpty);
    f("result", r.Result);
    f("detail", r.Detail, json::kOmitEmpty);
    f("elapsed_ms", r.Elapsed);
    f("calls", r.Calls, json::kOmitEmpty);
    f("window_sec", r.WindowSec, json::kOmitEmpty);
    f("since", r.Since, json::kOmitEmpty);
  }
};

class systemLog : public SyslogSink {
 public:
  systemLog() { ::openlog("zevra-brokerd", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV); }
  ~systemLog() override { ::closelog(); }
  void Notice(std::string_view line) override {
    ::syslog(LOG_AUTHPRIV | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  }
};

}  // namespace

errors::Result<std::string> EncodeAuditRecord(const AuditRecord& r) {
  recordJSON j{const_cast<AuditRecord&>(r), r.TS.FormatRFC3339Nano()};
  return json::Marshal(j);
}

std::unique_ptr<SyslogSink> SystemLog() { return std::make_unique<systemLog>(); }

errors::Result<std::unique_ptr<Auditor>> NewAuditor(std::string_view path, AuditorOptions opts) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fs::PathError("open", p, errno);
  std::unique_ptr<SyslogSink> sink = opts.syslog ? opts.syslog() : SystemLog();
  base::time::Clock& clock = opts.clock ? *opts.clock : base::time::SystemClock();
  return std::unique_ptr<Auditor>(new Auditor(p, fd, clock, opts.window, std::move(sink), opts.defer_flush));
}

Auditor::Auditor(std::string path, int fd, base::time::Clock& clock, base::time::Duration window,
                 std::unique_ptr<SyslogSink> syslog, bool defer_flush)
    : path_(std::move(path)), clock_(clock), fd_(fd), syslog_(std::move(syslog)), window_(window) {
  std::tie(done_, signal_done_) = base::context::WithCancel(base::context::Background());
  if (!defer_flush) StartFlush();
}

void Auditor::StartFlush() {
  std::call_once(flushStarted_, [this] {
    // After Close nothing would join it.
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) flusher_ = std::thread([this] { flushLoop(); });
  });
}

Auditor::~Auditor() { (void)Close(); }

void Auditor::flushLoop() {
  for (;;) {
    base::time::Duration window;
    {
      std::lock_guard<std::mutex> lock(mu_);
      window = window_;
    }
    if (!base::context::Sleep(done_, window, clock_)) return;
    Flush();
  }
}

void Auditor::Note(bool high_volume, const AuditRecord& r) {
  if (!high_volume || r.Result != "ok") {
    Write(r);
    return;
  }
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = pending_.try_emplace(Key{r.Verb, r.Actor});
  Pending& p = it->second;
  if (fresh) {
    p.first = now;
    p.uid = r.PeerUID;
    p.mod = r.Module;
  }
  p.calls++;
  p.last = now;
}

void Auditor::Write(AuditRecord r) {
  if (r.TS.IsZero()) r.TS = clock_.Now();
  r.Tier = "broker";
  errors::Result<std::string> line = EncodeAuditRecord(r);
  if (!line.ok()) return;
  std::string with_newline = *line + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  // One write of the whole line, so lines never interleave even with
  // another writer appending to the same file.
  const char* p = with_newline.data();
  size_t left = with_newline.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  (void)::fsync(fd_);
  if (syslog_) syslog_->Notice(*line);
}

void Auditor::Flush() {
  std::map<Key, Pending> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty()) return;
    taken.swap(pending_);
  }
  for (const auto& [key, p] : taken) {
    AuditRecord r;
    r.TS = p.last;
    r.Result = "ok-summary";
    r.PeerUID = p.uid;
    r.Module = p.mod;
    r.Verb = key.first;
    r.Actor = key.second;
    r.Calls = p.calls;
    r.WindowSec = p.last.Sub(p.first) / base::time::kSecond;
    r.Since = p.first.Unix();
    Write(std::move(r));
  }
}

errors::Error Auditor::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errors::Error();
    closed_ = true;
  }
  signal_done_();
  if (flusher_.joinable()) flusher_.join();
  Flush();
  std::lock_guard<std::mutex> lock(mu_);
  syslog_.reset();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::fs::PathError("close", path_, errno);
  return errors::Error();
}

}  // namespace zevra::broker::server
