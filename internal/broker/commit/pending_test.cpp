// What becomes of a pending commit: kept, extended, rolled back, undone at
// its deadline, and carried over a restart.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/broker/commit/commit.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/commit/files.h"
#include "internal/broker/commit/fixture_test.h"

namespace zevra::broker::commit {
namespace {

namespace fs = base::fs;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class PendingTest : public CommitFixture {
 protected:
  // v1 live, then v2 committed with the given window.
  PendingInfo CommitV2(Duration window = kMinute, const std::string& scope = "lan") {
    SetLive("v1\n");
    if (!mgr_) mgr_ = Make();
    CommitOpts opts = Opts(window, scope);
    opts.Model = json::Raw(R"({"v":2})");
    Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
    EXPECT_TRUE(info.ok()) << info.error().message();
    return info.ok() ? *info : PendingInfo{};
  }

  void ExpectUndone(const std::string& reason, bool failed = false) {
    ASSERT_TRUE(WaitSettled(1));
    ASSERT_EQ(Settled().size(), 1u);
    Settlement s = Settled()[0];
    EXPECT_EQ(s.subject, "test");
    EXPECT_EQ(s.outcome, "undone");
    EXPECT_EQ(s.reason, reason);
    EXPECT_EQ(s.actor, "alice");
    EXPECT_EQ(s.note, "testing");
    EXPECT_EQ(s.failed, failed);
    ASSERT_EQ(Audits().size(), 1u);
    AuditLine a = Audits()[0];
    EXPECT_EQ(a.module, "test");
    EXPECT_EQ(a.verb, "test.rollback");
    EXPECT_EQ(a.actor, "alice");
    EXPECT_EQ(a.result, failed ? "error" : "ok");
    if (!failed) {
      EXPECT_EQ(a.detail, reason);
    }
    EXPECT_THAT(Told(), ElementsAre("lan:undone"));
    EXPECT_FALSE(mgr_->Pending().has_value());
    EXPECT_FALSE(Exists(PendingPath()));
  }
};

TEST_F(PendingTest, ConfirmKeepsTheChange) {
  PendingInfo info = CommitV2();
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  EXPECT_FALSE(Exists(PendingPath()));
  EXPECT_EQ(fs::ReadFile(fam_.StateDir() + "/model.json").value_or(""), R"({"v":2})");
  ASSERT_EQ(Settled().size(), 1u);
  EXPECT_EQ(Settled()[0].outcome, "kept");
  EXPECT_EQ(Settled()[0].scope, "lan");
  EXPECT_EQ(Settled()[0].actor, "alice");
  EXPECT_FALSE(Settled()[0].failed);
  EXPECT_THAT(Told(), ElementsAre("lan:kept"));
  EXPECT_TRUE(Logged("test: confirmed; the rollback timer is cancelled"));

  Error again = mgr_->Confirm(info.token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "no commit is awaiting confirmation");
  // The window's end changes nothing any more.
  clock_.Advance(2 * kMinute);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]"));
  EXPECT_EQ(Settled().size(), 1u);
}

// A confirm that cannot put the model and the record's removal on disk is
// refused and the change stays pending, its model as it was: the next
// start, or the deadline, undoes a change that the stored model never took.
// A directory that holds a file stands where a file is to be written or
// removed, for root too.
void Obstruct(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_TRUE(fs::WriteFile(path + "/in-the-way", "", 0600).ok());
}
void Unobstruct(const std::string& path) {
  ::unlink((path + "/in-the-way").c_str());
  ::rmdir(path.c_str());
}

TEST_F(PendingTest, ConfirmThatCannotBeKeptLeavesTheChangePending) {
  struct Case {
    const char* name;
    // Lays the obstacle, with the model and the record's paths.
    void (*block)(const std::string& model, const std::string& record);
    const char* why;
  };
  const Case cases[] = {
      {"model cannot be stored",
       [](const std::string& model, const std::string&) { Obstruct(fs::Dir(model) + "/.model.json.tmp"); },
       "the model could not be stored"},
      {"record cannot be removed",
       [](const std::string&, const std::string& record) {
         ::unlink(record.c_str());
         Obstruct(record);
       },
       "the pending record could not be removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_ = Make();
    Forget();
    const std::string model = fam_.StateDir() + "/model.json";
    ASSERT_TRUE(fs::WriteFile(model, R"({"v":1})", 0600).ok());
    PendingInfo info = CommitV2();
    c.block(model, PendingPath());
    Error err = mgr_->Confirm(info.token);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), StartsWith("the change could not be kept and is still waiting for confirmation: "));
    EXPECT_THAT(err.message(), HasSubstr(c.why));
    ASSERT_TRUE(mgr_->Pending().has_value());
    EXPECT_EQ(mgr_->Pending()->token, info.token);
    EXPECT_TRUE(Settled().empty());
    EXPECT_TRUE(Told().empty());
    EXPECT_EQ(fs::ReadFile(model).value_or(""), R"({"v":1})");
    Unobstruct(fam_.StateDir() + "/.model.json.tmp");
    Unobstruct(PendingPath());
    // The window still runs and undoes the change at its end.
    clock_.Advance(kMinute);
    ExpectUndone("not confirmed within the window");
    EXPECT_EQ(fam_.LiveText(), "v1\n");
    ASSERT_TRUE(fs::WriteFile(model, R"({"v":1})", 0600).ok());
  }
}

