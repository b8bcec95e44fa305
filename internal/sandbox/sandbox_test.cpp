/*
 * Tests the sandbox and the capability drop mostly in forked children, since neither can be undone
 * in a process. A child does its work, writes a line of text into a pipe and exits; the parent,
 * still unconfined, compares that text and sometimes looks at the files left behind. The fixtures
 * build on one another: Sandbox makes the directories, Landlocked also needs kernel support, and
 * ConfinedChild is also skipped under the thread sanitizer. The restart cases run a helper program
 * with a chosen environment, and the capability cases compare the kernel's status lines from
 * before and after the drop.
 */
#include "internal/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/fs/nofollow.h"
#include "internal/testsupport/sanitizer.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::sandbox {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Reads fd to its end.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data came; that is neither the end nor an error.
    if (n < 0 && errno == EINTR) continue;
    // End of file and real errors stop alike, and what was read so far is given back.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Forks; the child runs child with the writing end of a pipe and must not
// return. Gives back what the child wrote and its exit status (-1 when it
// did not exit).
std::pair<std::string, int> forkAndRead(const std::function<void(int fd)>& child) {
  int p[2];
  if (::pipe(p) != 0) return {"pipe failed", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Should child return after all, the _exit below ends the process with 126, so it never goes
    // on to run the parent's tests.
    child(p[1]);
    ::_exit(126);
  }
  ::close(p[1]);
  // The parent closed its writing end above, or this read would never see the end. Reading comes
  // before waitpid, because a child that fills the pipe would otherwise block while the parent
  // waits for it.
  std::string out = readAll(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal did not exit, so it gives -1 and cannot be taken for a success.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs body in a forked child, which confinement cannot escape, and gives
// back the text it returned. The test process itself stays unconfined.
std::string inChild(const std::function<std::string()>& body) {
  // The child leaves through _exit, so it runs no exit handlers and does not flush output buffers
  // copied from the test process.
  auto [out, status] = forkAndRead([&](int fd) {
    std::string text = body();
    (void)!::write(fd, text.data(), text.size());
    ::_exit(0);
  });
  // Makes an early death visible in the compared text, even when the child had written nothing.
  if (status != 0) out += " [child died]";
  return out;
}

// Runs a program with exactly env and gives back its output and status.
std::pair<std::string, int> run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return forkAndRead([&](int fd) {
    ::dup2(fd, 1);
    // Standard output is the pipe by now, while standard error still goes where the test's own
    // goes. The program is args[0] as a path, with no search in PATH; 127 means it could not be
    // executed.
    std::vector<char*> argv, envp;
    // execve takes pointers to non-const characters but does not write through them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  });
}

const char* openOutcome(const std::string& path, int flags) {
  // The mode matters only together with O_CREAT; other opens ignore it.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return "ok";
  }
  // Landlock refuses with EACCES, so a missing file, for example, shows as "other" and cannot pass
  // for a denial.
  return errno == EACCES ? "denied" : "other";
}

bool noNewPrivs() { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }

// Gives every case the same two directories: confined cases are allowed "inside" and probe
// "outside", whose file exists so that a failed open there cannot be blamed on absence.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    fsys::create_directories(root_ / "inside");
    fsys::create_directories(root_ / "outside");
    std::ofstream(root_ / "inside" / "old") << "in";
    std::ofstream(root_ / "outside" / "secret") << "out";
  }

  testsupport::TempDir tmp_{"sandbox"};
  fsys::path root_;
};

// What a case needs of the machine is checked in SetUp, where a skip ends
// the case (one in a helper would end only the helper).
class Landlocked : public Sandbox {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "this kernel has no Landlock";
    Sandbox::SetUp();
  }
};

// Confines a child, a step that must reach every thread of it: under the
// thread sanitizer, whose runtime keeps a thread there too, it refuses.
class ConfinedChild : public Landlocked {
 protected:
  void SetUp() override {
    if (testsupport::kThreadSanitizer) GTEST_SKIP() << testsupport::kThreadSanitizerSkip;
    // Comes last, so that a skip raised in there leaves nothing of this SetUp to run.
    Landlocked::SetUp();
  }
};

