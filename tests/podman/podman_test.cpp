// The apps side against the real Podman: its REST service on a socket in
// the test's tree, with storage, configuration and temporary files of the
// test's own (nothing of the machine's container storage), inside a network
// namespace of the test's own, and a tiny image made here from busybox, as
// no registry is reachable. The containers verbs and the install daemon's
// app set-up and removal run against it; systemd and the account tools are
// the recording stand-ins, since a test never runs the real ones.
#include "internal/podman/podman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/apps/apps_testing.h"
#include "internal/apps/unit.h"
#include "internal/base/context/context.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/broker/apps/apps.h"
#include "internal/broker/containers/containers.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/registry.h"
#include "internal/installer/local.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/hostguard.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace json = base::json;
namespace ts = zevra::testsupport;
using base::context::Background;

constexpr const char* kPodman = "/usr/bin/podman";
constexpr const char* kBusybox = "/usr/bin/busybox";
constexpr const char* kImage = "localhost/zevra-test/tiny";
// How long the engine may take to start, or a job of several of its
// commands to end, on a loaded machine.
constexpr std::chrono::milliseconds kEngineBound = std::chrono::minutes(2);

// A shell command line's status and its output, standard error included.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RealPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "Podman runs here as root, with storage of the test's own";
    if (::access(kPodman, X_OK) != 0) GTEST_SKIP() << "no podman here (scripts/setup installs it)";
    if (::access(kBusybox, X_OK) != 0) GTEST_SKIP() << "no busybox here to make an image from";
    if (!ns_.ok()) GTEST_SKIP() << "no network namespace: " << ns_.Why();
    fixtures_ = std::string(src) + "/tests/fixtures/bin/";
    for (const char* d : {"storage", "run", "tmp", "xdg/config", "xdg/data", "net", "rootfs/bin", "units", "data", "dev",
                          "var-lib"}) {
      std::filesystem::create_directories(path(d));
    }
    std::ofstream(path("storage.conf")) << "[storage]\ndriver = \"vfs\"\nrunroot = \"" << path("run/storage")
                                        << "\"\ngraphroot = \"" << path("storage") << "\"\n";
    std::ofstream(path("containers.conf"))
        << "[engine]\ntmp_dir = \"" << path("tmp") << "\"\nevents_logger = \"file\"\ncgroup_manager = \"cgroupfs\"\n"
        << "[network]\nnetwork_config_dir = \"" << path("net") << "\"\n";
    std::ofstream(path("registries.conf")) << "unqualified-search-registries = []\n";
    // Every podman the test and the code under test run: the test's own
    // storage and settings, inside the test's namespace. Run as root, the
    // image library keeps its cache of blobs under /var/lib/containers,
    // whatever the settings say, so the mount namespace ip netns exec
    // makes has the test's own directory in place of /var/lib.
    const std::string wrapper = path("podman");
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "export XDG_CONFIG_HOME=" << path("xdg/config") << " XDG_DATA_HOME=" << path("xdg/data")
                           << " XDG_RUNTIME_DIR=" << path("run") << " TMPDIR=" << path("tmp")
                           << " CONTAINERS_CONF=" << path("containers.conf")
                           << " CONTAINERS_STORAGE_CONF=" << path("storage.conf")
                           << " CONTAINERS_REGISTRIES_CONF=" << path("registries.conf") << "\n"
                           << "exec ip netns exec " << ns_.Name() << " /bin/sh -c 'mount --bind \"$0\" /var/lib && exec \"$@\"' "
                           << path("var-lib") << " " << kPodman << " --root " << path("storage")
                           << " --runroot " << path("run/storage") << " --storage-driver vfs --tmpdir " << path("tmp")
                           << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);

    // busybox and the libraries it is linked with, as one layer.
    std::filesystem::copy_file(kBusybox, path("rootfs/bin/busybox"));
    auto [ldd_status, libs] = sh(std::string("ldd ") + kBusybox);
    std::istringstream lines(libs);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        if (w.empty() || w[0] != '/') continue;
        const std::string to = path("rootfs" + w);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(w, to, std::filesystem::copy_options::skip_existing);
      }
    }
    auto [imported, said] = sh("tar -C " + path("rootfs") + " -c . | " + wrapper + " import -q - " + kImage + ":1");
    ASSERT_EQ(imported, 0) << said;
    auto [inspected, digest] = sh(wrapper + " image inspect --format '{{.Digest}}' " + kImage + ":1");
    ASSERT_EQ(inspected, 0) << digest;
    digest_ = trimmed(digest);
    ASSERT_EQ(digest_.rfind("sha256:", 0), 0u) << digest_;

    service_ = std::make_unique<ts::Child>(std::vector<std::string>{wrapper, "system", "service", "--time", "0",
                                                                    "unix://" + socket()},
                                           path("service.log"));
    ASSERT_TRUE(
        ts::WaitFor([&] { return ts::UnixHTTP(socket(), "GET", "/v4.0.0/libpod/_ping").status == 200; }, kEngineBound))
        << service_->Output();

    ::setenv("ZEVRA_STANDIN_LOG", path("tools.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", path("table").c_str(), 1);
    ::setenv("ZEVRA_ACCOUNT_TOOLS_LOG", path("tools.log").c_str(), 1);
    ::setenv("ZEVRA_ACCOUNT_FILES", path("").c_str(), 1);
    std::ofstream(path("passwd")) << "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(path("group")) << "root:x:0:\n";
    std::ofstream(path("shadow")) << "root:*:1::::::\n";
    std::ofstream(path("table")) << "systemctl\tis-active\t3\tinactive\n";
  }
  void TearDown() override {
    if (service_) (void)sh(podman() + " rm -af -t 0");
    service_.reset();
    for (const char* v :
         {"ZEVRA_STANDIN_LOG", "ZEVRA_STANDIN_TABLE", "ZEVRA_ACCOUNT_TOOLS_LOG", "ZEVRA_ACCOUNT_FILES"}) {
      ::unsetenv(v);
    }
    EXPECT_EQ(guard_.Changes(), "") << "Podman or the code under test left something on the machine";
  }

  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  std::string socket() const { return path("podman.sock"); }
  std::string podman() const { return path("podman"); }
  std::string tools() const { return readFile(path("tools.log")); }

  // A container made (not started) the way an app's unit names it, and
  // one made by hand.
  void containers() {
    const std::string made = podman() + " create --network none ";
    ASSERT_EQ(sh(made + "--name zevra-tiny --label io.zevra.module=apps --label io.zevra.unit=zevra-tiny.service " +
                 kImage + ":1 /bin/busybox sleep 600")
                  .first,
              0);
    ASSERT_EQ(sh(made + "--name by-hand " + std::string(kImage) + ":1 /bin/busybox true").first, 0);
  }

  // A recipe of the test's own that names the image made here by digest.
  zevra::apps::App recipe(const std::string& digest) const {
    zevra::apps::App a;
    a.ID = "tiny";
    a.Name = "Tiny";
    a.Version = "1";
    a.Category = "tools";
    a.Summary = "A tiny app.";
    a.About = "Busybox, to try the engine with.";
    a.Image = kImage;
    a.Digest = digest;
    a.Sizes = {{"amd64", 1}, {"arm64", 1}};
    a.Dirs = {{.Name = "data", .At = "/data"}};
    a.Ports = {{.Name = "Its web page", .Proto = "tcp", .Port = 8080, .Scope = "local", .Web = true}};
    a.Health = {.Port = 8080, .Path = "/"};
    return a;
  }
  // The install daemon's app settings: the test's tree, the real engine,
  // and stand-ins for systemd and the account tools.
  zevra::installer::AppConfig appConfig(const zevra::apps::App& a) const {
    return zevra::installer::AppConfig{.UnitDir = path("units"),
                                       .DataRoot = path("data"),
                                       .Podman = podman(),
                                       .Systemctl = fixtures_ + "systemctl",
                                       .Useradd = fixtures_ + "useradd",
                                       .Userdel = fixtures_ + "userdel",
                                       .Passwd = path("passwd"),
                                       .DevRoot = path("dev"),
                                       .Lookup = [a](const std::string& id) -> std::optional<zevra::apps::App> {
                                         if (id == a.ID) return a;
                                         return std::nullopt;
                                       }};
  }
  std::pair<std::string, base::errors::Error> appJob(const zevra::apps::App& a, zevra::installer::AppRequest r) {
    zevra::installer::Config c;
    c.Apps = appConfig(a);
    c.Disks.UnitDir = path("mounts");
    c.defaults();
    zevra::installer::Local local(std::move(c));
    r.App = a.ID;
    return local.App(Background(), r, nullptr);
  }

  // Made first, so that it sees the machine before anything of the test.
  ts::HostGuard guard_;
  ts::TempDir tmp_{"zevra-e2e-podman"};
  ts::NetNamespace ns_{"zevra-podman"};
  std::string fixtures_;
  std::string digest_;
  std::unique_ptr<ts::Child> service_;
};