// A change whose record cannot be written would outlive a restart with no
// window to undo it: it is refused before anything is loaded.
TEST_F(PendingTest, CommitWhoseRecordCannotBeWrittenIsNotMade) {
  SetLive("v1\n");
  mgr_ = Make();
  Obstruct(PendingPath());
  CommitOpts opts = Opts(kMinute, "lan");
  opts.Model = json::Raw(R"({"v":2})");
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
  Unobstruct(PendingPath());
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().message(), StartsWith("the change was not made: its pending record could not be written: "));
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(Loads(), IsEmpty());
  EXPECT_FALSE(mgr_->Pending().has_value());
}

// An extension whose record cannot be written is refused, the deadline as
// it was: a restart would undo the change at the deadline the record holds.
TEST_F(PendingTest, ExtendWhoseRecordCannotBeWrittenKeepsTheDeadline) {
  PendingInfo info = CommitV2();
  const std::string record = fs::ReadFile(PendingPath()).value_or("");
  Obstruct(fam_.StateDir() + "/.pending.json.tmp");
  clock_.Advance(30 * kSecond);
  Extension ext = mgr_->Extend(info.token, kMinute);
  Unobstruct(fam_.StateDir() + "/.pending.json.tmp");
  ASSERT_FALSE(ext.err.ok());
  EXPECT_THAT(ext.err.message(), StartsWith("the change could not be held longer: "));
  ASSERT_TRUE(ext.info.has_value());
  EXPECT_EQ(ext.info->deadline, info.deadline);
  EXPECT_EQ(mgr_->Pending()->deadline, info.deadline);
  EXPECT_EQ(fs::ReadFile(PendingPath()).value_or(""), record);
  clock_.Advance(30 * kSecond);
  ExpectUndone("not confirmed within the window");
}

TEST_F(PendingTest, ConfirmWithAWrongTokenChangesNothing) {
  PendingInfo info = CommitV2();
  std::string wrong = info.token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string record = fs::ReadFile(PendingPath()).value_or("");
  for (const std::string& tok : {wrong, info.token.substr(1), std::string()}) {
    Error err = mgr_->Confirm(tok);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "that is not the token for the commit awaiting confirmation");
  }
  EXPECT_EQ(mgr_->Pending()->deadline, info.deadline);
  EXPECT_EQ(fs::ReadFile(PendingPath()).value_or(""), record);
  // The timer still runs.
  clock_.Advance(kMinute);
  ExpectUndone("not confirmed within the window");
}

