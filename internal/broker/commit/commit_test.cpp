// The commit itself: candidate, check, snapshot, install, load with
// verification and recovery, and the files it leaves.
#include "internal/broker/commit/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/commit/files.h"
#include "internal/broker/commit/fixture_test.h"
#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/tempdir.h"

// The program's fdatasync and fsync, for every caller in it: the real
// call, and a note of the name each file it flushed had at that moment.
namespace {
// Guards flushed_names. The two flush functions below may run on whichever thread does the
// flushing, so the note they make and the tests' own reads and clears take this lock.
std::mutex flushed_mu;
// Names in the order their flushes were noted, kept for the life of the process and so across
// tests. A test that looks for a name clears the list first, so that a match comes from its own
// commit.
std::vector<std::string> flushed_names;

// Appends the name fd has right now, read from its link under /proc/self/fd. A file flushed and
// later renamed therefore stays in the list under the name it had at the flush, which is how a
// test can tell a flush before the rename from one after it.
void noteFlushed(int rc, int fd) {
  char name[4096];
  // readlink puts no terminating zero after the name, so the length it returns has to travel with
  // the buffer.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
  // A flush that failed promises nothing about the disk and leaves no note; neither does a
  // descriptor whose name cannot be read.
  if (rc == 0 && n > 0) {
    std::lock_guard<std::mutex> lock(flushed_mu);
    flushed_names.emplace_back(name, static_cast<size_t>(n));
  }
}
}  // namespace

// With C linkage and the library's own name, this definition takes the place of libc's for the
// code linked into the test program. It enters the kernel through syscall because a call to
// fdatasync by name would come straight back here.
extern "C" int fdatasync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
  // The note is made after the call has returned, so a name in the list stands for a flush that is
  // complete.
  noteFlushed(rc, fd);
  return rc;
}

extern "C" int fsync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  noteFlushed(rc, fd);
  return rc;
}

namespace zevra::broker::commit {
namespace {

namespace fs = base::fs;

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Adds views of the two directories a commit works in: candidates lie in EtcDir beside the live
// file, where a rename can put them in its place, and snapshots lie in StateDir.
class CommitTest : public CommitFixture {
 protected:
  // Lists the names in dir that begin with prefix, sorted. Snapshot names carry their time as
  // fixed-width digits, so for them the order by name is the order by time, and front() is the
  // oldest.
  std::vector<std::string> Names(const std::string& dir, const std::string& prefix) {
    Result<std::vector<std::string>> names = ListNames(dir, prefix, "");
    EXPECT_TRUE(names.ok());
    // EXPECT_TRUE lets the function go on after a failure, so a failed listing must not be
    // dereferenced; it counts as an empty one.
    std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Candidates() { return Names(fam_.EtcDir(), ".zevra-candidate-"); }
  std::vector<std::string> Snapshots() { return Names(fam_.StateDir(), "rollback-"); }
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so that the
  // result compares directly with a value such as 0600. If stat fails, the zeroed struct gives
  // mode 0 beside the reported failure.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// Follows one windowed commit through what it returns, what it leaves on disk and what the manager
// answers afterwards; the three must agree on the token and the model.
TEST_F(CommitTest, WindowedCommitIsLoadedAndAwaitsConfirmation) {
  SetLive("v1\n");
  mgr_ = Make();
  CommitOpts opts = Opts(kMinute, "lan");
  opts.Model = json::Raw(R"({"rules":[1]})");
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
  ASSERT_TRUE(info.ok()) << info.error().message();

  EXPECT_TRUE(std::regex_match(info->token, std::regex("[0-9a-f]{32}"))) << info->token;
  // The times can be compared exactly because the test clock stands still during the commit: it
  // reads 2026-01-01T00:00:00Z, and sixty seconds more give the 00:01:00Z of the log line below.
  EXPECT_EQ(info->deadline, clock_.Now().Add(kMinute));
  EXPECT_EQ(info->remaining_sec, 60);
  EXPECT_EQ(info->actor, "alice");
  EXPECT_EQ(info->scope, "lan");
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]"));
  EXPECT_THAT(Candidates(), IsEmpty());
  EXPECT_TRUE(Logged("test: loaded for alice, awaiting confirmation until 2026-01-01T00:01:00Z"));
  // A change still inside its window is neither kept nor undone, so no settlement has been
  // reported yet.
  EXPECT_THAT(Settled(), IsEmpty());

  // The record is read back from the file and not asked of the manager, so these checks cover what
  // was really written: the token, the snapshot with the previous text, the model and the scope.
  Result<std::string> text = fs::ReadFile(PendingPath());
  ASSERT_TRUE(text.ok());
  Result<PendingCommit> rec = DecodePending(*text);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->token, info->token);
  EXPECT_FALSE(rec->snapshot_absent);
  EXPECT_EQ(fs::ReadFile(rec->snapshot).value_or(""), "v1\n");
  EXPECT_EQ(rec->committed_at, clock_.Now());
  EXPECT_EQ(rec->model.text(), R"({"rules":[1]})");
  EXPECT_EQ(rec->scope, "lan");
  EXPECT_EQ(ModeOf(PendingPath()), 0600u);
  EXPECT_EQ(ModeOf(fam_.StateDir()), 0700u);
  ASSERT_TRUE(mgr_->Pending().has_value());
  EXPECT_EQ(mgr_->Pending()->token, info->token);
  EXPECT_EQ(mgr_->pendingModel()->text(), R"({"rules":[1]})");
}

// A window of zero and one of minus five seconds both become a minute, while ten minutes go
// through unchanged: this layer sets a default but no upper limit.
TEST_F(CommitTest, WindowDefaultsTo60sAndIsNotCappedHere) {
  struct Case {
    Duration window;
    Duration want;
  } cases[] = {{Duration(), kMinute}, {-5 * kSecond, kMinute}, {10 * kMinute, 10 * kMinute}};
  for (const Case& c : cases) {
    SetLive("v1\n");
    mgr_ = Make();
    Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts(c.window));
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->deadline.Sub(clock_.Now()), c.want) << c.window.String();
    // Each case builds a new manager over the same directories, so the pending change is settled
    // first; otherwise its record would still stand there for the next case.
    ASSERT_TRUE(mgr_->Rollback("next case").ok());
  }
}

// A refusal comes before the snapshot, the install and the load, so the checks below find no trace
// of any of them. The second case shows what is said when the checker prints nothing: its command
// and exit status.
TEST_F(CommitTest, RefusedCandidateLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    Argv check;
    bool no_validator;
    std::string body;
    std::string want;
  } cases[] = {
      {"checker's words", {fam_.Script("check")}, false, "v2 BAD\n",
       "the ruleset was refused: line 1: BAD is not allowed"},
      {"checker silent", {"/bin/false"}, false, "v2\n", "the ruleset was refused: /bin/false: exit status 1"},
      {"no checker", {}, false, "v2\n", "the ruleset was refused: test: nothing configured to validate a candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLive("v1\n");
    CommitConfig cfg = Config();
    cfg.CheckCmd = c.check;
    // This is false in all three cases. An empty CheckCmd alone therefore refuses the candidate;
    // going without a checker has to be asked for with NoValidator.
    cfg.NoValidator = c.no_validator;
    mgr_ = Make(std::move(cfg));
    Result<PendingInfo> info = mgr_->CommitWith(c.body, Opts());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.want);
    EXPECT_EQ(fam_.LiveText(), "v1\n");
    EXPECT_THAT(Candidates(), IsEmpty());
    EXPECT_THAT(Snapshots(), IsEmpty());
    EXPECT_THAT(Loads(), IsEmpty());
    EXPECT_FALSE(mgr_->Pending().has_value());
    EXPECT_FALSE(Exists(PendingPath()));
  }
  // Looked at once after the loop, so it covers the three refusals together.
  EXPECT_THAT(Settled(), IsEmpty());
}

