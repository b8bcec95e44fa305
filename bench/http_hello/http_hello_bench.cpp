// A server answering a small JSON body, over TCP and over a Unix socket,
// and what its caps on connections cost: a slot taken and given back per
// accepted connection, and a new connection per request with the caps on
// and off, also while a stranger holds idle connections up to the cap.
//
// Without options it measures requests made by our own client (kept-alive
// connections, one and several at a time). With options it only serves,
// for a load generator such as wrk:
//
//   bench_http_hello --tcp=127.0.0.1:8080 --unix=/tmp/hello.sock
//   wrk -t4 -c64 -d10s http://127.0.0.1:8080/hello
//   curl --unix-socket /tmp/hello.sock http://hello/hello  (wrk speaks TCP only)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/limits.h"
#include "internal/base/http/server.h"
#include "internal/base/net/near.h"
#include "internal/base/net/net.h"

namespace {

using namespace zevra::base;

constexpr std::string_view kBody = "{\"message\":\"hello\",\"ok\":true}\n";

void hello(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(kBody);
}

// A server on one listener, served on a thread of its own.
struct Running {
  explicit Running(http::ListenerPtr l, std::shared_ptr<http::ConnLimits> limits = nullptr)
      : server(hello), listener(std::move(l)) {
    server.error_log = log::Logger::Discard();
    server.conn_limits = std::move(limits);
    server.idle_timeout = 60 * time::kSecond;
    thread = std::thread([this] { (void)server.Serve(listener); });
  }
  ~Running() {
    (void)server.Close();
    thread.join();
  }
  http::Server server;
  http::ListenerPtr listener;
  std::thread thread;
};

Running& tcpServer() {
  static Running r(*http::Listen("tcp", "127.0.0.1:0"));
  return r;
}

const std::string& unixPath() {
  static const std::string path = "/tmp/zevra-http-hello-" + std::to_string(::getpid()) + ".sock";
  return path;
}

Running& unixServer() {
  static Running r(*http::Listen("unix", unixPath()));
  return r;
}

void run(benchmark::State& state, http::Client& client, const std::string& url) {
  for (auto _ : state) {
    auto resp = client.Get(context::Background(), url);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    auto body = resp->body.ReadAll();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HelloTCP(benchmark::State& state) {
  static http::Client client;
  client.max_idle_conns_per_host = 64;
  run(state, client, "http://" + tcpServer().listener->Address().address + "/hello");
}
BENCHMARK(BM_HelloTCP)->Threads(1)->Threads(8)->UseRealTime();

void BM_HelloUnix(benchmark::State& state) {
  static http::Client client;
  client.max_idle_conns_per_host = 64;
  client.dial = http::UnixDialer(unixPath());
  (void)unixServer();
  run(state, client, "http://hello/hello");
}
BENCHMARK(BM_HelloUnix)->Threads(1)->Threads(8)->UseRealTime();

// The caps as zevra-api sets them, with the home networks as near.
std::shared_ptr<http::ConnLimits> apiLimits(int most) {
  http::ConnLimits::Options o;
  o.most = most;
  o.per_client = 64;
  o.kept_for_near = most / 4;
  auto near = std::make_shared<net::HomeNetworks>();
  o.near = [near](const net::IP& ip) { return near->Contains(ip); };
  return std::make_shared<http::ConnLimits>(std::move(o));
}

// The cost at each accept: a far client's slot (the near check included)
// taken and given back.
void BM_ConnLimitsTake(benchmark::State& state) {
  auto limits = apiLimits(4096);
  for (auto _ : state) {
    std::shared_ptr<void> slot = limits->Take("198.51.100.7:40000", nullptr);
    benchmark::DoNotOptimize(slot);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnLimitsTake)->Threads(1)->Threads(8)->UseRealTime();

// A new connection for every request, the caps off (0) and on (1); with
// the second argument, a client on loopback holds that many idle
// connections meanwhile (the caps keep them to 64 of one address).
void BM_NewConnection(benchmark::State& state) {
  const bool capped = state.range(0) != 0;
  Running r(*http::Listen("tcp", "127.0.0.1:0"), capped ? apiLimits(4096) : nullptr);
  std::vector<net::Conn> idle;
  for (int64_t i = 0; i < state.range(1); ++i) {
    auto c = net::Dial("tcp", r.listener->Address().address);
    if (c.ok()) idle.push_back(std::move(*c));
  }
  http::Client client;
  client.disable_keep_alives = true;
  const std::string url = "http://" + r.listener->Address().address + "/hello";
  run(state, client, url);
  for (net::Conn& c : idle) (void)c.Close();
}
BENCHMARK(BM_NewConnection)->Args({0, 0})->Args({1, 0})->Args({0, 600})->Args({1, 600})->UseRealTime();

// Serves until SIGINT or SIGTERM.
int serve(const std::string& tcp, const std::string& unix_path) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::unique_ptr<Running>> servers;
  for (const auto& [network, address] : {std::pair{std::string("tcp"), tcp}, std::pair{std::string("unix"), unix_path}}) {
    if (address.empty()) continue;
    auto l = http::Listen(network, address);
    if (!l.ok()) {
      std::fprintf(stderr, "%s\n", l.error().message().c_str());
      return 1;
    }
    std::fprintf(stderr, "serving on %s %s\n", network.c_str(), (*l)->Address().address.c_str());
    servers.push_back(std::make_unique<Running>(*l));
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tcp, unix_path;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--tcp=", 6) == 0) tcp = argv[i] + 6;
    if (std::strncmp(argv[i], "--unix=", 7) == 0) unix_path = argv[i] + 7;
  }
  if (!tcp.empty() || !unix_path.empty()) return serve(tcp, unix_path);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(unixPath().c_str());
  return 0;
}