TEST_F(PendingTest, UnconfirmedChangeIsUndoneAtTheDeadline) {
  CommitV2();
  clock_.Advance(59 * kSecond);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_EQ(mgr_->Pending()->remaining_sec, 1);
  clock_.Advance(kSecond);
  ExpectUndone("not confirmed within the window");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  // The old file was loaded while the record was still on disk: a broker
  // killed during that load would find it and undo again at its start.
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]", "v1 [pending]"));
  EXPECT_TRUE(Logged("test: no confirmation arrived; restoring the previous file"));
}

TEST_F(PendingTest, ExtendCountsFromNow) {
  PendingInfo info = CommitV2();
  Time committed = clock_.Now();
  clock_.Advance(20 * kSecond);
  Extension ext = mgr_->Extend(info.token, kMinute);
  ASSERT_TRUE(ext.err.ok()) << ext.err.message();
  ASSERT_TRUE(ext.info.has_value());
  EXPECT_EQ(ext.info->deadline, committed.Add(80 * kSecond));
  EXPECT_EQ(ext.info->remaining_sec, 60);
  EXPECT_EQ(DecodePending(fs::ReadFile(PendingPath()).value_or("")).value().deadline, committed.Add(80 * kSecond));
  EXPECT_TRUE(Logged("test: confirmation extended to 2026-01-01T00:01:20Z"));

  // The first timer is gone; the new one fires at the new deadline.
  clock_.Advance(50 * kSecond);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Settled(), IsEmpty());
  clock_.Advance(10 * kSecond);
  ExpectUndone("not confirmed within the window");
}

// Each record carries the model of its own commit, also when written again.
TEST_F(PendingTest, EachRecordCarriesItsOwnModel) {
  PendingInfo info = CommitV2();
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  CommitOpts opts = Opts(kMinute, "lan");
  opts.Model = json::Raw(R"({"v": 3})");
  Result<PendingInfo> next = mgr_->CommitWith("v3\n", opts);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(DecodePending(fs::ReadFile(PendingPath()).value_or("")).value().model.text(), R"({"v":3})");
  clock_.Advance(20 * kSecond);
  ASSERT_TRUE(mgr_->Extend(next->token, kMinute).err.ok());
  EXPECT_EQ(DecodePending(fs::ReadFile(PendingPath()).value_or("")).value().model.text(), R"({"v":3})");
}

TEST_F(PendingTest, ExtendedThenKept) {
  PendingInfo info = CommitV2();
  clock_.Advance(50 * kSecond);
  ASSERT_TRUE(mgr_->Extend(info.token, Duration()).err.ok());  // zero means 60 s
  clock_.Advance(30 * kSecond);
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  clock_.Advance(5 * kMinute);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  ASSERT_EQ(Settled().size(), 1u);
  EXPECT_EQ(Settled()[0].outcome, "kept");
}

TEST_F(PendingTest, ExtendNeverGoesBeyondFifteenMinutes) {
  PendingInfo info = CommitV2(5 * kMinute);
  Time committed = clock_.Now();
  // Held by an extension every 20 s, so that the clock never passes the
  // deadline (that would undo the change), up to 13m40s: deadline 14m40s.
  for (int i = 0; i < 41; ++i) {
    clock_.Advance(20 * kSecond);
    (void)mgr_->Extend(info.token, kMinute);  // refused while 5 min lie ahead
  }
  ASSERT_EQ(mgr_->Pending()->deadline, committed.Add(14 * kMinute + 40 * kSecond));
  clock_.Advance(50 * kSecond);  // 14m30s after the commit
  Extension ext = mgr_->Extend(info.token, kMinute);
  ASSERT_TRUE(ext.err.ok()) << ext.err.message();
  EXPECT_EQ(ext.info->deadline, committed.Add(15 * kMinute));

  Extension capped = mgr_->Extend(info.token, kMinute);
  ASSERT_FALSE(capped.err.ok());
  EXPECT_EQ(capped.err.message(), "this change cannot be held longer than 15m0s in total, and already is");
  ASSERT_TRUE(capped.info.has_value());
  EXPECT_EQ(capped.info->token, info.token);
  EXPECT_EQ(capped.info->deadline, committed.Add(15 * kMinute));
  EXPECT_EQ(capped.info->remaining_sec, 30);
}