// A load that checks as it loads: the candidate is loaded from its own
// path before it replaces the live file, and never checked apart.
class CandidateLoadTest : public CommitTest {
 protected:
  // Records "cand:" and the text of the file it is given (a candidate, by
  // its name), and how it ends by that text: "REFUSE" exits 1 with words
  // of its own, as its checker does; "BUSY" exits 1 as a load the kernel
  // turned away, which the checker passes; "KILL" is ended by a signal.
  CommitConfig Config() {
    // The script joins the lines it reads without their newlines, so a candidate "v2\n" is logged
    // as "cand:v2". The extra test on $line keeps a last line that has no newline. A path without
    // the candidate prefix ends with exit 2, which catches a manager that loads the live path with
    // this command. For KILL the shell signals itself, so the tool ends by a signal and has no
    // exit status.
    const std::string script = fam_.Script("load-candidate");
    std::ofstream(script)
        << "#!/bin/sh\n"
           "text=''\n"
           "while IFS= read -r line || [ -n \"$line\" ]; do text=\"$text$line\"; done < \"$1\"\n"
           "case \"$1\" in *.zevra-candidate-*) ;; *) echo \"not a candidate: $1\" >&2; exit 2;; esac\n"
           "echo \"cand:$text\" >> "
        << fam_.Marker("ops.log")
        << "\n"
           "case \"$text\" in *REFUSE*) echo \"line 1: refused\" >&2; exit 1;; esac\n"
           "case \"$text\" in *BUSY*) echo \"Could not process rule: Device or resource busy\" >&2; exit 1;; esac\n"
           "case \"$text\" in *KILL*) kill -9 $$;; esac\n"
           "exit 0\n";
    ::chmod(script.c_str(), 0755);
    // The checker writes to the same log, so Ops() shows whether it was asked and when. Its
    // refusal is worded differently from the load's, so a test can tell whose words reached the
    // error.
    const std::string check = fam_.Script("check-candidate");
    std::ofstream(check)
        << "#!/bin/sh\n"
           "echo \"check:$(cat \"$1\")\" >> "
        << fam_.Marker("ops.log")
        << "\n"
           "case \"$(cat \"$1\")\" in *REFUSE*) echo \"line 1: refused by the check\" >&2; exit 1;; esac\n"
           "exit 0\n";
    ::chmod(check.c_str(), 0755);
    // Starts from the fixture's own configuration, whose load command stays in place: it serves
    // for an undo and for the second attempt after the candidate's load has failed.
    CommitConfig cfg = CommitFixture::Config();
    cfg.CheckCmd = {check};
    cfg.LoadCandidateCmd = {script};
    cfg.RecoverCmd = {fam_.Script("recover")};
    return cfg;
  }
  // The candidate load, the check, the load and the recovery append to one log, so this is the
  // order in which they ran.
  std::vector<std::string> Ops() { return fam_.Ops(); }
};

// The single "cand:" entry is the point: with LoadCandidateCmd set, a good candidate is neither
// passed to the checker nor loaded again from the live path after the rename.
TEST_F(CandidateLoadTest, OneLoadOfTheCandidateChecksAndLoadsIt) {
  SetLive("v1\n");
  mgr_ = Make(Config());
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_THAT(Ops(), ElementsAre("cand:v2"));
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Candidates(), IsEmpty());
  ASSERT_TRUE(mgr_->Pending().has_value());

  // An undo loads the previous file with the load command, as ever.
  ASSERT_TRUE(mgr_->Rollback("test").ok());
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(Ops(), ElementsAre("cand:v2", "load:v1 [pending]"));
  // The check verb's check is still the check command.
  EXPECT_FALSE(mgr_->Check("v3 REFUSE\n").err.ok());
}

// While the candidate loads, the record of the change (its window already
// over) and the snapshot it names stand in the state directory, also when
// a record was left under its name; once the load has answered, the record
// carries the real deadline.
TEST_F(CandidateLoadTest, TheRecordAndItsSnapshotStandWhileTheCandidateLoads) {
  // The empty string stands for a round with no record beforehand; the other round starts with a
  // record that has nothing but a token.
  for (const char* leftover : {"", "{\"token\":\"left\"}"}) {
    SCOPED_TRACE(leftover);
    SetLive("v1\n");
    CommitConfig cfg = Config();
    const std::string script = cfg.LoadCandidateCmd.front();
    // Stays empty if no readable record was there when the candidate's load began, and the ASSERT
    // after the commit turns that into a failure.
    std::optional<PendingCommit> seen;
    std::string snapshot_text;
    // The original RunTool is copied into run before cfg.RunTool is assigned; without that copy
    // the wrapper would end up calling itself. The other captures refer to locals of this round,
    // which is why the manager is dropped at its end.
    cfg.RunTool = [&, run = cfg.RunTool](const base::context::Context& ctx, const Argv& argv) {
      // The record and the snapshot are read before the tool is started, so both must already be
      // in place when the load begins. Other commands pass straight through.
      if (argv.front() == script) {
        Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
        if (rec.ok()) {
          seen = *rec;
          snapshot_text = fs::ReadFile(rec->snapshot).value_or("(no snapshot)");
        }
      }
      return run(ctx, argv);
    };
    mgr_ = Make(std::move(cfg));
    // Written after the manager was built, so the manager did not meet it at its start. The commit
    // must replace this record and not take it for a pending change.
    if (*leftover != '\0') {
      ASSERT_TRUE(fs::WriteFile(PendingPath(), leftover, 0600).ok());
    }
    Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts());
    ASSERT_TRUE(info.ok()) << info.error().message();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->token, info->token);
    // A deadline equal to committed_at is a window of no length. Should the broker stop during the
    // load, the record it leaves is already past its deadline.
    EXPECT_EQ(seen->deadline, seen->committed_at);
    EXPECT_EQ(snapshot_text, "v1\n");
    Result<PendingCommit> after = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->deadline, info->deadline);
    // The second write of the record changes the deadline and still names the snapshot taken
    // before the load.
    EXPECT_EQ(after->snapshot, seen->snapshot);
    EXPECT_EQ(fam_.LiveText(), "v2\n");
    ASSERT_TRUE(mgr_->Confirm(info->token).ok());
    // Ends the manager before the locals its RunTool refers to go out of scope, and before the
    // next round builds another over the same directories.
    mgr_.reset();
  }
}

