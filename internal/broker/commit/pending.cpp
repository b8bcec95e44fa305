// What becomes of a pending commit: kept, extended, rolled back, undone at
// the deadline, or carried over a restart of the broker; and the clean-up
// of candidates that a crash left behind.
#include <unistd.h>

#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/files.h"
#include "internal/durable/durable.h"
#include "internal/secret/secret.h"

namespace zevra::broker::commit {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;

namespace {

constexpr Duration kDefaultExtension = 60 * base::time::kSecond;
// No change is held unconfirmed longer than this after its commit.
constexpr Duration kHoldCap = 15 * base::time::kMinute;

}  // namespace

void PendingInfo::JsonFields(json::Fields& f) {
  f("token", token);
  f("deadline", deadline);
  f("remaining_sec", remaining_sec);
  f("actor", actor);
  f("scope", scope, json::kOmitEmpty);
}

void PendingCommit::JsonFields(json::Fields& f) {
  f("token", token);
  f("snapshot", snapshot);
  f("snapshot_absent", snapshot_absent, json::kOmitEmpty);
  f("deadline", deadline);
  f("committed_at", committed_at);
  f("actor", actor);
  f("note", note, json::kOmitEmpty);
  f("model", model, json::kOmitEmpty);
  f("scope", scope, json::kOmitEmpty);
  f("model_file", model_file, json::kOmitEmpty);
}

namespace {

// The record's text with its model given already checked and compacted:
// the record around a stand-in number, the model put in its place. Inside
// the record's strings every quote is escaped, so the stand-in's key is
// found only where the encoder wrote it.
Result<std::string> encodeAround(const PendingCommit& p, std::string_view model) {
  constexpr std::string_view kStandIn = ",\"model\":0";
  PendingCommit shell;
  shell.token = p.token;
  shell.snapshot = p.snapshot;
  shell.snapshot_absent = p.snapshot_absent;
  shell.deadline = p.deadline;
  shell.committed_at = p.committed_at;
  shell.actor = p.actor;
  shell.note = p.note;
  shell.model = json::Raw("0");
  shell.scope = p.scope;
  shell.model_file = p.model_file;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(shell));
  const size_t at = text.find(kStandIn);
  if (at == std::string::npos) return Error::New("the pending record has no place for its model");
  text.replace(at + kStandIn.size() - 1, 1, model);
  return text;
}

}  // namespace

Result<std::string> EncodePending(const PendingCommit& p) {
  if (p.model.empty()) return json::Marshal(p);
  ZEVRA_ASSIGN_OR_RETURN(std::string model, json::Marshal(p.model));
  return encodeAround(p, model);
}

Result<PendingCommit> DecodePending(std::string_view text) { return json::Decode<PendingCommit>(text); }

PendingInfo CommitManager::info(const PendingCommit& p) {
  PendingInfo out;
  out.token = p.token;
  out.deadline = p.deadline;
  out.remaining_sec = p.deadline.Sub(clock_->Now()) / base::time::kSecond;
  out.actor = p.actor;
  out.scope = p.scope;
  return out;
}

std::string CommitManager::pendingPath() const { return fs::Join(stateDir_, "pending.json"); }

void CommitManager::persistLocked() { (void)persist(*pending_); }

// A record is written again as its deadline moves, its model unchanged:
// that model is checked and compacted once.
Result<std::string> CommitManager::encodePending(const PendingCommit& rec) {
  if (rec.model.empty()) return EncodePending(rec);
  std::string model;
  {
    std::lock_guard<std::mutex> lock(encodedMu_);
    if (encodedFrom_ != rec.model.text() || encodedModel_.empty()) {
      ZEVRA_ASSIGN_OR_RETURN(encodedModel_, json::Marshal(rec.model));
      encodedFrom_ = rec.model.text();
    }
    model = encodedModel_;
  }
  return encodeAround(rec, model);
}

