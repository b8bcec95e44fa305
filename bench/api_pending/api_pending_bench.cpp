// GET /api/pending per second for an administrator while five modules
// whose changes can wait for confirmation answer, one of them slowly
// (200 ms, well within its 3 s limit), and a stand-in broker answers the
// release's state: the list costs about as long as its slowest source.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "internal/api/server.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

const char* kSubjects[] = {"fw", "dns", "vpn", "net", "wifi"};
const char* kSlow = "wifi";

struct Running {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::StandinBroker> broker;
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  std::unique_ptr<broker::Client> client;
  std::unique_ptr<modreg::Registry> registry;
  std::vector<std::unique_ptr<standin::Module>> modules;
  std::unique_ptr<Server> server;
  base::http::Server http;
  std::thread serving;
  std::string base;
  std::string cookie;

  Running() {
    broker = std::make_unique<testsupport::StandinBroker>(dir.File("broker.sock"));
    broker->result("core.upgrade.state", R"({"version":"1.0.0","pending":null})");
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    for (const events::Channel& ch : CoreChannels()) (void)hub.Register(ch);
    client = broker::NewClient(dir.File("broker.sock"), base::time::Duration());
    (void)st->CreateUser(base::context::Background(), "bench", "", "bench-password", {"admin"});
    for (const char* id : kSubjects) {
      const std::string sock = dir.File(std::string(id) + ".sock");
      std::filesystem::create_directories(dir.File(std::string("modules/") + id + "/ui"));
      std::ofstream(dir.File(std::string("modules/") + id + "/module.json"))
          << R"({"id":")" << id << R"(","name":")" << id << R"(","api_version":1,"socket":")" << sock << "\"}";
      const bool slow = std::string(id) == kSlow;
      modules.push_back(std::make_unique<standin::Module>(sock, [slow](base::http::ResponseWriter& w,
                                                                       base::http::Request&) {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        w.WriteHeader(200);
        (void)w.Write(R"({"pending":{"token":"t","deadline":"2030-01-01T00:00:00Z","remaining_sec":60}})");
      }));
    }
    registry = std::make_unique<modreg::Registry>(hub, base::log::Logger::Discard());
    (void)registry->Load(dir.File("modules"));
    registry->Recheck();
    Config cfg;
    cfg.Store = st.get();
    cfg.Hub = &hub;
    cfg.Broker = client.get();
    cfg.Modules = registry.get();
    cfg.Logger = base::log::Logger::Discard();
    server = std::make_unique<Server>(std::move(cfg));
    http.handler = server->Handler();
    auto ln = base::http::Listen("tcp", "127.0.0.1:0");
    base = "http://" + (*ln)->Address().address;
    serving = std::thread([this, l = *ln] { (void)http.Serve(l); });
    base::http::Client c;
    auto resp = c.Post(base::context::Background(), base + "/api/session", "application/json",
                       base::http::Body::FromString(R"({"username":"bench","password":"bench-password"})"));
    for (const auto& k : base::http::ReadSetCookies(resp->header)) cookie = k.value;
    (void)resp->body.ReadAll();
  }
};

void BM_Pending(benchmark::State& state) {
  static Running* r = new Running();
  base::http::Client c;
  c.max_idle_conns_per_host = 8;
  size_t items = 0;
  for (auto _ : state) {
    auto req = base::http::NewRequest(base::context::Background(), "GET", r->base + "/api/pending");
    req->header.Set("Cookie", "zevra_session=" + r->cookie);
    auto resp = c.Do(*req);
    if (!resp.ok() || resp->status_code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = resp->body.ReadAll();
    if (body.ok()) items = static_cast<size_t>(std::count(body->begin(), body->end(), '{')) - 1;
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Pending)->UseRealTime();
BENCHMARK(BM_Pending)->UseRealTime()->Threads(8);

}  // namespace
}  // namespace zevra::api

BENCHMARK_MAIN();