TEST_F(PendingTest, ExtendThatWouldNotMoveTheDeadlineAnswersTheUnchangedInfo) {
  PendingInfo info = CommitV2(5 * kMinute);
  Extension ext = mgr_->Extend(info.token, kMinute);
  ASSERT_FALSE(ext.err.ok());
  EXPECT_EQ(ext.info->deadline, info.deadline);
}

TEST_F(PendingTest, ExtendRefusals) {
  mgr_ = Make();
  Extension none = mgr_->Extend("x", kMinute);
  EXPECT_EQ(none.err.message(), "no change is awaiting confirmation");
  EXPECT_FALSE(none.info.has_value());
  PendingInfo info = CommitV2();
  Extension wrong = mgr_->Extend(info.token.substr(0, 31) + "g", kMinute);
  EXPECT_EQ(wrong.err.message(), "that is not the token for the change awaiting confirmation");
  EXPECT_FALSE(wrong.info.has_value());
  EXPECT_EQ(mgr_->Pending()->deadline, info.deadline);
}

TEST_F(PendingTest, RollbackUndoesAtOnce) {
  CommitV2();
  ASSERT_TRUE(mgr_->Rollback("asked for by bob").ok());
  ExpectUndone("asked for by bob");
  EXPECT_EQ(fam_.LiveText(), "v1\n");

  Error again = mgr_->Rollback("again");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "no commit is awaiting confirmation");
  EXPECT_EQ(Audits().size(), 1u);
}

// While a rollback puts the old file back, the record on disk says that the
// window is over: a broker killed during the undo finishes it at its next
// start instead of offering a half undone change for confirmation.
TEST_F(PendingTest, RecordOfARollbackUnderWaySaysTheWindowIsOver) {
  std::optional<PendingCommit> during;
  bool undoing = false;
  CommitConfig cfg = Config();
  cfg.Prepare = [&](const std::string&) {
    if (undoing) {
      Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
      if (rec.ok()) during = *rec;
    }
    return Error();
  };
  mgr_ = Make(std::move(cfg));
  CommitV2();
  clock_.Advance(10 * kSecond);
  undoing = true;
  ASSERT_TRUE(mgr_->Rollback("asked for by bob").ok());
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->deadline, clock_.Now());
  EXPECT_FALSE(Exists(PendingPath()));

  // What a restart in the middle would have found: the undo is done then.
  undoing = false;
  SetLive("v2\n");
  ::mkdir(fam_.StateDir().c_str(), 0700);
  ASSERT_TRUE(WriteFileSync(PendingPath(), EncodePending(*during).value(), 0600).ok());
  mgr_ = Make();
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_TRUE(Logged("test: a commit from alice was never confirmed; rolling back"));
}

// The record of a commit is on disk before the new file goes live, its
// window already over until the load has answered: a broker killed while
// the new file loads (the token was never handed out) puts the previous
// file back at its next start.
TEST_F(PendingTest, KilledWhileTheNewFileLoadsIsUndoneAtTheNextStart) {
  std::optional<PendingCommit> during;
  std::string live_during;
  CommitConfig cfg = Config();
  cfg.Prepare = [&](const std::string&) {  // runs after the rename, before the load
    Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
    if (rec.ok()) during = *rec;
    live_during = fam_.LiveText();
    return Error();
  };
  mgr_ = Make(std::move(cfg));
  PendingInfo info = CommitV2(5 * kMinute);
  ASSERT_TRUE(during.has_value()) << "no record on disk while the new file was loaded";
  EXPECT_EQ(live_during, "v2\n");
  EXPECT_EQ(during->token, info.token);
  EXPECT_EQ(during->deadline, during->committed_at);
  EXPECT_EQ(during->actor, "alice");
  EXPECT_EQ(fs::ReadFile(during->snapshot).value_or(""), "v1\n");
  // Once loaded, the record carries the real window.
  EXPECT_EQ(DecodePending(fs::ReadFile(PendingPath()).value_or("")).value().deadline, info.deadline);

  // What a broker killed in the middle of that load leaves behind: the new
  // file live and the early record.
  mgr_.reset();
  ASSERT_TRUE(WriteFileSync(PendingPath(), EncodePending(*during).value(), 0600).ok());
  mgr_ = Make();
  ExpectUndone("not confirmed before the broker restarted");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]", "v1 [pending]"));
}