TEST(Rights, PerLetterAndABI) {
  // T and REF are written as bit numbers because older kernel headers do not name them, and the
  // definitions in sandbox.cpp are not visible here.
  constexpr uint64_t R = LANDLOCK_ACCESS_FS_READ_FILE, D = LANDLOCK_ACCESS_FS_READ_DIR,
                     W = LANDLOCK_ACCESS_FS_WRITE_FILE, T = 1ULL << 14, X = LANDLOCK_ACCESS_FS_EXECUTE,
                     REF = 1ULL << 13;
  constexpr uint64_t C = LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_SYM;
  // The expected masks are built from the kernel's names and not from the code's own constants, so
  // a wrong constant there would show.
  struct {
    const char* letters;
    bool dir;
    int abi;
    uint64_t want;
  } cases[] = {
      {"r", true, 3, R | D},
      {"r", false, 3, R},
      {"w", false, 3, W | T},
      {"w", false, 1, W},  // TRUNCATE is not handled before ABI 3
      {"w", false, 2, W},
      {"x", false, 1, X},
      {"c", true, 1, C},  // no REFER on ABI 1
      {"c", true, 2, C | REF},
      {"rwc", true, 7, R | D | W | T | C | REF},
      {"rx", false, 5, R | X},
      {"r?z w", false, 5, R | W | T},  // other characters are ignored
      {"", true, 5, 0},
      {"rwxc", true, 0, 0},  // no Landlock: nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rightsFor(c.letters, c.dir, c.abi), c.want) << c.letters << " abi " << c.abi;
  }
  // MAKE_CHAR, MAKE_BLOCK and IOCTL_DEV are never granted.
  const uint64_t all = rightsFor("rwxc", true, 7);
  EXPECT_EQ(all & (LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK | (1ULL << 15)), 0u);
}

// Versions 3 and 4 give the same mask, as do 5 and 7, so both ends of each range are tried.
TEST(Rights, HandledPerABI) {
  EXPECT_EQ(handledAccess(0), 0u);
  EXPECT_EQ(handledAccess(1), 0x1fffu);
  EXPECT_EQ(handledAccess(2), 0x3fffu);
  EXPECT_EQ(handledAccess(3), 0x7fffu);
  EXPECT_EQ(handledAccess(4), 0x7fffu);
  EXPECT_EQ(handledAccess(5), 0xffffu);
  EXPECT_EQ(handledAccess(7), 0xffffu);
}

TEST_F(ConfinedChild, ChildConfinedToATemporaryDirectory) {
  const std::string in = (root_ / "inside").string(), out = (root_ / "outside").string();
  std::string got = inChild([&] {
    if (Error e = Unveil(in, "rwc"); !e.ok()) return e.message();
    // Without the letter c a missing path is not made; buildRuleset passes over it, and
    // UnveilBlock below must still succeed.
    if (Error e = Unveil((root_ / "missing-no-c").string(), "r"); !e.ok()) return e.message();
    if (Error e = UnveilBlock(); !e.ok()) return "block: " + e.message();
    std::string r = "nnp=" + std::to_string(noNewPrivs());
    // Creating the file needs c for the new directory entry and w for the open itself.
    r += " write-in=" + std::string(openOutcome(in + "/new", O_WRONLY | O_CREAT));
    r += " read-in=" + std::string(openOutcome(in + "/old", O_RDONLY));
    r += " read-out=" + std::string(openOutcome(out + "/secret", O_RDONLY));
    r += " write-out=" + std::string(openOutcome(out + "/new", O_WRONLY | O_CREAT));
    r += " read-etc=" + std::string(openOutcome("/etc/passwd", O_RDONLY));
    // /proc was not registered, so the report cannot list the threads and must say so instead of
    // claiming a result.
    r += " | " + Applied();
    return r;
  });
  EXPECT_EQ(got,
            "nnp=1 write-in=ok read-in=ok read-out=denied write-out=denied read-etc=denied | "
            "applied, but /proc is not readable so it cannot be confirmed here");
  // Looked at from the unconfined parent, so the child's own words are checked against what is
  // really on disk.
  EXPECT_TRUE(fsys::exists(root_ / "inside" / "new"));
  EXPECT_FALSE(fsys::exists(root_ / "outside" / "new"));
}

