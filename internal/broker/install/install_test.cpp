// The broker's jobs, module installs and removals, package sizes, the
// install verbs and the catch-up, over a real module gate and an
// in-process installer that runs the recording apt-get, dpkg and apt-cache
// of tests/fixtures/bin against a fixture dpkg status file.
#include "internal/broker/install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/registry.h"
#include "internal/pkgbundle/testbundle.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::broker::install {
namespace {

using base::context::Background;
using modgate::ModuleInfo;
using testsupport::TempDir;

// The file's bytes; "" when it cannot be read.
std::string readFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// The user every job here is started for; it comes back in the job's By.
proto::Actor alice() { return proto::Actor{.User = "alice"}; }

std::vector<std::string> texts(const Job& j) {
  std::vector<std::string> out;
  for (const Step& s : j.Steps) out.push_back(s.Text);
  return out;
}
// The step states in list order. Comparing the whole list also catches a step that changed when it
// should have stayed "pending".
std::vector<std::string> states(const Job& j) {
  std::vector<std::string> out;
  for (const Step& s : j.Steps) out.push_back(s.State);
  return out;
}

// A small graph of needs: site needs web and proxy, proxy needs tls and sys, needsold needs old.
// The cases lean on its details: sys is a base module, old is forced off, plain has no packages,
// and tls has two packages, of which SetUp marks only openssl as installed. Changing a package or
// a need here changes the step texts and the order that the tests below expect.
std::vector<ModuleInfo> fixtureModules() {
  return {
      {.ID = "sys", .Name = "System", .Base = true},
      {.ID = "web", .Name = "Web", .Packages = {"nginx"}, .DefaultOff = true},
      {.ID = "tls", .Name = "Certificates", .Packages = {"openssl", "ca-certificates"}, .DefaultOff = true},
      {.ID = "proxy", .Name = "Proxy", .Packages = {"haproxy"}, .Requires = {"tls", "sys"}, .DefaultOff = true},
      {.ID = "site", .Name = "Site", .Packages = {"php"}, .Requires = {"web", "proxy"}, .DefaultOff = true},
      {.ID = "plain", .Name = "Plain", .DefaultOff = true},
      {.ID = "old", .Name = "Old", .Packages = {"oldpkg"}, .ForcedOff = true},
      {.ID = "needsold", .Name = "NeedsOld", .Requires = {"old"}, .DefaultOff = true},
  };
}

// Gives each test a temporary directory, a real module gate and an installer whose apt-get, dpkg
// and apt-cache are the recording programs in bin_. Those programs are steered and read back
// through environment variables and log files. A test first writes the state files it wants found
// at start-up, then calls make(), starts a job and waits for it with finished().
class InstallTest : public ::testing::Test {
 protected:
  // Without ZEVRA_SOURCE_DIR the recording programs cannot be located, so the test is skipped
  // before any variable is set. TearDown still runs then, and resetting the empty pointers does
  // nothing.
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin";
    dir_ = tmp_.Path();
    // Having openssl there from the start gives tls one package present and one missing, which is
    // how the tests tell "installed by a job" from "already there".
    writeStatus({"openssl"});
    ::setenv("ZEVRA_APT_LOG", (dir_ + "/apt.log").c_str(), 1);
    ::setenv("ZEVRA_DPKG_STATUS", status().c_str(), 1);
    ::setenv("ZEVRA_DPKG_LOG", (dir_ + "/dpkg.log").c_str(), 1);
    ::setenv("ZEVRA_APT_CACHE_LOG", (dir_ + "/apt-cache.log").c_str(), 1);
  }
  // The installer goes first because it holds a plain pointer to the gate. Resetting it here also
  // matters for the log: log_ and logMu_ are declared after in_, so they would be destroyed before
  // it if this were left to the member order, while a job's task may still write a log line. The
  // variables are cleared because they belong to the process and would leak into the next test.
  void TearDown() override {
    in_.reset();
    gate_.reset();
    for (const char* v : {"ZEVRA_APT_LOG", "ZEVRA_DPKG_STATUS", "ZEVRA_DPKG_LOG", "ZEVRA_APT_CACHE_LOG",
                          "ZEVRA_APT_OUTPUT", "ZEVRA_APT_FAIL", "ZEVRA_APT_CACHE_SHOW", "ZEVRA_APT_CACHE_HOLD"}) {
      ::unsetenv(v);
    }
  }
  std::string status() const { return dir_ + "/status"; }
  std::string state(const std::string& name) const { return dir_ + "/db/" + name; }
  void writeStatus(const std::vector<std::string>& installed) {
    std::ofstream out(status());
    for (const std::string& p : installed) out << "Package: " << p << "\nStatus: install ok installed\n\n";
    // A package that was removed but left its configuration behind: it has an entry in the status
    // file, yet must not count as installed. The removal test lists it to check this.
    out << "Package: gone\nStatus: deinstall ok config-files\n\n";
  }

