// Provisional changes of one live configuration file.
//
// A CommitManager installs a new version of its file so that the previous
// version can be put back: the new text is written as a candidate beside
// the live file, checked with the file's own validator, the previous file
// is kept as a snapshot, the candidate is renamed over the live file in one
// step, and the new file is loaded and the service probed, with a recovery
// command as a second chance. The change then either settles at once or
// becomes the pending commit: a record with a random token and a deadline,
// kept on disk as "pending.json", that is undone when nobody confirms it in
// time, also across a restart or a crash of the broker.
//
// The promise to the household is that a change which cuts the
// administrator off puts itself back. Everything here serves that promise:
// the pending record is on disk before the new file goes live (with its
// window already over until the load has answered) and is removed only
// after an undo has put the old file back, and an undo holds the change
// lock from the moment it takes the record until the old file is loaded,
// so no commit can slip in between.
//
// Locks: the change lock (`changing`) is held through a whole commit or
// undo; the state lock (`mu`) over the pending record is taken inside it,
// briefly, and never while a command runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/log/log.h"
#include "internal/base/sync/sync.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/commit/files.h"

namespace zevra::broker::commit {

namespace json = base::json;
using base::errors::Error;
using base::errors::Result;
using base::time::Duration;
using base::time::Time;

using Argv = std::vector<std::string>;

// The outcome of one tool run: on success the tool's standard output; on
// failure the tool's standard error trimmed of white space (possibly
// empty) and a failure that names the program.
struct ToolRun {
  std::string text;
  Error err;
};

// Runs one tool with the broker's rule for tool runs (at most 10 s, no
// shell, the failure carrying the trimmed standard error).
using RunToolFn = std::function<ToolRun(const base::context::Context& ctx, const Argv& argv)>;
// The limit a RunToolFn is asked to keep in place of a tool run's own
// (CommitConfig.ApplyLimit), or zero when ctx asks for none.
Duration ToolLimitOf(const base::context::Context& ctx);
// Rewrites a command so that it runs outside the broker's confinement.
using OutsideFn = std::function<Argv(const Argv& argv)>;

// One line for the broker audit log, written for each undo.
struct AuditLine {
  std::string module;  // the manager's name
  std::string verb;    // the name followed by ".rollback"
  std::string actor;   // who made the commit
  std::string result;  // "ok" or "error"
  std::string detail;  // the reason, and on failure ": " and the failure
};

// What became of a change, for the broker's settled feed.
struct Settlement {
  std::string subject;  // the manager's name
  std::string scope;
  std::string outcome;  // "applied", "kept" or "undone"
  std::string reason;
  std::string actor;
  std::string note;
  bool failed = false;  // the undo itself failed
};

// How long the probe after a load keeps trying, and how long it then
// watches the service. Tests shorten them.
struct VerifyTiming {
  int tries = 8;
  Duration pause = 250 * base::time::kMillisecond;
  Duration watch = 3 * base::time::kSecond;
};

// What a family gives NewCommitManager.
struct CommitConfig {
  // The prefix of log lines, the module of undo audit lines and the subject
  // of settlements; empty means "commit".
  std::string Name;
  // What the file is, in the commit's failure sentences ("loading the
  // WireGuard configuration failed ..."); empty means "the ruleset".
  std::string Subject;
  std::string ConfPath;  // the live file
  // Snapshots, model files and the pending record; made with its parents,
  // mode 0700.
  std::string StateDir;
  // Why StateDir may not be used (another account's directory): set, the
  // manager reads and writes nothing there, takes up nothing, and every
  // commit fails with this text.
  std::string Unusable;
  // Absent: the standard logger, prefix "brokerd: ".
  std::optional<base::log::Logger> Logger;
  // Receives one line per undo; absent means none is written.
  std::function<void(const AuditLine&)> Auditor;
  // The validator; the candidate's path is appended as its last argument.
  Argv CheckCmd;
  // Loads the live file; run as given.
  Argv ApplyCmd;
  // Loads a candidate, whose path is appended, as one transaction that
  // changes nothing when it refuses the file (as nft -f does). When set, a
  // commit loads the candidate from its own path, before the candidate
  // replaces the live file, in place of the check and the load: one run
  // both checks and loads, and a refusal leaves the file, the service and
  // the pending record as a refused check does. A load that fails is put
  // to CheckCmd: a text it refuses is refused; a load that failed for
  // another reason gets the second chance of the load after the rename
  // (ApplyCmd, then RecoverCmd). ApplyCmd also loads the live file when a
  // change is undone.
  // Not with Prepare, ApplyCmdNow or VerifyCmd, whose steps sit between
  // the rename and the load.
  Argv LoadCandidateCmd;
  // When set, answers the load command at each run in place of ApplyCmd:
  // for a family whose Prepare rewrites the command for every change and
  // every undo.
  std::function<Argv()> ApplyCmdNow;
  // With ApplyCmdNow: the second attempt is the load command once more.
  bool RecoverWithApply = false;
  // With no CheckCmd, candidates pass unchecked.
  bool NoValidator = false;
  // Succeeds when the service answers after loading.
  Argv VerifyCmd;
  // When not zero, the candidate's permission bits are ANDed with it.
  mode_t MaxMode = 0;
  // A second attempt when loading or verifying fails.
  Argv RecoverCmd;
  // Run after an undo removed a file that did not exist before the commit.
  Argv RemoveCmd;
  // Run after the new file is in place and before it is loaded, and before
  // an undo restores the snapshot.
  std::function<Error(const std::string& scope)> Prepare;
  // ApplyCmd and RecoverCmd run outside the confinement.
  bool Outside = false;
  // How long ApplyCmd and RecoverCmd may run, for a load that takes longer
  // than a tool run's 10 s (bringing an interface up waits for its DHCP
  // lease); zero or less: a tool run's own limit.
  Duration ApplyLimit;
  // Told when a pending commit is kept (true) or undone (false).
  std::function<void(const std::string& scope, bool confirmed)> OnSettled;

