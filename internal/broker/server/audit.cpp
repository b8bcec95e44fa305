#include "internal/broker/server/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/net/net.h"

namespace zevra::broker::server {

namespace json = base::json;
using base::time::Time;

namespace {

// The C library's syslog line ("<pri>Mmm dd hh:mm:ss tag[pid]: text"), sent
// over a connection of our own so that a failed connect is not tried again
// for every line, as the library would.
class systemLog : public SyslogSink {
 public:
  systemLog(std::string path, base::time::Clock& clock)
      : path_(std::move(path)), clock_(clock), tag_(base::format::Format("zevra-brokerd[%d]: ", ::getpid())) {
    connect();
  }

  void Notice(std::string_view line) override {
    std::string msg = header();
    msg += line;
    if (send(msg)) return;
    conn_.reset();
    if (connect()) (void)send(msg);
  }

 private:
  // A log daemon that stopped reading fails a line after this, rather than
  // holding back the lines queued behind it.
  static constexpr base::time::Duration kWriteLimit = 200 * base::time::kMillisecond;

  bool send(const std::string& msg) {
    if (!conn_) return false;
    conn_->SetWriteTimeout(kWriteLimit);
    return conn_->Write(msg).ok();
  }

  bool connect() {
    const base::time::SteadyTime now = clock_.Steady();
    if (tried_ && now - last_try_ < std::chrono::seconds(1)) return false;
    tried_ = true;
    last_try_ = now;
    base::errors::Result<base::net::Conn> c = base::net::Dial("unixgram", path_, kWriteLimit);
    if (!c.ok()) return false;
    conn_ = std::make_unique<base::net::Conn>(std::move(*c));
    return true;
  }

  std::string header() {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(clock_.Now().Unix());
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "<%d>%s %2d %02d:%02d:%02d ", LOG_AUTHPRIV | LOG_NOTICE, kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf) + tag_;
  }

  const std::string path_;
  base::time::Clock& clock_;
  const std::string tag_;
  std::unique_ptr<base::net::Conn> conn_;
  bool tried_ = false;
  base::time::SteadyTime last_try_;
};

}  // namespace

void AuditHealth::JsonFields(json::Fields& f) {
  f("ok", ok);
  f("failures", failures);
  f("error", error, json::kOmitEmpty);
  f("since", since, json::kOmitEmpty);
}

void AuditRecord::JsonFields(json::Fields& f) {
  f("ts", TS);
  f("tier", Tier);
  f("peer_uid", PeerUID);
  f("module", Module);
  f("verb", Verb);
  f("actor", Actor);
  f("actor_id", ActorID, json::kOmitEmpty);
  f("request_id", ReqID, json::kOmitEmpty);
  f("remote_addr", Remote, json::kOmitEmpty);
  f("args_sha256", ArgsHash, json::kOmitEmpty);
  f("args_withheld", ArgsWithheld, json::kOmitEmpty);
  f("result", Result);
  f("detail", Detail, json::kOmitEmpty);
  f("elapsed_ms", Elapsed);
  f("calls", Calls, json::kOmitEmpty);
  f("window_sec", WindowSec, json::kOmitEmpty);
  f("since", Since, json::kOmitEmpty);
}

errors::Result<std::string> EncodeAuditRecord(const AuditRecord& r) {
  // Every call writes one: the keys go in as they stand, rather than
  // through the member list's look-up and quoting of each.
  json::Encoder e;
  std::string& out = e.out();
  out.reserve(256);
  out += "{\"ts\":";
  json::Codec<Time>::Encode(e, r.TS);
  out += ",\"tier\":";
  e.String(r.Tier);
  out += ",\"peer_uid\":";
  e.Uint(r.PeerUID);
  out += ",\"module\":";
  e.String(r.Module);
  out += ",\"verb\":";
  e.String(r.Verb);
  out += ",\"actor\":";
  e.String(r.Actor);
  auto optionalInt = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    out += key;
    e.Int(v);
  };
  auto optionalString = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += key;
    e.String(v);
  };
  optionalInt(",\"actor_id\":", r.ActorID);
  optionalString(",\"request_id\":", r.ReqID);
  optionalString(",\"remote_addr\":", r.Remote);
  optionalString(",\"args_sha256\":", r.ArgsHash);
  if (r.ArgsWithheld) out += ",\"args_withheld\":true";
  out += ",\"result\":";
  e.String(r.Result);
  optionalString(",\"detail\":", r.Detail);
  out += ",\"elapsed_ms\":";
  e.Int(r.Elapsed);
  optionalInt(",\"calls\":", r.Calls);
  optionalInt(",\"window_sec\":", r.WindowSec);
  optionalInt(",\"since\":", r.Since);
  out += '}';
  if (!e.error().ok()) return e.error();
  return std::move(out);
}

std::unique_ptr<SyslogSink> SystemLog(std::string_view socket_path, base::time::Clock* clock) {
  return std::make_unique<systemLog>(std::string(socket_path), clock ? *clock : base::time::SystemClock());
}