// A load that fails is put to the checker: a text it refuses is refused
// with the load's own words and nothing more is run; a load that failed
// for another reason (the kernel busy), or was stopped on the way, is
// installed and loaded again, with the recovery as its second chance, and
// only when that fails too is the previous file put back.
TEST_F(CandidateLoadTest, ALoadThatFailsIsRefusedOnlyWhenTheCheckerRefusesIt) {
  const std::string restored = "loading the ruleset failed and the previous one was restored: ";
  // The words in body choose how far down the chain a commit goes: BUSY and KILL act on the
  // candidate's load, FAILLOAD on the load command, and recover_fails on the recovery. "v2 BUSY
  // FAILLOAD" with a failing recovery runs all five steps: the candidate's load, the check, the
  // load, the recovery, and the load of v1. The KILL rows have no "check:" entry, since a load
  // ended by a signal is tried again without asking the checker.
  struct Case {
    std::string name;
    std::string body;
    bool recover_fails;
    std::string want;  // empty: the commit lands
    // The whole log in order, so a step too many fails the case just as a missing one does.
    std::vector<std::string> ops;
  } cases[] = {
      {"refused",
       "v2 REFUSE\n",
       false,
       "the ruleset was refused: line 1: refused",
       {"cand:v2 REFUSE", "check:v2 REFUSE"}},
      {"busy once", "v2 BUSY\n", false, "", {"cand:v2 BUSY", "check:v2 BUSY", "load:v2 BUSY [pending]"}},
      {"busy, recovered",
       "v2 BUSY FAILLOAD\n",
       false,
       "",
       {"cand:v2 BUSY FAILLOAD", "check:v2 BUSY FAILLOAD", "load:v2 BUSY FAILLOAD [pending]", "recover"}},
      {"busy for good",
       "v2 BUSY FAILLOAD\n",
       true,
       restored + fam_.Script("load") + ": cannot load, and recovery failed too: " + fam_.Script("recover") +
           ": recovery refused",
       {"cand:v2 BUSY FAILLOAD", "check:v2 BUSY FAILLOAD", "load:v2 BUSY FAILLOAD [pending]", "recover",
        "load:v1 [pending]"}},
      {"stopped", "v2 KILL\n", false, "", {"cand:v2 KILL", "load:v2 KILL [pending]"}},
      {"stopped for good",
       "v2 KILL FAILLOAD\n",
       true,
       restored + fam_.Script("load") + ": cannot load, and recovery failed too: " + fam_.Script("recover") +
           ": recovery refused",
       {"cand:v2 KILL FAILLOAD", "load:v2 KILL FAILLOAD [pending]", "recover", "load:v1 [pending]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fam_.Marker("ops.log").c_str());
    // The marker lives in the family's directory, which the cases share, so it is set or removed
    // for each one and not left as the case before had it.
    if (c.recover_fails) {
      fam_.Touch("recover.fail");
    } else {
      fam_.Remove("recover.fail");
    }
    SetLive("v1\n");
    mgr_ = Make(Config());
    Result<PendingInfo> info = mgr_->CommitWith(c.body, Opts());
    // Compared before the outcome is looked at, so the steps that ran are reported even when the
    // commit ended the wrong way.
    EXPECT_EQ(Ops(), c.ops);
    EXPECT_THAT(Candidates(), IsEmpty());
    if (c.want.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().message();
      // The bodies end in a newline, so cutting the last character and adding a newline gives the
      // body back: the live file must hold it unchanged.
      EXPECT_EQ(fam_.LiveText(), c.body.substr(0, c.body.size() - 1) + "\n");
      ASSERT_TRUE(mgr_->Pending().has_value());
      // Settles the change so that the next case does not start with one pending.
      ASSERT_TRUE(mgr_->Confirm(info->token).ok());
      continue;
    }
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.want);
    EXPECT_EQ(fam_.LiveText(), "v1\n");
    EXPECT_FALSE(mgr_->Pending().has_value());
    EXPECT_FALSE(Exists(PendingPath()));
  }
}

// Snapshots kept as history: a refused commit takes none away, and a
// commit that lands keeps the newest.
TEST_F(CandidateLoadTest, ARefusedCommitLeavesTheSnapshotsAsTheyWere) {
  std::vector<std::string> old;
  ASSERT_TRUE(fs::MkdirAll(fam_.StateDir(), 0700).ok());
  // Twenty names a second apart, from ...00Z to ...19Z, fill the history to the number that is
  // kept. They are made in sorted order, so old can be compared directly with Snapshots().
  for (int i = 0; i < 20; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "rollback-20200101T0000%02dZ.conf", i);
    old.push_back(name);
    ASSERT_TRUE(fs::WriteFile(fam_.StateDir() + "/" + name, "old\n", 0600).ok());
  }
  SetLive("v1\n");
  mgr_ = Make(Config());
  ASSERT_FALSE(mgr_->CommitWith("v2 REFUSE\n", Opts()).ok());
  // A snapshot is taken before the candidate loads, so the refused commit had one of its own. It
  // must be gone again, and the pruning must not have made room for it at the cost of an old one.
  EXPECT_EQ(Snapshots(), old);

  ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
  std::vector<std::string> now = Snapshots();
  // Twenty old ones and the new one make 21, so one has to go: the name ending in 00Z, which
  // leaves old[1] in front. The new snapshot, dated 2026, sorts last.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.front(), old[1]) << "the oldest goes";
  EXPECT_EQ(fs::ReadFile(fam_.StateDir() + "/" + now.back()).value_or(""), "v1\n") << "the newest stays";
}

// With no previous file, a load whose second chance fails too is undone
// by removing what it may have loaded, not by loading a file that is not
// there.
TEST_F(CandidateLoadTest, AFailedLoadWithNoPreviousFileRemovesIt) {
  ::unlink(fam_.Live().c_str());
  // With the recovery failing too, KILL and FAILLOAD together use up every attempt, so the commit
  // has to be undone.
  fam_.Touch("recover.fail");
  mgr_ = Make(Config());
  Result<PendingInfo> info = mgr_->CommitWith("v2 KILL FAILLOAD\n", Opts());
  ASSERT_FALSE(info.ok());
  // Having no file counts as the previous state, so the sentence is the same as when a file was
  // put back.
  EXPECT_THAT(info.error().message(), HasSubstr("the previous one was restored"));
  // The last step is "remove", where a commit with a previous file has "load:v1".
  EXPECT_THAT(Ops(), ElementsAre("cand:v2 KILL FAILLOAD", "load:v2 KILL FAILLOAD [pending]", "recover", "remove"));
  EXPECT_FALSE(Exists(fam_.Live()));
  EXPECT_THAT(Candidates(), IsEmpty());
  EXPECT_FALSE(Exists(PendingPath()));
}

