// The broker's audit log: one JSON line per decision taken for a caller,
// appended to one file and synced before the call is answered, and the
// same text sent to the system log.
//
// Callers share their syncs (group commit): each appends its line under the
// lock, then waits for a sync that began after its line was written; one
// sync covers every line written before it. The next sync is run by a
// caller whose line it covers, once as many lines wait as the last round
// had callers (the lines the last sync covered and those written while it
// ran), so that callers a sync has just answered and that call again go
// into the same sync as those already waiting, rather than half of them
// into each of two; but never later than one sync's length after the last
// ended, so that a caller that went away holds nobody up for long, and
// after such a wait ran out, the next few syncs wait for nobody (on a busy
// machine callers come back too late to be waited for). A lone caller
// finds its own line enough and syncs at once. The system-log copy
// goes to a queue that a task of its own drains, so a slow or missing
// system log never delays a call. A wake-up of another thread costs a
// call more than its share, so the task takes what calls queue in rounds
// (syslog_round) while they keep coming, and only once it has gone to
// sleep does a call's line wake it, after the call is answered
// (WakeSystemLog).
//
// A line that cannot be written, or a sync that fails, is a failure of the
// call that wrote it (Note answers it; the verb server answers a call that
// changed something with it). The failures are counted, the first of each
// run of them is logged (to the system log too) with its cause, and Health
// says whether the log is being kept now, for the household's health page.
//
// Successful calls of high-volume verbs are not written one by one: they
// are counted per verb and actor and written as one "ok-summary" line per
// window (300 s), and once more when the log is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::broker::server {

namespace errors = base::errors;

struct AuditRecord {
  // When; the zero time means "now" to Write.
  base::time::Time TS;
  // Always "broker"; Write sets it.
  std::string Tier;
  uint32_t PeerUID = 0;
  // The caller's modules joined with ","; for rollbacks the family's name.
  std::string Module;
  std::string Verb;
  std::string Actor;
  int64_t ActorID = 0;
  std::string ReqID;
  std::string Remote;
  // SHA-256 of the raw arguments, 64 lower-case hexadecimal characters.
  std::string ArgsHash;
  bool ArgsWithheld = false;
  std::string Result;
  std::string Detail;
  // Whole milliseconds the decision took.
  int64_t Elapsed = 0;
  // Summaries only: the calls the line stands for, whole seconds from the
  // first to the last, and the first one's time in seconds since 1970.
  int64_t Calls = 0;
  int64_t WindowSec = 0;
  int64_t Since = 0;

  // The members in the log's order, empty ones left out where the log
  // leaves them out.
  void JsonFields(base::json::Fields& f);
};

// The record as one line of JSON: the text its member list gives, written
// member by member.
errors::Result<std::string> EncodeAuditRecord(const AuditRecord& r);

// Where the audit lines go besides the file: the local system log, with
// facility authpriv, severity notice and the tag "zevra-brokerd". Tests
// hand in a sink of their own, so they never depend on a syslog daemon.
class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  // Sends one line. A lost connection is opened again and the line sent
  // once more; failures are not reported, since none may stop a verb.
  virtual void Notice(std::string_view line) = 0;
};

// The system log at its datagram socket (/dev/log), in the C library's line
// format. After a failure the connection is remade at most once a second
// (of clock's time; the system clock when null): lines in between are
// dropped, so a machine without a log daemon pays no connect per line.
std::unique_ptr<SyslogSink> SystemLog(std::string_view socket_path = "/dev/log", base::time::Clock* clock = nullptr);