errors::Result<std::unique_ptr<Auditor>> NewAuditor(std::string_view path, AuditorOptions opts) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fs::PathError("open", p, errno);
  // A kill can cut a line where its write crosses a page; the next line
  // must not be glued to what is left of it.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    if (::write(fd, "\n", 1) != 1) {
      const int e = errno;
      ::close(fd);
      return base::fs::PathError("write", p, e);
    }
  }
  base::time::Clock& clock = opts.clock ? *opts.clock : base::time::SystemClock();
  std::unique_ptr<SyslogSink> sink = opts.syslog ? opts.syslog() : SystemLog("/dev/log", &clock);
  return std::unique_ptr<Auditor>(new Auditor(p, fd, clock, opts, std::move(sink)));
}

Auditor::Auditor(std::string path, int fd, base::time::Clock& clock, const AuditorOptions& opts,
                 std::unique_ptr<SyslogSink> syslog)
    : path_(std::move(path)),
      clock_(clock),
      fd_(fd),
      gather_limit_(opts.gather_limit.Chrono()),
      window_(opts.window),
      log_round_(std::max(opts.syslog_round, base::time::Duration()).Chrono()),
      syslog_(std::move(syslog)),
      log_(opts.logger ? *opts.logger : base::log::Logger("brokerd: ")) {
  std::tie(done_, signal_done_) = base::context::WithCancel(base::context::Background());
  if (!opts.defer_flush) StartFlush();
}

void Auditor::StartFlush() {
  std::call_once(flushStarted_, [this] {
    // After Close nothing would join it.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    flusher_ = std::thread([this] { flushLoop(); });
    if (syslog_) logger_ = std::thread([this] { syslogLoop(); });
  });
}

void Auditor::syslogLoop() {
  std::unique_lock<std::mutex> lock(log_mu_);
  const auto due = [this] { return log_stop_ || !log_queue_.empty(); };
  for (;;) {
    if (!due()) {
      // A round for the lines of calls that keep coming, which wake
      // nobody meanwhile; then sleep until a line wakes the task.
      if (log_round_.count() > 0) log_cv_.wait_for(lock, log_round_, due);
      if (!due()) {
        log_asleep_.store(true);
        log_cv_.wait(lock, due);
        log_asleep_.store(false);
      }
    }
    if (log_queue_.empty()) return;
    std::string line = std::move(log_queue_.front());
    log_queue_.pop_front();
    lock.unlock();
    syslog_->Notice(line);
    lock.lock();
  }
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

errors::Error Auditor::Note(bool high_volume, AuditRecord r) {
  if (!high_volume || r.Result != "ok") return write(r, false);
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
  return errors::Error();
}

void Auditor::Write(AuditRecord r) { (void)write(r, true); }

void Auditor::WakeSystemLog() {
  // A task in its round takes the lines at its end. One that went to
  // sleep had set log_asleep_ under log_mu_ after it last found the queue
  // empty, and these lines went in under log_mu_ after that or were found.
  if (log_unwoken_.exchange(false) && log_asleep_.load()) log_cv_.notify_one();
}

void Auditor::queueLog(std::string line, bool wake) {
  if (!syslog_) return;
  {
    std::lock_guard<std::mutex> q(log_mu_);
    if (log_queue_.size() < kSyslogQueueMax) log_queue_.push_back(std::move(line));
  }
  // Woken outside log_mu_, so that it does not wake into a lock still held.
  if (wake) {
    log_cv_.notify_one();
  } else {
    log_unwoken_.store(true);
  }
}

errors::Error Auditor::write(AuditRecord& r, bool wake_log) {
  if (r.TS.IsZero()) r.TS = clock_.Now();
  r.Tier = "broker";
  errors::Result<std::string> line = EncodeAuditRecord(r);
  if (!line.ok()) return errors::Error();
  line->push_back('\n');
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0) return errors::Error();
  // After a write that failed part way, the file may end inside a line:
  // the next one begins on a line of its own.
  if (cut_) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      line->insert(line->begin(), '\n');
    }
  }
  // One write of the whole line, so lines never interleave even with
  // another writer appending to the same file.
  errors::Error werr = base::fs::WriteAll(fd_, *line, path_);
  cut_ = !werr.ok();
  // The system log has the line also when the file could not take it.
  std::string text = line->substr(line->front() == '\n' ? 1 : 0, line->size() - (line->front() == '\n' ? 2 : 1));
  queueLog(std::move(text), wake_log);
  if (!werr.ok()) {
    lock.unlock();
    failed(werr);
    return werr;
  }
  const uint64_t seq = ++written_;
  syncThrough(lock, seq);
  if (lock.owns_lock()) lock.unlock();
  if (errors::Error serr = syncFailureOf(seq); !serr.ok()) return serr;
  kept();
  return errors::Error();
}