// The candidate's data is on disk before it takes the live file's name:
// a machine that loses power just after finds the new file whole, not
// empty.
TEST_F(CandidateLoadTest, TheCandidateIsFlushedBeforeItGoesInPlace) {
  SetLive("v1\n");
  mgr_ = Make(Config());
  {
    // Drops what building the manager and earlier tests flushed. The inner block releases the lock
    // before the commit, whose flushes need it; held across the commit, it would leave noteFlushed
    // waiting on this very thread.
    std::lock_guard<std::mutex> lock(flushed_mu);
    flushed_names.clear();
  }
  ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
  std::lock_guard<std::mutex> lock(flushed_mu);
  // After the rename the descriptor's link would read as the live path. A candidate's name in the
  // list therefore shows that the flush came first.
  EXPECT_THAT(flushed_names, Contains(AllOf(StartsWith(fam_.EtcDir() + "/.zevra-candidate-"), EndsWith(".conf"))));
}

// A broker stopped between the snapshot and the rename leaves the live
// file and the snapshot one inode; at the next start the live file gets
// its own, so a write into it leaves the snapshot as it was.
TEST_F(CommitTest, ALiveFileSharingItsInodeGetsItsOwnAtStart) {
  SetLive("v1\n");
  // The directory is made by hand because the snapshot has to be there before the manager is
  // built.
  ASSERT_TRUE(fs::MkdirAll(fam_.StateDir(), 0700).ok());
  const std::string snap = fam_.StateDir() + "/rollback-20200101T000000Z.conf";
  // A second hard link gives the state a stop in between would leave: one inode under two names,
  // with a link count of 2.
  ASSERT_EQ(::link(fam_.Live().c_str(), snap.c_str()), 0);
  // No commit follows: building the manager must itself separate the two files.
  mgr_ = Make();
  struct stat st {};
  ASSERT_EQ(::stat(fam_.Live().c_str(), &st), 0);
  // One link means that the live path no longer shares its inode, and the unchanged text means
  // that the contents were copied along.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  // WriteFile writes into the file that is there and keeps its inode, so a snapshot still sharing
  // that inode would change with it.
  ASSERT_TRUE(fs::WriteFile(fam_.Live(), "v1 rewritten\n", 0644).ok());
  EXPECT_EQ(fs::ReadFile(snap).value_or(""), "v1\n");
}

// Prepare and VerifyCmd belong between the rename and the load. With LoadCandidateCmd the load
// comes before the rename, so there is no such place, and construction refuses the combination
// before any commit can be tried.
TEST_F(CandidateLoadTest, StepsBetweenTheRenameAndTheLoadAreRefused) {
  CommitConfig prepared = Config();
  // This Prepare would succeed, so the refusal can only come from its being set at all.
  prepared.Prepare = [](const std::string&) { return Error(); };
  CommitConfig verified = Config();
  verified.VerifyCmd = {"/bin/true"};
  for (CommitConfig* cfg : {&prepared, &verified}) {
    Result<std::shared_ptr<CommitManager>> m = NewCommitManager(std::move(*cfg));
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().message(), HasSubstr("cannot be prepared or verified first"));
  }
}

// The snapshot is a copy of its own: a write into the new live file, as a
// start-up makes, leaves it as it was.
TEST_F(CommitTest, SnapshotOutlivesWritesIntoTheNewFile) {
  SetLive("v1\n");
  mgr_ = Make();
  ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
  ASSERT_TRUE(fs::WriteFile(fam_.Live(), "v2 rewritten\n", 0644).ok());
  // The undo takes its text from the snapshot, so getting v1 back shows that the write into the
  // live file did not reach it.
  ASSERT_TRUE(mgr_->Rollback("test").ok());
  EXPECT_EQ(fam_.LiveText(), "v1\n");
}

// "v2 BAD" is a text the fixture's checker refuses. That it goes live shows that no check was
// made, which takes both an empty CheckCmd and NoValidator.
TEST_F(CommitTest, NoValidatorPassesCandidatesUnchecked) {
  SetLive("v1\n");
  CommitConfig cfg = Config();
  cfg.CheckCmd = {};
  cfg.NoValidator = true;
  mgr_ = Make(std::move(cfg));
  ASSERT_TRUE(mgr_->CommitWith("v2 BAD\n", Opts()).ok());
  EXPECT_EQ(fam_.LiveText(), "v2 BAD\n");
}

TEST_F(CommitTest, FailedLoadPutsThePreviousFileBack) {
  SetLive("v1\n");
  mgr_ = Make();
  Result<PendingInfo> info = mgr_->CommitWith("v2 FAILLOAD\n", Opts());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "loading the ruleset failed and the previous one was restored: " + fam_.Script("load") + ": cannot load");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  // The previous file is loaded again as well as put back on disk, because a load that failed may
  // have left something else in force.
  EXPECT_THAT(Loads(), ElementsAre("v2 FAILLOAD [pending]", "v1 [pending]"));
  EXPECT_FALSE(mgr_->Pending().has_value());
  EXPECT_FALSE(Exists(PendingPath()));
  EXPECT_THAT(Candidates(), IsEmpty());
  EXPECT_THAT(Settled(), IsEmpty());
  // A commit that did not take is reported to its caller through the error; it adds no settlement
  // and no audit entry.
  EXPECT_THAT(Audits(), IsEmpty());
}

// The load command fails on FAILLOAD, then the recovery command succeeds, and that counts as the
// load having worked: the new file stays and the change awaits confirmation as usual.
TEST_F(CommitTest, RecoveryCommandIsTheSecondChance) {
  SetLive("v1\n");
  CommitConfig cfg = Config();
  cfg.RecoverCmd = {fam_.Script("recover")};
  mgr_ = Make(std::move(cfg));
  ASSERT_TRUE(mgr_->CommitWith("v2 FAILLOAD\n", Opts()).ok());
  EXPECT_EQ(fam_.LiveText(), "v2 FAILLOAD\n");
  EXPECT_THAT(fam_.Ops(), ElementsAre("load:v2 FAILLOAD [pending]", "recover"));
  EXPECT_TRUE(Logged("test: reload failed (" + fam_.Script("load") + ": cannot load); trying " +
                     fam_.Script("recover")));
  EXPECT_TRUE(Logged("test: recovered by " + fam_.Script("recover")));
  EXPECT_TRUE(mgr_->Pending().has_value());
}

// The error carries both reasons, the load's first and the recovery's after it, so the cause of
// the first failure is not hidden by the second.
TEST_F(CommitTest, FailedRecoveryRestoresAndSaysBoth) {
  SetLive("v1\n");
  fam_.Touch("recover.fail");
  CommitConfig cfg = Config();
  cfg.RecoverCmd = {fam_.Script("recover")};
  mgr_ = Make(std::move(cfg));
  Result<PendingInfo> info = mgr_->CommitWith("v2 FAILLOAD\n", Opts());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "loading the ruleset failed and the previous one was restored: " +
                                        fam_.Script("load") + ": cannot load, and recovery failed too: " +
                                        fam_.Script("recover") + ": recovery refused");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), ElementsAre("load:v2 FAILLOAD [pending]", "recover", "load:v1 [pending]"));
}