// A broker stopped between writing a commit's first record and syncing
// the directory it shares with the snapshot may leave the record without
// the snapshot's name; nothing was loaded then, so nothing is undone and
// no failed undo is reported.
TEST_F(PendingTest, AFirstRecordWithoutItsSnapshotIsRemovedWithNothingUndone) {
  mgr_ = Make();
  PendingInfo info = CommitV2(5 * kMinute);
  PendingCommit rec = DecodePending(fs::ReadFile(PendingPath()).value_or("")).value();
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  mgr_.reset();
  const std::vector<std::string> loads = Loads();
  rec.deadline = rec.committed_at;
  ASSERT_TRUE(WriteFileSync(PendingPath(), EncodePending(rec).value(), 0600).ok());
  ASSERT_EQ(::unlink(rec.snapshot.c_str()), 0);
  mgr_ = Make();
  EXPECT_FALSE(Exists(PendingPath()));
  EXPECT_THAT(Audits(), IsEmpty());
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_EQ(Loads(), loads);
}

TEST_F(PendingTest, UndoOfACreatedFileRemovesItAndRunsTheRemovalCommand) {
  mgr_ = Make();
  ASSERT_TRUE(mgr_->CommitWith("v1\n", Opts(kMinute, "lan")).ok());
  ASSERT_TRUE(mgr_->Rollback("no file before").ok());
  EXPECT_FALSE(Exists(fam_.Live()));
  EXPECT_THAT(fam_.Ops(), ElementsAre("load:v1 [pending]", "remove"));
}

TEST_F(PendingTest, UndoWhosePrepareFailsIsAuditedAndSettledAsFailed) {
  bool undoing = false;
  CommitConfig cfg = Config();
  cfg.Prepare = [&](const std::string&) { return undoing ? Error::New("the radio is gone") : Error(); };
  mgr_ = Make(std::move(cfg));
  CommitV2();
  undoing = true;
  Error err = mgr_->Rollback("because");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "could not prepare the undo: the radio is gone");
  ExpectUndone("because", true);
  EXPECT_EQ(Audits()[0].detail, "because: could not prepare the undo: the radio is gone");
  // The snapshot is not restored, and there is no retry.
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]"));
}

TEST_F(PendingTest, UndoWithoutItsSnapshotIsAuditedAndSettledAsFailed) {
  CommitV2();
  Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(::unlink(rec->snapshot.c_str()), 0);
  Error err = mgr_->Rollback("because");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "reading the snapshot: open " + rec->snapshot + ": no such file or directory");
  ExpectUndone("because", true);
  EXPECT_EQ(Audits()[0].detail, "because: " + err.message());
  EXPECT_EQ(fam_.LiveText(), "v2\n");
}

TEST_F(PendingTest, RestartInsideTheWindowResumesIt) {
  PendingInfo info = CommitV2();
  mgr_.reset();  // the broker stops
  clock_.Advance(30 * kSecond);
  mgr_ = Make();
  ASSERT_TRUE(mgr_->Pending().has_value());
  EXPECT_EQ(mgr_->Pending()->token, info.token);
  EXPECT_EQ(mgr_->Pending()->deadline, info.deadline);
  EXPECT_TRUE(Logged("test: resumed waiting on a commit from alice, 30s remaining"));
  EXPECT_EQ(mgr_->pendingModel()->text(), R"({"v":2})");
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  clock_.Advance(kMinute);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_EQ(Settled()[0].outcome, "kept");
}