Error CommitManager::persist(const PendingCommit& rec, const std::function<void()>& beforeRename) {
  Result<std::string> text = encodePending(rec);
  durable::StepHook hook;
  if (beforeRename) {
    hook = [&beforeRename](base::fs::ReplaceStep step) {
      if (step == base::fs::ReplaceStep::kRename) beforeRename();
      return Error();
    };
  }
  Error err = text.ok() ? durable::WriteFile(pendingPath(), *text, 0600, hook) : text.error();
  if (!err.ok()) logger_.Printf("%s: could not record the pending commit: %v", name_, err);
  return err;
}

// No record stands before a commit writes its first, so there is nothing
// to keep whole: the record is written straight to its name, created
// afresh, and flushed with its directory, one journal commit fewer than a
// replacement's. A broker stopped half way leaves a record that does not
// read, which the next start removes, with the previous file still in
// force: the load comes only after this. A record left under the name
// anyway is replaced as ever.
Error CommitManager::persistFirst(const PendingCommit& rec) {
  Result<std::string> text = encodePending(rec);
  if (!text.ok()) return persist(rec);
  if (!CreateExclusive(pendingPath(), *text, 0600).ok()) return persist(rec);
  Error err = fs::SyncDir(stateDir_);
  if (!err.ok()) logger_.Printf("%s: could not record the pending commit: %v", name_, err);
  return err;
}

// The timer carries the token and the deadline it was armed for, so that
// one already firing when Extend moved the deadline finds itself stale.
void CommitManager::armLocked() {
  timer_.Stop();
  std::weak_ptr<CommitManager> weak = weak_from_this();
  std::string tok = pending_->token;
  Time armed = pending_->deadline;
  timer_ = clock_->After(armed.Sub(clock_->Now()), [weak, tok, armed] {
    std::shared_ptr<CommitManager> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->tasksMu_);
    if (self->closing_) return;
    CommitManager* m = self.get();
    self->tasks_.Go([m, tok, armed] { m->expire(tok, armed); });
  });
}

void CommitManager::clearLocked() {
  timer_.Stop();
  timer_ = base::time::Timer();
  pending_.reset();
}

// The removal is flushed too: a record that came back after a power cut
// would undo a change that was already kept. A record already gone is no
// failure.
Error CommitManager::removePendingFile() {
  const std::string path = pendingPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::PathError("remove", path, errno);
  return fs::SyncDir(stateDir_);
}

void CommitManager::dropPendingFile() {
  if (Error err = removePendingFile(); !err.ok()) {
    logger_.Printf("%s: could not remove the pending record: %v", name_, err);
  }
}

std::optional<PendingInfo> CommitManager::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return std::nullopt;
  return info(*pending_);
}

std::optional<json::Raw> CommitManager::pendingModel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || pending_->model.empty()) return std::nullopt;
  return pending_->model;
}

// A confirm is kept only once both the model and the record's removal are
// on disk; until then the change stays pending, its timer running, so that
// the next start's rollback and the stored model agree with the answer.
Error CommitManager::Confirm(std::string_view tok) {
  std::string scope;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_) return Error::New("no commit is awaiting confirmation");
    if (!secret::EqualConst(tok, pending_->token)) {
      return Error::New("that is not the token for the commit awaiting confirmation");
    }
    if (Error err = keepLocked(); !err.ok()) {
      logger_.Printf("%s: the confirm was not kept: %v", name_, err);
      return Errorf("the change could not be kept and is still waiting for confirmation: %w", err);
    }
    Settlement kept{name_, pending_->scope, "kept", "", pending_->actor, pending_->note, false};
    scope = pending_->scope;
    clearLocked();
    logger_.Printf("%s: confirmed; the rollback timer is cancelled", name_);
    settle(kept);
  }
  tellSettled(scope, true);
  return Error();
}

