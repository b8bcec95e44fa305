/*
 * Exercises how an uploaded release archive is unpacked under WorkDir/staged, described, and
 * compared with the installed programs. A typical test builds a list of entries with release(),
 * changes one thing, and passes it to the fixture's stage(), which packs the list, writes it to a
 * file and calls Stage on the open descriptor. Refusals are checked by their exact message in most
 * places, and by the absence of the staged directory. The tests share cfg_ with the code under
 * test, so a limit changed in a test stays in force for the later calls of that test.
 */
#include "internal/upgrade/stage.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"
#include "internal/upgrade/testrelease.h"

namespace zevra::upgrade {
namespace {

using testing::Entry;
using testing::gzipOf;
using testing::release;
using testing::sha;
using testing::tarOf;

using StageTest = testing::UpgradeTest;

TEST_F(StageTest, StagesAndDescribesARelease) {
  const std::string r = "zevra-1.180.0/";
  // This comes to 14 + 10 + 120 + 3 = 147 bytes, over the 100 a tar header can hold, so tarOf puts
  // the full name in a PAX record.
  const std::string long_name = r + "share/web/" + std::string(120, 'l') + ".js";
  Result<Release> rel = stage(release({
      {r + "share/web/old-style.css", "css", '\0', 04755},  // old type flag, set-user-ID dropped
      {r + "share/link", "", '2', 0777, "/etc/passwd"},    // links are skipped
      {long_name, "long"},
      {"zevra-2.0/bin/x", "ignored"},
  }));
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(rel->Version, "1.180.0");
  EXPECT_EQ(rel->Root, cfg_.WorkDir + "/staged/zevra-1.180.0");
  // The names are expected in sorted order, not archive order: release() writes zevractl first,
  // but '-' sorts before 'c'.
  EXPECT_EQ(rel->Binaries, (std::vector<std::string>{"zevra-api", "zevra-masterd", "zevractl"}));
  // Five of the release plus the three added files that were written; the link was not.
  EXPECT_EQ(rel->Files, 8);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link left in its place could not pass for a
  // regular file.
  ASSERT_EQ(::lstat((rel->Root + "/share/web/old-style.css").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-ID and sticky bits beside the permissions, so 04755 has to arrive as
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // symlink_status does not follow the link, so the result does not depend on whether /etc/passwd
  // exists.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rel->Root + "/share/link")));
  EXPECT_TRUE(std::filesystem::exists(cfg_.WorkDir + "/staged/" + long_name));
  // Root is absent from the JSON, so the staging path is not part of what is reported.
  EXPECT_EQ(*base::json::Marshal(*rel), R"({"version":"1.180.0","binaries":["zevra-api","zevra-masterd","zevractl"],"files":8})");

  // Staged gets no archive, only the configuration, so it must find the release again from what
  // the first call left on disk.
  Result<Release> again = Staged(cfg_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Binaries, rel->Binaries);
}

// The true passed to stage() selects GNU long-name entries in place of PAX records for the
// 170-byte name. The second entry shows that a ".." which stays inside the release is resolved by
// name: share/a/../b becomes share/b, and no share/a directory is made on the way.
TEST_F(StageTest, GnuLongNamesAndDotDotInsideAreUnpacked) {
  const std::string r = "zevra-1.180.0/";
  const std::string long_name = r + "share/" + std::string(150, 'g');
  Result<Release> rel = stage(release({{long_name, "g"}, {r + "share/a/../b", "b"}}), true);
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_TRUE(std::filesystem::exists(cfg_.WorkDir + "/staged/" + long_name));
  EXPECT_TRUE(std::filesystem::exists(rel->Root + "/share/b"));
  EXPECT_FALSE(std::filesystem::exists(rel->Root + "/share/a"));
}

TEST_F(StageTest, EntriesOutsideTheStagingDirectoryRefuseTheArchive) {
  // The first two names climb out, the second only after its "a/.." is resolved, and the third is
  // absolute. "..x" has no parent step, yet it is expected to be refused with the same message.
  for (const char* name : {"../x", "a/../../x", "/etc/x", "..x"}) {
    SCOPED_TRACE(name);
    Result<Release> rel = stage(release({{name, "evil"}}));
    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.error().message(), base::format::Format(
                                         "the release contains %q, which would write outside the staging directory", name));
    EXPECT_TRUE(stagedEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir_.File("x")));
  }
}

TEST_F(StageTest, RefusalsLeaveNothingStaged) {
  const std::string r = "zevra-1.180.0/";
  // Picks an architecture this machine does not have, so the foreign ARCH case holds wherever the
  // test runs: arm64 gives amd64, anything else gives arm64.
  const std::string other = MachineArch() == "arm64" ? "amd64" : "arm64";
  // Drops the entries whose path begins with the given name, so "bin" removes all three programs
  // at once. The manifest still lists them, so the expected "has no bin" message also shows that
  // the layout is checked before the manifest.
  auto without = [&](const std::string& name) {
    std::vector<Entry> e;
    for (Entry& x : release()) {
      if (x.name.rfind(r + name, 0) != 0) e.push_back(x);
    }
    return e;
  };
  // Replaces the whole manifest, where the second argument of release() can only add lines to a
  // valid one.
  auto manifestOnly = [&](const std::string& manifest) {
    std::vector<Entry> e = without("MANIFEST.sha256");
    e.push_back({r + "MANIFEST.sha256", manifest});
    return e;
  };
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string want;
  };
  // Each archive departs from a good release in one respect, and the exact message shows which
  // check stopped it. The capitals case uses the right digest in upper case, so digests are
  // compared as lower-case text. In the last case no line counts as a file: one names the manifest
  // itself, one is blank, and one has a single space after the digest where two are needed.
  const std::vector<Case> cases = {
      {"no release directory", {{"release-1/bin/x", "x"}},
       "that does not look like a zevra release: no zevra-<version> directory inside it"},
      {"no bin", without("bin"), "that release has no bin, so it is not one this zevra can install"},
      {"no share", without("share"), "that release has no share, so it is not one this zevra can install"},
      {"no install.sh", without("install.sh"), "that release has no install.sh, so it is not one this zevra can install"},
      {"no manifest", without("MANIFEST.sha256"),
       "that release has no MANIFEST.sha256, so it is not one this zevra can install"},
      {"foreign ARCH", release({{r + "ARCH", other + "\n"}}),
       "that release was built for " + other + " and this machine is " + std::string(MachineArch()) +
           ", so its programs would not start. Nothing has been installed"},
      {"link named in the manifest", release({{r + "bin/link", "", '2', 0777, "zevractl"}}, sha("ctl v2") + "  bin/link\n"),
       "bin/link is named in the manifest and missing from the release"},
      {"wrong checksum", release({}, sha("other") + "  install.sh\n"),
       "install.sh does not match its checksum -- the upload is damaged"},
      {"checksum in capitals", manifestOnly([&] {
         std::string s = sha("ctl v2");
         for (char& c : s) c = static_cast<char>(toupper(c));
         return s;
       }() + "  bin/zevractl\n"),
       "bin/zevractl does not match its checksum -- the upload is damaged"},
      // A file outside the release, its checksum right: never read.
      {"manifest naming a file outside", release({}, sha("outside") + "  share/../../../../outside.txt\n"),
       "the manifest names \"share/../../../../outside.txt\", which is outside the release"},
      {"manifest that checks nothing",
       manifestOnly(sha("x") + "  MANIFEST.sha256\n\n" + sha("ctl v2") + " bin/zevractl\n"),
       "the manifest lists no files, so nothing was checked"},
  };
  // From the staged release, share/../../../.. climbs through the release, staged and work
  // directories to the test's own directory, where this file lies. It exists and its digest
  // matches, so only the check on the name can refuse it.
  ASSERT_TRUE(base::fs::WriteFile(dir_.File("outside.txt"), "outside", 0600).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Release> rel = stage(c.entries);
    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.error().message(), c.want);
    EXPECT_TRUE(stagedEmpty());
  }
}