TEST_F(RealPodman, TheClientReadsTheEngine) {
  containers();
  zevra::podman::Client client(socket());
  base::errors::Result<std::string> version = client.Version(Background());
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, trimmed(sh(podman() + " version --format '{{.Server.Version}}'").second));
  base::errors::Result<std::vector<zevra::podman::Container>> list = client.List(Background());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const zevra::podman::Container& ours = (*list)[0];
  EXPECT_EQ(ours.Name, "zevra-tiny");
  EXPECT_EQ(ours.Module, "apps");
  EXPECT_EQ(ours.Labels.at("io.zevra.unit"), "zevra-tiny.service");
  EXPECT_EQ(ours.Image, std::string(kImage) + ":1");
  EXPECT_EQ(ours.State, "created");
  // Podman says a container that never ran started long before 1970.
  EXPECT_FALSE(ours.Started.has_value());
  EXPECT_EQ((*list)[1].Name, "by-hand");
  EXPECT_EQ((*list)[1].Module, "");
  EXPECT_TRUE(client.Stats(Background(), *list).ok());

  // A container whose use the engine cannot read (it keeps it out of any
  // control group): the engine answers with an error record and no
  // statistics, which is a failure, not a use of nothing.
  ASSERT_EQ(sh(podman() + " create --network none --cgroups=disabled --name stuck " + kImage + ":1 /bin/busybox true").first,
            0);
  zevra::podman::Container stuck;
  stuck.Name = "stuck";
  stuck.State = "running";
  std::vector<zevra::podman::Container> one = {stuck};
  base::errors::Error err = client.Stats(Background(), one);
  EXPECT_EQ(err.ok() ? "" : err.message(), "podman: it could not say what the containers use");
}