// A confined program walks to its own folder without following links, as
// the broker walks to the folders zevra-api keeps for it: the root and the
// folders above are gone through, never read, so its rules need not name
// them.
TEST_F(ConfinedChild, WalksToItsOwnFolderThroughFoldersItMayNotRead) {
  const std::string in = (root_ / "inside").string();
  std::string got = inChild([&] {
    if (Error e = Unveil(in, "r"); !e.ok()) return e.message();
    if (Error e = UnveilBlock(); !e.ok()) return "block: " + e.message();
    std::string r;
    base::errors::Result<std::string> text = base::fs::ReadFileNoFollow(in + "/old");
    r += "file=" + (text.ok() ? *text : text.error().message());
    base::errors::Result<base::fs::DirFd> others = base::fs::OpenOthersDir(in);
    r += " others=" + (others.ok() ? std::string("ok") : others.error().message());
    base::fs::WalkOptions walk;
    walk.make = false;
    base::errors::Result<base::fs::DirFd> dir = base::fs::OpenDirNoFollow(in, walk);
    std::string listed;
    if (dir.ok()) {
      // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and dir
      // keeps its own.
      if (DIR* d = ::fdopendir(::dup(dir->get())); d != nullptr) {
        while (const dirent* e = ::readdir(d)) {
          if (std::string(e->d_name) == "old") listed = "old";
        }
        ::closedir(d);
      }
    }
    r += " listed=" + (dir.ok() ? listed : dir.error().message());
    // The walk to "inside" went through this folder, yet no rule names it, so opening it for
    // reading must fail.
    base::errors::Result<base::fs::DirFd> above = base::fs::OpenDirNoFollow(root_.string(), walk);
    r += " above=" + std::string(above.ok() ? "read" : "refused");
    return r;
  });
  EXPECT_EQ(got, "file=in others=ok listed=old above=refused");
}

TEST_F(ConfinedChild, ReportWithProcReachable) {
  std::string got = inChild([&] {
    (void)Unveil((root_ / "inside").string(), "rw");
    (void)Unveil("/proc", "r");
    if (Error e = UnveilBlock(); !e.ok()) return e.message();
    return Applied();
  });
  // The ABI and the number of capabilities depend on the machine and the user, so only their form
  // is checked. The two paths are the ones registered above.
  EXPECT_THAT(got, MatchesRegex("landlock abi [0-9]+, 2 paths, no_new_privs on 1 of 1 threads, [0-9]+ capabilities"));
}

TEST_F(ConfinedChild, EveryThreadOrNone) {
  std::string got = inChild([&] {
    int p[2];
    if (::pipe(p) != 0) return std::string("pipe");
    // Stays blocked in read until a byte is written to the pipe, which keeps a second thread alive
    // through UnveilBlock and the report.
    std::thread other([&] {
      char c;
      (void)!::read(p[0], &c, 1);
    });
    (void)Unveil((root_ / "inside").string(), "rw");
    Error e = UnveilBlock();
    std::string r = base::errors::Is(e, ErrNotEveryThread) ? "refused" : "applied?";
    r += " nnp=" + std::to_string(noNewPrivs());
    // A thread that had been restricted would be denied here, so "ok" shows that the refusal came
    // before any change.
    r += " read-out=" + std::string(openOutcome((root_ / "outside" / "secret").string(), O_RDONLY));
    r += " | " + Applied();
    (void)!::write(p[1], "x", 1);
    // Must happen before the return: destroying a std::thread that is still joinable ends the
    // process.
    other.join();
    return r;
  });
  EXPECT_THAT(got, StartsWith("refused nnp=0 read-out=ok | not confined; no_new_privs on 0 of 2 threads, "));
}

