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

#include "bench/api/running.h"
#include "benchmark/benchmark.h"
#include "internal/api/server.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"

namespace zevra::api {
namespace {

const char* kSubjects[] = {"fw", "dns", "vpn", "net", "wifi"};
// Must be one of kSubjects, or no module would be slow.
const char* kSlow = "wifi";

struct Running : runningAPI {
  std::unique_ptr<modreg::Registry> registry;
  std::vector<std::unique_ptr<standin::Module>> modules;

  Running() {
    broker->result("core.upgrade.state", R"({"version":"1.0.0","pending":null})");
    for (const char* id : kSubjects) {
      const std::string sock = dir.File(std::string(id) + ".sock");
      std::filesystem::create_directories(dir.File(std::string("modules/") + id + "/ui"));
      std::ofstream(dir.File(std::string("modules/") + id + "/module.json"))
          << R"({"id":")" << id << R"(","name":")" << id << R"(","api_version":1,"socket":")" << sock << "\"}";
      // Worked out here and captured by value, so the handler does not depend on the loop's id
      // later on. With one handler sleeping 200 ms, a list that waits for all five takes at least
      // that long.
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
    start([this](Config& c) { c.Modules = registry.get(); });
  }
};

void BM_Pending(benchmark::State& state) {
  // Made once even when eight threads arrive together: the others wait until the first has
  // finished the setup. The client below belongs to each thread alone.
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
    // Counts objects by their opening braces, less the one around the whole answer: five flat
    // entries inside it make six braces and give 5.
    if (body.ok()) items = static_cast<size_t>(std::count(body->begin(), body->end(), '{')) - 1;
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Averaged over the threads, since a plain counter would be summed: eight threads that each saw
  // 5 items report 5, not 40.
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgThreads);
}
// Wall time is what counts, because a thread waiting for the answer uses next to no CPU time.
BENCHMARK(BM_Pending)->UseRealTime();
BENCHMARK(BM_Pending)->UseRealTime()->Threads(8);

}  // namespace
}  // namespace zevra::api

BENCHMARK_MAIN();
