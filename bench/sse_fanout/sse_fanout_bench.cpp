// One zevra-api with 200 browsers' event streams on core.heartbeat while
// events are published at 100 a second: how many events reach the
// browsers per second, and what one publish costs the publisher.
#include <atomic>
#include <chrono>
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

constexpr int kStreams = 200;

struct Running : runningAPI {
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> readers;

  Running() {
    start();
    for (int i = 0; i < kStreams; ++i) readers.emplace_back([this] { read(); });
    while (hub.Listeners("core.heartbeat") < static_cast<size_t>(kStreams)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // One browser: counts every event block of the channel it reads.
  void read() {
    base::http::Client c;
    auto req = base::http::NewRequest(base::context::Background(), "GET", base + "/api/events?ch=core.heartbeat");
    req->header.Set("Cookie", "zevra_session=" + cookie);
    auto resp = c.Do(*req);
    if (!resp.ok()) return;
    std::string carry;
    char buf[16384];
    for (;;) {
      auto n = resp->body.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      carry.append(buf, *n);
      size_t at = 0;
      for (size_t f; (f = carry.find("event: core.heartbeat\n", at)) != std::string::npos; at = f + 1) ++delivered;
      carry.erase(0, carry.size() > 32 ? carry.size() - 32 : 0);
    }
  }
  ~Running() {
    // The streams end with the shutdown signal; then the server closes.
    server->OnShutdown();
    for (std::thread& t : readers) t.join();
  }
};

void BM_Fanout(benchmark::State& state) {
  static Running* r = new Running();
  const auto period = std::chrono::milliseconds(10);  // 100 events a second
  int64_t start_delivered = r->delivered.load();
  auto began = std::chrono::steady_clock::now();
  auto next = began;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)r->hub.Publish("core.heartbeat", "tick", n++);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    next += period;
    std::this_thread::sleep_until(next);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.counters["delivered_per_s"] = static_cast<double>(r->delivered.load() - start_delivered) / secs;
  state.counters["streams"] = kStreams;
}
BENCHMARK(BM_Fanout)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zevra::api

BENCHMARK_MAIN();