Error CommitManager::keepLocked() {
  std::optional<std::string> before;
  std::string model_path;
  if (!pending_->model.empty()) {
    model_path = ModelPathFor(pending_->model_file);
    Result<std::string> old = fs::ReadFile(model_path);
    if (old.ok()) {
      before = std::move(*old);
    } else if (!fs::IsNotExist(old.error())) {
      return Errorf("reading the stored model: %w", old.error());
    }
    if (Error err = writeModel(pending_->model_file, pending_->model.text()); !err.ok()) {
      return Errorf("the model could not be stored: %w", err);
    }
  }
  Error err = removePendingFile();
  if (err.ok()) return Error();
  // The record may be gone from the directory without that being on disk:
  // it is written again, so that a restart finds it whichever way.
  if (Error again = persist(*pending_); !again.ok()) {
    logger_.Printf("%s: the pending record could not be written again: %v", name_, again);
  }
  if (!model_path.empty()) {
    Error back;
    if (before.has_value()) {
      back = durable::WriteFile(model_path, *before, 0600);
    } else if (::unlink(model_path.c_str()) != 0 && errno != ENOENT) {
      back = fs::PathError("remove", model_path, errno);
    } else {
      back = fs::SyncDir(stateDir_);
    }
    if (!back.ok()) logger_.Printf("%s: the stored model could not be put back: %v", name_, back);
  }
  return Errorf("the pending record could not be removed: %w", err);
}

Extension CommitManager::Extend(std::string_view tok, Duration by) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return Extension{std::nullopt, Error::New("no change is awaiting confirmation")};
  if (!secret::EqualConst(tok, pending_->token)) {
    return Extension{std::nullopt, Error::New("that is not the token for the change awaiting confirmation")};
  }
  Time now = clock_->Now();
  Time cap = pending_->committed_at.Add(kHoldCap);
  Time wish = now.Add(by > Duration() ? by : kDefaultExtension);
  Time next = wish.Before(cap) ? wish : cap;
  if (!next.After(pending_->deadline)) {
    return Extension{info(*pending_),
                     Error::New(Format("this change cannot be held longer than %s in total, and already is",
                                       kHoldCap.String()))};
  }
  // Held longer only once the record says so: a restart would otherwise
  // undo the change at the old deadline.
  const Time was = pending_->deadline;
  pending_->deadline = next;
  if (Error err = persist(*pending_); !err.ok()) {
    pending_->deadline = was;
    return Extension{info(*pending_), Errorf("the change could not be held longer: %w", err)};
  }
  armLocked();
  logger_.Printf("%s: confirmation extended to %s", name_, next.FormatRFC3339());
  return Extension{info(*pending_), Error()};
}

// An undo takes the change lock before it takes the record, and keeps it
// until the old file is loaded again: a commit arriving in between waits,
// instead of being overwritten by the old snapshot.
Error CommitManager::Rollback(const std::string& reason) {
  std::lock_guard<std::mutex> change(changing_);
  PendingCommit rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_) return Error::New("no commit is awaiting confirmation");
    // The record on disk now says the window is over, so that a broker
    // that dies before this undo is done finishes it at its next start,
    // instead of waiting on a change that is already half put back.
    Time now = clock_->Now();
    if (pending_->deadline.After(now)) {
      pending_->deadline = now;
      persistLocked();
    }
    rec = *pending_;
    clearLocked();
  }
  return restoreAndAudit(rec, reason);
}

