// The broker's audit log: one JSON line per decision taken for a caller,
// appended to one file and synced before the call is answered, and the
// same text sent to the system log.
//
// Successful calls of high-volume verbs are not written one by one: they
// are counted per verb and actor and written as one "ok-summary" line per
// window (300 s), and once more when the log is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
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
};

// The record as one line of JSON, members in the log's order, empty ones
// left out where the log leaves them out.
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

// The system log through the C library, which keeps its connection to the
// log socket and reconnects when the daemon was restarted.
std::unique_ptr<SyslogSink> SystemLog();

struct AuditorOptions {
  // The clock of record times and of the summary window; the system clock
  // when absent.
  base::time::Clock* clock = nullptr;
  // The summary period.
  base::time::Duration window = 300 * base::time::kSecond;
  // Makes the system log sink; nullptr from it means no system log. When
  // absent, SystemLog.
  std::function<std::unique_ptr<SyslogSink>()> syslog;
  // Leave the flush task to StartFlush: a program that confines itself
  // starts no thread before it is confined.
  bool defer_flush = false;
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
  // is counted into its summary; anything else is written at once.
  void Note(bool high_volume, const AuditRecord& r);
  // Writes one record at once: one append of the line and its newline,
  // then fsync, then the system log. Failures are ignored.
  void Write(AuditRecord r);
  // Writes a summary line for every pending count and starts afresh.
  void Flush();
  // Starts the flush task when defer_flush held it back; once only.
  void StartFlush();
  // Stops the flush task, writes the pending summaries and closes the file
  // and the system log; the file's close failure is returned. Later calls,
  // and records written afterwards, do nothing.
  errors::Error Close();

 private:
  friend errors::Result<std::unique_ptr<Auditor>> NewAuditor(std::string_view, AuditorOptions);
  Auditor(std::string path, int fd, base::time::Clock& clock, base::time::Duration window, std::unique_ptr<SyslogSink> syslog,
          bool defer_flush);

  struct Pending {
    int64_t calls = 0;
    base::time::Time first;
    base::time::Time last;
    uint32_t uid = 0;
    std::string mod;
  };
  using Key = std::pair<std::string, std::string>;  // verb, actor

  void flushLoop();

  const std::string path_;
  base::time::Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
  std::unique_ptr<SyslogSink> syslog_;
  base::time::Duration window_;
  std::map<Key, Pending> pending_;
  bool closed_ = false;
  base::context::Context done_;
  base::context::CancelFunc signal_done_;
  std::once_flag flushStarted_;
  std::thread flusher_;
};

}  // namespace zevra::broker::server