// The pattern is used up one letter a probe, O for an answer and F for none. "FFFFFFFFO" fails at
// try 8, so the ninth letter, which would answer, is not reached. "FFOFO" answers at try 3 and
// fails at try 4: one answer is not enough, and probing goes on after it. For "FFO" the probes
// past the end of the pattern must therefore answer too.
TEST_F(CommitTest, VerificationDecidesWhetherTheLoadTook) {
  struct Case {
    std::string name;
    std::string pattern;  // one letter per probe run
    bool ok;
    std::string want;
  } cases[] = {
      {"answers at once and keeps answering", "O", true, ""},
      {"answers on the third try", "FFO", true, ""},
      {"never answers", "FFFFFFFFO", false, "test did not answer after the reload: @verify: not answering (try 8)"},
      {"answers, then stops", "FFOFO", false, "test answered and then stopped: @verify: not answering (try 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLive("v1\n");
    fam_.Touch("verify.pattern", c.pattern);
    // The count goes when the pattern changes, so that the probes of the case before do not decide
    // where this one begins.
    fam_.Remove("verify.count");
    CommitConfig cfg = Config();
    cfg.VerifyCmd = {fam_.Script("verify")};
    mgr_ = Make(std::move(cfg));
    Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts());
    EXPECT_EQ(info.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(fam_.LiveText(), "v2\n");
      ASSERT_TRUE(mgr_->Rollback("next case").ok());
    } else {
      std::string want = c.want;
      // "@verify" in the table stands for the script's path; 7 is its length.
      want.replace(want.find("@verify"), 7, fam_.Script("verify"));
      EXPECT_EQ(info.error().message(), "loading the ruleset failed and the previous one was restored: " + want);
      EXPECT_EQ(fam_.LiveText(), "v1\n");
    }
  }
}

// The previous text holds FAILLOAD as well, so both the new load and the load that restores the
// old file fail. The message must then not claim a restore: it gives the restore's error in the
// brackets and the original failure after them.
TEST_F(CommitTest, RestoreThatFailsTooIsNotReportedAsRestored) {
  SetLive("v1 FAILLOAD\n");
  mgr_ = Make();
  Result<PendingInfo> info = mgr_->CommitWith("v2 FAILLOAD\n", Opts());
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().message(), StartsWith("loading the ruleset failed, and putting the previous one back "
                                                 "failed too ("));
  EXPECT_THAT(info.error().message(), HasSubstr("): " + fam_.Script("load") + ": cannot load"));
  EXPECT_TRUE(Logged("test: putting the previous file back failed too: "));
}

TEST_F(CommitTest, PrepareRunsWithTheScopeAndItsFailureRestores) {
  SetLive("v1\n");
  std::vector<std::string> scopes;
  CommitConfig cfg = Config();
  cfg.Prepare = [&](const std::string& scope) {
    // Notes the scope together with the live text at that moment. "eth9 sees v2\n" shows that
    // Prepare runs after the new file is in place, and the list of loads shows that it runs before
    // anything is loaded.
    scopes.push_back(scope + " sees " + fam_.LiveText());
    return scope == "eth9" ? Error::New("no interface eth9") : Error();
  };
  mgr_ = Make(std::move(cfg));

  Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts(kMinute, "eth9"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "the change could not be prepared and the previous file was restored: no interface eth9");
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  // Prepare is not asked again before the restore's load.
  EXPECT_THAT(scopes, ElementsAre("eth9 sees v2\n"));
  // v2 was not loaded at all, yet the restore loads v1 once more, so that what is in force matches
  // the file put back.
  EXPECT_THAT(Loads(), ElementsAre("v1 [pending]"));
  EXPECT_FALSE(Exists(PendingPath()));

  // The failed change left nothing pending, so another scope can be committed straight away.
  ASSERT_TRUE(mgr_->CommitWith("v3\n", Opts(kMinute, "eth0")).ok());
  EXPECT_THAT(scopes, ElementsAre("eth9 sees v2\n", "eth0 sees v3\n"));
}

// A family whose Prepare rewrites the load command per change: the
// manager must run the command as it stands after each Prepare, on the
// change and on its undo, not the one it was built with.
TEST_F(CommitTest, LoadCommandIsReadAfterEachPrepare) {
  SetLive("v1\n");
  // Shared by Prepare, which rewrites it, and ApplyCmdNow, which reads it. It starts as "exit 1",
  // so a manager that held on to the command from its construction would fail the first load.
  auto script = std::make_shared<std::string>("exit 1");
  const std::string load = fam_.Dir() + "/bin/load";
  CommitConfig cfg = Config();
  // Builds the command anew at each call from the text as it stands then.
  cfg.ApplyCmdNow = [script] { return Argv{"sh", "-c", *script}; };
  cfg.RecoverWithApply = true;
  // The new command logs "apply:" and the scope, then hands over to the fixture's load script with
  // exec. One run thus leaves two entries in the log, and the test can compare scopes and loaded
  // texts separately.
  cfg.Prepare = [script, load, this](const std::string& scope) {
    *script = "echo \"apply:" + scope + "\" >> '" + fam_.Dir() + "/ops.log'; exec '" + load + "'";
    return Error();
  };
  mgr_ = Make(std::move(cfg));

  // Picks the scopes out of the log; 6 is the length of "apply:".
  auto applies = [this] {
    std::vector<std::string> out;
    for (const std::string& op : fam_.Ops()) {
      if (op.rfind("apply:", 0) == 0) out.push_back(op.substr(6));
    }
    return out;
  };
  Result<PendingInfo> first = mgr_->CommitWith("v2\n", Opts(kMinute, "eth0"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(mgr_->Confirm(first->token).ok());
  Result<PendingInfo> second = mgr_->CommitWith("v3\n", Opts(kMinute, "eth1"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(mgr_->Rollback("testing").ok());

  // The undo's Prepare is asked with the pending change's scope.
  EXPECT_THAT(applies(), ElementsAre("eth0", "eth1", "eth1"));
  // The last load is v2 and not v1: the first change was confirmed, so v2 was the live file when
  // the second one took its snapshot.
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]", "v3 [pending]", "v2 [pending]"));
  EXPECT_EQ(fam_.LiveText(), "v2\n");
}

// With NoConfirm the window passed in has no effect: the change is settled within CommitWith, and
// the info that comes back is empty, with no token to confirm.
TEST_F(CommitTest, NoConfirmSettlesAtOnce) {
  SetLive("v1\n");
  mgr_ = Make();
  CommitOpts opts = Opts(kMinute, "base");
  opts.NoConfirm = true;
  opts.Model = json::Raw(R"({"v":2})");
  opts.ModelFile = "dhcp-model.json";
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->token, "");
  EXPECT_TRUE(info->deadline.IsZero());
  EXPECT_EQ(info->remaining_sec, 0);
  EXPECT_EQ(info->actor, "");
  // The model is saved by the commit itself, under the file name given in ModelFile.
  EXPECT_EQ(fs::ReadFile(fam_.StateDir() + "/dhcp-model.json").value_or(""), R"({"v":2})");
  EXPECT_FALSE(Exists(PendingPath()));
  EXPECT_FALSE(mgr_->Pending().has_value());
  EXPECT_TRUE(Logged("test: loaded for alice; no confirmation needed (testing)"));
  // An ASSERT, because the next line takes the first element.
  ASSERT_EQ(Settled().size(), 1u);
  Settlement s = Settled()[0];
  EXPECT_EQ(s.subject, "test");
  EXPECT_EQ(s.outcome, "applied");
  EXPECT_EQ(s.scope, "base");
  EXPECT_EQ(s.actor, "alice");
  EXPECT_EQ(s.note, "testing");
  EXPECT_THAT(Told(), IsEmpty());

  // Nothing waits, so the next commit may follow at once.
  ASSERT_TRUE(mgr_->CommitWith("v3\n", Opts()).ok());
  EXPECT_EQ(fam_.LiveText(), "v3\n");
}

TEST_F(CommitTest, NoConfirmWithAModelThatCannotBeSaved) {
  SetLive("v1\n");
  mgr_ = Make();
  // Works because the state directory already exists once the manager is built. ModelFile is left
  // empty below, so the model goes to the default model.json, which this directory blocks.
  ASSERT_EQ(::mkdir((fam_.StateDir() + "/model.json").c_str(), 0700), 0);  // a directory where the file goes
  CommitOpts opts = Opts();
  opts.NoConfirm = true;
  opts.Model = json::Raw("{}");
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
  ASSERT_FALSE(info.ok());
  // The model is saved after the load, so its failure undoes nothing: the caller gets an error
  // while v2 stays live, and no settlement is reported.
  EXPECT_THAT(info.error().message(), StartsWith("the change is live but the model was not saved: "));
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_THAT(Settled(), IsEmpty());
}

TEST_F(CommitTest, SecondCommitIsRefusedWhileOneIsPending) {
  SetLive("v1\n");
  mgr_ = Make();
  ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
  // The record and the snapshot names are kept for comparison, since the refused commit must leave
  // both as they were.
  std::string record = fs::ReadFile(PendingPath()).value_or("");
  std::vector<std::string> snapshots = Snapshots();

  int preconditions = 0;
  CommitOpts second = Opts();
  second.Actor = "bob";
  second.Precondition = [&] {
    ++preconditions;
    return Error();
  };
  Result<PendingInfo> info = mgr_->CommitWith("v3\n", second);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(),
            "a commit from alice is still awaiting confirmation until 2026-01-01T00:01:00Z");
  // The precondition was asked although a change was already pending, and its success did not lift
  // the refusal, which names the first actor and not bob.
  EXPECT_EQ(preconditions, 1);
  EXPECT_EQ(fam_.LiveText(), "v2\n");
  EXPECT_EQ(fs::ReadFile(PendingPath()).value_or(""), record);
  EXPECT_EQ(Snapshots(), snapshots);
  EXPECT_THAT(Loads(), ElementsAre("v2 [pending]"));
}

TEST_F(CommitTest, PreconditionFailureIsReturnedUnchanged) {
  SetLive("v1\n");
  mgr_ = Make();
  const Error mine = Error::New("the router is switching");
  CommitOpts opts = Opts();
  opts.Precondition = [&] { return mine; };
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", opts);
  ASSERT_FALSE(info.ok());
  // The manager adds no sentence of its own to this error, so the caller can still recognise the
  // one its precondition returned.
  EXPECT_TRUE(base::errors::Is(info.error(), mine));
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), IsEmpty());
}

