// "apps.catalogue" through the real client and verb server over a Unix
// socket, with the four catalogue apps installed: what the Self-hosted page
// waits for on every refresh. Each call looks at the apps side by side:
// each app's unit header, its unit's state (systemctl, here the recording
// stand-in), its health check on loopback (nothing answers) and its
// folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "internal/apps/unit.h"
#include "internal/broker/apps/apps.h"
#include "internal/broker/client.h"
#include "internal/broker/install/install.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"

namespace {

namespace broker = zevra::broker;
namespace server = zevra::broker::server;

// The broker's side and its client in one process, with all files under one temporary directory.
// The parts hold plain pointers to each other, so the order they are made in, and taken down in,
// matters.
struct Stand {
  std::string dir;
  server::Registry reg;
  std::unique_ptr<broker::modgate::ModuleGate> gate;
  std::unique_ptr<broker::install::Installer> installer;
  std::unique_ptr<server::Auditor> auditor;
  std::unique_ptr<server::Server> srv;
  std::future<zevra::base::errors::Error> serving;
  std::unique_ptr<broker::Client> client;

  Stand() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/apps-catalogue-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    const std::string systemctl = std::string(src ? src : ".") + "/tests/fixtures/bin/systemctl";
    ::setenv("ZEVRA_STANDIN_LOG", "/dev/null", 1);
    std::filesystem::create_directories(dir + "/units");
    // Writes the unit each catalogue app would have with its folders at their defaults. These
    // files under AppUnitDir are what makes the apps count as installed.
    for (const zevra::apps::App& a : zevra::apps::All()) {
      zevra::apps::UnitParams p;
      p.Podman = "/usr/bin/podman";
      p.DataRoot = "/var/lib/zevra/apps";
      for (const auto& f : a.Folders) p.Folders[f.ID] = f.Default;
      std::ofstream(dir + "/units/zevra-" + a.ID + ".service") << *zevra::apps::UnitFile(a, p);
    }
    broker::modgate::ModulesConfig mc;
    mc.StatePath = dir + "/modules/state.json";
    mc.AppUnitDir = dir + "/units";
    mc.Logger = zevra::base::log::Logger::Discard();
    gate = std::make_unique<broker::modgate::ModuleGate>(std::move(mc));
    broker::install::InstallConfig ic;
    ic.StateDir = dir + "/jobs";
    ic.Logger = zevra::base::log::Logger::Discard();
    installer = broker::install::NewInstaller(std::move(ic), gate.get());
    broker::apps::AppsConfig ac;
    ac.StateDir = dir + "/state";
    ac.MediaStateDir = dir + "/media";
    ac.DataRoot = dir + "/data";
    ac.Systemctl = {systemctl};
    ac.Installer = installer.get();
    ac.Gate = gate.get();
    ac.Logger = zevra::base::log::Logger::Discard();
    // Without its verbs the server would have nothing to measure, so a failed registration ends
    // the program.
    if (!broker::apps::RegisterAppsVerbs(reg, ac).ok()) std::abort();

    server::AuditorOptions opts;
    // No syslog sink, so the audit log goes to the file in the temporary directory alone.
    opts.syslog = []() -> std::unique_ptr<server::SyslogSink> { return nullptr; };
    auditor = std::move(*server::NewAuditor(dir + "/broker-audit.log", opts));
    server::Config cfg;
    cfg.SocketPath = dir + "/broker.sock";
    // Lets in the user running the benchmark, under the name "apps"; the client connects from this
    // same process and so has the same uid.
    cfg.Callers = {{static_cast<uint32_t>(::getuid()), "apps", ""}};
    cfg.Registry = &reg;
    cfg.Auditor = auditor.get();
    cfg.Logger = zevra::base::log::Logger::Discard();
    srv = std::move(*server::New(cfg));
    // Listening comes before the serving thread and the client, so the socket is there by the
    // first call. Serve then runs on its own thread, as it would block this one.
    if (!srv->Listen().ok()) std::abort();
    serving = std::async(std::launch::async, [this] { return srv->Serve(); });
    client = broker::NewClient(cfg.SocketPath, zevra::base::time::Duration());
  }
  // The client goes first, then the server is closed so that serving.get() can return. The auditor
  // closes only after Serve has ended, the installer goes before the gate it points to, and the
  // directory goes last, once nothing uses its files.
  ~Stand() {
    client.reset();
    (void)srv->Close();
    (void)serving.get();
    (void)auditor->Close();
    installer.reset();
    gate.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_Catalogue(benchmark::State& state) {
  // The library may call this function several times while it settles on a number of iterations.
  // The static keeps one stand for all of them, and its destructor clears the directory at exit.
  static Stand s;
  const broker::proto::Actor actor{"bench", 0, "", "", ""};
  for (auto _ : state) {
    // A new answer for each call, so nothing is carried over from the call before.
    zevra::base::json::Raw answer;
    zevra::base::errors::Error err =
        s.client->Call(zevra::base::context::Background(), "apps.catalogue", std::nullopt, &answer, actor);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
// Measured by the wall clock, as the work happens on the server's threads while this one waits on
// the socket.
BENCHMARK(BM_Catalogue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