TEST_F(ConfinedChild, AppliedOnceOnly) {
  std::string got = inChild([&] {
    (void)Unveil("/", "r");
    if (Error e = UnveilBlock(); !e.ok()) return e.message();
    // Both calls fail on the applied flag alone, so the order in which the two operands are
    // evaluated does not matter.
    return Unveil("/tmp", "rw").message() + " / " + UnveilBlock().message();
  });
  EXPECT_EQ(got, "the sandbox is already applied / the sandbox is already applied");
}

TEST_F(ConfinedChild, CreateLetterMakesTheDirectory) {
  // Neither "a" nor "b" exists yet, so both levels have to be made.
  const fsys::path made = root_ / "inside" / "a" / "b";
  std::string got = inChild([&] {
    ::umask(022);
    (void)Unveil(made.string(), "rwc");
    if (Error e = UnveilBlock(); !e.ok()) return e.message();
    // Succeeds only if the directory was made before its rule was added, since a path still
    // missing then gets no rule.
    return std::string(openOutcome((made / "file").string(), O_WRONLY | O_CREAT));
  });
  EXPECT_EQ(got, "ok");
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The umask 022 takes no bit from 0750, so the mode must come out whole: 0750 without the bits
  // 022 is still 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((root_ / "inside" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ConfinedChild, AFileWithTheCreateLetterFailsTheWholeApply) {
  // MkdirAll cannot make a directory of this file and its failure is ignored. The lookup then
  // finds a regular file, and the kernel refuses directory rights on it with EINVAL.
  const std::string file = (root_ / "inside" / "old").string();
  std::string got = inChild([&] {
    (void)Unveil((root_ / "inside").string(), "r");
    (void)Unveil(file, "c");
    Error e = UnveilBlock();
    // The rule for "inside" was already in the ruleset, but the ruleset is dropped unused:
    // no_new_privs is unset, outside files still open, and Unveil still takes paths because
    // applied stayed false.
    return e.message() + " nnp=" + std::to_string(noNewPrivs()) + " read-out=" +
           openOutcome((root_ / "outside" / "secret").string(), O_RDONLY) + " again=" +
           (!Unveil("/tmp", "r").ok() ? "refused" : "taken");
  });
  EXPECT_EQ(got, "landlock_add_rule " + file + ": invalid argument nnp=0 read-out=ok again=taken");
}

TEST_F(Sandbox, WithoutLandlockOnlyNoNewPrivs) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << testsupport::kThreadSanitizerSkip;
  std::string got = inChild([&] {
    // Changes only the child's copy of the override, so later cases in the test process still ask
    // the kernel.
    SetABIForTest(0);
    std::string r = Describe() + " | available=" + std::to_string(Available());
    (void)Unveil((root_ / "inside").string(), "rw");
    // Without Landlock the call returns success at once; a restart would have replaced this child
    // and its text would never arrive.
    r += " | reexec=" + (!ConfineAndReexec({"X=1"}).ok() ? std::string("failed") : std::string("returned"));
    if (Error e = UnveilBlock(); !e.ok()) return e.message();
    r += " | nnp=" + std::to_string(noNewPrivs());
    // Expected to be "ok": no_new_privs alone does not restrict access to files.
    r += " read-out=" + std::string(openOutcome((root_ / "outside" / "secret").string(), O_RDONLY));
    r += " | " + Applied();
    return r;
  });
  EXPECT_THAT(got, StartsWith("no landlock in this kernel | available=0 | reexec=returned | nnp=1 read-out=ok | "
                              "no landlock in this kernel, so no paths are confined; no_new_privs on 1 of 1 threads, "));
}

TEST_F(Landlocked, Describe) {
  // Runs in a child so that the two paths do not stay in the test process's state. They need not
  // exist, as Describe only counts what is registered.
  std::string got = inChild([&] {
    std::string r = Describe();
    (void)Unveil("/a", "r");
    (void)Unveil("/b", "r");
    return r + " | " + Describe();
  });
  const std::string abi = std::to_string(abiVersion());
  EXPECT_EQ(got, "landlock abi " + abi + " | landlock abi " + abi + ", 2 paths");
}