TEST_F(RealPodman, ContainersVerbs) {
  containers();
  zevra::broker::modgate::ModulesConfig mc;
  mc.StatePath = path("modules/state.json");
  mc.Logger = base::log::Logger::Discard();
  zevra::broker::modgate::ModuleGate gate(std::move(mc));
  zevra::broker::server::Registry reg;
  zevra::broker::containers::ContainersConfig cfg;
  cfg.Socket = socket();
  cfg.Systemctl = {fixtures_ + "systemctl"};
  cfg.Gate = &gate;
  cfg.Logger = base::log::Logger::Discard();
  ASSERT_TRUE(zevra::broker::containers::RegisterContainersVerbs(reg, cfg).ok());
  auto call = [&reg](const std::string& verb, const std::string& args) -> std::string {
    auto bound = reg.Lookup(verb)->Bind(json::Raw(args));
    if (!bound.ok()) return bound.error().message();
    zevra::broker::proto::Request req;
    req.Actor.User = "alice";
    auto result = bound->Run(Background(), req);
    if (!result.ok()) return result.error().message();
    return result->Encode()->text();
  };

  base::errors::Result<json::Value> state = json::Parse(call("containers.state", ""));
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(state->is_object()) << *json::Marshal(*state);
  EXPECT_FALSE(state->as_object().contains("unavailable")) << *json::Marshal(*state);
  // The engine's own version, whichever podman the machine has.
  const std::string version(state->at("podman").as_string());
  EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789.") != 0) << version;
  std::vector<std::string> names;
  for (const json::Value& c : state->at("containers").as_array()) names.emplace_back(c.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"zevra-tiny", "by-hand"}));

  struct Case {
    std::string args, want, ran;
  };
  const Case cases[] = {
      {R"({"name":"zevra-tiny","action":"restart"})", R"({"ok":true})",
       "systemctl --no-block restart zevra-tiny.service\n"},
      {R"({"name":"by-hand","action":"stop"})",
       R"({"ok":false,"problem":"by-hand was not made by the zevra, so the zevra leaves it alone"})", ""},
      {R"({"name":"gone","action":"start"})", R"({"ok":false,"problem":"there is no container called gone"})", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("tools.log"));
    EXPECT_EQ(call("containers.action", c.args), c.want) << c.args;
    EXPECT_EQ(tools(), c.ran) << c.args;
  }
}

