// The apps module's test fixture, shared by its test files: the install
// daemon's app operation recorded, an add-on whose answers the test sets,
// and a module built with a real gate and job runner on a temporary tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/apps/apps_testing.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/apps/apps.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::apps {

using base::context::Background;
namespace fs = base::fs;

// The install daemon's app operation, recorded: each request is noted, a
// progress line is sent, and the answer is the final text or the error
// the test set. A "setup" writes the app's unit as the daemon would, a
// "remove" takes it away; hold keeps the operation waiting until let go.
class recordingOps : public installer::Ops {
 public:
  explicit recordingOps(std::string unit_dir) : unit_dir_(std::move(unit_dir)) {}

  // The order matters to the tests: the request is noted before the hold, so a test can wait for
  // it to show up in requests() and know that the job is now inside this call.
  std::pair<std::string, Error> App(const Context& ctx, const installer::AppRequest& req,
                                    const installer::Progress& progress) override {
    {
      // The job's thread writes the list while the test's thread reads it. Waiting on the
      // condition gives the lock back, so requests() and release() work during a hold, and the 20
      // ms limit lets a cancelled context be noticed without a signal.
      std::unique_lock l(mu_);
      // Builds one line per request out of the parts that are set, such as "setup jellyfin
      // media=/srv/films" or "remove jellyfin purge". Tests compare these lines whole, so the
      // order of the parts is fixed.
      seen.push_back(req.Op + " " + req.App + (req.Keep ? " keep" : "") + (req.Purge ? " purge" : "") +
                     folderText(req.Folders) + (req.Folder.empty() ? "" : " folder=" + req.Folder) +
                     (req.To.empty() ? "" : " to=" + req.To) + (req.Path.empty() ? "" : " path=" + req.Path));
      while (hold && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
    }
    // Sent after the lock is let go, so the callback does not run with it held.
    if (progress) progress("Downloading " + req.App);
    // A failure leaves before any file is touched, so the unit stays as it was.
    if (!fail.empty()) return {"", Error::New(fail)};
    const std::string unit = fs::Join(unit_dir_, "zevra-" + req.App + ".service");
    if (req.Op == "setup") {
      // The same two paths are used by the fixture's install(), so units from either source agree
      // in them.
      zevra::apps::UnitParams p;
      p.Podman = "/usr/bin/podman";
      p.DataRoot = "/var/lib/zevra/apps";
      p.Folders = req.Folders;
      // Keep overrides whatever folders the request has. The result of the read is used unchecked,
      // so the unit has to exist before a "setup" with keep.
      if (req.Keep) p.Folders = zevra::apps::ReadUnit(*fs::ReadFile(unit)).first.Folders;
      std::optional<zevra::apps::App> a = zevra::apps::Get(req.App);
      (void)fs::WriteFile(unit, *zevra::apps::UnitFile(*a, p), 0644);
    } else if (req.Op == "remove") {
      ::unlink(unit.c_str());
    }
    // A removal ends with this same text, so a test cannot tell the operations apart by it.
    return {"set up " + req.App, Error()};
  }
  // Clears the flag under the lock and wakes the waiting operation at once, without waiting out
  // its 20 ms.
  void release() {
    std::lock_guard l(mu_);
    hold = false;
    cv_.notify_all();
  }
  // Returns a copy, so the caller can look through it while a job adds more.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return seen;
  }
  // The remaining operations are here because the interface demands them. Most answer with an
  // error of their own wording, so a stray call shows up in a job's problem; Configure and DoH
  // succeed and do nothing.
  std::pair<std::string, Error> Apt(const Context&, const installer::AptRequest&, const installer::Progress&) override {
    return {"", Error::New("no apt here")};
  }
  std::string CheckBundle() override { return "no bundle"; }
  void CleanBundle() override {}
  std::pair<std::string, Error> Configure(const Context&) override { return {"", Error()}; }
  std::pair<std::string, Error> Disk(const Context&, const installer::DiskRequest&, const installer::Progress&) override {
    return {"", Error::New("no disks here")};
  }
  std::pair<std::string, Error> DoH(const Context&) override { return {"", Error()}; }
  std::pair<std::string, Error> Machine(const Context&, const installer::MachineRequest&,
                                        const installer::Progress&) override {
    return {"", Error::New("no machine here")};
  }
  std::tuple<installer::OSResult, std::string, Error> OS(const Context&, const std::string&,
                                                         const installer::Progress&) override {
    return {{}, "", Error::New("no updates here")};
  }
  std::pair<installer::Meta, std::string> OpenBundle(const Context&, const std::string&,
                                                     const std::vector<std::string>&) override {
    return {{}, "no bundle"};
  }
  std::pair<installer::UpgradeResult, Error> Upgrade(const Context&, const std::string&, const std::string&,
                                                     const json::Raw&) override {
    return {{}, Error::New("no upgrade here")};
  }