TEST_F(Landlocked, ConfineAndReexecRunsTheProgramOnceMoreConfined) {
  const std::string dir = (root_ / "inside").string();
  // The environment holds exactly these two entries, so the first image starts without a marker.
  auto [out, status] = run({SANDBOX_REEXEC_HELPER, dir}, {"PATH=/usr/bin:/bin", "ZEVRA_TEST_EXTRA=old"});
  EXPECT_EQ(status, 0) << out;
  // Two start lines are expected from one run: the first image prints nnp=0, then the image that
  // execve started prints nnp=1.
  EXPECT_EQ(out,
            "start confined= nnp=0\n"
            "start confined=1 nnp=1\n"
            "extra=yes\n"
            "inside=ok\n"
            "outside=denied\n"
            "unveil-after=the sandbox is already applied\n");
}

TEST_F(Landlocked, AStaleMarkerDoesNotLoop) {
  // Any value but "1" is no marker; the one added must be the one seen.
  auto [out, status] = run({SANDBOX_REEXEC_HELPER, (root_ / "inside").string()}, {"ZEVRA_SANDBOX_CONFINED=0"});
  EXPECT_EQ(status, 0) << out;
  // Exactly two start lines before "extra" mean a single restart. Had the old entry stayed in
  // front of the new one, the second image would again read 0.
  EXPECT_THAT(out, StartsWith("start confined=0 nnp=0\nstart confined=1 nnp=1\nextra=yes\n"));
}

// The marker alone makes ConfineAndReexec take the process for the restarted one, and the missing
// no_new_privs then turns it into an error. The flag is inherited through fork and exec, so the
// tests must themselves run without it for nnp=0 to hold.
TEST_F(Sandbox, AMarkerWithoutConfinementIsRefused) {
  auto [out, status] = run({SANDBOX_REEXEC_HELPER, (root_ / "inside").string()}, {"ZEVRA_SANDBOX_CONFINED=1"});
  EXPECT_EQ(status, 4);
  EXPECT_EQ(out, "start confined=1 nnp=0\nreexec: ZEVRA_SANDBOX_CONFINED is set but this process is not confined\n");
}

TEST_F(Sandbox, ReportFromThreadStatusFiles) {
  const fsys::path task = root_ / "task";
  // Writes a made-up status file in the kernel's form, so that thread states which are hard to
  // produce can be reported on.
  auto thread = [&](const std::string& tid, const std::string& nnp, const std::string& cap) {
    fsys::create_directories(task / tid);
    std::ofstream(task / tid / "status") << "Name:\tzevra-api\nCapInh:\t0000000000000000\nCapPrm:\t" << cap
                                         << "\nCapEff:\t0000000000000000\nNoNewPrivs:\t" << nnp << "\n";
  };
  // No thread directory exists yet, so no status is read, and the report must not claim a
  // confirmed result even with applied true.
  EXPECT_EQ(appliedReport(task.string(), true, 7, 3), "applied, but /proc is not readable so it cannot be confirmed here");
  // 0x3000 has bits 12 and 13 set, which the report counts as 2 capabilities.
  thread("100", "1", "0000000000003000");
  thread("101", "1", "0000000000003000");
  EXPECT_EQ(appliedReport(task.string(), true, 7, 3),
            "landlock abi 7, 3 paths, no_new_privs on 2 of 2 threads, 2 capabilities");
  // The blanks around 0 test the trimming. With no capabilities here and two on the others, the
  // report must give a range and the warning.
  thread("102", " 0 ", "0000000000000000");
  fsys::create_directories(task / "103");  // a thread that went away meanwhile
  EXPECT_EQ(appliedReport(task.string(), true, 7, 3),
            "landlock abi 7, 3 paths, no_new_privs on 2 of 3 threads, 0 to 2 capabilities (threads differ!)");
  EXPECT_EQ(appliedReport(task.string(), true, 0, 3),
            "no landlock in this kernel, so no paths are confined; no_new_privs on 2 of 3 threads, 0 to 2 capabilities "
            "(threads differ!)");
  // The ABI is 7 here, but applied is false, so neither it nor the paths may appear.
  EXPECT_EQ(appliedReport(task.string(), false, 7, 0),
            "not confined; no_new_privs on 2 of 3 threads, 0 to 2 capabilities (threads differ!)");
}

