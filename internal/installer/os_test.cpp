/*
 * Tests the updates job from its text helpers up to the whole run. Some tests call a helper on
 * fixed text; MachineTree builds a /boot and a /proc in a temporary folder and points an OSConfig
 * at them. OSJob adds a shell script in apt-get's place and a Local that runs it. Tests steer the
 * script through files in that folder, and it logs its calls to apt.log, so the answer, the
 * progress and the commands can each be checked.
 */
#include "internal/installer/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

// Covers the two steps the search for a newer kernel rests on: cutting a release into version and
// flavour, then ordering by the version's numbers.
TEST(Kernels, SplitAndOrder) {
  const struct {
    const char* release;
    const char* version;
    const char* flavour;
  } splits[] = {
      {"6.1.0-18-amd64", "6.1.0-18", "amd64"},
      {"6.1.0-18-cloud-amd64", "6.1.0-18", "cloud-amd64"},
      {"6.1.0-18-rt-amd64", "6.1.0-18", "rt-amd64"},
      {"6.1.0", "6.1.0", ""},
      {"6.1.0--amd64", "6.1.0", "-amd64"},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(splitKernel(c.release), (std::pair<std::string, std::string>(c.version, c.flavour))) << c.release;
  }
  // The second row gives {6,1,0,9} against {6,1,0,10}, so -1; a comparison by bytes would say the
  // opposite, since '9' is above '1'.
  const struct {
    const char* a;
    const char* b;
    int want;
  } orders[] = {
      {"6.1.0-18-amd64", "6.1.0-17-amd64", 1},
      {"6.1.0-9-amd64", "6.1.0-10-amd64", -1},
      {"6.1.0-18-amd64", "6.1.0-18-amd64", 0},
      {"6.1.0.1-amd64", "6.1.0-amd64", 1},  // a fourth number after three equal ones
      {"6.1.0-18-amd64", "6.1.0-18-cloud-amd64", -1},  // the same numbers: bytes decide
      {"6.1.99999999999999999999-1-amd64", "6.1.99999999999999999998-1-amd64", 1},  // both saturate; bytes
      {"6.1.99999999999999999999-1-amd64", "6.1.9223372036854775806-1-amd64", 1},
  };
  // Checks both directions, since newestKernel could pick a different file by listing order if
  // swapping the arguments did not flip the sign.
  for (const auto& c : orders) {
    EXPECT_EQ(compareKernel(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(compareKernel(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
  // The twenty nines end at the largest 64-bit value instead of wrapping, and the x before the 7
  // is skipped like a separator.
  EXPECT_EQ(numbers("6.1.99999999999999999999-x7"),
            (std::vector<int64_t>{6, 1, std::numeric_limits<int64_t>::max(), 7}));
}

TEST(Inst, PlannedUpdates) {
  // The indented line must still be read, since lines are trimmed first. The "Conf" line repeats a
  // package already listed and must not count twice; the last line has no parenthesis and is
  // dropped.
  const std::string out =
      "Reading package lists...\n"
      "Inst libssl3 [3.0.11-1~deb12u1] (3.0.11-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"
      "   Inst linux-image-6.1.0-20-amd64 (6.1.0-20 Debian:12/stable [amd64])\n"
      "Conf libssl3 (3.0.11-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"
      "Inst broken-line\n";
  const std::vector<OSPackage> plan = parseInst(out);
  // Asserted, so a wrong count ends the test before the JSON is compared.
  ASSERT_EQ(plan.size(), 2u);
  // The kernel has no bracketed version on its line, so From is empty and "from" is missing from
  // its JSON.
  EXPECT_EQ(*json::Marshal(plan),
            R"([{"name":"libssl3","from":"3.0.11-1~deb12u1","to":"3.0.11-1~deb12u2"},)"
            R"({"name":"linux-image-6.1.0-20-amd64","to":"6.1.0-20"}])");
}

// Walks the summary through none, one and several updates, with the later parts appended by "; "
// when they apply.
TEST(Summary, AndLastLines) {
  OSResult r;
  EXPECT_EQ(summary(r), "nothing to update");
  r.Restart.Needed = true;
  EXPECT_EQ(summary(r), "nothing to update; a restart is needed");
  r.Installed = {{"a", "", "1"}};
  r.Restart.Needed = false;
  EXPECT_EQ(summary(r), "1 update installed");
  r.Installed.push_back({"b", "", "1"});
  r.Removed = {{"linux-image-6.1.0-17-amd64", "6.1.0-17", ""}};
  r.Restart.Needed = true;
  EXPECT_EQ(summary(r), "2 updates installed; 1 old kernel packages removed; a restart is needed");

  EXPECT_EQ(lastLines("one\ntwo\nthree\nfour\n", Error()), "two three four");
  // Output wins over the error when there is some; the next case has blanks alone, and the error's
  // message takes their place.
  EXPECT_EQ(lastLines("  only  \n", Error::New("exit status 100")), "only");
  EXPECT_EQ(lastLines(" \n", Error::New("exit status 100")), "exit status 100");
}

// A machine's /boot and /proc, as the restart check reads them.
class MachineTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("boot"));
    std::filesystem::create_directories(dir_.File("proc/sys/kernel"));
    // Filled by position, the proc path first, so the order of OSConfig's members matters here.
    cfg_ = {dir_.File("proc"), dir_.File("boot")};
  }
  // Creates the parent folders as needed. Writing a name again replaces its text, which tests use
  // to change the running kernel or the failing step halfway. A failed ASSERT_TRUE leaves just
  // this helper, not the test that called it.
  void file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.File(name)).parent_path());
    ASSERT_TRUE(base::fs::WriteFile(dir_.File(name), text, 0644).ok());
  }
  // Ends comm with a line feed, as the kernel does, so the trimming of names is exercised too.
  void process(int pid, const std::string& comm, const std::string& maps) {
    file("proc/" + std::to_string(pid) + "/comm", comm + "\n");
    file("proc/" + std::to_string(pid) + "/maps", maps);
  }
  // Empty files are enough, because newestKernel reads their names and not their content.
  void kernels(std::initializer_list<const char*> releases) {
    for (const char* r : releases) file(std::string("boot/vmlinuz-") + r, "");
  }

  testsupport::TempDir dir_{"os-tree"};
  OSConfig cfg_;
};