TEST_F(CommitTest, FailingRandomSourceInstallsNothing) {
  SetLive("v1\n");
  CommitConfig cfg = Config();
  cfg.Token = [](size_t n) -> Result<std::string> {
    // n counts random bytes, each written as two hex digits. The commit's token has 32 digits and
    // so asks for 16 bytes, while a candidate's name has 16 digits and asks for 8. Failing at 16
    // alone thus stops the token and lets a candidate still be named.
    if (n == 16) return Error::New("random source unavailable");
    return std::string(2 * n, 'a');
  };
  mgr_ = Make(std::move(cfg));
  Result<PendingInfo> info = mgr_->CommitWith("v2\n", Opts());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "random source unavailable");
  // Nothing was loaded, installed or snapshotted, so the token has to be drawn before any of those
  // steps.
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), IsEmpty());
  EXPECT_THAT(Snapshots(), IsEmpty());
}

TEST_F(CommitTest, CandidateAndLiveFileModes) {
  struct Case {
    std::string name;
    mode_t live;  // 0: no live file
    // Zero sets no limit, so the live file's own mode is kept. With a limit, 0644 under 0600 comes
    // out as 0600.
    mode_t max;
    mode_t want;
  } cases[] = {
      {"capped", 0644, 0600, 0600},
      {"kept wider than the umask", 0664, 0, 0664},
      {"new file", 0, 0, 0600},
  };
  // Fixed so that the result does not depend on the caller's umask. Under 022 a file created with
  // 0664 comes out as 0644, so the second case passes only if the mode is set explicitly. The old
  // mask is put back at the end because it belongs to the whole process.
  mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fam_.Live().c_str());
    if (c.live != 0) {
      SetLive("v1\n");
      ASSERT_EQ(::chmod(fam_.Live().c_str(), c.live), 0);
    }
    CommitConfig cfg = Config();
    cfg.MaxMode = c.max;
    // The checker reports the candidate it was given: its name and mode.
    cfg.CheckCmd = {"/bin/sh", "-c", "stat -c '%a %n' \"$1\"", "sh"};
    // In the command above, the last "sh" becomes $0 of the inner shell, so the candidate's path,
    // which the manager appends, arrives as $1.
    mgr_ = Make(std::move(cfg));
    ToolRun checked = mgr_->Check("v2\n");
    ASSERT_TRUE(checked.err.ok()) << checked.err.message();
    char want[8];
    // Octal without a leading zero, as stat prints it for %a: 0600 becomes "600".
    std::snprintf(want, sizeof want, "%o", c.want);
    EXPECT_TRUE(std::regex_match(checked.text, std::regex(std::string(want) + " " + fam_.EtcDir() +
                                                          "/\\.zevra-candidate-[0-9a-f]{16}\\.conf\n")))
        << checked.text;
    ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
    // The candidate already had this mode when it was checked, and the live file must have the
    // same one once it is in place.
    EXPECT_EQ(ModeOf(fam_.Live()), c.want);
    // The snapshot is the previous file's own copy, for the manager alone,
    // whatever that file's mode.
    Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(ModeOf(rec->snapshot), 0600u);
    if (c.live != 0) {
      // A link count of 1 shows that the snapshot is a copy; a hard link to the old live file
      // could not have had a mode of its own either.
      struct stat snap {};
      ASSERT_EQ(::stat(rec->snapshot.c_str(), &snap), 0);
      EXPECT_EQ(snap.st_nlink, 1u);
    }
    ASSERT_TRUE(mgr_->Rollback("next case").ok());
  }
  ::umask(old_mask);
}

// No SetLive here, so there is nothing to copy. The snapshot is then an empty file, and
// snapshot_absent tells a missing live file from one that was empty.
TEST_F(CommitTest, MissingLiveFileIsSnapshottedAsAbsent) {
  mgr_ = Make();
  ASSERT_TRUE(mgr_->CommitWith("v1\n", Opts()).ok());
  Result<PendingCommit> rec = DecodePending(fs::ReadFile(PendingPath()).value_or(""));
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->snapshot_absent);
  // The fallback "x" tells the two outcomes apart: an unreadable snapshot would give "x", an empty
  // one gives "".
  EXPECT_EQ(fs::ReadFile(rec->snapshot).value_or("x"), "");
  EXPECT_EQ(ModeOf(rec->snapshot), 0600u);
}

