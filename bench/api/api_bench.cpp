// Requests per second of zevra-api's two most frequent answers, the
// signed-in "who am I" and the unauthenticated health probe, through the
// whole handler chain on a loopback connection with a kept-alive client,
// against a real database and a stand-in broker.
#include <memory>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "internal/api/server.h"
#include "internal/api/standin_test.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

struct Running {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::StandinBroker> broker;
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  std::unique_ptr<broker::Client> client;
  std::unique_ptr<Server> server;
  base::http::Server http;
  std::thread serving;
  std::string base;
  std::string cookie;

  Running() {
    broker = std::make_unique<testsupport::StandinBroker>(dir.File("broker.sock"));
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    for (const events::Channel& ch : CoreChannels()) (void)hub.Register(ch);
    client = broker::NewClient(dir.File("broker.sock"), base::time::Duration());
    (void)st->CreateUser(base::context::Background(), "bench", "", "bench-password", {"admin"});
    Config cfg;
    cfg.Store = st.get();
    cfg.Hub = &hub;
    cfg.Broker = client.get();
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
  ~Running() {
    (void)http.Close();
    serving.join();
  }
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

BENCHMARK(BM_Session)->UseRealTime();
BENCHMARK(BM_Session)->UseRealTime()->Threads(4);
BENCHMARK(BM_Health)->UseRealTime();
BENCHMARK(BM_Health)->UseRealTime()->Threads(4);

}  // namespace
}  // namespace zevra::api