struct AuditorOptions {
  // The clock of record times and of the summary window; the system clock
  // when absent.
  base::time::Clock* clock = nullptr;
  // The summary period.
  base::time::Duration window = 300 * base::time::kSecond;
  // Makes the system log sink; nullptr from it means no system log. When
  // absent, SystemLog.
  std::function<std::unique_ptr<SyslogSink>()> syslog;
  // Leave the flush and system-log tasks to StartFlush: a program that
  // confines itself starts no thread before it is confined. Lines for the
  // system log wait in the queue until then.
  bool defer_flush = false;
  // The longest the next fsync waits for the callers of the last round to
  // call again, however long the last fsync took. Real time, not clock's:
  // it bounds a wait for other threads.
  base::time::Duration gather_limit = 5 * base::time::kMillisecond;
  // How long the system-log task waits for more lines after it has sent
  // what it found, before it sleeps until a line wakes it: lines of calls
  // reach the system log within it. Zero: it sleeps at once.
  base::time::Duration syslog_round = 50 * base::time::kMillisecond;
  // Where the beginning and the end of a run of failures are logged,
  // besides the system log; absent: the standard logger ("brokerd: ").
  std::optional<base::log::Logger> logger = std::nullopt;
};

// Whether the audit log is being kept: the failures of its writes and
// syncs so far, and while they go on (ok false), the last one's text and
// when the run of them began.
struct AuditHealth {
  bool ok = true;
  uint64_t failures = 0;
  std::string error;
  std::optional<base::time::Time> since;
  void JsonFields(base::json::Fields& f);
};

class Auditor;

// Opens (creating with mode 0600) the audit file for appending and starts
// the flush task. Only a file that cannot be opened is a failure.
errors::Result<std::unique_ptr<Auditor>> NewAuditor(std::string_view path, AuditorOptions opts = {});

class Auditor {
 public:
  ~Auditor();  // Close()
  Auditor(const Auditor&) = delete;
  Auditor& operator=(const Auditor&) = delete;

  // The verb server's entry: a successful ("ok") call of a high-volume verb
  // is counted into its summary; anything else is written at once, as by
  // Write, except that the system-log task is not woken for the line: the
  // caller calls WakeSystemLog once it has answered. Answers the failure
  // when the line was not written or not synced.
  errors::Error Note(bool high_volume, AuditRecord r);
  // Wakes the system-log task for the lines Note queued since the last
  // call, when it sleeps; cheap when there are none or it is in a round.
  void WakeSystemLog();
  // Writes one record at once: one append of the line and its newline,
  // then the line queued for the system log, then a wait for an fsync that
  // began after the append. Failures are counted and logged (see Health),
  // not returned: its callers (undos, nightly runs) answer nobody.
  void Write(AuditRecord r);
  // Whether the lines are being kept now, and the failures so far.
  AuditHealth Health();
  // Writes a summary line for every pending count and starts afresh.
  void Flush();
  // Starts the flush and system-log tasks when defer_flush held them back;
  // once only.
  void StartFlush();
  // Stops the flush task, writes the pending summaries, syncs and closes the
  // file, and hands the queued lines to the system log before closing it;
  // the file's close failure is returned. Later calls, and records written
  // afterwards, do nothing.
  errors::Error Close();

 private:
  friend errors::Result<std::unique_ptr<Auditor>> NewAuditor(std::string_view, AuditorOptions);
  Auditor(std::string path, int fd, base::time::Clock& clock, const AuditorOptions& opts,
          std::unique_ptr<SyslogSink> syslog);

  struct Pending {
    int64_t calls = 0;
    base::time::Time first;
    base::time::Time last;
    uint32_t uid = 0;
    std::string mod;
  };
  using Key = std::pair<std::string, std::string>;  // verb, actor