  // What the broker core lends the manager. Feed receives every settlement
  // (absent: none is recorded); RunTool runs the commands (required);
  // OutsideRun rewrites commands for Outside (absent: they run as given).
  std::function<void(const Settlement&)> Feed;
  RunToolFn RunTool;
  OutsideFn OutsideRun;
  // The clock of deadlines and expiry timers; absent: the system clock.
  base::time::Clock* Clock = nullptr;
  // The random source of tokens and candidate names (n bytes as 2n hex
  // digits); absent: the system's secure source.
  std::function<Result<std::string>(size_t n)> Token;
  VerifyTiming Verify;
};

// The options of one commit.
struct CommitOpts {
  // The confirm window; zero or less means 60 s.
  Duration Window;
  std::string Actor;
  std::string Note;
  // The model the file was rendered from; stored when the change is kept.
  json::Raw Model;
  // Settle at once, with no confirm window.
  bool NoConfirm = false;
  // The family's word for what the change touches.
  std::string Scope;
  // Checked first, with the change lock held; its failure is returned
  // unchanged.
  std::function<Error()> Precondition;
  // The base name under which the model is stored (see ModelPathFor).
  std::string ModelFile;
};

// What callers see of a pending commit. A change that settled at once
// answers the empty value: no token, the zero time, no actor.
struct PendingInfo {
  std::string token;
  Time deadline;
  int64_t remaining_sec = 0;
  std::string actor;
  std::string scope;  // omitted from JSON when empty

  // token, deadline (RFC 3339 with fractional seconds as needed, in the
  // machine's zone), remaining_sec, actor, scope.
  void JsonFields(json::Fields& f);
};

// The commit awaiting confirmation, as kept in "pending.json".
struct PendingCommit {
  std::string token;
  std::string snapshot;
  bool snapshot_absent = false;
  Time deadline;
  Time committed_at;
  std::string actor;
  std::string note;
  json::Raw model;
  std::string scope;
  std::string model_file;