// --- The capability drop ---

// The capability and id lines of a status file, "CapEff 00000000000030e5",
// one a line, in the file's order.
std::string credentials(const std::string& status_path = "/proc/self/status") {
  std::ifstream in(status_path);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    // rfind with start 0 can match only at the beginning, so it tests for the prefix "Cap".
    if (key.rfind("Cap", 0) != 0 && key != "Uid" && key != "Gid") continue;
    std::string value = line.substr(colon + 1);
    // Takes off the leading tab only; the four numbers of a Uid or Gid line keep the tabs between
    // them.
    value.erase(0, value.find_first_not_of(" \t"));
    out += key + " " + value + "\n";
  }
  return out;
}

// One line of credentials(): "CapPrm" gives "00000000000030e5".
std::string field(const std::string& creds, const std::string& key) {
  // The key is searched with its trailing space, as credentials() writes it, so that the value
  // begins right behind the match.
  const size_t at = creds.find(key + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  return creds.substr(start, creds.find('\n', start) - start);
}

// What a forked child saw around its drop: its credentials before and
// after, and the drop's error text ("ok" for none).
struct dropped {
  std::string before, error, after;
};

// Splits the three parts a child wrote, separated by lines "--".
dropped parseDropped(const std::string& text) {
  dropped d;
  // The order is the order in which the child writes them. For "B\n--\nok\n--\nA\n", before
  // becomes "B\n", error "ok" and after "A\n".
  std::string* parts[] = {&d.before, &d.error, &d.after};
  size_t at = 0;
  for (std::string* part : parts) {
    const size_t end = text.find("--\n", at);
    *part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Without a further separator the rest of the text belongs to this part and the later parts
    // stay empty, as when the child died early.
    if (end == std::string::npos) break;
    // Steps over the three characters of the separator.
    at = end + 3;
  }
  if (!d.error.empty() && d.error.back() == '\n') d.error.pop_back();
  return d;
}

// Changes the calling process's capabilities with libcap before a drop:
// takes from permitted (and so effective) the numbers in take, clears
// effective when lower is set, adds the numbers in inheritable, then raises
// the numbers in ambient. Gives the first failure's text.
std::string prepare(const std::vector<int>& take, bool lower, const std::vector<int>& inheritable,
                    const std::vector<int>& ambient) {
  cap_t c = cap_get_proc();
  if (c == nullptr) return "cap_get_proc failed";
  for (int n : take) {
    const cap_value_t v = n;
    cap_set_flag(c, CAP_PERMITTED, 1, &v, CAP_CLEAR);
    // Effective must lose the capability too, because the kernel refuses a set in which it holds
    // more than permitted does.
    cap_set_flag(c, CAP_EFFECTIVE, 1, &v, CAP_CLEAR);
  }
  if (lower) cap_clear_flag(c, CAP_EFFECTIVE);
  for (int n : inheritable) {
    const cap_value_t v = n;
    cap_set_flag(c, CAP_INHERITABLE, 1, &v, CAP_SET);
  }
  const int set = cap_set_proc(c);
  cap_free(c);
  if (set != 0) return std::string("cap_set_proc: ") + std::strerror(errno);
  // Comes after cap_set_proc, since the kernel raises an ambient capability only when it is
  // already both permitted and inheritable.
  for (int n : ambient) {
    if (cap_set_ambient(n, CAP_SET) != 0) return std::string("cap_set_ambient: ") + std::strerror(errno);
  }
  return "";
}

// Runs prepare, then DropTo(keep), in a child of its own.
dropped dropInChild(const std::vector<int>& keep, const std::vector<int>& take = {}, bool lower = false,
                    const std::vector<int>& inheritable = {}, const std::vector<int>& ambient = {}) {
  return parseDropped(inChild([&] {
    const std::string failed = prepare(take, lower, inheritable, ambient);
    // Puts the failure into the middle part, so it reaches the caller as the error text and cannot
    // be mistaken for a drop that worked.
    if (!failed.empty()) return "--\nprepare: " + failed + "\n--\n";
    // Taken after prepare, so that a difference between before and after comes from DropTo alone.
    const std::string before = credentials();
    Error err = DropTo(keep);
    return before + "--\n" + (err.ok() ? "ok" : err.message()) + "\n--\n" + credentials();
  }));
}

// The drop runs in a child that starts as root: the capabilities its cases
// name must be held, which a confined container may not grant.
class DropToAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping capabilities needs a process that holds them: run as root";
    const uint64_t held = std::strtoull(field(credentials(), "CapPrm").c_str(), nullptr, 16);
    // Bits 0 to 2 and 5 to 7 make 0xe7, and bits 12 and 13 make 0x3000. All of them must be held,
    // not just some, hence the comparison with the whole mask.
    constexpr uint64_t kNamed = 0x30e7;  // 0, 1, 2, 5, 6, 7, 12, 13
    if ((held & kNamed) != kNamed) GTEST_SKIP() << "this root lacks capabilities the cases name (CapPrm " << held << ")";
  }
};