  void flushLoop();
  void syslogLoop();
  // Write's work on the record the caller handed over; wake_log says
  // whether the system-log task is woken for the line now, or left to
  // WakeSystemLog.
  errors::Error write(AuditRecord& r, bool wake_log);
  // Counts a failure of a write or a sync, logging the first of a run.
  void failed(const errors::Error& err);
  // Ends a run of failures: a line was written and synced.
  void kept();
  // The failure of the sync that covered line seq, if one failed.
  errors::Error syncFailureOf(uint64_t seq);
  // Queues a line for the system log (mu_ held or not).
  void queueLog(std::string line, bool wake);
  // Waits, with mu_ held through lock, until an fsync that began after line
  // number seq was written has ended, running that fsync itself when its
  // turn comes. May return with the lock released.
  void syncThrough(std::unique_lock<std::mutex>& lock, uint64_t seq);
  // Whether the next fsync may begin now: none runs, and enough lines wait
  // or the wait for them is over.
  bool syncDue(std::chrono::steady_clock::time_point now) const;
  // One fsync of every line written so far, with mu_ held through lock and
  // no fsync running; it is released for the fsync and held again after.
  void syncOnce(std::unique_lock<std::mutex>& lock);

  // Lines queued for the system log beyond this are dropped: the file keeps
  // them all, and memory must not grow with a log daemon that stopped reading.
  static constexpr size_t kSyslogQueueMax = 8192;

  const std::string path_;
  base::time::Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
  // Lines appended so far, and the count the last finished fsync covered
  // (changed under mu_; read without it by callers that wait for it).
  uint64_t written_ = 0;
  std::atomic<uint64_t> synced_{0};
  // Whether an fsync runs, and the lines it covers. A caller whose line
  // the running fsync covers, or the one a waiting leader will run, waits
  // for synced_ to move without taking mu_ again.
  bool syncing_ = false;
  uint64_t covers_ = 0;
  // The lines the next fsync waits for, and until when at most (of the
  // steady clock: it bounds a wait for other threads, not a time of record,
  // so a test's clock does not hold it). The wait is as long as the last
  // fsync took, at most gather_limit_.
  uint64_t gather_ = 1;
  std::chrono::steady_clock::time_point gather_until_;
  const std::chrono::steady_clock::duration gather_limit_;
  // Whether the next fsync waits for lines at all, and how many more wait
  // for none after a wait that ran out before its lines came.
  static constexpr int kSkipGathers = 4;
  bool gathering_ = true;
  int skip_gathers_ = 0;
  // A caller whose line no fsync covers yet waits as the leader of the next
  // one, on leader_cv_, with the time limit; it runs that fsync unless a
  // caller whose line makes the count runs it first. Close waits on
  // leader_cv_ too, which the end of every fsync wakes.
  bool leader_ = false;
  std::condition_variable leader_cv_;
  base::time::Duration window_;
  std::map<Key, Pending> pending_;
  bool closed_ = false;
  base::context::Context done_;
  base::context::CancelFunc signal_done_;
  std::once_flag flushStarted_;
  std::thread flusher_;

  // The system-log queue; taken after mu_ when both are held.
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::deque<std::string> log_queue_;
  bool log_stop_ = false;
  // Lines queued by Note that WakeSystemLog has not woken the task for;
  // whether the task sleeps until a line wakes it (set under log_mu_);
  // and its round.
  std::atomic<bool> log_unwoken_{false};
  std::atomic<bool> log_asleep_{false};
  const std::chrono::steady_clock::duration log_round_;
  std::unique_ptr<SyslogSink> syslog_;
  std::thread logger_;

  // The failures: the log's own lock, taken after mu_ when both are held
  // and never while a write or sync runs.
  base::log::Logger log_;
  std::mutex health_mu_;
  AuditHealth health_;
  // Whether a run of failures goes on, and whether any sync failed: read
  // without health_mu_ by every line, which takes it only when set.
  std::atomic<bool> failing_{false};
  std::atomic<bool> anyLost_{false};
  // A write failed part way: the file may end inside a line.
  bool cut_ = false;  // under mu_
  // Syncs that failed, as the lines (lo, hi] they covered, newest last; a
  // few kept for the callers who have yet to look.
  struct lostLines {
    uint64_t lo = 0;
    uint64_t hi = 0;
    errors::Error err;
  };
  static constexpr size_t kLostKept = 256;
  std::deque<lostLines> lost_;  // under health_mu_
};

}  // namespace zevra::broker::server
