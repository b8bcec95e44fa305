// Construction, the commit itself, loading with verification and recovery,
// model files and the stand-alone check.
#include "internal/broker/commit/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/commit/files.h"
#include "internal/durable/durable.h"
#include "internal/secret/secret.h"

namespace zevra::broker::commit {

namespace fs = base::fs;
namespace ctx = base::context;
using base::format::Errorf;
using base::format::Format;

namespace {

const ctx::Key<Duration> kToolLimit("commit tool limit");

constexpr Duration kDefaultWindow = 60 * base::time::kSecond;
constexpr size_t kKeepSnapshots = 20;
constexpr std::string_view kCandidatePrefix = ".zevra-candidate-";
constexpr std::string_view kCandidateSuffix = ".conf";

// Removes a candidate on every way out of a commit. After a successful
// rename the name no longer exists and the removal finds nothing.
class CandidateGuard {
 public:
  explicit CandidateGuard(std::string path) : path_(std::move(path)) {}
  ~CandidateGuard() { ::unlink(path_.c_str()); }
  CandidateGuard(const CandidateGuard&) = delete;
  CandidateGuard& operator=(const CandidateGuard&) = delete;

 private:
  std::string path_;
};

// "rollback-20260131T090500Z.conf": names that sort in time order.
std::string SnapshotName(const Time& now) {
  Time t = now.UTC();
  return Format("rollback-%04d%02d%02dT%02d%02d%02dZ.conf", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(),
                t.Second());
}

}  // namespace

struct CommitManager::Private {};

CommitManager::CommitManager(Private, CommitConfig cfg)
    : name_(cfg.Name.empty() ? "commit" : std::move(cfg.Name)),
      subject_(cfg.Subject.empty() ? "the ruleset" : std::move(cfg.Subject)),
      noValidator_(cfg.NoValidator),
      checkCmd_(std::move(cfg.CheckCmd)),
      applyCmd_(std::move(cfg.ApplyCmd)),
      loadCandidateCmd_(std::move(cfg.LoadCandidateCmd)),
      applyCmdNow_(std::move(cfg.ApplyCmdNow)),
      recoverWithApply_(cfg.RecoverWithApply),
      outside_(cfg.Outside),
      applyLimit_(cfg.ApplyLimit),
      verifyCmd_(std::move(cfg.VerifyCmd)),
      recoverCmd_(std::move(cfg.RecoverCmd)),
      removeCmd_(std::move(cfg.RemoveCmd)),
      confPath_(std::move(cfg.ConfPath)),
      maxMode_(cfg.MaxMode),
      stateDir_(std::move(cfg.StateDir)),
      unusable_(std::move(cfg.Unusable)),
      logger_(cfg.Logger ? *cfg.Logger : base::log::Logger("brokerd: ")),
      auditor_(std::move(cfg.Auditor)),
      prepare_(std::move(cfg.Prepare)),
      feed_(std::move(cfg.Feed)),
      runTool_(std::move(cfg.RunTool)),
      outsideRun_(std::move(cfg.OutsideRun)),
      clock_(cfg.Clock ? cfg.Clock : &base::time::SystemClock()),
      token_(std::move(cfg.Token)),
      verifyTiming_(cfg.Verify),
      settled_(std::move(cfg.OnSettled)) {}

CommitManager::~CommitManager() {
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    closing_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer_.Stop();
  }
  tasks_.Wait();
}

Result<std::shared_ptr<CommitManager>> NewCommitManager(CommitConfig cfg) {
  if (cfg.Unusable.empty()) {
    if (Error err = fs::MkdirAll(cfg.StateDir, 0700); !err.ok()) return err;
  }
  if (!cfg.RunTool) {
    return Error::New(Format("%s: the commit manager was given no way to run its commands",
                             cfg.Name.empty() ? "commit" : cfg.Name));
  }
  if (!cfg.LoadCandidateCmd.empty() && (cfg.Prepare || cfg.ApplyCmdNow || !cfg.VerifyCmd.empty())) {
    return Error::New(Format("%s: a candidate loaded from its own path cannot be prepared or verified first",
                             cfg.Name.empty() ? "commit" : cfg.Name));
  }
  auto m = std::make_shared<CommitManager>(CommitManager::Private{}, std::move(cfg));
  // A directory that may not be used holds nothing of this manager's to
  // sweep or take up.
  if (m->unusable_.empty()) {
    m->sweep();
    m->Recover();
  }
  m->ownLiveFile();
  return m;
}