  // Call it once per test, after writing files such as "job.json" that the installer reads when it
  // is made. A second call would replace the gate while the earlier installer still points to it.
  Installer& make(std::vector<ModuleInfo> mods = fixtureModules()) {
    modgate::ModulesConfig mc;
    mc.StatePath = dir_ + "/db/state.json";
    mc.Modules = std::move(mods);
    mc.DpkgStatus = status();
    mc.Logger = base::log::Logger::Discard();
    // Read through the fixture on each call, so a test can change apps_ after the gate is made.
    mc.InstalledApps = [this] { return apps_; };
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    InstallConfig c;
    c.StateDir = dir_ + "/db";
    c.WorkDir = dir_ + "/work";
    c.Spool = dir_ + "/spool/bundle.tar.gz";
    c.PolicyRcd = dir_ + "/policy-rc.d";
    c.OSRelease = dir_ + "/os-release";
    c.Keyring = dir_ + "/keyring.gpg";
    c.AptGet = bin_ + "/apt-get";
    c.AptCache = bin_ + "/apt-cache";
    c.Dpkg = bin_ + "/dpkg";
    // Log lines can come from a job's own task while the test thread reads them, so both sides
    // take logMu_.
    c.Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
    // The fake clock moves only when a test advances it, which makes job ids and finish times
    // exact values to compare with.
    c.Now = [this] { return clock_.Now(); };
    in_ = NewInstaller(std::move(c), gate_.get());
    return *in_;
  }
  // The job once it has ended.
  Job finished() {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a Job. A job must have been started before the call: the return below dereferences
    // Current().
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::optional<Job> j = in_->Current();
      return j && j->State != "running";
    }));
    return *in_->Current();
  }
  std::string logText() {
    std::lock_guard l(logMu_);
    return log_;
  }

  TempDir tmp_{"zevra-install"};
  std::string dir_;
  std::string bin_;
  base::time::FakeClock clock_;
  std::vector<std::string> apps_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<Installer> in_;
  std::mutex logMu_;
  std::string log_;
};

// An action without a word would leave the busy text ending at "is being". A family that adds an
// action should add it to this list as well as to the table.
TEST(DoneWord, EveryActionAJobCanHave) {
  for (const char* a : {"install", "remove", "update", "folders", "format", "mount", "eject", "move", "drop",
                        "share", "gpu", "unit", "encrypted", "os", "mirror", "replace", "unmirror", "unhold",
                        "tryagain"}) {
    EXPECT_FALSE(doneWord(a).empty()) << a;
  }
}

TEST_F(InstallTest, ARestartFailsTheJobItCutShort) {
  std::filesystem::create_directories(dir_ + "/db");
  // The record must be on disk before make(), since it is read when the installer is made. It has
  // one step in each of three states, to show that only the running one is changed.
  std::ofstream(state("job.json")) << R"({"id":"1","module":"web","name":"Web","action":"install","state":"running",
    "steps":[{"text":"a","state":"done","detail":"ok"},{"text":"b","state":"running","detail":"Downloading, 4%"},
    {"text":"c","state":"pending"}],"by":"alice","started":"2025-12-31T23:00:00Z"})";
  Installer& in = make();
  std::optional<Job> j = in.Current();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "failed");
  EXPECT_EQ(j->Problem, "the zevra restarted while this was running; Retry finishes it");
  EXPECT_EQ(states(*j), (std::vector<std::string>{"done", "failed", "pending"}));
  ASSERT_TRUE(j->Finished);
  // Equal to the present time because nobody advanced the fake clock: the finish time is the
  // moment of the restart, not anything read from the old record.
  EXPECT_EQ(*j->Finished, clock_.Now());
  // The correction is written back at once, so it does not depend on a later job being saved. The
  // state files are indented and have a space after the colon, unlike the answers of the verbs.
  EXPECT_NE(readFile(state("job.json")).find("\"state\": \"failed\""), std::string::npos);
}