TEST_F(MachineTree, TheNewestKernelOfTheRunningFlavour) {
  // Sorted as text, 6.1.0-9-amd64 would come last of its flavour; by number 6.1.0-20-amd64 wins.
  kernels({"6.1.0-17-amd64", "6.1.0-20-amd64", "6.1.0-9-amd64", "6.1.0-30-cloud-amd64"});
  // A higher version in a file without the "vmlinuz-" prefix must not count as an installed
  // kernel.
  file("boot/config-6.1.0-40-amd64", "");
  EXPECT_EQ(newestKernel(cfg_.Boot, "6.1.0-18-amd64"), "6.1.0-20-amd64");
  EXPECT_EQ(newestKernel(cfg_.Boot, "6.1.0-18-cloud-amd64"), "6.1.0-30-cloud-amd64");
  // Unknown running release: every flavour counts.
  EXPECT_EQ(newestKernel(cfg_.Boot, ""), "6.1.0-30-cloud-amd64");
  // A folder that cannot be listed gives no entries, and so no kernel.
  EXPECT_EQ(newestKernel(dir_.File("nowhere"), "6.1.0-18-amd64"), "");
}

TEST_F(MachineTree, ProgramsOnDeletedLibraries) {
  // The fields of a map line ahead of its path; they hold no slash, on which finding the path
  // depends.
  const std::string lib = "7f00-7f10 r-xp 00000000 08:01 1234   ";
  // Processes 1 and 22 share a name, which must come out once.
  process(1, "nginx", lib + "/usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)\n");
  process(22, "nginx", lib + "/usr/lib/x86_64-linux-gnu/libcrypto.so.3 (deleted)\n");
  // The first library is still in place; the second map line is the one that counts, so the
  // reading must go on past the first.
  process(3, "sshd", lib + "/usr/lib/libc.so.6\n" + lib + "/lib/x86_64-linux-gnu/libpam.so.0.85.1 (deleted)\n");
  // Neither path starts with /usr/lib/ or /lib/, so deleted files in /opt and /usr/local do not
  // count.
  process(4, "opt", lib + "/opt/tool/lib/libx.so (deleted)\n" + lib + "/usr/local/lib/liby.so (deleted)\n");
  process(5, "data", lib + "/usr/lib/locale/archive (deleted)\n");
  // The first line is 70000 bytes, over the limit of 65536, so reading stops there and the deleted
  // library after it is not seen.
  process(6, "long", std::string(70000, 'x') + "\n" + lib + "/usr/lib/libz.so (deleted)\n");
  // "self" does not begin with a digit, so it is not taken for a process even though its map would
  // match.
  file("proc/self/maps", lib + "/usr/lib/libz.so (deleted)\n");
  EXPECT_EQ(programsOnOldLibraries(cfg_.Proc), (std::vector<std::string>{"nginx", "sshd"}));
}