// A bin directory that is present but empty passes the layout check and fails later, with a
// message of its own. The ARCH file names this machine and ends in a newline, which must not spoil
// the comparison.
TEST_F(StageTest, EmptyBinAndArchAccepted) {
  const std::string r = "zevra-1.180.0/";
  std::vector<Entry> e = {{r + "bin/", "", '5'},
                          {r + "share/x", "x"},
                          {r + "install.sh", "#!/bin/sh\n"},
                          {r + "ARCH", std::string(MachineArch()) + "\n"},
                          {r + "MANIFEST.sha256", sha("x") + "  share/x\n"}};
  Result<Release> rel = stage(e);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(), "that release contains no binaries");

  // The manifest names only share/x, so this also shows that a file it does not list, here the
  // program itself, is no reason to refuse.
  e.push_back({r + "bin/zevractl", "ctl"});
  rel = stage(e);
  EXPECT_TRUE(rel.ok()) << rel.error().message();
}

TEST_F(StageTest, NotGzipAndTheTwoLimits) {
  // tarOf returns a string, so this picks the stage() overload that writes the bytes as they are,
  // without compressing them.
  Result<Release> rel = stage(tarOf(release()));
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(), "that is not a gzipped tarball: gzip: invalid header");

  // Contents of exactly the limit are accepted, one byte more is refused.
  const std::string r = "zevra-1.180.0/";
  // The sum covers file contents only, not headers or padding. It is 46 bytes of programs, page
  // and script, 332 of manifest and 100 of pad, 478 in all, so the 101-byte pad makes 479 and goes
  // over.
  int64_t exact = 0;
  for (const Entry& e : release({{r + "pad", std::string(100, 'p')}})) exact += static_cast<int64_t>(e.content.size());
  cfg_.ContentLimit = exact;
  rel = stage(release({{r + "pad", std::string(100, 'p')}}));
  EXPECT_TRUE(rel.ok()) << rel.error().message();
  rel = stage(release({{r + "pad", std::string(101, 'p')}}));
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(),
            base::format::Format("that is larger than %d bytes and was refused, not truncated", exact));
  // The accepted archive just before had left a staged release, so this shows that a refused
  // upload also clears the earlier one. The read-only storage test expects the opposite for a
  // storage failure.
  EXPECT_TRUE(stagedEmpty());

  // A compressed stream longer than the read limit ends early for the reader.
  cfg_.ContentLimit = kContentLimit;
  const std::string gz = gzipOf(tarOf(release()));
  // The gzip trailer takes the last 8 bytes, so cutting 20 also removes compressed data.
  cfg_.ReadLimit = static_cast<int64_t>(gz.size()) - 20;
  rel = stage(gz);
  ASSERT_FALSE(rel.ok());
  // The early end must be reported as something other than the content limit, which is why the
  // default ContentLimit was put back first.
  EXPECT_EQ(rel.error().message().find("that is larger"), std::string::npos) << rel.error().message();
  EXPECT_TRUE(stagedEmpty());
}