void CommitManager::SetOnSettled(std::function<void(const std::string&, bool)> fn) {
  std::lock_guard<std::mutex> lock(settledMu_);
  settled_ = std::move(fn);
}

Result<std::string> CommitManager::token(size_t n) {
  if (token_) return token_(n);
  return secret::Token(n);
}

// Every command of a commit runs under its own time limit of a tool run,
// not under the deadline of the verb call that asked for the commit: a
// load cut off half way would leave the machine in a state nobody chose.
ToolRun CommitManager::runTool(const Argv& argv, Duration limit) {
  if (limit <= Duration()) return runTool_(ctx::Background(), argv);
  return runTool_(ctx::WithValue(ctx::Background(), kToolLimit, limit), argv);
}

Duration ToolLimitOf(const ctx::Context& c) {
  const Duration* d = c.Value(kToolLimit);
  return d != nullptr ? *d : Duration();
}

Argv CommitManager::maybeOutside(const Argv& argv) const {
  if (outside_ && outsideRun_) return outsideRun_(argv);
  return argv;
}

Result<PendingInfo> CommitManager::CommitWith(std::string_view body, const CommitOpts& opts) {
  if (!unusable_.empty()) return Error::New(unusable_);
  std::lock_guard<std::mutex> change(changing_);
  if (opts.Precondition) {
    if (Error err = opts.Precondition(); !err.ok()) return err;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_) {
      return Error::New(Format("a commit from %s is still awaiting confirmation until %s", pending_->actor,
                               pending_->deadline.FormatRFC3339()));
    }
  }
  // The token comes first: a random source that failed once the new file
  // was loaded would leave it live with no window to undo it.
  ZEVRA_ASSIGN_OR_RETURN(std::string tok, token(16));

  // Loaded from its own path, the candidate is checked by its load, and
  // reaches the disk beside the record, before the load: the disk begins
  // writing it out as soon as it is written.
  const bool loadsCandidate = !loadCandidateCmd_.empty();
  ZEVRA_ASSIGN_OR_RETURN(std::string cand, writeTemp(body, loadsCandidate ? Flush::kBegin : Flush::kWait));
  CandidateGuard remove_candidate(cand);

  auto refused = [this](const ToolRun& run) {
    return Error::New(Format("%s was refused: %s", subject_, run.text.empty() ? run.err.message() : run.text));
  };
  if (!loadsCandidate) {
    ToolRun checked = runCheck(cand);
    if (!checked.err.ok()) return refused(checked);
  }
  ZEVRA_ASSIGN_OR_RETURN(Snapshot snap, snapshot());

  PendingCommit rec;
  rec.token = std::move(tok);
  rec.snapshot = snap.path;
  rec.snapshot_absent = snap.absent;
  rec.actor = opts.Actor;
  rec.note = opts.Note;
  rec.model = opts.Model;
  rec.scope = opts.Scope;
  rec.model_file = opts.ModelFile;
  // A change with a window is on disk before it goes live, as a record
  // whose window is already over: loading and probing can take seconds,
  // and a broker killed in the middle (or a machine that loses power)
  // then finds the record at its next start and puts the previous file
  // back, instead of leaving live a change that nobody was ever offered
  // to confirm. The real deadline replaces it once the load has answered.
  const bool windowed = !opts.NoConfirm;
  // The candidate's flush runs beside the record's, and is over before
  // the load's program starts: a thread still at work beside the start
  // holds it up by milliseconds.
  std::future<Error> flushing;
  if (loadsCandidate) flushing = std::async(std::launch::async, [&cand] { return SyncFile(cand); });
  // The record's directory sync also puts the snapshot's name on disk;
  // without a record written, the directory is synced for the snapshot
  // alone.
  bool recorded = false;
  if (windowed) {
    rec.committed_at = clock_->Now();
    rec.deadline = rec.committed_at;
    // Without its record, a change loaded now would outlive a restart with
    // no window to undo it: it is not made.
    if (Error err = persistFirst(rec); !err.ok()) {
      dropPendingFile();
      ::unlink(snap.path.c_str());
      return Errorf("the change was not made: its pending record could not be written: %w", err);
    }
    recorded = true;
  }
  // A failed commit leaves nothing pending, on disk either.
  auto forget = [&] {
    if (windowed) dropPendingFile();
  };
  // Before the rename the snapshot stands for nothing yet: a commit that
  // fails there removes it too.
  auto forgetSnapshot = [&] {
    forget();
    ::unlink(snap.path.c_str());
  };
  if (!recorded) {
    if (Error err = fs::SyncDir(stateDir_); !err.ok()) {
      forgetSnapshot();
      return err;
    }
  }

  // A candidate that was loaded, or may have been, while the previous
  // file is still in place: that file is loaded again.
  auto reloadPrevious = [&](const Error& err) {
    Error back = snap.absent ? removeFile() : runApply();
    forgetSnapshot();
    return loadFailed(back, err);
  };
  Error flushed;
  // Whether the candidate's own load put it in force; otherwise the file
  // is loaded after the rename, which is also the second chance of a
  // candidate whose load failed for a reason other than its text.
  bool loaded = false;
  // A candidate that may be in force in part.
  bool touched = false;
  if (loadsCandidate) {
    flushed = flushing.get();
    ToolRun run = loadCandidate(cand);
    if (run.err.ok()) {
      loaded = true;
    } else {
      // A load that ended with its own failure changed nothing: the
      // checker tells a text it refuses from a load that failed for
      // another reason (the kernel busy, out of memory). One stopped on
      // the way (a signal, its time limit) may have loaded the file.
      const base::exec::Exit* exit = base::errors::As<base::exec::Exit>(run.err);
      touched = exit != nullptr && !exit->Exited();
      if (!touched) {
        ToolRun checked = runCheck(cand);
        if (!checked.err.ok()) {
          forgetSnapshot();
          return refused(run);
        }
      }
      logger_.Printf("%s: loading the candidate failed (%v); installing it and loading it again", name_, run.err);
    }
  }

  Error installed = flushed.ok() ? Rename(cand, confPath_) : flushed;
  if (!installed.ok()) {
    const Error err = Errorf("installing %s: %w", subject_, installed);
    if (loaded || touched) return reloadPrevious(err);
    forgetSnapshot();
    return err;
  }
  // The new file's name reaches the disk while the record with the real
  // deadline is written, which goes in place only once the name is there;
  // every way out of the commit waits for it, and a family that prepares
  // or loads after the rename waits before it does.
  std::future<Error> liveSynced =
      std::async(std::launch::async, [dir = fs::Dir(confPath_)] { return fs::SyncDir(dir); });
  auto liveOnDisk = [&] {
    if (!liveSynced.valid()) return;
    if (Error err = liveSynced.get(); !err.ok()) {
      logger_.Printf("%s: the new file is installed but the directory was not synced: %v", name_, err);
    }
  };
  if (prepare_ || !loaded) liveOnDisk();
  // Old snapshots go only once a new one stands for the file replaced: a
  // refused commit leaves the history as it was.
  prune(snap.path);

  if (prepare_) {
    if (Error err = prepare_(opts.Scope); !err.ok()) {
      Error back = restore(snap);
      forget();
      if (!back.ok()) {
        logger_.Printf("%s: putting the previous file back failed too: %v", name_, back);
        return Errorf("the change could not be prepared, and putting the previous file back failed too (%v): %w",
                      back, err);
      }
      return Errorf("the change could not be prepared and the previous file was restored: %w", err);
    }
  }
  if (Error err = loaded ? Error() : runApply(); !err.ok()) {
    Error back = restore(snap);
    forget();
    return loadFailed(back, err);
  }

  if (opts.NoConfirm) {
    liveOnDisk();
    if (!opts.Model.empty()) {
      if (Error err = writeModel(opts.ModelFile, opts.Model.text()); !err.ok()) {
        return Errorf("the change is live but the model was not saved: %w", err);
      }
    }
    logger_.Printf("%s: loaded for %s; no confirmation needed (%s)", name_, opts.Actor, opts.Note);
    settle(Settlement{name_, opts.Scope, "applied", "", opts.Actor, opts.Note, false});
    return PendingInfo{};
  }

  Duration window = opts.Window > Duration() ? opts.Window : kDefaultWindow;
  Time now = clock_->Now();
  rec.deadline = now.Add(window);
  rec.committed_at = now;

  PendingInfo out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = rec;
    (void)persist(*pending_, liveOnDisk);
    armLocked();
    out = info(*pending_);
  }
  liveOnDisk();
  logger_.Printf("%s: loaded for %s, awaiting confirmation until %s", name_, rec.actor,
                 rec.deadline.FormatRFC3339());
  return out;
}

