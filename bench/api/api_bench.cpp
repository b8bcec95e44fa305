// Requests per second of zevra-api's two most frequent answers, the
// signed-in "who am I" and the unauthenticated health probe, through the
// whole handler chain on a loopback connection with a kept-alive client,
// against a real database and a stand-in broker.
#include <fcntl.h>

#include <memory>
#include <string>
#include <thread>

#include "bench/api/running.h"
#include "benchmark/benchmark.h"
#include "internal/api/server.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/log/buffered.h"
#include "internal/testsupport/recorder.h"

namespace zevra::api {
namespace {

struct Running : runningAPI {
  Running() { start(); }
};

Running& running() {
  static Running* r = new Running();
  return *r;
}

void get(benchmark::State& state, const std::string& path, bool signed_in) {
  Running& r = running();
  base::http::Client c;
  c.max_idle_conns_per_host = 4;
  for (auto _ : state) {
    auto req = base::http::NewRequest(base::context::Background(), "GET", r.base + path);
    if (signed_in) req->header.Set("Cookie", "zevra_session=" + r.cookie);
    auto resp = c.Do(*req);
    if (!resp.ok() || resp->status_code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    (void)resp->body.ReadAll();
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Session(benchmark::State& state) { get(state, "/api/session", true); }
void BM_Health(benchmark::State& state) { get(state, "/api/health", false); }

// The same answer from the handler chain called in place, on as many
// threads at once: with nothing shared between requests, a request on
// four threads takes as long as one on one. The access log gathers its
// lines as zevra-api's does when standard error is a file.
struct InPlace : runningAPI {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::BufferedOutput out{null_fd};
  base::http::Handler handler;
  InPlace() {
    start([this](Config& cfg) {
      cfg.AccessLogger = base::log::Logger("", out.Writer(), base::time::SystemClock(), base::log::Locking::kByOutput);
    });
    handler = server->Handler();
  }
};

void BM_SessionInPlace(benchmark::State& state) {
  static InPlace* p = new InPlace();
  for (auto _ : state) {
    base::http::Request r;
    r.method = "GET";
    r.url = *base::http::ParseRequestURI("/api/session");
    r.proto = "HTTP/1.1";
    r.proto_major = 1;
    r.proto_minor = 1;
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Cookie", "zevra_session=" + p->cookie);
    testsupport::Recorder w;
    p->handler(w, r);
    if (w.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(w.body);
  }
}

BENCHMARK(BM_SessionInPlace)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Session)->UseRealTime();
BENCHMARK(BM_Session)->UseRealTime()->Threads(4);
BENCHMARK(BM_Health)->UseRealTime();
BENCHMARK(BM_Health)->UseRealTime()->Threads(4);

}  // namespace
}  // namespace zevra::api