TEST_F(CommitTest, TwentyNewestSnapshotsAreKept) {
  SetLive("v0\n");
  mgr_ = Make();
  // Twenty earlier snapshots, one a day.
  for (int day = 1; day <= 20; ++day) {
    fam_.Touch(base::format::Format("state/rollback-202512%02dT120000Z.conf", day), "old");
  }
  ASSERT_TRUE(mgr_->CommitWith("v1\n", Opts()).ok());
  std::vector<std::string> names = Snapshots();
  // The twenty snapshots of 1 to 20 December and the new one make 21; the first of December goes,
  // so the second is now in front.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "rollback-20251202T120000Z.conf");
  EXPECT_EQ(names.back(), "rollback-20260101T000000Z.conf");
  // Confirmed first, since a commit is refused while another one is pending.
  ASSERT_TRUE(mgr_->Confirm(mgr_->Pending()->token).ok());

  // A clock set back gives a name that sorts first; the snapshot a pending
  // commit needs survives the pruning all the same.
  clock_.SetWall(base::time::DateUTC(2025, 6, 1));
  ASSERT_TRUE(mgr_->CommitWith("back\n", Opts()).ok());
  names = Snapshots();
  ASSERT_EQ(names.size(), 20u);
  // Again there are 21, but the name that sorts first is now the pending commit's own. It is
  // passed over and the next oldest, 2 December, goes, which leaves 3 December in second place.
  EXPECT_EQ(names.front(), "rollback-20250601T000000Z.conf");
  EXPECT_EQ(names[1], "rollback-20251203T120000Z.conf");
  ASSERT_TRUE(mgr_->Rollback("clock test").ok());
  EXPECT_EQ(fam_.LiveText(), "v1\n");
}

// A name with a slash or a leading dot falls back to model.json, as an empty one does, so the path
// stays directly inside the state directory.
TEST_F(CommitTest, ModelFiles) {
  mgr_ = Make();
  std::string def = fam_.StateDir() + "/model.json";
  EXPECT_EQ(mgr_->ModelPath(), def);
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {{"", def},
               {"../x.json", def},
               {"a/b.json", def},
               {".hidden", def},
               {"dhcp-model.json", fam_.StateDir() + "/dhcp-model.json"}};
  for (const Case& c : cases) EXPECT_EQ(mgr_->ModelPathFor(c.file), c.want) << c.file;

  // One manager serves all three steps: with no file and with text that is not JSON there is no
  // model, and once the file is good its text is returned. The file is therefore read again on
  // each call.
  EXPECT_FALSE(mgr_->Model().has_value());
  fam_.Touch("state/model.json", "{not json");
  EXPECT_FALSE(mgr_->Model().has_value());
  fam_.Touch("state/model.json", R"({"a":1})");
  ASSERT_TRUE(mgr_->Model().has_value());
  EXPECT_EQ(mgr_->Model()->text(), R"({"a":1})");
}

TEST_F(CommitTest, CheckLeavesNoCandidateAndNeverTouchesTheLiveFile) {
  SetLive("v1\n");
  mgr_ = Make();
  ToolRun ok = mgr_->Check("v2\n");
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.text, "candidate ok\n");
  ToolRun bad = mgr_->Check("v2 BAD\n");
  ASSERT_FALSE(bad.err.ok());
  // On a refusal, text holds the checker's bare words, and err has the same words after the
  // command's path.
  EXPECT_EQ(bad.text, "line 1: BAD is not allowed");
  EXPECT_EQ(bad.err.message(), fam_.Script("check") + ": line 1: BAD is not allowed");
  EXPECT_THAT(Candidates(), IsEmpty());
  EXPECT_EQ(fam_.LiveText(), "v1\n");
  EXPECT_THAT(fam_.Ops(), IsEmpty());

  // It takes no lock, so it answers while a commit is pending.
  ASSERT_TRUE(mgr_->CommitWith("v2\n", Opts()).ok());
  EXPECT_TRUE(mgr_->Check("v3\n").err.ok());
}

// A plain file stands where a parent directory is needed, so the directory cannot be made. The
// manager is then not built at all, and the error names the path that stood in the way.
TEST_F(CommitTest, StateDirThatCannotBeMadeFailsConstruction) {
  fam_.Touch("plain");
  CommitConfig cfg = Config();
  cfg.StateDir = fam_.Marker("plain") + "/state";
  Result<std::shared_ptr<CommitManager>> m = NewCommitManager(std::move(cfg));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "mkdir " + fam_.Marker("plain") + ": not a directory");
}

// The failure sentences name what the family's file is.
TEST_F(CommitTest, TheFailuresNameTheFamilysOwnSubject) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"v2 BAD\n", "the WireGuard configuration was refused: line 1: BAD is not allowed"},
      {"v2 FAILLOAD\n", "loading the WireGuard configuration failed and the previous one was restored: " +
                            fam_.Script("load") + ": cannot load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SetLive("v1\n");
    CommitConfig cfg = Config();
    // Takes the place of "the ruleset" in both sentences; the tool's own words after the colon are
    // not touched.
    cfg.Subject = "the WireGuard configuration";
    mgr_ = Make(std::move(cfg));
    Result<PendingInfo> info = mgr_->CommitWith(c.body, Opts());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.want);
    EXPECT_EQ(fam_.LiveText(), "v1\n");
  }
}