TEST_F(DropToAsRoot, KeepsTheListedCapabilitiesOnly) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << testsupport::kThreadSanitizerSkip;
  // In the first case the kept bits 0, 2, 5, 6 and 7 make 0xe5, and 12 and 13 add 0x3000, giving
  // 30e5. Of the inheritable 0, 1 and 12 only 0 and 12 are kept, which is 1001, and of the ambient
  // 1 and 12 only 12, which is 1000.
  struct {
    const char* name;
    // keep goes to DropTo; take is removed beforehand, to show that a listed capability which is
    // no longer permitted does not come back.
    std::vector<int> keep, take;
    bool lower;
    std::vector<int> inheritable, ambient;
    const char* eff;  // and permitted
    const char* inh;
    const char* amb;
  } cases[] = {
      // The master's seven; CAP_DAC_OVERRIDE (1) leaves every set, the
      // ambient one too, and so does everything of 32 and above.
      {"master", {0, 7, 6, 12, 13, 5, 2}, {}, false, {0, 1, 12}, {1, 12}, "00000000000030e5", "0000000000001001",
       "0000000000001000"},
      {"nothing kept", {}, {}, false, {0, 12}, {12}, "0000000000000000", "0000000000000000", "0000000000000000"},
      {"permitted but not effective becomes effective", {12, 13}, {}, true, {}, {}, "0000000000003000",
       "0000000000000000", "0000000000000000"},
      {"a capability not permitted now stays out", {12, 13}, {13}, false, {}, {}, "0000000000001000",
       "0000000000000000", "0000000000000000"},
      {"a negative number keeps nothing", {-1, 5}, {}, false, {}, {}, "0000000000000020", "0000000000000000",
       "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const dropped d = dropInChild(c.keep, c.take, c.lower, c.inheritable, c.ambient);
    // Ends the whole test at the first failed drop, since the sets compared below would mean
    // nothing without it.
    ASSERT_EQ(d.error, "ok") << d.before;
    EXPECT_EQ(field(d.after, "CapEff"), c.eff);
    // The same value as effective: what is kept is both permitted and in force, even where prepare
    // had cleared effective.
    EXPECT_EQ(field(d.after, "CapPrm"), c.eff);
    EXPECT_EQ(field(d.after, "CapInh"), c.inh);
    // The kernel takes a capability out of the ambient set as soon as it leaves the permitted or
    // the inheritable one.
    EXPECT_EQ(field(d.after, "CapAmb"), c.amb);
    // The bounding set and the ids are not the drop's business.
    EXPECT_EQ(field(d.after, "CapBnd"), field(d.before, "CapBnd"));
    // Real, effective, saved and file-system id, in that order; all four must still be root's.
    EXPECT_EQ(field(d.after, "Uid"), "0\t0\t0\t0");
    EXPECT_EQ(field(d.after, "Gid"), "0\t0\t0\t0");
  }
}