// The install daemon's set-up finds the recipe's image by digest in the
// engine and fetches nothing; removal takes the container and the image
// away; a digest the engine does not have fails the download and makes
// nothing.
TEST_F(RealPodman, AppSetUpAndRemoval) {
  const zevra::apps::App app = recipe(digest_);
  ASSERT_TRUE(zevra::apps::Validate(app).ok()) << zevra::apps::Validate(app).message();
  auto [out, err] = appJob(app, {.Op = "setup"});
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << tools();
  EXPECT_EQ(out, "made the account zevra-tiny");
  auto [unit, ours] = zevra::apps::ReadUnit(readFile(path("units/zevra-tiny.service")));
  ASSERT_TRUE(ours);
  EXPECT_EQ(unit.Ref, std::string(kImage) + "@" + digest_);
  EXPECT_NE(readFile(path("units/zevra-tiny.service")).find("ExecStart=" + podman() + " run "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path("data/tiny/data")));

  // The unit's container, as its start would leave it.
  ASSERT_EQ(sh(podman() + " create --network none --name zevra-tiny --label io.zevra.module=apps " + kImage + "@" +
               digest_ + " /bin/busybox true")
                .first,
            0);
  auto [removed, rerr] = appJob(app, {.Op = "remove", .Purge = true});
  ASSERT_TRUE(rerr.ok()) << rerr.message();
  EXPECT_NE(removed.find("removed Tiny 1"), std::string::npos) << removed;
  EXPECT_NE(sh(podman() + " image exists " + kImage + "@" + digest_).first, 0);
  EXPECT_NE(sh(podman() + " container exists zevra-tiny").first, 0);
  EXPECT_FALSE(std::filesystem::exists(path("units/zevra-tiny.service")));

  std::filesystem::remove(path("tools.log"));
  const zevra::apps::App missing = recipe("sha256:" + std::string(64, '1'));
  auto [none, derr] = appJob(missing, {.Op = "setup"});
  EXPECT_EQ(derr.message().rfind("downloading Tiny: ", 0), 0u) << derr.message();
  EXPECT_FALSE(std::filesystem::exists(path("units/zevra-tiny.service")));
  EXPECT_FALSE(std::filesystem::exists(path("data/tiny")));
  EXPECT_EQ(tools().find("useradd"), std::string::npos) << tools();
}