// On a file system that stamps files to the whole second (ext4 with
// 128-byte inodes, as ext2 and ext3), a live file written in place within
// the second of the commit that put it there keeps that commit's ctime:
// the next commit's snapshot of it is flushed to disk all the same, before
// anything is loaded.
TEST(CoarseTimestamps, ASnapshotIsFlushedAlsoAfterAWriteInPlaceInTheSameSecond) {
  // The order of these locals matters, since they are destroyed in reverse: the manager and the
  // family go first, then the disk, and last the directory that holds its image and mount point.
  testsupport::TempDir tmp("zevra-coarse");
  const std::string mnt = tmp.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // An image of 32 << 20 bytes, or 32 MiB. With -I 128 the inodes have no room for the nanosecond
  // part of a timestamp, which is what gives whole seconds.
  testsupport::FormattedDisk disk(tmp.File("disk.img"), 32 << 20, "mkfs.ext4 -q -F -I 128", "ext4", mnt);
  // Where such a disk cannot be set up, the test is skipped with the reason and does not fail.
  if (!disk.ok()) GTEST_SKIP() << disk.Why();
  testfamily::Family fam(mnt);
  fam.Touch("etc/test.conf", "v1\n");
  CommitConfig cfg = fam.Config();
  cfg.Subject = "the test file";
  Result<std::shared_ptr<CommitManager>> made = NewCommitManager(std::move(cfg));
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<CommitManager> mgr = *made;
  // These commits ask for no confirmation, so the loop can make one after another with none left
  // pending.
  CommitOpts now;
  now.Actor = "alice";
  now.NoConfirm = true;

  // A commit and a write in place after it within one second: tried again
  // when the second turns in between.
  bool same_second = false;
  for (int i = 0; i < 20 && !same_second; ++i) {
    ASSERT_TRUE(mgr->CommitWith("v2 " + std::to_string(i) + "\n", now).ok());
    struct stat before {};
    ASSERT_EQ(::stat(fam.Live().c_str(), &before), 0);
    // Makes sure the file system really drops the fraction; otherwise the two timestamps below
    // could be told apart and the test would show nothing.
    ASSERT_EQ(before.st_ctim.tv_nsec, 0) << "the file system keeps whole seconds";
    ASSERT_TRUE(fs::WriteFile(fam.Live(), "v2 written in place\n", 0644).ok());
    struct stat after {};
    ASSERT_EQ(::stat(fam.Live().c_str(), &after), 0);
    // The same inode means that the text was written into the file and did not replace it.
    ASSERT_EQ(after.st_ino, before.st_ino);
    // Equal seconds are the case wanted: inode and ctime are both as the commit left them although
    // the contents differ. If the second turned in between, the loop tries again, up to twenty
    // times.
    same_second = after.st_ctim.tv_sec == before.st_ctim.tv_sec;
  }
  ASSERT_TRUE(same_second);

  {
    // Forgets the flushes of the loop, so that a match below comes from the next commit alone; the
    // block releases the lock before that commit flushes.
    std::lock_guard<std::mutex> lock(flushed_mu);
    flushed_names.clear();
  }
  // Windowed, unlike the ones above, because the pending record is what names the snapshot to look
  // for.
  CommitOpts windowed;
  windowed.Actor = "alice";
  Result<PendingInfo> info = mgr->CommitWith("v3\n", windowed);
  ASSERT_TRUE(info.ok()) << info.error().message();
  Result<PendingCommit> rec = DecodePending(fs::ReadFile(fam.StateDir() + "/pending.json").value_or(""));
  ASSERT_TRUE(rec.ok());
  // The snapshot has the text written in place and not that of the last commit, so it follows the
  // file as it really was.
  EXPECT_EQ(fs::ReadFile(rec->snapshot).value_or(""), "v2 written in place\n");
  {
    std::lock_guard<std::mutex> lock(flushed_mu);
    EXPECT_THAT(flushed_names, Contains(rec->snapshot));
  }
  ASSERT_TRUE(mgr->Confirm(info->token).ok());
}

TEST(PendingJSON, KeysInTheFilesOrder) {
  PendingCommit p;
  p.token = "00112233445566778899aabbccddeeff";
  p.snapshot = "/var/db/zevra/fw/rollback-20260101T000000Z.conf";
  // Half a second in nanoseconds. It is written as ".5" without trailing zeros, while
  // committed_at, a whole second, has no fraction at all.
  p.deadline = base::time::DateUTC(2026, 1, 1, 0, 1, 0, 500000000);
  p.committed_at = base::time::DateUTC(2026, 1, 1);
  p.actor = "alice";
  // The spaces are there to show that the model is written in compact form, as {"a":[1,2]}.
  p.model = json::Raw(R"({"a": [1, 2]})");
  Result<std::string> text = EncodePending(p);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            R"({"token":"00112233445566778899aabbccddeeff","snapshot":"/var/db/zevra/fw/rollback-20260101T000000Z.conf",)"
            R"("deadline":"2026-01-01T00:01:00.5Z","committed_at":"2026-01-01T00:00:00Z","actor":"alice",)"
            R"("model":{"a":[1,2]}})");
  Result<PendingCommit> back = DecodePending(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->deadline, p.deadline);
  EXPECT_EQ(back->model.text(), R"({"a":[1,2]})");

  // Fields left at their defaults above had no key in the text: snapshot_absent, note, scope and
  // model_file. Now they are set and take their places in the order, while the model, emptied,
  // loses its key.
  p.snapshot_absent = true;
  p.note = "n";
  p.scope = "s";
  p.model_file = "m.json";
  p.model = json::Raw();
  EXPECT_EQ(EncodePending(p).value_or(""),
            R"({"token":"00112233445566778899aabbccddeeff","snapshot":"/var/db/zevra/fw/rollback-20260101T000000Z.conf",)"
            R"("snapshot_absent":true,"deadline":"2026-01-01T00:01:00.5Z","committed_at":"2026-01-01T00:00:00Z",)"
            R"("actor":"alice","note":"n","scope":"s","model_file":"m.json"})");
}

// The record is written as the plain encoder writes it, whatever its strings
// hold, and a model that is not JSON is refused as before.
TEST(PendingJSON, SameTextAsTheWholeRecordEncoded) {
  PendingCommit p;
  p.token = "ab";
  p.snapshot = "/s";
  // This string and the notes below contain what looks like a "model" key, so an encoder that
  // found the model's place by searching the text could be misled by them.
  p.actor = R"(a,"model":0,")";
  p.model = json::Raw(" [ 1 , {\"model\": 0} ] ");
  for (const char* note : {"", R"(,"model":0)", "x\"y", R"(","model":0,"scope":")"}) {
    for (const char* scope : {"", "fw"}) {
      p.note = note;
      p.scope = scope;
      // Set together with scope, so the keys that come after the note are either both there or
      // both missing. Four notes and two scopes make eight records.
      p.model_file = p.scope.empty() ? "" : "m.json";
      // The general encoder's output is the reference: EncodePending must give the same bytes.
      Result<std::string> want = json::Marshal(p);
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(EncodePending(p).value_or(""), *want) << note << " " << scope;
      Result<PendingCommit> back = DecodePending(*want);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->note, p.note);
      // The spaces are gone, and the "model" key inside the model itself is still there with its
      // value.
      EXPECT_EQ(back->model.text(), R"([1,{"model":0}])");
    }
  }
  p.model = json::Raw("{not json");
  EXPECT_FALSE(EncodePending(p).ok());
}

// In an empty info the token, deadline, remaining_sec and actor are still written, the zero time
// as year 1, while an empty scope is left out.
TEST(PendingJSON, InfoAndTheEmptyInfo) {
  PendingInfo info;
  EXPECT_EQ(json::Marshal(info).value_or(""),
            R"({"token":"","deadline":"0001-01-01T00:00:00Z","remaining_sec":0,"actor":""})");
  info.token = "ab";
  info.deadline = base::time::DateUTC(2026, 1, 1, 0, 1);
  // Written as it stands: encoding does not work it out from the deadline.
  info.remaining_sec = 42;
  info.actor = "alice";
  info.scope = "router:on";
  std::string text = json::Marshal(info).value_or("");
  EXPECT_EQ(text,
            R"({"token":"ab","deadline":"2026-01-01T00:01:00Z","remaining_sec":42,"actor":"alice","scope":"router:on"})");
  Result<PendingInfo> back = json::Decode<PendingInfo>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->deadline, info.deadline);
  EXPECT_EQ(back->scope, "router:on");
}

}  // namespace
}  // namespace zevra::broker::commit