Error CommitManager::AmendPending(const std::string& tok, std::string_view live,
                                  const std::function<std::optional<std::string>(const std::string&)>& snapshot) {
  if (loadCandidateCmd_.empty()) return Error::New(Format("%s: a waiting change cannot be amended here", name_));
  std::lock_guard<std::mutex> change(changing_);
  Snapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_ || pending_->token != tok) {
      return Error::New("the change awaiting confirmation is not the one that was to be amended");
    }
    snap = Snapshot{pending_->snapshot, pending_->snapshot_absent};
  }
  if (!live.empty()) {
    ZEVRA_ASSIGN_OR_RETURN(std::string cand, writeTemp(live));
    ToolRun run = loadCandidate(cand);
    if (!run.err.ok()) {
      ::unlink(cand.c_str());
      // One stopped on the way may have loaded a part: the file in force
      // is loaded again.
      const base::exec::Exit* exit = base::errors::As<base::exec::Exit>(run.err);
      if (exit != nullptr && !exit->Exited()) (void)runApply();
      return Errorf("loading %s failed: %s", subject_, run.text.empty() ? run.err.message() : run.text);
    }
    if (Error err = Rename(cand, confPath_); !err.ok()) {
      ::unlink(cand.c_str());
      (void)runApply();
      return err;
    }
    if (Error err = fs::SyncDir(fs::Dir(confPath_)); !err.ok()) {
      logger_.Printf("%s: amended, but the directory was not synced: %v", name_, err);
    }
  }
  if (snapshot && !snap.absent) {
    Result<std::string> text = fs::ReadFile(snap.path);
    if (!text.ok()) return Errorf("reading the snapshot: %w", text.error());
    if (std::optional<std::string> next = snapshot(*text); next.has_value() && *next != *text) {
      ZEVRA_RETURN_IF_ERROR(durable::WriteFile(snap.path, *next, 0600));
    }
  }
  return Error();
}

void CommitManager::expire(const std::string& tok, Time armed) {
  std::lock_guard<std::mutex> change(changing_);
  PendingCommit rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept, undone or extended since this timer was armed: nothing to do.
    if (!pending_ || pending_->token != tok || pending_->deadline != armed) return;
    rec = *pending_;
    clearLocked();
  }
  logger_.Printf("%s: no confirmation arrived; restoring the previous file", name_);
  (void)restoreAndAudit(rec, "not confirmed within the window");
}

// One undo, with the change lock held. "pending.json" goes only once the
// restore has run: a broker killed half way through finds the record again
// at its next start and undoes the change then.
Error CommitManager::restoreAndAudit(const PendingCommit& rec, const std::string& reason) {
  Error err;
  if (prepare_) {
    if (Error p = prepare_(rec.scope); !p.ok()) err = Errorf("could not prepare the undo: %w", p);
  }
  if (err.ok()) err = restore(Snapshot{rec.snapshot, rec.snapshot_absent});
  if (auditor_) {
    auditor_(AuditLine{name_, name_ + ".rollback", rec.actor, !err.ok() ? "error" : "ok",
                       !err.ok() ? reason + ": " + err.message() : reason});
  }
  dropPendingFile();
  settle(Settlement{name_, rec.scope, "undone", reason, rec.actor, rec.note, !err.ok()});
  tellSettled(rec.scope, false);
  return err;
}

Error CommitManager::restore(const Snapshot& snap) {
  if (snap.absent) return removeFile();
  Result<std::string> body = fs::ReadFile(snap.path);
  if (!body.ok()) return Errorf("reading the snapshot: %w", body.error());
  ZEVRA_RETURN_IF_ERROR(replaceLive(*body, "restored"));
  return runApply();
}

Error CommitManager::replaceLive(std::string_view body, std::string_view what) {
  ZEVRA_ASSIGN_OR_RETURN(std::string cand, writeTemp(body));
  if (Error err = Rename(cand, confPath_); !err.ok()) {
    ::unlink(cand.c_str());
    return err;
  }
  if (Error err = fs::SyncDir(fs::Dir(confPath_)); !err.ok()) {
    logger_.Printf("%s: %s, but the directory was not synced: %v", name_, what, err);
  }
  return Error();
}