// The apps verbs' jobs over the in-process installer and the real engine:
// install, stop, start and remove with its data.
TEST_F(RealPodman, AppJobs) {
  const zevra::apps::App app = recipe(digest_);
  ASSERT_TRUE(zevra::apps::UseTestCatalogue({app}));
  struct back {
    ~back() { (void)zevra::apps::LoadInstead({}); }
  } carried_again;
  namespace broker = zevra::broker;
  broker::modgate::ModulesConfig mc;
  mc.StatePath = path("modules/state.json");
  broker::modgate::ModuleInfo apps;
  apps.ID = "apps";
  apps.Name = "Self-hosted";
  mc.Modules = {apps};
  mc.AppUnitDir = path("units");
  mc.Logger = base::log::Logger::Discard();
  broker::modgate::ModuleGate gate(std::move(mc));
  broker::install::InstallConfig ic;
  ic.StateDir = path("jobs");
  ic.Apps = appConfig(app);
  ic.Apps.Lookup = zevra::apps::Get;
  ic.Logger = base::log::Logger::Discard();
  std::unique_ptr<broker::install::Installer> installer = broker::install::NewInstaller(std::move(ic), &gate);
  broker::apps::AppsConfig ac;
  ac.StateDir = path("state");
  ac.MediaStateDir = path("media");
  ac.DataRoot = path("data");
  ac.Systemctl = {fixtures_ + "systemctl"};
  ac.ProcRoot = path("proc");
  ac.DiskUnits = path("mounts");
  ac.Arch = "amd64";
  ac.Installer = installer.get();
  ac.Gate = &gate;
  ac.Logger = base::log::Logger::Discard();
  ac.FindGPU = [] { return std::optional<zevra::apps::GPUDevice>(); };
  ac.JobPoll = 10 * base::time::kMillisecond;
  broker::server::Registry reg;
  ASSERT_TRUE(broker::apps::RegisterAppsVerbs(reg, ac).ok());
  auto call = [&reg](const std::string& verb, const std::string& args) -> std::string {
    auto bound = reg.Lookup(verb)->Bind(json::Raw(args));
    if (!bound.ok()) return bound.error().message();
    broker::proto::Request req;
    req.Actor.User = "alice";
    auto result = bound->Run(Background(), req);
    if (!result.ok()) return result.error().message();
    return result->Encode()->text();
  };
  auto finished = [&] {
    EXPECT_TRUE(ts::WaitFor(
        [&] {
          std::optional<broker::install::Job> j = installer->Current();
          return j && j->State != "running";
        },
        kEngineBound));
    return *installer->Current();
  };

  const std::string started = call("apps.install", R"({"id":"tiny"})");
  ASSERT_NE(started.find(R"("ok":true)"), std::string::npos) << started;
  broker::install::Job job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  ASSERT_GE(job.Steps.size(), 1u);
  EXPECT_EQ(job.Steps[0].Text, "Downloading and setting up Tiny 1");
  EXPECT_EQ(job.Steps[0].State, "done");
  auto [unit, ours] = zevra::apps::ReadUnit(readFile(path("units/zevra-tiny.service")));
  ASSERT_TRUE(ours);
  EXPECT_EQ(unit.Ref, std::string(kImage) + "@" + digest_);

  EXPECT_EQ(call("apps.stop", R"({"id":"tiny"})"), R"({"ok":true})");
  EXPECT_EQ(call("apps.start", R"({"id":"tiny"})"), R"({"ok":true})");
  EXPECT_NE(tools().find("systemctl disable --now zevra-tiny.service\nsystemctl enable --now zevra-tiny.service\n"),
            std::string::npos)
      << tools();

  const std::string removing = call("apps.remove", R"({"id":"tiny","confirm":"tiny","purge":true})");
  ASSERT_NE(removing.find(R"("ok":true)"), std::string::npos) << removing;
  job = finished();
  EXPECT_EQ(job.Action, "remove");
  EXPECT_EQ(job.State, "done") << job.Problem;
  EXPECT_FALSE(std::filesystem::exists(path("units/zevra-tiny.service")));
  EXPECT_FALSE(std::filesystem::exists(path("data/tiny")));
  EXPECT_NE(sh(podman() + " image exists " + kImage + "@" + digest_).first, 0);
}

}  // namespace