TEST_F(StageTest, PlanComparesWithWhatIsInstalled) {
  // A failed ASSERT in this lambda leaves only the lambda. The failure is recorded, but the test
  // body runs on.
  auto install = [&](const std::string& name, const std::string& content) {
    ASSERT_TRUE(base::fs::WriteFile(cfg_.SbinDir + "/" + name, content, 0755).ok());
  };
  // only-installed.js is in no release, so the "nothing" case also proves that an extra installed
  // file does not count as a change.
  auto web = [&](const std::string& content) {
    std::filesystem::create_directories(cfg_.ShareDir + "/web");
    ASSERT_TRUE(base::fs::WriteFile(cfg_.ShareDir + "/web/index.html", content, 0644).ok());
    ASSERT_TRUE(base::fs::WriteFile(cfg_.ShareDir + "/web/only-installed.js", "x", 0644).ok());
  };
  struct Case {
    std::string what;
    // An empty api means that zevra-api is not installed at all.
    std::string ctl, api, master, page;
    std::string json;
  };
  // zevra-api alone asks for its own restart, while a changed zevra-masterd sets full and leaves
  // restart null, even when zevra-api changed too. A changed share sets web_only, with or without
  // zevractl. Empty lists are encoded as null.
  const std::vector<Case> cases = {
      {"nothing", "ctl v2", "api v2", "master v2", "<html>v2</html>",
       R"({"changed":null,"restart":null,"full":false,"web_only":false})"},
      {"zevractl only", "ctl v1", "api v2", "master v2", "<html>v2</html>",
       R"({"changed":["bin/zevractl"],"restart":null,"full":false,"web_only":false})"},
      {"zevractl and share", "ctl v1", "api v2", "master v2", "<html>v1</html>",
       R"({"changed":["bin/zevractl","share/"],"restart":null,"full":false,"web_only":true})"},
      {"zevra-api", "ctl v2", "api v1", "master v2", "<html>v2</html>",
       R"({"changed":["bin/zevra-api"],"restart":["zevra-api"],"full":false,"web_only":false})"},
      {"zevra-masterd and zevra-api", "ctl v2", "api v1", "master v1", "<html>v2</html>",
       R"({"changed":["bin/zevra-api","bin/zevra-masterd"],"restart":null,"full":true,"web_only":false})"},
      {"share only", "ctl v2", "api v2", "master v2", "<html>v1</html>",
       R"({"changed":["share/"],"restart":null,"full":false,"web_only":true})"},
      {"a program not installed", "ctl v2", "", "master v2", "<html>v2</html>",
       R"({"changed":["bin/zevra-api"],"restart":["zevra-api"],"full":false,"web_only":false})"},
  };
  // One staged release serves every case, since only the installed side varies.
  Result<Release> rel = stage(release());
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the zevra-api of an earlier case would remain and the "not installed" case
    // would compare against it. ShareDir needs no clearing because web() overwrites both of its
    // files.
    std::filesystem::remove_all(cfg_.SbinDir);
    std::filesystem::create_directories(cfg_.SbinDir);
    install("zevractl", c.ctl);
    if (!c.api.empty()) install("zevra-api", c.api);
    install("zevra-masterd", c.master);
    web(c.page);
    Result<Plan> plan = PlanFor(cfg_, *rel);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(*base::json::Marshal(*plan), c.json);
  }
}