Error CommitManager::removeFile() {
  if (::unlink(confPath_.c_str()) != 0 && errno != ENOENT) {
    return Errorf("removing %s: %w", confPath_, fs::PathError("remove", confPath_, errno));
  }
  if (Error err = fs::SyncDir(fs::Dir(confPath_)); !err.ok()) {
    logger_.Printf("%s: removed, but the directory was not synced: %v", name_, err);
  }
  if (!removeCmd_.empty()) {
    ToolRun r = runTool(removeCmd_);
    if (!r.err.ok()) {
      return Error::New(Format("%s: %s", JoinArgs(removeCmd_), r.text));
    }
  }
  return Error();
}

void CommitManager::Recover() {
  Result<std::string> text = fs::ReadFile(pendingPath());
  if (!text.ok()) return;
  Result<PendingCommit> rec = DecodePending(*text);
  if (!rec.ok()) {
    logger_.Printf("%s: unreadable pending commit, removing it: %v", name_, rec.error());
    dropPendingFile();
    return;
  }
  // The first record of a commit stands before its snapshot's name is
  // surely on disk: the directory that holds both is synced after the
  // record, and only then is anything loaded. A record of that shape whose
  // snapshot is missing was left by a broker stopped before that sync, on
  // a file system that keeps a synced file's name without the rest of its
  // directory: nothing of it was loaded, and nothing is to be undone.
  if (rec->deadline == rec->committed_at && !rec->snapshot_absent && !rec->snapshot.empty() &&
      ::access(rec->snapshot.c_str(), F_OK) != 0 && errno == ENOENT) {
    logger_.Printf("%s: a commit from %s stopped before its load, with no snapshot on disk; removing its record",
                   name_, rec->actor);
    dropPendingFile();
    return;
  }
  Time now = clock_->Now();
  if (!now.Before(rec->deadline)) {
    logger_.Printf("%s: a commit from %s was never confirmed; rolling back", name_, rec->actor);
    std::lock_guard<std::mutex> change(changing_);
    (void)restoreAndAudit(*rec, "not confirmed before the broker restarted");
    return;
  }
  // A machine without a clock battery can boot with its clock behind, which
  // puts the deadline further off than the change ever had. What is left
  // can never be more than the window the change was given (itself never
  // more than the hold cap); a record that claims more is undone now rather
  // than kept live on a wrong clock.
  Duration window = rec->deadline.Sub(rec->committed_at);
  if (window > kHoldCap) window = kHoldCap;
  if (rec->deadline.Sub(now) > window) {
    logger_.Printf("%s: a commit from %s has %s left by this clock, more than its window of %s; rolling back", name_,
                   rec->actor, rec->deadline.Sub(now).Round(base::time::kSecond).String(),
                   window.Round(base::time::kSecond).String());
    std::lock_guard<std::mutex> change(changing_);
    (void)restoreAndAudit(*rec, "not confirmed before the broker restarted");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = *rec;
    armLocked();
  }
  // The window goes on where it was: a restart does not grant more time.
  Duration left = rec->deadline.Sub(now).Round(base::time::kSecond);
  logger_.Printf("%s: resumed waiting on a commit from %s, %s remaining", name_, rec->actor, left.String());
}

void CommitManager::sweep() {
  std::string dir = fs::Dir(confPath_);
  Result<std::vector<std::string>> names = ListNames(dir, ".zevra-candidate-", ".conf");
  if (!names.ok() || names->empty()) return;
  for (const std::string& n : *names) {
    std::string path = fs::Join(dir, n);
    if (::unlink(path.c_str()) != 0) {
      logger_.Printf("%s: could not remove the stale candidate %s: %v", name_, path,
                     fs::PathError("remove", path, errno));
    }
  }
  logger_.Printf("%s: removed %d candidate file(s) left by an earlier crash", name_, names->size());
}

void CommitManager::tellSettled(const std::string& scope, bool confirmed) {
  std::function<void(const std::string&, bool)> fn;
  {
    std::lock_guard<std::mutex> lock(settledMu_);
    fn = settled_;
  }
  if (fn) fn(scope, confirmed);
}

void CommitManager::settle(const Settlement& s) {
  if (feed_) feed_(s);
}

}  // namespace zevra::broker::commit