Error CommitManager::loadFailed(const Error& back, const Error& err) {
  if (!back.ok()) {
    logger_.Printf("%s: putting the previous file back failed too: %v", name_, back);
    return Errorf("loading %s failed, and putting the previous one back failed too (%v): %w", subject_, back, err);
  }
  return Errorf("loading %s failed and the previous one was restored: %w", subject_, err);
}

Result<std::string> CommitManager::writeTemp(std::string_view body, Flush flush) {
  Result<mode_t> live = PermBits(confPath_);
  mode_t mode = live.ok() ? *live : 0600;
  if (maxMode_ != 0) mode &= maxMode_;
  ZEVRA_ASSIGN_OR_RETURN(std::string hex, token(8));
  std::string path = fs::Join(fs::Dir(confPath_), std::string(kCandidatePrefix) + hex + std::string(kCandidateSuffix));
  ZEVRA_RETURN_IF_ERROR(CreateExclusive(path, body, mode, flush));
  return path;
}

ToolRun CommitManager::runCheck(const std::string& path) {
  if (!checkCmd_.empty()) {
    Argv argv = checkCmd_;
    argv.push_back(path);
    return runTool(argv);
  }
  if (noValidator_) return ToolRun{};
  return ToolRun{"", Error::New(Format("%s: nothing configured to validate a candidate", name_))};
}