  void JsonFields(json::Fields& f);
};

// The JSON text of a pending record, keys in the file's order.
Result<std::string> EncodePending(const PendingCommit& p);
Result<PendingCommit> DecodePending(std::string_view text);

// What Extend answers: the pending information (also with a refusal that
// leaves it unchanged) and the failure, if any.
struct Extension {
  std::optional<PendingInfo> info;
  Error err;
};

class CommitManager : public std::enable_shared_from_this<CommitManager> {
 public:
  // Use NewCommitManager.
  struct Private;
  CommitManager(Private, CommitConfig cfg);
  ~CommitManager();
  CommitManager(const CommitManager&) = delete;
  CommitManager& operator=(const CommitManager&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& ConfPath() const { return confPath_; }
  // Why the state directory may not be used; empty when it may.
  const std::string& Unusable() const { return unusable_; }

  // Installs body. Answers the pending information, or the empty
  // PendingInfo when the change settled at once.
  Result<PendingInfo> CommitWith(std::string_view body, const CommitOpts& opts);
  // Validates body without installing it: the checker's output, or its
  // failure with the text it answered.
  ToolRun Check(std::string_view body);
  // The stored "model.json" when it exists and is valid JSON.
  std::optional<json::Raw> Model();
  // The paths of the family's files in the state directory; empty while
  // it may not be used (Unusable), so that nothing is read or kept there.
  std::string ModelPathFor(std::string_view file) const;
  std::string ModelPath() const;

  // The pending commit, or none.
  std::optional<PendingInfo> Pending();
  // The model carried by the pending commit, or none.
  std::optional<json::Raw> pendingModel();
  Error Confirm(std::string_view token);
  // Moves the deadline to now + by (60 s when by is zero or less), never
  // beyond 15 minutes after the commit.
  Extension Extend(std::string_view token, Duration by);
  // Undoes the pending commit now; no token is needed.
  Error Rollback(const std::string& reason);
  // While a commit waits, puts in force what changed beside it (a pause
  // that ended, a far-end block learnt): live, when not empty, is loaded
  // and becomes the live file, and the snapshot's text is replaced with
  // what snapshot answers for it (none: it stays), so that an undo still
  // takes away the waiting change alone. The record, its token and its
  // deadline stay as they are. Only for a family that loads candidates
  // from their own path; fails, changing nothing, when the commit waiting
  // is not token's, and a load that fails leaves the live file as it was.
  Error AmendPending(const std::string& token, std::string_view live,
                     const std::function<std::optional<std::string>(const std::string& text)>& snapshot);

  // Holds the change lock for a family's own work on the live file that
  // must not interleave with a commit, an undo or an expiry (a start-up
  // load, a switch the family makes without a window). The lock is not
  // reentrant: while it is held, nothing of this manager that takes it
  // (CommitWith, Rollback, Extend's expiry) may be called; Pending and
  // pendingModel take only the state lock and may.
  std::unique_lock<std::mutex> LockChanges() { return std::unique_lock<std::mutex>(changing_); }

  // Replaces the operation told when a pending commit settles.
  void SetOnSettled(std::function<void(const std::string& scope, bool confirmed)> fn);

 private:
  friend Result<std::shared_ptr<CommitManager>> NewCommitManager(CommitConfig cfg);

  struct Snapshot {
    std::string path;
    bool absent = false;
  };

  // Construction steps, run once.
  void sweep();
  void Recover();

  Result<std::string> token(size_t n);
  // Runs argv under a tool run's limit, or under limit when it is longer
  // than zero.
  ToolRun runTool(const Argv& argv, Duration limit = Duration());
  Argv maybeOutside(const Argv& argv) const;

  Result<std::string> writeTemp(std::string_view body, Flush flush = Flush::kWait);
  Result<Snapshot> snapshot();
  void prune(const std::string& keep);
  void ownLiveFile();
  ToolRun runCheck(const std::string& path);
  // Runs LoadCandidateCmd on the candidate at path.
  ToolRun loadCandidate(const std::string& path);
  Error runApply();
  // The failure of a commit whose load failed (err), the previous file
  // put back (back the failure of that, if any).
  Error loadFailed(const Error& back, const Error& err);
  Error verify();
  Error restore(const Snapshot& snap);
  // Puts body in place of the live file, by a rename; what names the step
  // in the log line when the directory could not be synced.
  Error replaceLive(std::string_view body, std::string_view what);
  Error removeFile();
  Error writeModel(std::string_view file, std::string_view body);

  PendingInfo info(const PendingCommit& p);
  std::string pendingPath() const;
  void persistLocked();
  // Writes the record, logging a failure; beforeRename, when given, runs
  // once the new text is on disk under its temporary name, before it goes
  // in place.
  Error persist(const PendingCommit& rec, const std::function<void()>& beforeRename = nullptr);
  // Writes the first record of a commit, with the state directory synced.
  Error persistFirst(const PendingCommit& rec);
  Result<std::string> encodePending(const PendingCommit& rec);
  void armLocked();
  void clearLocked();
  Error removePendingFile();
  // removePendingFile, its failure logged.
  void dropPendingFile();
  // Stores the pending change's model and removes its record, with the
  // state lock held; on a failure the stored model is what it was.
  Error keepLocked();
  void expire(const std::string& token, Time armed);
  Error restoreAndAudit(const PendingCommit& rec, const std::string& reason);
  void tellSettled(const std::string& scope, bool confirmed);
  void settle(const Settlement& s);

  std::string name_;
  std::string subject_;
  bool noValidator_;
  Argv checkCmd_;
  Argv applyCmd_;
  Argv loadCandidateCmd_;
  std::function<Argv()> applyCmdNow_;
  bool recoverWithApply_;
  bool outside_;
  const Duration applyLimit_;
  Argv verifyCmd_;
  Argv recoverCmd_;
  Argv removeCmd_;
  std::string confPath_;
  mode_t maxMode_;
  std::string stateDir_;
  std::string unusable_;
  base::log::Logger logger_;
  std::function<void(const AuditLine&)> auditor_;
  std::function<Error(const std::string&)> prepare_;
  std::function<void(const Settlement&)> feed_;
  RunToolFn runTool_;
  OutsideFn outsideRun_;
  base::time::Clock* clock_;
  std::function<Result<std::string>(size_t)> token_;
  VerifyTiming verifyTiming_;

  std::mutex changing_;  // the change lock
  std::mutex mu_;        // the state lock: pending_ and timer_
  std::optional<PendingCommit> pending_;
  // The last model a record was written with, and its compacted text.
  std::mutex encodedMu_;
  std::string encodedFrom_;
  std::string encodedModel_;
  base::time::Timer timer_;
  std::mutex settledMu_;
  std::function<void(const std::string&, bool)> settled_;
  // Expiries run here, each in a task of its own; the destructor waits.
  // tasksMu_ is apart from mu_ because a timer that is already due fires
  // at once, inside the call that arms it, with mu_ held.
  std::mutex tasksMu_;
  bool closing_ = false;
  base::sync::TaskGroup tasks_;
};

// Makes the manager: creates StateDir, removes candidates a crash left
// behind, and takes up a commit left pending by an earlier run (undoing it
// at once when its deadline has passed). Fails when StateDir cannot be
// made, or when the configuration pairs LoadCandidateCmd with a step it
// cannot take.
Result<std::shared_ptr<CommitManager>> NewCommitManager(CommitConfig cfg);

}  // namespace zevra::broker::commit