TEST_F(InstallTest, StepsDetailsAndOneJobAtATime) {
  Installer& in = make();
  std::mutex gate_mu;
  std::condition_variable cv;
  bool go = false;
  bool at_detail = false;
  // The body stops half-way so that the test can look at a running job. It sets at_detail when its
  // marks are made, then waits for go. It holds references to locals of this test, so it has to
  // end before they go out of scope; finished() below waits for that.
  Started s = in.startJob("web", "", "Web", "install", "internet", "alice", {"one", "two"}, [&](runner& r) {
    r.step(0, "running", "first");
    r.step(0, "done");
    r.step(1, "running");
    r.detail(1, "Downloading, 42%");
    std::unique_lock lock(gate_mu);
    at_detail = true;
    cv.notify_all();
    // The wait gives up gate_mu while it sleeps, which lets the test thread take it to see
    // at_detail and later to set go.
    cv.wait(lock, [&] { return go; });
    return std::string();
  });
  ASSERT_TRUE(s.job);
  EXPECT_EQ(s.job->State, "running");
  // The id is the start time in nanoseconds as text, so with the clock standing still it can be
  // worked out here.
  EXPECT_EQ(s.job->ID, std::to_string(clock_.Now().UnixNano()));
  {
    std::unique_lock lock(gate_mu);
    cv.wait(lock, [&] { return at_detail; });
  }
  Job now = *in.Current();
  EXPECT_EQ(now.Steps[0].Detail, "first") << "done with no detail keeps the old one";
  EXPECT_EQ(now.Steps[1].Detail, "Downloading, 42%");
  // The last save was made by the step(1, "running") call, before the detail was set, so the file
  // holds step two without its progress line.
  EXPECT_EQ(readFile(state("job.json")).find("Downloading"), std::string::npos) << "a detail alone is not saved";
  struct stat st;
  ASSERT_EQ(::stat(state("job.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(in.busyWith("web"), "Web is being installed");
  EXPECT_EQ(in.busyWith("tls"), "");
  // Module and app are matched separately: this job has the module "web" and an empty app, so
  // asking for an app of the same name finds nothing.
  EXPECT_EQ(in.appBusy("web"), "");

  // The refusal names the job that is running, Web, and not the one asked for. It comes back in
  // the result with no job, and the second body is not run.
  Started second = in.startJob("tls", "", "Certificates", "remove", "", "bob", {"x"}, [](runner&) { return ""; });
  EXPECT_FALSE(second.job);
  EXPECT_EQ(second.refusal, "Web is already being installed; wait for it to finish");
  {
    std::lock_guard lock(gate_mu);
    go = true;
    cv.notify_all();
  }
  Job done = finished();
  EXPECT_EQ(done.State, "done");
  // Success changes the job's state but leaves the steps as the body marked them. On failure,
  // shown next, the step still running turns "failed" and the later ones stay "pending".
  EXPECT_EQ(states(done), (std::vector<std::string>{"done", "running"})) << "a running step stays when it succeeds";
  EXPECT_EQ(in.busyWith("web"), "");

  // The Job passed here is only a description: the steps come from the list, and the id, state and
  // times are filled in by the start.
  Started failing = in.startJobOf(Job{.Module = "nas", .Disk = "sdb", .Name = "the disk Big", .Action = "mirror"},
                                  {"a", "b", "c"}, [](runner& r) {
                                    r.step(0, "done");
                                    r.step(1, "running");
                                    return "it broke";
                                  });
  ASSERT_TRUE(failing.job);
  Job failed = finished();
  EXPECT_EQ(failed.Problem, "it broke");
  EXPECT_EQ(states(failed), (std::vector<std::string>{"done", "failed", "pending"}));
  EXPECT_NE(logText().find("modules: mirror of the disk Big failed: it broke"), std::string::npos);
}

// Each of these is refused before a job exists, so the caller gets the sentence directly and the
// last job's record is not replaced.
TEST_F(InstallTest, InstallRefusals) {
  Installer& in = make();
  struct row {
    std::string id, source, want;
  };
  const std::vector<row> rows = {
      {"ghost", "internet", "there is no module named ghost"},
      {"sys", "internet", "System is part of every device and is always installed"},
      {"old", "internet", "Old is turned off in zevra.conf (modules_disabled)"},
      {"web", "usb", "say where the packages come from: the internet, or an uploaded bundle"},
      {"needsold", "internet", "NeedsOld needs Old, which is turned off in zevra.conf (modules_disabled)"},
      {"web", "bundle", "there is no uploaded bundle to install from"},
  };
  for (const row& r : rows) {
    Started s = in.InstallWith(r.id, r.source, alice());
    EXPECT_FALSE(s.job) << r.id;
    EXPECT_EQ(s.refusal, r.want);
  }
  EXPECT_FALSE(in.Current());
}

TEST_F(InstallTest, RequiredModulesComeFirstAndOnce) {
  Installer& in = make();
  // Depth first, in the order of each Requires list: web, then proxy's own needs tls and sys, then
  // proxy. The module asked about, site, is not in the result. Installing in this order means a
  // module's needs are there before it is.
  EXPECT_EQ(in.requiredOf("site"), (std::vector<std::string>{"web", "tls", "sys", "proxy"}));
}

TEST_F(InstallTest, FromTheInternetWithWhatItNeeds) {
  Installer& in = make();
  Started s = in.InstallWith("proxy", "internet", alice());
  ASSERT_TRUE(s.job) << s.refusal;
  // tls gets a step of its own because ca-certificates is missing, and that step's text lists both
  // of its packages, installed or not. sys has no packages and gets no step.
  EXPECT_EQ(texts(*s.job), (std::vector<std::string>{"Checking what is needed", "Finishing anything left half-installed",
                                                     "Updating the package lists",
                                                     "Installing openssl, ca-certificates (for Certificates)",
                                                     "Installing haproxy", "Enabling Proxy"}));
  EXPECT_EQ(s.job->By, "alice");
  EXPECT_EQ(s.job->Source, "internet");
  Job j = finished();
  EXPECT_EQ(j.State, "done") << j.Problem;
  // Only what is really missing: openssl is in the status file already, so two of the three
  // packages remain. For the same reason the Certificates step below reports one package and not
  // two.
  EXPECT_EQ(j.Steps[0].Detail, "ca-certificates, haproxy to install");
  EXPECT_EQ(j.Steps[3].Detail, "1 package(s) installed");
  EXPECT_EQ(j.Steps[4].Detail, "1 package(s) installed");
  EXPECT_TRUE(gate_->Enabled("proxy"));
  // The record credits each module with the packages its step added. openssl was there before, so
  // it is not listed under tls, and a later removal of tls will leave it alone.
  EXPECT_EQ(readFile(state("installed.json")),
            "{\n  \"proxy\": [\n    \"haproxy\"\n  ],\n  \"tls\": [\n    \"ca-certificates\"\n  ]\n}");
  // Nothing is left in the plan once the packages have moved to "installed.json". An entry still
  // here would mean an install whose result was not recorded.
  EXPECT_EQ(readFile(state("planned.json")), "{}");
  const std::string apt = readFile(dir_ + "/apt.log");
  EXPECT_NE(apt.find("apt-get -q -o DPkg::Lock::Timeout=120 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 "
                     "-o Acquire::Retries=2 update\n"),
            std::string::npos);
  // The -s makes this the trial run, which changes nothing. The --no-remove option makes apt fail
  // rather than take packages away, and the -- keeps a package name from being read as an option.
  EXPECT_NE(apt.find("-s install -y --no-install-recommends --no-remove -o Dpkg::Options::=--force-confdef -o "
                     "Dpkg::Options::=--force-confold -- openssl ca-certificates\n"),
            std::string::npos);
  EXPECT_NE(readFile(dir_ + "/dpkg.log").find("dpkg --configure -a"), std::string::npos);

  // Everything there now: the same job skips the work and switches on.
  Started again = in.InstallWith("proxy", "internet", alice());
  ASSERT_TRUE(again.job) << again.refusal;
  // Certificates has no step this time, as nothing of it is missing. The module's own package step
  // stays in the list and is skipped, so the job still ends by switching the module on.
  EXPECT_EQ(texts(*again.job), (std::vector<std::string>{"Checking what is needed", "Finishing anything left half-installed",
                                                         "Updating the package lists", "Installing haproxy",
                                                         "Enabling Proxy"}));
  Job skipped = finished();
  EXPECT_EQ(skipped.State, "done");
  EXPECT_EQ(skipped.Steps[0].Detail, "everything is already installed");
  EXPECT_EQ(states(skipped), (std::vector<std::string>{"done", "skipped", "skipped", "skipped", "done"}));
}

TEST_F(InstallTest, AModuleWithoutPackages) {
  Installer& in = make();
  Started s = in.InstallWith("plain", "internet", alice());
  ASSERT_TRUE(s.job);
  // With no packages to fetch there is no repair, list update or install step, only the check and
  // the switch.
  EXPECT_EQ(texts(*s.job), (std::vector<std::string>{"Checking what is needed", "Enabling Plain"}));
  EXPECT_EQ(finished().State, "done");
  EXPECT_TRUE(gate_->Enabled("plain"));
}

TEST_F(InstallTest, FailuresOfTheInternetInstall) {
  Installer& in = make();
  ::setenv("ZEVRA_APT_FAIL", "update", 1);
  ASSERT_TRUE(in.InstallWith("web", "internet", alice()).job);
  Job j = finished();
  EXPECT_EQ(j.Problem, "the package lists could not be updated: the stand-in was told to fail update");
  // The job stops at the first failing step, so the install and the switch stay "pending" and the
  // module stays off.
  EXPECT_EQ(states(j), (std::vector<std::string>{"done", "done", "failed", "pending", "pending"}));
  EXPECT_FALSE(gate_->Enabled("web"));

  ::setenv("ZEVRA_APT_FAIL", "install", 1);
  // A failed job does not block the next one; it only has to have ended, which finished() made
  // sure of.
  ASSERT_TRUE(in.InstallWith("web", "internet", alice()).job);
  j = finished();
  EXPECT_EQ(j.Problem, "installing failed: the stand-in was told to fail install");
  // The step carries apt's own error, while the job's problem puts "installing failed: " in front
  // of it for the user.
  EXPECT_EQ(j.Steps[3].Detail, "the stand-in was told to fail install");
}

TEST_F(InstallTest, FromABundleOnlyItsOwnPackages) {
  // The bundle is made for Debian bookworm, so the machine has to say it runs the same release to
  // get past the "Opening the bundle" step.
  std::ofstream(dir_ + "/os-release") << "VERSION_CODENAME=bookworm\n";
  std::ofstream(dir_ + "/keyring.gpg") << "keys";
  std::vector<ModuleInfo> mods = fixtureModules();
  mods.push_back({.ID = "nas", .Name = "Shares", .Packages = {"wsdd2"}, .Requires = {"tls"}, .DefaultOff = true});
  Installer& in = make(mods);
  std::filesystem::create_directories(dir_ + "/spool");
  ASSERT_TRUE(pkgbundle::testing::writeBundle(dir_ + "/spool/bundle.tar.gz", pkgbundle::testing::goodEntries()));
  // apt's update from the bundle warns that it is not signed.
  ::setenv("ZEVRA_APT_OUTPUT", "W: The repository 'file:/x bookworm InRelease' is not signed.", 1);
  Started s = in.InstallWith("nas", "bundle", alice());
  ASSERT_TRUE(s.job) << s.refusal;
  // nas needs tls, and ca-certificates is missing here, yet there is no step for Certificates:
  // from a bundle only the module's own packages are installed. The same module from the internet
  // would get one, as proxy does above.
  EXPECT_EQ(texts(*s.job), (std::vector<std::string>{"Checking what is needed", "Opening the bundle",
                                                     "Finishing anything left half-installed",
                                                     "Checking Debian's signature on the bundle", "Installing wsdd2",
                                                     "Enabling Shares"}));
  Job j = finished();
  EXPECT_EQ(j.Steps[1].Detail, "for nas on amd64, Debian bookworm");
  EXPECT_EQ(j.Problem,
            "the bundle is not signed by Debian: its signature does not match the Debian archive keys on this "
            "machine, so nothing in it was installed");
  EXPECT_EQ(j.Steps[3].Detail, j.Problem);
  // Cleaned up on the way out, whatever the outcome.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/work/bundle"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/work/apt"));
  // While it works on a bundle, apt is pointed at a configuration file under the work directory,
  // which is removed with the rest of that directory's content.
  EXPECT_NE(readFile(dir_ + "/apt.log").find("APT_CONFIG=" + dir_ + "/work/apt/apt.conf"), std::string::npos);

  // The same warning lets an install from the internet go on.
  ASSERT_TRUE(in.InstallWith("web", "internet", alice()).job);
  EXPECT_EQ(finished().State, "done");
}

TEST_F(InstallTest, RemovalTakesOnlyWhatWasInstalledForIt) {
  writeStatus({"openssl", "ca-certificates", "haproxy", "nginx"});
  std::filesystem::create_directories(dir_ + "/db");
  // Four kinds of entry for proxy: its own package, two that other modules list, and one that is
  // no longer installed. Only the first may be removed. The empty list of tls is there to show
  // that other modules' records survive.
  std::ofstream(state("installed.json")) << R"({"proxy":["haproxy","nginx","openssl","gone"],"tls":[]})";
  Installer& in = make();
  proto::Actor a = alice();
  // Switched on first, so that the check for Enabled being false at the end proves that the job
  // did it.
  ASSERT_TRUE(modgate::OK(gate_->setWith(Background(), "proxy", true, a, {})));

  Started s = in.Remove("proxy", true, alice());
  ASSERT_TRUE(s.job) << s.refusal;
  // The "Deleting its settings" step is there because purge is true. The trial removal comes
  // first, before the module is switched off, so that a refusal there leaves everything as it was.
  EXPECT_EQ(texts(*s.job), (std::vector<std::string>{"Checking what would be removed", "Disabling Proxy",
                                                     "Deleting its settings",
                                                     "Removing the packages the zevra installed"}));
  Job j = finished();
  EXPECT_EQ(j.State, "done") << j.Problem;
  // nginx is Web's, openssl Certificates', gone is not installed.
  EXPECT_EQ(j.Steps[0].Detail, "haproxy");
  EXPECT_EQ(j.Steps[2].State, "skipped");
  EXPECT_EQ(j.Steps[2].Detail, "it keeps no settings of its own");
  EXPECT_EQ(j.Steps[3].Detail, "haproxy removed");
  EXPECT_FALSE(gate_->Enabled("proxy"));
  // The whole proxy entry goes, including the names that were kept on the machine, so they are no
  // longer counted as installed for it.
  EXPECT_EQ(readFile(state("installed.json")), "{\n  \"tls\": []\n}");
  // With purge set, apt is asked to purge rather than remove, and only haproxy is named.
  EXPECT_NE(readFile(dir_ + "/apt.log").find(" -s purge -- haproxy\n"), std::string::npos);
}

TEST_F(InstallTest, RemovalRefusals) {
  writeStatus({"openssl", "ca-certificates", "haproxy"});
  std::filesystem::create_directories(dir_ + "/db");
  std::ofstream(state("installed.json")) << R"({"proxy":["haproxy"],"tls":["ca-certificates"],"web":[]})";
  Installer& in = make();
  EXPECT_EQ(in.Remove("ghost", false, alice()).refusal, "there is no module named ghost");
  EXPECT_EQ(in.Remove("sys", false, alice()).refusal, "System is part of every device and cannot be removed");
  // proxy has a package recorded and needs tls, so it holds tls in place. The sentence tells the
  // user which module to remove first.
  EXPECT_EQ(in.Remove("tls", false, alice()).refusal, "Proxy is installed and needs Certificates; remove Proxy first");
  // Site needs Web, but installed nothing: that does not hold Web.
  EXPECT_EQ(in.canRemove("web"), "");

  // apt would take more than the list: nothing changes.
  proto::Actor a = alice();
  // Switched on, so that the check below can show that the failed removal did not switch it off.
  ASSERT_TRUE(modgate::OK(gate_->setWith(Background(), "proxy", true, a, {})));
  ::setenv("ZEVRA_APT_OUTPUT", "Remv libc6 [2.36]", 1);
  ASSERT_TRUE(in.Remove("proxy", false, alice()).job);
  Job j = finished();
  // The recorded package is haproxy, but the trial run's output also has a "Remv" line for libc6.
  // One package outside the list is enough to stop the job in its first step.
  EXPECT_EQ(j.Problem, "removing would also remove libc6, which the zevra did not install; nothing was changed");
  EXPECT_EQ(j.Steps[0].Detail, j.Problem);
  EXPECT_TRUE(gate_->Enabled("proxy"));
  EXPECT_NE(readFile(state("installed.json")).find("haproxy"), std::string::npos);
}

TEST_F(InstallTest, SizesAreLookedUpOncePerPass) {
  std::ofstream(dir_ + "/show") << "Package: p00\nSize: 1000\n\nPackage: p00\nSize: 9\n\nPackage: p01\nSize: x\n";
  ::setenv("ZEVRA_APT_CACHE_SHOW", (dir_ + "/show").c_str(), 1);
  ::setenv("ZEVRA_APT_CACHE_HOLD", (dir_ + "/go").c_str(), 1);
  Installer& in = make();
  // The first starts a look-up, held in apt-cache; the other 19 come while
  // it runs and wait for its next pass.
  EXPECT_EQ(in.sizeOf("p00"), 0);
  // Waiting until apt-cache is known to be running keeps the later names out of the first pass.
  // Asked for earlier, some could join p00's command and the expected lines would differ.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ::access((dir_ + "/go.waiting").c_str(), F_OK) == 0; }));
  // Builds p01 to p09 and p10 to p19: for 12 the prefix is "p1" and 12 % 10 gives 2, so "p12".
  for (int i = 1; i < 20; ++i) EXPECT_EQ(in.sizeOf((i < 10 ? "p0" : "p1") + std::to_string(i % 10)), 0);
  // Creating this file lets the held apt-cache go on.
  std::ofstream(dir_ + "/go") << "";
  const std::string first = "apt-cache -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= show --no-all-versions -- ";
  EXPECT_TRUE(testsupport::WaitForInFile(dir_ + "/apt-cache.log", first + "p00").found);
  // All nineteen names go out in one command, sorted, instead of one command for each.
  EXPECT_TRUE(testsupport::WaitForInFile(dir_ + "/apt-cache.log",
                                         first + "p01 p02 p03 p04 p05 p06 p07 p08 p09 p10 p11 p12 p13 p14 p15 p16 p17 "
                                                 "p18 p19")
                  .found);
  // The first size found wins; a text that is no number is no size.
  ASSERT_TRUE(testsupport::WaitFor([&] { return in.sizeOf("p00") == 1000; }));
  EXPECT_EQ(in.sizeOf("p01"), 0);
  // A miss is trusted for ten minutes, then looked up again.
  clock_.Advance(11 * base::time::kMinute);
  EXPECT_EQ(in.sizeOf("p01"), 0);
  EXPECT_TRUE(testsupport::WaitForInFile(dir_ + "/apt-cache.log", first + "p01").found);
}

TEST_F(InstallTest, VerbsAndTheirArguments) {
  Installer& in = make();
  server::Registry reg;
  ASSERT_TRUE(RegisterInstallVerbs(reg, in).ok());
  // Takes a verb the way a request does: look it up, bind the arguments, run it as alice, encode
  // the answer. The first text is the answer. The second is the error when a stage failed,
  // otherwise the detail line that describes the bound call, so an empty first text means a
  // failure.
  auto call = [&](const std::string& verb, const std::string& args) -> std::pair<std::string, std::string> {
    const server::Verb* v = reg.Lookup(verb);
    if (v == nullptr) return {"", "no verb"};
    auto bound = v->Bind(base::json::Raw(args));
    if (!bound.ok()) return {"", bound.error().message()};
    proto::Request req;
    req.Actor = alice();
    auto result = bound->Run(Background(), req);
    if (!result.ok()) return {"", result.error().message()};
    auto text = result->Encode();
    return {text.ok() ? text->text() : "", bound->Detail ? bound->Detail() : ""};
  };
  EXPECT_EQ(call("core.modules.job", "").first, "{\"job\":null}");
  EXPECT_EQ(call("core.modules.install", "[]").second, "EBADARGS: args must name a module");
  // An id is not a display name: "Web" with a capital is turned down as no module id at all, with
  // the same error as missing arguments.
  EXPECT_EQ(call("core.modules.install", R"({"id":"Web"})").second, "EBADARGS: args must name a module");
  EXPECT_EQ(call("core.modules.remove", R"({"id":"web","lan":"off"})").second, "EBADARGS: lan is keep or dhcp");
  // A wrong confirmation is an answer with "ok" false and a problem for the user, not an error.
  // The text to type is the id web, not the name Web.
  EXPECT_EQ(call("core.modules.remove", R"({"id":"web","confirm":"Web"})").first,
            "{\"ok\":false,\"problem\":\"type the module's name (web) to remove it\"}");
  auto [installing, detail] = call("core.modules.install", R"({"id":"plain","source":"internet","lan":"dhcp"})");
  // The keys come out sorted, "job" before "ok", so the answer can be checked by its start and its
  // end without spelling out the id and times. rfind with position 0 tests the start only.
  EXPECT_EQ(installing.rfind("{\"job\":{\"id\":", 0), 0u) << installing;
  EXPECT_NE(installing.find("},\"ok\":true}"), std::string::npos) << installing;
  EXPECT_EQ(detail, "installing module plain from the internet");
  // The next call expects a finished job, and a removal asked for while this one ran would be
  // refused.
  finished();
  EXPECT_NE(call("core.modules.job", "").first.find("\"state\":\"done\""), std::string::npos);
  EXPECT_EQ(call("core.modules.remove", R"({"id":"web","confirm":"web","purge":true})").second,
            "removing module web and its settings");
  for (const char* v : {"core.modules.install", "core.modules.remove", "core.modules.job"}) {
    EXPECT_TRUE(reg.Lookup(v)->CoreOnly) << v;
  }
}

TEST_F(InstallTest, CatchUpOncePerVersion) {
  // nginx counts as installed while Web is switched on, and is taken out of the status file
  // afterwards. That leaves a module that is on but lacks a package, the state that behind() looks
  // for.
  writeStatus({"openssl", "nginx"});
  Installer& in = make();
  proto::Actor a = alice();
  ASSERT_TRUE(modgate::OK(gate_->setWith(Background(), "web", true, a, {})));
  // The new release's Web needs a package this machine lacks.
  writeStatus({"openssl"});
  EXPECT_EQ(in.behind(), (std::vector<std::string>{"web"}));

  // A development build, and a version caught up with already, do nothing.
  EXPECT_TRUE(in.CatchUp(Background(), {.Version = "dev"}).empty());
  std::ofstream(state("caught-up.json")) << R"({"version":"1.179.0"})";
  EXPECT_TRUE(in.CatchUp(Background(), {.Version = "1.179.0"}).empty());
  // Web still lacks nginx at this point, so it is the version check alone that kept both calls
  // from starting a job.
  EXPECT_FALSE(in.Current());

  // While an upgrade is pending it waits, in steps of the period.
  std::atomic<bool> pending{true};
  std::atomic<bool> done{false};
  std::vector<std::string> started;
  // CatchUp blocks on the fake clock, so it needs a thread of its own while the test moves the
  // time.
  std::thread task([&] {
    started = in.CatchUp(Background(), {.Version = "1.180.0", .Pending = [&] { return pending.load(); },
                                        .First = 60 * base::time::kSecond, .Clock = &clock_});
    done = true;
  });
  // The clock may be advanced only once the thread is waiting on it; time moved earlier would not
  // count towards that wait.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(60 * base::time::kSecond);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(30 * base::time::kSecond);
  // The third wait proves that the thread woke after 60 seconds and again after 30, saw the
  // upgrade still pending and went back to waiting. Every is not set, so the period is its default
  // of 30 seconds.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_FALSE(in.Current()) << "installed while an upgrade was pending";
  pending = false;
  // Then it installs, looking at the job once a second until it ends.
  while (!done) {
    if (clock_.Waiting() > 0) {
      clock_.Advance(base::time::kSecond);
    } else {
      testsupport::WaitFor([&] { return done || clock_.Waiting() > 0; });
    }
  }
  // started is a plain vector written by the thread, so it is read only after the join.
  task.join();
  EXPECT_EQ(started, (std::vector<std::string>{"web"}));
  // No user asked for this install, so the job names the update in the place of a user.
  EXPECT_EQ(in.Current()->By, "the 1.180.0 update");
  EXPECT_EQ(readFile(state("caught-up.json")), "{\"version\":\"1.180.0\"}");
  EXPECT_NE(logText().find("modules: web is on and lacks [nginx] since the update; installing them"),
            std::string::npos);
}

TEST(AptOutput, Readers) {
  const std::string out =
      "Reading package lists...\n"
      "W: GPG error: file:/b bookworm InRelease: NO_PUBKEY 123\n"
      "E: Unable to locate package curl\n"
      "  W: The repository 'file:/b bookworm InRelease' is not signed.  \n"
      "E: Conflicting distribution\n\n";
  // Errors lose their "E: " and are joined with "; ". Of the two warnings only the GPG error is
  // kept, with its "W: ", because it explains the errors that follow.
  EXPECT_EQ(aptErrors(out),
            "W: GPG error: file:/b bookworm InRelease: NO_PUBKEY 123; Unable to locate package curl; Conflicting "
            "distribution");
  // The line is found despite the spaces around it, and is returned without them and without "W:
  // ". The GPG warning earlier in the text is not the one picked.
  EXPECT_EQ(aptDistrust(out), "The repository 'file:/b bookworm InRelease' is not signed.");
  EXPECT_EQ(aptDistrust("E: Conflicting distribution: x\n"), "Conflicting distribution: x");
  EXPECT_EQ(aptDistrust("all fine\n"), "");
  // The blank lines at the end are passed over, and the line is returned whole, prefix included.
  EXPECT_EQ(lastLine(out), "E: Conflicting distribution");
  EXPECT_EQ(lastLine(" \n"), "");
  // Takes the second word of each line of that kind and cuts the architecture, so "curl:amd64"
  // becomes "curl". A bare "Inst" has no name and is skipped. Order and repeats are kept: curl
  // appears twice.
  EXPECT_EQ(simulated("Inst curl:amd64 (1 x)\nInst jq [1] (2)\nConf curl\nInst\nRemv old\nInst curl (1)\n", "Inst"),
            (std::vector<std::string>{"curl", "jq", "curl"}));
  // The inputs need not be sorted; the result is, with the shared "a" only once.
  EXPECT_EQ(mergeSorted({"b", "a"}, {"c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  struct row {
    std::string in, want;
  };
  // Chosen by a phrase in apt's text. The signature and checksum cases replace that text with a
  // full explanation, while the missing-package case and the fallback for unknown text put it at
  // the end, so the cause is not lost.
  const std::vector<row> rows = {
      {"NO_PUBKEY 1", "the bundle is not signed by Debian: its signature does not match the Debian archive keys on "
                      "this machine, so nothing in it was installed"},
      {"Hash Sum mismatch", "a file in the bundle does not match Debian's signed index -- it was changed or damaged "
                            "after Debian published it -- so nothing in it was installed"},
      {"Unable to locate package x",
       "the bundle does not have everything the module needs on this machine: Unable to locate package x"},
      {"disk full", "the bundle could not be installed: disk full"},
  };
  for (const row& r : rows) EXPECT_EQ(bundleProblem(r.in), r.want);
}

}  // namespace
}  // namespace zevra::broker::install