TEST_F(MachineTree, RestartNeeded) {
  kernels({"6.1.0-18-amd64", "6.1.0-20-amd64", "6.1.0-40-cloud-amd64"});
  // No osrelease exists yet. Without a running release to compare with, the newer files in boot
  // give no reason to restart.
  OSRestart r = restartNeeded(cfg_);
  EXPECT_EQ(*json::Marshal(r), R"({"needed":false})");

  file("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // 6.1.0-20-amd64 is newer and of the same flavour; the higher 6.1.0-40-cloud-amd64 is passed
  // over.
  EXPECT_EQ(*json::Marshal(restartNeeded(cfg_)),
            R"({"needed":true,"kernel":"6.1.0-20-amd64","running":"6.1.0-18-amd64"})");
  file("proc/sys/kernel/osrelease", "6.1.0-20-amd64\n");
  // The newest kernel is now the running one. The comparison is strict, so "kernel" is left out
  // and no restart is needed.
  EXPECT_EQ(*json::Marshal(restartNeeded(cfg_)), R"({"needed":false,"running":"6.1.0-20-amd64"})");
}

// The whole job with an apt-get of the test's own: it logs its calls,
// plans two updates, writes apt's status lines on descriptor 3, proposes
// the running kernel and an old one for removal, and fails the step named
// by the file "fail".
class OSJob : public MachineTree {
 protected:
  // The base SetUp comes first, because it creates the folders and fills cfg_, which the Local
  // below is given.
  void SetUp() override {
    MachineTree::SetUp();
    file("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    kernels({"6.1.0-18-amd64", "6.1.0-20-amd64"});
    // The patterns match on the arguments joined by blanks, so "-s upgrade" and "-y upgrade" tell
    // the plan from the real run. The file "fail" is read afresh in each call, which lets one test
    // fail different steps in turn. The upgrade failure prints four lines, one more than lastLines
    // keeps.
    file("apt-get", R"sh(#!/bin/sh
d=")sh" + dir_.Path() + R"sh("
echo "$*" >>"$d/apt.log"
fail=$(cat "$d/fail" 2>/dev/null)
case "$*" in
  *" update")
    [ "$fail" = update ] && { echo "E: lists"; exit 100; }
    [ -f "$d/update.out" ] && cat "$d/update.out" ;;
  *" -s upgrade "*)
    echo "Reading package lists..."
    [ -f "$d/nothing" ] || {
      echo "Inst libssl3 [3.0.11-1] (3.0.11-2 Debian:12/stable [amd64])"
      echo "Inst linux-image-6.1.0-20-amd64 (6.1.0-20 Debian:12/stable [amd64])"
    } ;;
  *" -y upgrade "*)
    echo "pmstatus:libssl3:40:Unpacking libssl3..." >&3
    [ "$fail" = upgrade ] && { printf 'a\nb\nc\nE: dpkg was interrupted\n'; exit 100; } ;;
  *" -s autoremove")
    echo "Remv linux-image-6.1.0-17-amd64 [6.1.0-17]"
    echo "Remv linux-image-6.1.0-18-amd64 [6.1.0-18]"
    echo "Remv linux-headers-6.1.0-17-common [6.1.0-17]"
    echo "Remv linux-image-amd64 [6.1.0-20]"
    echo "Remv libfoo1 [1.0]" ;;
  *" remove --purge "*) [ "$fail" = purge ] && { echo "E: cannot purge"; exit 100; } ;;
esac
exit 0
)sh");
    ::chmod(dir_.File("apt-get").c_str(), 0755);
    Config c;
    c.AptGet = dir_.File("apt-get");
    c.PolicyRcd = dir_.File("policy-rc.d");
    c.OS = cfg_;
    c.defaults();
    local_ = std::make_unique<Local>(std::move(c));
  }
  // Folds the result and the error into one string, so a single comparison covers both. Clearing
  // progress_ first keeps the lines of an earlier run out of the checks.
  std::string run(const std::string& mode, std::string* out = nullptr) {
    progress_.clear();
    // Progress is called from a task of the operation's own, hence the lock around the shared
    // list.
    auto [result, text, err] = local_->OS(base::context::Background(), mode, [this](const std::string& s) {
      std::lock_guard lock(mu_);
      progress_.push_back(s);
    });
    if (out != nullptr) *out = text;
    return *json::Marshal(result) + (err.ok() ? "" : " error: " + err.message());
  }
  // Empty when the log does not exist, which means the script was never run.
  std::string calls() {
    base::errors::Result<std::string> log = base::fs::ReadFile(dir_.File("apt.log"));
    return log.ok() ? *log : "";
  }

  std::unique_ptr<Local> local_;
  std::mutex mu_;
  std::vector<std::string> progress_;
};