ToolRun CommitManager::loadCandidate(const std::string& path) {
  Argv argv = maybeOutside([&] {
    Argv a = loadCandidateCmd_;
    a.push_back(path);
    return a;
  }());
  return runTool(argv, applyLimit_);
}

// The snapshot is a copy of its own, mode 0600 whatever the live file's
// mode, its data flushed to disk before anything names it: a file the
// family rewrites in place between commits, or a live file an earlier
// version left with a second name, never changes it. Its name reaches the
// disk with the next sync of the state directory, which the commit makes
// once for the snapshot and the pending record together.
Result<CommitManager::Snapshot> CommitManager::snapshot() {
  Snapshot snap;
  snap.path = fs::Join(stateDir_, SnapshotName(clock_->Now()));
  std::string body;
  Result<std::string> live = fs::ReadFile(confPath_);
  if (live.ok()) {
    body = std::move(*live);
  } else if (fs::IsNotExist(live.error())) {
    snap.absent = true;
  } else {
    return live.error();
  }
  // A snapshot of the same second is replaced: the copy is written afresh.
  ::unlink(snap.path.c_str());
  ZEVRA_RETURN_IF_ERROR(CreateExclusive(snap.path, body, 0600));
  return snap;
}

// An earlier version kept snapshots as second names of the live file, and
// a broker of it stopped between a snapshot and the rename left the live
// file with a second name in the state directory. A family may write into
// its live file in place at start-up, which would change that snapshot
// too, so the live file is given an inode of its own first.
void CommitManager::ownLiveFile() {
  struct stat st {};
  if (::lstat(confPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return;
  Result<std::string> body = fs::ReadFile(confPath_);
  Error err = body.ok() ? replaceLive(*body, "given an inode of its own") : body.error();
  if (!err.ok()) logger_.Printf("%s: the live file shares its inode with another name: %v", name_, err);
}

// Keeps the newest snapshots. The one just taken is never removed, also
// when a clock set back makes its name sort among the oldest: the commit
// that took it may need it to undo itself.
void CommitManager::prune(const std::string& keep) {
  Result<std::vector<std::string>> names = ListNames(stateDir_, "rollback-", ".conf");
  if (!names.ok() || names->size() <= kKeepSnapshots) return;
  std::vector<std::string> others;
  for (const std::string& n : *names) {
    if (fs::Join(stateDir_, n) != keep) others.push_back(n);
  }
  std::sort(others.begin(), others.end());
  size_t extra = names->size() - kKeepSnapshots;
  for (size_t i = 0; i < extra && i < others.size(); ++i) {
    ::unlink(fs::Join(stateDir_, others[i]).c_str());
  }
}

Error CommitManager::runApply() {
  // Read now: Prepare may have rewritten it for this very change.
  const Argv apply = applyCmdNow_ ? applyCmdNow_() : applyCmd_;
  if (apply.empty()) return Error::New(Format("%s: nothing configured to load the new file", name_));
  ToolRun loaded = runTool(maybeOutside(apply), applyLimit_);
  Error first = !loaded.err.ok() ? loaded.err : verify();
  if (first.ok()) return Error();
  const Argv recoverCmd = applyCmdNow_ && recoverWithApply_ ? apply : recoverCmd_;
  if (recoverCmd.empty()) return first;

  std::string recover = JoinArgs(recoverCmd);
  logger_.Printf("%s: reload failed (%v); trying %s", name_, first, recover);
  ToolRun recovered = runTool(maybeOutside(recoverCmd), applyLimit_);
  if (!recovered.err.ok()) return Error::New(Format("%v, and recovery failed too: %v", first, recovered.err));
  if (Error err = verify(); !err.ok()) {
    return Error::New(Format("%v, and it was still not answering after %s: %v", first, recover, err));
  }
  logger_.Printf("%s: recovered by %s", name_, recover);
  return Error();
}

// The probe runs directly, never outside the confinement: it only asks.
Error CommitManager::verify() {
  if (verifyCmd_.empty()) return Error();
  Error last;
  bool answered = false;
  for (int i = 0; i < verifyTiming_.tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(verifyTiming_.pause.Chrono());
    ToolRun r = runTool(verifyCmd_);
    if (r.err.ok()) {
      answered = true;
      break;
    }
    last = r.err;
  }
  if (!answered) return Errorf("%s did not answer after the reload: %w", name_, last);

  // A service that comes up and falls over at once has not taken the file.
  auto until = std::chrono::steady_clock::now() + verifyTiming_.watch.Chrono();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(verifyTiming_.pause.Chrono());
    ToolRun r = runTool(verifyCmd_);
    if (!r.err.ok()) return Errorf("%s answered and then stopped: %w", name_, r.err);
  }
  return Error();
}

std::string CommitManager::ModelPath() const { return unusable_.empty() ? fs::Join(stateDir_, "model.json") : ""; }

std::string CommitManager::ModelPathFor(std::string_view file) const {
  if (!unusable_.empty()) return "";
  if (file.empty() || fs::Base(file) != file || file.front() == '.') return ModelPath();
  return fs::Join(stateDir_, file);
}

Error CommitManager::writeModel(std::string_view file, std::string_view body) {
  if (!unusable_.empty()) return Error::New(unusable_);
  return durable::WriteFile(ModelPathFor(file), body, 0600);
}

std::optional<json::Raw> CommitManager::Model() {
  if (!unusable_.empty()) return std::nullopt;
  Result<std::string> text = fs::ReadFile(ModelPath());
  if (!text.ok() || !json::Valid(*text)) return std::nullopt;
  return json::Raw(std::move(*text));
}

ToolRun CommitManager::Check(std::string_view body) {
  // Checked and removed again, it never needs to reach the disk.
  Result<std::string> cand = writeTemp(body, Flush::kLater);
  if (!cand.ok()) return ToolRun{"", cand.error()};
  CandidateGuard remove_candidate(*cand);
  return runCheck(*cand);
}

}  // namespace zevra::broker::commit