  // Empty means success. It is read without the lock, so set it only while no job is running.
  std::string fail;
  // Set it before the job starts and clear it through release(); the operation reads it under the
  // lock.
  bool hold = false;

 private:
  // A map is walked in key order, so the text is the same however the test filled it in. Each pair
  // brings its own leading space.
  static std::string folderText(const std::map<std::string, std::string>& f) {
    std::string out;
    for (const auto& [k, v] : f) out += " " + k + "=" + v;
    return out;
  }
  std::string unit_dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen;
};

// An add-on whose readiness and answers the test sets.
class fakeAddon : public appAddon {
 public:
  std::string effect(const Context&) override { return said_effect; }
  // The catalogue shows this map as the app's "addon_state".
  std::map<std::string, json::Value> info(const Context&) override { return {{"key", "kept"}}; }
  std::pair<std::string, Error> purge(const Context&) override { return {purged, Error()}; }
  bool ready() override { return is_ready; }
  std::string said_effect;
  std::string purged;
  // Atomic, so a test can flip it while another thread asks. The two strings have no such cover
  // and should be set while nothing calls the add-on.
  std::atomic<bool> is_ready{false};
};

// SetUp prepares the files and the environment but makes no module; each test calls build()
// itself, so that it can adjust the configuration first.
class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    // Skips when the source tree is unknown, since the systemctl script comes from there. TearDown
    // still runs afterwards, with the installer and gate still null.
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    ::unsetenv("ZEVRA_TEST_APPS_TRUST");
    // The catalogue is shared by the whole process, so TearDown puts the carried one back for the
    // tests that follow.
    ASSERT_TRUE(zevra::apps::UseTestCatalogue());
    ::setenv("ZEVRA_STANDIN_LOG", dir_.File("tools.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", dir_.File("table").c_str(), 1);
    answer("systemctl\tis-active\t3\tinactive\n");
    systemctl_ = std::string(src) + "/tests/fixtures/bin/systemctl";
    ASSERT_TRUE(fs::MkdirAll(dir_.File("units"), 0755).ok());
    ASSERT_TRUE(fs::MkdirAll(dir_.File("proc/net"), 0755).ok());
    std::ofstream(dir_.File("proc/mounts")) << "/dev/sda1 / ext4 rw 0 0\n"
                                               "/dev/sdb1 /var/lib ext4 rw 0 0\n"
                                               "tmpfs /tmp tmpfs rw 0 0\n";
    // Made here and not in build(), so the recorded requests outlive a rebuild.
    ops_ = std::make_shared<recordingOps>(dir_.File("units"));
  }
  void TearDown() override {
    // The installer goes first because it holds a plain pointer to the gate. Doing this here also
    // ends it before the log's mutex, which is declared later and would otherwise be destroyed
    // earlier.
    installer_.reset();
    gate_.reset();
    (void)zevra::apps::LoadInstead({});
    ::unsetenv("ZEVRA_STANDIN_LOG");
    ::unsetenv("ZEVRA_STANDIN_TABLE");
  }

  // May be called again within a test. The tree, the recorded requests, the add-on and the
  // collected log carry over, while the registry, gate, installer and module are new.
  void build(std::function<void(AppsConfig&)> adjust = nullptr) {
    installer_.reset();
    gate_.reset();
    reg_ = std::make_unique<server::Registry>();
    modgate::ModulesConfig mc;
    mc.StatePath = dir_.File("modules/state.json");
    modgate::ModuleInfo apps;
    apps.ID = "apps";
    apps.Name = "Self-hosted";
    mc.Modules = {apps};
    // The same folder is given to the module as DiskUnits, so gate and module agree on what is
    // installed.
    mc.AppUnitDir = dir_.File("units");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    install::InstallConfig ic;
    ic.StateDir = dir_.File("jobs");
    ic.Ops = ops_;
    ic.Logger = base::log::Logger::Discard();
    installer_ = install::NewInstaller(std::move(ic), gate_.get());
    AppsConfig cfg;
    cfg.StateDir = dir_.File("state");
    cfg.MediaStateDir = dir_.File("media");
    cfg.DataRoot = dir_.File("data");
    cfg.Systemctl = {systemctl_};
    cfg.ProcRoot = dir_.File("proc");
    cfg.DiskUnits = dir_.File("units");
    cfg.Arch = "amd64";
    cfg.Installer = installer_.get();
    cfg.Gate = gate_.get();
    // Lines may come from a job's thread as well as the test's, so the text is kept under its own
    // lock.
    cfg.Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard l(log_mu_);
      log_ += std::string(line);
    });
    // Just two accounts exist. The others fail to resolve, which the listener test relies on for
    // Syncthing.
    cfg.LookupUID = [](const std::string& name) -> Result<std::string> {
      if (name == "zevra-plex") return std::string("992");
      if (name == "zevra-trek") return std::string("993");
      return Error::New("user: unknown user " + name);
    };
    // Reports no graphics device, so the units do not depend on the machine running the tests.
    cfg.FindGPU = [] { return std::optional<zevra::apps::GPUDevice>(); };
    cfg.JobPoll = 10 * base::time::kMillisecond;
    // Keeps the module's address for tests that call its methods directly; the add-on is shared,
    // so flags set on it reach the module.
    cfg.MakeAddons = [this](appsModule& m) {
      module_ = &m;
      return Addons{{"jellyfin", jellyfin_}};
    };
    // Applied last, so a test can override any setting above.
    if (adjust) adjust(cfg);
    ASSERT_TRUE(RegisterAppsVerbs(*reg_, cfg).ok());
  }

  // Writes the unit the install daemon would write for an app.
  void install(const std::string& id, std::map<std::string, std::string> folders = {}) {
    const zevra::apps::App a = *zevra::apps::Get(id);
    // No folders given means the catalogue's defaults, so this cannot write a unit without folders
    // for an app that has some.
    if (folders.empty()) {
      for (const auto& f : a.Folders) folders[f.ID] = f.Default;
    }
    zevra::apps::UnitParams p;
    p.Podman = "/usr/bin/podman";
    p.DataRoot = "/var/lib/zevra/apps";
    p.Folders = folders;
    ASSERT_TRUE(fs::WriteFile(dir_.File("units/zevra-" + id + ".service"), *zevra::apps::UnitFile(a, p), 0644).ok());
  }

  // Takes a verb through lookup, binding and running, as alice, and flattens every outcome into
  // one string: "no verb", the message of a failed bind or run, or the encoded reply.
  std::string call(const std::string& verb, const std::string& args) {
    const server::Verb* v = reg_->Lookup(verb);
    if (v == nullptr) return "no verb";
    auto bound = v->Bind(json::Raw(args));
    if (!bound.ok()) return bound.error().message();
    proto::Request req;
    req.Actor.User = "alice";
    auto result = bound->Run(Background(), req);
    if (!result.ok()) return result.error().message();
    return result->Encode()->text();
  }
  json::Value catalogue() {
    const std::string text = call("apps.catalogue", "");
    Result<json::Value> v = json::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value(nullptr);
  }
  json::Value entryOf(const std::string& id) {
    const json::Value cat = catalogue();
    for (const json::Value& e : cat.as_object().at("apps").as_array()) {
      if (e.as_object().at("id").as_string() == id) return e;
    }
    // An unknown id gives a null value rather than a failed expectation.
    return nullptr;
  }
  std::string tools() {
    Result<std::string> t = fs::ReadFile(dir_.File("tools.log"));
    // A missing log reads as empty, which tests take to mean that no tool was run.
    return t.ok() ? *t : "";
  }
  void clearTools() { ::unlink(dir_.File("tools.log").c_str()); }
  // Replaces the whole table; rows from an earlier call do not stay.
  void answer(const std::string& table) { std::ofstream(dir_.File("table")) << table; }
  std::string logText() {
    std::lock_guard l(log_mu_);
    return log_;
  }
  // A finished job stays current, so call this after the verb has replied, or the previous job
  // could be taken for the new one.
  install::Job finished() {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::optional<install::Job> j = installer_->Current();
      return j && j->State != "running";
    }));
    return *installer_->Current();
  }
  void switchApps(bool on) {
    proto::Actor admin;
    admin.User = "alice";
    ASSERT_TRUE(modgate::OK(gate_->setWith(Background(), "apps", on, admin, {})));
  }

  // Declared first and so destroyed last, after the members that use paths inside it.
  testsupport::TempDir dir_{"broker-apps"};
  std::string systemctl_;
  std::shared_ptr<recordingOps> ops_;
  std::shared_ptr<fakeAddon> jellyfin_ = std::make_shared<fakeAddon>();
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<install::Installer> installer_;
  std::unique_ptr<server::Registry> reg_;
  // Not owned; build() points it at the newest module.
  appsModule* module_ = nullptr;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace zevra::broker::apps