TEST_F(PendingTest, RestartInsideTheWindowStillUndoesAtTheOldDeadline) {
  CommitV2();
  mgr_.reset();
  clock_.Advance(45 * kSecond);
  mgr_ = Make();
  clock_.Advance(15 * kSecond);
  ExpectUndone("not confirmed within the window");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
}

TEST_F(PendingTest, RestartAfterTheDeadlineUndoesAtStart) {
  CommitV2();
  mgr_.reset();
  clock_.Advance(2 * kMinute);
  mgr_ = Make();
  ExpectUndone("not confirmed before the broker restarted");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]", "v1 [pending]"));
  EXPECT_TRUE(Logged("test: a commit from alice was never confirmed; rolling back"));
}

// A machine without a clock battery boots with its clock behind: by that
// clock the deadline lies further off than the window the change had. The
// change is undone at once, not kept live for as long as the clock is off;
// the record written before the load (its window still zero) included.
TEST_F(PendingTest, RestartWithTheClockBehindUndoesAtStart) {
  struct Case {
    const char* name;
    Duration window;
    Duration extend;  // zero: not extended
    Duration behind;
    bool early_record;  // the record as it stands while the new file loads
  };
  const Case cases[] = {
      {"a day behind", kMinute, Duration(), 24 * base::time::kHour, false},
      {"a minute behind an extended change", kMinute, 10 * kMinute, kMinute, false},
      {"behind while the new file loaded", kMinute, Duration(), 24 * base::time::kHour, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.reset();
    Forget();
    clock_.SetWall(base::time::Unix(1767225600));
    PendingInfo info = CommitV2(c.window);
    if (c.extend > Duration()) {
      ASSERT_TRUE(mgr_->Extend(info.token, c.extend).err.ok());
    }
    Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
    ASSERT_TRUE(rec.ok());
    if (c.early_record) rec->deadline = rec->committed_at;
    mgr_.reset();
    ASSERT_TRUE(WriteFileSync(PendingPath(), EncodePending(*rec).value(), 0600).ok());
    clock_.SetWall(clock_.Now().Add(-c.behind));
    mgr_ = Make();
    EXPECT_FALSE(mgr_->Pending().has_value());
    ExpectUndone("not confirmed before the broker restarted");
    EXPECT_EQ(fam_.LiveText(), "v1\n");
  }
}

// Extended up to its cap and resumed inside it, the change keeps waiting.
TEST_F(PendingTest, RestartInsideAnExtendedWindowResumesIt) {
  PendingInfo info = CommitV2();
  ASSERT_TRUE(mgr_->Extend(info.token, 10 * kMinute).err.ok());
  mgr_.reset();
  clock_.Advance(5 * kMinute);
  mgr_ = Make();
  ASSERT_TRUE(mgr_->Pending().has_value());
  EXPECT_TRUE(Logged("test: resumed waiting on a commit from alice, 5m0s remaining"));
}

TEST_F(PendingTest, UnreadableRecordIsRemovedAndNothingUndone) {
  SetLive("v2\n");
  ::mkdir(fam_.StateDir().c_str(), 0700);
  fam_.Touch("state/pending.json", "{\"token\": ");
  mgr_ = Make();
  EXPECT_FALSE(Exists(PendingPath()));
  EXPECT_FALSE(mgr_->Pending().has_value());
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(fam_.Ops(), IsEmpty());
  EXPECT_THAT(Audits(), IsEmpty());
  EXPECT_TRUE(Logged("test: unreadable pending commit, removing it: "));
}

TEST_F(PendingTest, StartRemovesCandidatesACrashLeftBehind) {
  SetLive("v1\n");
  fam_.Touch("etc/.zevra-candidate-0011223344556677.conf", "half");
  fam_.Touch("etc/.zevra-candidate-8899aabbccddeeff.conf", "half");
  fam_.Touch("etc/other.conf", "kept");
  mgr_ = Make();
  EXPECT_FALSE(Exists(fam_.EtcDir() + "/.zevra-candidate-0011223344556677.conf"));
  EXPECT_FALSE(Exists(fam_.EtcDir() + "/.zevra-candidate-8899aabbccddeeff.conf"));
  EXPECT_TRUE(Exists(fam_.EtcDir() + "/other.conf"));
  EXPECT_TRUE(Logged("test: removed 2 candidate file(s) left by an earlier crash"));
}

// An expiry that is already on its way when Extend moves the deadline must
// not undo the change: it was armed for the old deadline.
TEST_F(PendingTest, ExpiryArmedForAnOlderDeadlineIsStale) {
  PendingInfo info = CommitV2();
  // Hold the change lock through a commit whose precondition waits, so the
  // expiry, once fired, queues behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread blocker([&] {
    CommitOpts opts = Opts();
    opts.Precondition = [&] {
      holding.set_value();
      released.wait();
      return Error();
    };
    Result<PendingInfo> refused = mgr_->CommitWith("v3\n", opts);
    EXPECT_FALSE(refused.ok());
  });
  holding.get_future().wait();
  clock_.Advance(kMinute);  // the timer fires; its expiry waits for the lock
  Extension ext = mgr_->Extend(info.token, kMinute);
  ASSERT_TRUE(ext.err.ok()) << ext.err.message();
  release.set_value();
  blocker.join();

  std::shared_ptr<CommitManager> keep = mgr_;
  clock_.Advance(59 * kSecond);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Settled(), IsEmpty());
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  mgr_.reset();  // waits for every expiry task
  keep.reset();
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]"));
  ASSERT_EQ(Settled().size(), 1u);
  EXPECT_EQ(Settled()[0].outcome, "kept");
}