TEST_F(OSJob, InstallsAndRemovesTheOldKernels) {
  std::string out;
  // Of the five packages autoremove proposes, two go. The image of 6.1.0-18-amd64 is spared as the
  // running one, linux-image-amd64 has no digit after its prefix, and libfoo1 is no kernel
  // package.
  EXPECT_EQ(run("install", &out),
            R"({"installed":[{"name":"libssl3","from":"3.0.11-1","to":"3.0.11-2"},)"
            R"({"name":"linux-image-6.1.0-20-amd64","to":"6.1.0-20"}],)"
            R"("removed":[{"name":"linux-image-6.1.0-17-amd64","from":"6.1.0-17"},)"
            R"({"name":"linux-headers-6.1.0-17-common","from":"6.1.0-17"}],)"
            R"("restart":{"needed":true,"kernel":"6.1.0-20-amd64","running":"6.1.0-18-amd64"}})");
  EXPECT_EQ(out, "2 updates installed; 2 old kernel packages removed; a restart is needed");
  // "Unpacking libssl3" is the text of the script's status line from descriptor 3, less its dots;
  // the others come from the job itself.
  EXPECT_EQ(progress_, (std::vector<std::string>{"Reading Debian's lists", "Installing 2 updates", "Unpacking libssl3",
                                                 "Removing old kernels"}));
  const std::string o = " upgrade --with-new-pkgs -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  const std::string q = "-q -o DPkg::Lock::Timeout=120 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30"
                        " -o Acquire::Retries=2";
  // Pins the five calls and their order: update, plan, upgrade, autoremove, purge. The two
  // simulated runs pass no progress function, and they are the ones without the status option.
  EXPECT_EQ(calls(), q + " -o APT::Status-Fd=3 update\n" +  //
                         q + " -s" + o + "\n" +                //
                         q + " -o APT::Status-Fd=3 -y" + o + "\n" + q + " -s autoremove\n" + q +
                         " -o APT::Status-Fd=3 -y remove --purge -- linux-image-6.1.0-17-amd64 linux-headers-6.1.0-17-common\n");
}

TEST_F(OSJob, NothingToUpdateAndTheCheck) {
  // With this file present the script prints no "Inst" line, so the plan is empty.
  file("nothing", "");
  std::string out;
  EXPECT_EQ(run("install", &out), R"({"restart":{"needed":true,"kernel":"6.1.0-20-amd64","running":"6.1.0-18-amd64"}})");
  EXPECT_EQ(out, "nothing to update; a restart is needed");
  EXPECT_EQ(calls().find("-y"), std::string::npos) << "nothing installed, no kernel looked at";
  EXPECT_EQ(calls().find("autoremove"), std::string::npos);

  std::filesystem::remove(dir_.File("apt.log"));
  // Leaves the running kernel as the newest one in boot, so the check finds no reason to restart.
  std::filesystem::remove(dir_.File("boot/vmlinuz-6.1.0-20-amd64"));
  EXPECT_EQ(run("check", &out), R"({"restart":{"needed":false,"running":"6.1.0-18-amd64"}})");
  EXPECT_EQ(out, "nothing to update");
  EXPECT_EQ(calls(), "") << "a check runs no apt-get";
  // An unknown mode is refused before osrelease is read, which is why "running" is missing here.
  EXPECT_EQ(run("update", &out), R"({"restart":{"needed":false}} error: the installer does not "update" Debian's updates)");
}