TEST_F(DropToAsRoot, AnotherThreadStopsTheDropBeforeAnyChange) {
  const std::string got = inChild([] {
    int p[2];
    if (::pipe(p) != 0) return std::string("pipe failed");
    // Blocks on the pipe until the checks are done, so that DropTo finds two threads.
    std::thread other([fd = p[0]] {
      char c;
      (void)!::read(fd, &c, 1);
    });
    const std::string task = "/proc/self/task/";
    const std::string before = credentials();
    Error err = DropTo({0});
    // On any other result the text carries DropTo's own message, so the failed comparison below
    // shows what happened.
    std::string out = Is(err, ErrNotEveryThread) ? "not every thread" : "got: " + err.message();
    if (credentials() != before) out += "; this thread changed";
    // Every thread still holds what it held.
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (struct dirent* de = ::readdir(d)) {
        if (de->d_name[0] == '.') continue;
        // Capabilities belong to a thread and not to the process, so each thread's own status file
        // is compared. Both threads started with the same sets, which lets one text serve for
        // both.
        if (credentials(task + de->d_name + "/status") != before) out += std::string("; thread changed: ") + de->d_name;
      }
      ::closedir(d);
    }
    (void)!::write(p[1], "x", 1);
    other.join();
    return out;
  });
  EXPECT_EQ(got, "not every thread");
}

// Needs no root: whatever the process holds, even nothing, must be the same afterwards.
TEST(DropTo, RefusalsChangeNothing) {
  // 32 is the lowest number refused. In the second case valid numbers come before the bad one, so
  // a drop that worked through the list as it went would show up as a change.
  struct {
    std::vector<int> keep;
    const char* error;
  } cases[] = {
      {{32}, "capability 32 is outside the first word"},
      {{0, 7, 40}, "capability 40 is outside the first word"},
  };
  for (const auto& c : cases) {
    const dropped d = dropInChild(c.keep);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.after, d.before);
  }
}

TEST(DropTo, WithoutCapabilitiesNothingChanges) {
  const dropped d = parseDropped(inChild([] {
    // Root gives every capability up with its ids.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return std::string("--\nsetresuid failed\n--\n");
    // Taken after the change of ids, so the loss of root's capabilities is not counted as DropTo's
    // doing.
    const std::string before = credentials();
    Error err = DropTo({0, 7, 6, 12, 13, 5, 2});
    return before + "--\n" + (err.ok() ? "ok" : err.message()) + "\n--\n" + credentials();
  }));
  // A process may hold capabilities without being root, and then this case would not test what it
  // is meant to; it stops here with that message.
  ASSERT_EQ(field(d.before, "CapPrm"), "0000000000000000") << "this process holds capabilities without root";
  EXPECT_EQ(d.error, "ok");
  EXPECT_EQ(d.after, d.before);
}

TEST(Timezone, AbbreviationInForce) {
  // A child keeps the changed TZ away from the other tests.
  std::string got = inChild([] {
    ::setenv("TZ", "UTC", 1);
    // The second call, with another TZ in the same process, must give the new zone and not the one
    // loaded here.
    std::string r = PreloadTimezone();
    ::setenv("TZ", "ZVT-3", 1);
    return r + " " + PreloadTimezone();
  });
  // "ZVT-3" is a POSIX rule: the zone is called ZVT and lies three hours east of UTC. It needs no
  // zone file, so the result does not depend on the machine.
  EXPECT_EQ(got, "UTC ZVT");
}

}  // namespace
}  // namespace zevra::sandbox