void Auditor::failed(const errors::Error& err) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(health_mu_);
    health_.failures++;
    first = health_.ok;
    health_.ok = false;
    health_.error = err.message();
    if (first) health_.since = clock_.Now();
    failing_.store(true);
  }
  if (!first) return;
  const std::string msg = base::format::Format(
      "audit: the audit log %s cannot be kept: %v; calls that change something are answered with this failure "
      "until it can",
      path_, err);
  log_.Print(msg);
  queueLog(msg, true);
}

void Auditor::kept() {
  if (!failing_.load()) return;
  uint64_t failures = 0;
  {
    std::lock_guard<std::mutex> lock(health_mu_);
    if (health_.ok) return;
    health_.ok = true;
    health_.error.clear();
    health_.since.reset();
    failures = health_.failures;
    failing_.store(false);
  }
  const std::string msg =
      base::format::Format("audit: the audit log %s is kept again, after %d failures in all", path_, failures);
  log_.Print(msg);
  queueLog(msg, true);
}

errors::Error Auditor::syncFailureOf(uint64_t seq) {
  if (!anyLost_.load()) return errors::Error();
  std::lock_guard<std::mutex> lock(health_mu_);
  for (auto it = lost_.rbegin(); it != lost_.rend(); ++it) {
    if (it->lo < seq && seq <= it->hi) return it->err;
  }
  return errors::Error();
}

AuditHealth Auditor::Health() {
  std::lock_guard<std::mutex> lock(health_mu_);
  return health_;
}

bool Auditor::syncDue(std::chrono::steady_clock::time_point now) const {
  return !syncing_ && written_ > synced_.load() && (written_ - synced_.load() >= gather_ || now >= gather_until_);
}

void Auditor::syncOnce(std::unique_lock<std::mutex>& lock) {
  const uint64_t before = synced_.load();
  // A wait for the callers of the last round that ran out: they do not come
  // back within an fsync's length here (a busy machine), so the next few
  // fsyncs wait for nobody.
  if (gathering_ && written_ - before < gather_) skip_gathers_ = kSkipGathers;
  const uint64_t covers = covers_ = written_;
  const int fd = fd_;
  syncing_ = true;
  // A leader waiting for its turn is covered by this one.
  leader_ = false;
  lock.unlock();
  const auto began = std::chrono::steady_clock::now();
  if (::fsync(fd) != 0) {
    // Every line this sync covers may be lost: each of their callers
    // answers the failure.
    errors::Error err = base::fs::PathError("sync", path_, errno);
    {
      std::lock_guard<std::mutex> health(health_mu_);
      lost_.push_back(lostLines{before, covers, err});
      if (lost_.size() > kLostKept) lost_.pop_front();
      anyLost_.store(true);
    }
    failed(err);
  }
  const auto ended = std::chrono::steady_clock::now();
  // The callers it covers go before the lock is taken back.
  synced_.store(covers);
  synced_.notify_all();
  lock.lock();
  syncing_ = false;
  // The callers of this round: those it answered, who may well call again
  // at once, and those who wrote meanwhile and wait.
  gather_ = (covers - before) + (written_ - covers);
  gathering_ = skip_gathers_ == 0;
  if (gathering_) {
    gather_until_ = ended + std::min(ended - began, gather_limit_);
  } else {
    skip_gathers_--;
    gather_until_ = ended;
  }
  leader_cv_.notify_all();
}

void Auditor::syncThrough(std::unique_lock<std::mutex>& lock, uint64_t seq) {
  bool leading = false;
  auto waitSynced = [&] {
    lock.unlock();
    for (uint64_t s = synced_.load(); s < seq; s = synced_.load()) synced_.wait(s);
  };
  for (;;) {
    if (synced_.load() >= seq) return;
    if (syncing_ && seq <= covers_) {
      // The fsync under way covers this line: wait for its end alone.
      waitSynced();
      return;
    }
    if (syncDue(std::chrono::steady_clock::now())) {
      syncOnce(lock);
      continue;
    }
    if (leader_ && !leading) {
      // The leader has not begun its fsync yet, so it covers this line.
      waitSynced();
      return;
    }
    // The next fsync waits for more lines, or for the one under way to
    // end: this caller leads it.
    leader_ = leading = true;
    if (syncing_) {
      leader_cv_.wait(lock);
    } else {
      leader_cv_.wait_until(lock, gather_until_);
    }
  }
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
  int fd;
  {
    // A sync in flight still uses the descriptor: this waits for it, and
    // syncs what is left itself.
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (syncing_) {
        leader_cv_.wait(lock);
      } else if (synced_.load() < written_) {
        syncOnce(lock);
      } else {
        break;
      }
    }
    fd = fd_;
    fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> q(log_mu_);
    log_stop_ = true;
  }
  log_cv_.notify_all();
  if (logger_.joinable()) {
    logger_.join();
  } else if (syslog_) {
    // Never started (a deferred start that did not come): send what waits.
    for (const std::string& line : log_queue_) syslog_->Notice(line);
    log_queue_.clear();
  }
  syslog_.reset();
  if (::close(fd) != 0) return base::fs::PathError("close", path_, errno);
  return errors::Error();
}

}  // namespace zevra::broker::server