TEST_F(OSJob, Failures) {
  std::string out;
  file("fail", "update");
  // A failure this early answers an empty result, so "needed" is false although a newer kernel
  // lies in boot.
  EXPECT_EQ(run("install", &out), R"({"restart":{"needed":false}} error: Debian's lists could not be read: E: lists)");
  // The text keeps apt's output whole, line feed included, while the error carries the trimmed
  // last lines.
  EXPECT_EQ(out, "E: lists\n");

  // The updates that got in may need a restart; that is said with the
  // failure.
  file("fail", "upgrade");
  // Of a, b, c and the dpkg line, the error keeps the last three. "installed" still lists both
  // updates, because it is taken from the plan.
  EXPECT_EQ(run("install", &out),
            R"({"installed":[{"name":"libssl3","from":"3.0.11-1","to":"3.0.11-2"},)"
            R"({"name":"linux-image-6.1.0-20-amd64","to":"6.1.0-20"}],)"
            R"("restart":{"needed":true,"kernel":"6.1.0-20-amd64","running":"6.1.0-18-amd64"}})"
            R"( error: the updates did not all install: b c E: dpkg was interrupted)");

  file("fail", "purge");
  // The purge failed, so no package may be reported as removed, and the summary leaves that part
  // out.
  EXPECT_EQ(run("install", &out).find(R"("removed")"), std::string::npos);
  EXPECT_EQ(out, "2 updates installed; a restart is needed");
  EXPECT_EQ(progress_.back(), "Old kernels could not be removed: E: cannot purge");
}

// apt-get update ends well when it reaches no mirror, and the upgrade
// would go on with the lists there were: the job ends there, saying so.
// One mirror that answers is enough to go on.
TEST_F(OSJob, NoMirrorReachedEndsTheJob) {
  // Two sources fail for different reasons, so both must appear in the error. The "W:" lines tell
  // of the same failure again and are not read for reasons.
  const std::string unreached =
      "Err:1 http://deb.debian.org/debian bookworm InRelease\n"
      "  Temporary failure resolving 'deb.debian.org'\n"
      "Err:2 http://security.debian.org/debian-security bookworm-security InRelease\n"
      "  Could not connect to security.debian.org:80 (151.101.2.132), connection timed out\n"
      "Reading package lists...\n"
      "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving\n"
      "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";
  file("update.out", unreached);
  std::string out;
  EXPECT_EQ(run("install", &out),
            R"({"restart":{"needed":false}} error: none of Debian's mirrors could be reached: )"
            "Temporary failure resolving 'deb.debian.org'; "
            "Could not connect to security.debian.org:80 (151.101.2.132), connection timed out");
  EXPECT_EQ(calls().find("upgrade"), std::string::npos) << "nothing planned on old lists";

  // Puts a "Hit:" line in place of the first failure and keeps the second, so one mirror answered
  // and the job must go on.
  file("update.out", "Hit:1 http://deb.debian.org/debian bookworm InRelease\n" + unreached.substr(unreached.find("Err:2")));
  EXPECT_EQ(run("install", &out).find("error"), std::string::npos) << out;
}

// The third row has an answer and a failure, and the answer wins. The fourth has one reason twice,
// given once; the fifth has no indented line, so the fixed sentence stands in. "Ign:" is neither
// an answer nor a failure.
TEST(UnreachedSources, Table) {
  const struct {
    std::string out, want;
  } rows[] = {
      {"", ""},
      {"Hit:1 http://deb.debian.org/debian bookworm InRelease\nReading package lists...\n", ""},
      {"Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]\nErr:2 http://x bookworm InRelease\n  gone\n", ""},
      {"Err:1 http://a bookworm InRelease\n  Temporary failure resolving 'a'\n"
       "Err:2 http://a bookworm-updates InRelease\n  Temporary failure resolving 'a'\n",
       "Temporary failure resolving 'a'"},
      {"Err:1 http://a bookworm InRelease\n", "no source answered"},
      {"Ign:1 file:/srv/bundle ./ InRelease\nReading package lists...\n", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(unreachedSources(r.out), r.want) << r.out;
}

TEST_F(OSJob, ARunningKernelUnknownSparesNothing) {
  // With no release to spare, 6.1.0-18-amd64 joins the list; the filter on kernel package names
  // still holds back linux-image-amd64 and libfoo1.
  std::filesystem::remove(dir_.File("proc/sys/kernel/osrelease"));
  EXPECT_EQ(*json::Marshal(oldKernels(*local_, base::context::Background())),
            R"([{"name":"linux-image-6.1.0-17-amd64","from":"6.1.0-17"},)"
            R"({"name":"linux-image-6.1.0-18-amd64","from":"6.1.0-18"},)"
            R"({"name":"linux-headers-6.1.0-17-common","from":"6.1.0-17"}])");
  EXPECT_EQ(*json::Marshal(restartNeeded(cfg_)), R"({"needed":false})");
}

}  // namespace
}  // namespace zevra::installer