// A commit that arrives while an undo runs waits for the undo to finish,
// and is then installed over the restored file; the undo never puts the
// old snapshot over it.
TEST_F(PendingTest, CommitDuringAnUndoWaitsForIt) {
  std::promise<void> in_undo;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> undoing{false};
  CommitConfig cfg = Config();
  cfg.Prepare = [&](const std::string&) {
    if (undoing) {
      in_undo.set_value();
      released.wait();
    }
    return Error();
  };
  mgr_ = Make(std::move(cfg));
  CommitV2();
  undoing = true;
  std::thread undo([&] { EXPECT_TRUE(mgr_->Rollback("put back").ok()); });
  in_undo.get_future().wait();

  std::atomic<bool> started{false};
  std::thread next([&] {
    CommitOpts opts = Opts();
    opts.Actor = "bob";
    opts.Precondition = [&] {
      started = true;
      return Error();
    };
    undoing = false;
    Result<PendingInfo> r = mgr_->CommitWith("v3\n", opts);
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(started.load()) << "the commit ran inside the undo";
  release.set_value();
  undo.join();
  next.join();

  EXPECT_EQ(fam_.LiveText(), "v3\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]", "v1 [pending]", "v3 [pending]"));
  ASSERT_TRUE(mgr_->Pending().has_value());
  EXPECT_EQ(mgr_->Pending()->actor, "bob");
  EXPECT_TRUE(Exists(PendingPath()));
}

TEST_F(PendingTest, OnSettledCanBeReplaced) {
  PendingInfo info = CommitV2();
  std::vector<std::string> seen;
  mgr_->SetOnSettled([&](const std::string& scope, bool kept) { seen.push_back(scope + (kept ? "+" : "-")); });
  ASSERT_TRUE(mgr_->Confirm(info.token).ok());
  EXPECT_THAT(seen, ElementsAre("lan+"));
  EXPECT_THAT(Told(), IsEmpty());
}

}  // namespace
}  // namespace zevra::broker::commit