TEST_F(StageTest, StorageProblems) {
  // EROFS must be recognisable as ErrReadOnly through errors::Is, not only by its text, and it
  // gets the advice about the card or disk.
  const Error ro = internal::storageProblem("/x", base::fs::PathError("open", "/x/f", EROFS));
  EXPECT_TRUE(base::errors::Is(ro, ErrReadOnly));
  EXPECT_EQ(ro.message(),
            "the machine's storage cannot be written to (/x: open /x/f: read-only file system): nothing was changed. "
            "This is usually a failing SD card or disk: restart the machine, and if it happens again, replace the card "
            "and restore a backup");
  // A permission error has another cause, so it must not match ErrReadOnly or suggest replacing
  // the card.
  const Error other = internal::storageProblem("/x", base::fs::PathError("open", "/x/f", EACCES));
  EXPECT_FALSE(base::errors::Is(other, ErrReadOnly));
  EXPECT_EQ(other.message(), "/x cannot be written to, so nothing was changed: open /x/f: permission denied");
}

// A read-only SbinDir, made in a mount namespace of a child process, refuses
// the upload with the storage sentence and keeps the release staged before.
TEST_F(StageTest, ReadOnlyStorageKeepsTheEarlierRelease) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // This is the earlier release that must survive the failed upload below.
  ASSERT_TRUE(stage(release()).ok());
  const std::string path = dir_.File("second.tar.gz");
  ASSERT_TRUE(base::fs::WriteFile(path, gzipOf(tarOf(release())), 0600).ok());
  // The child has its own copy of the test state, so assertions made there would not reach this
  // process. It sends its outcome back as text through the pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child leaves through _exit, so the fixture's teardown and the rest of the test run do not
  // happen a second time there.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string msg;
    // The order matters. The new namespace comes first, then private propagation, so that later
    // mounts do not reach the parent. SbinDir is bound onto itself to become a mount point, and
    // only then can it be remounted read-only. The chain stops at the first failure, so errno
    // belongs to that step.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(cfg_.SbinDir.c_str(), cfg_.SbinDir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, cfg_.SbinDir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      msg = "skip: " + std::string(std::strerror(errno));
    } else {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Result<Release> r = Stage(cfg_, fd);
      // The prefix carries the errors::Is result across the pipe, since the parent sees only text.
      msg = r.ok() ? "staged" : (base::errors::Is(r.error(), ErrReadOnly) ? "ro: " : "other: ") + r.error().message();
    }
    (void)!::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[4096];
  // The parent has closed its own write end, so read returns 0 once the child is gone. Draining
  // the pipe before waitpid means the child cannot block on a full one.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (msg.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no mount namespace here: " << msg;
  // Only the start is compared: the kind of error, the sentence and the directory it names.
  EXPECT_EQ(msg.rfind("ro: the machine's storage cannot be written to (" + cfg_.SbinDir + ": ", 0), 0u) << msg;
  Result<Release> kept = Staged(cfg_);
  EXPECT_TRUE(kept.ok()) << kept.error().message();
}

}  // namespace
}  // namespace zevra::upgrade
