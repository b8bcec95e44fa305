// Bytes per second of one HTTPS download from a server that serves its
// socket and the relay's listener alike: straight over TCP, and as a
// visitor's TLS inside the relay's data connection (TLS inside TLS, the
// relay joining the two streams between). The program moves itself into
// a network namespace of its own before it starts anything.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/tls/tls.h"
#include "internal/fleet/fleet.h"
#include "internal/relay/relay.h"
#include "internal/testsupport/tempdir.h"
#include "tests/relay/testrelay.h"

namespace zevra::relay {
namespace {

constexpr const char* kRelayName = "relay.zevra.test";
constexpr const char* kHome = "home.zevra.test";

// One web server with two listeners: direct takes TCP connections, and relayed is fed by the relay
// client with connections that came through the relay. Both ways end in the same handler and the
// same body, so they differ only in transport.
struct Running {
  testsupport::TempDir dir{"bench-relay"};
  std::unique_ptr<testrelay::Relay> relay;
  std::shared_ptr<Listener> relayed = std::make_shared<Listener>();
  http::ListenerPtr direct;
  http::Server web;
  std::thread serving_direct, serving_relayed;
  Client client;
  base::sync::TaskGroup tasks;
  base::context::CancelFunc cancel;
  std::string body;

  // Order matters here: the relay listens before its port and address are read, since port 0 lets
  // the system choose, and the server's certificate and handler are set before the serving threads
  // start. The last loop waits until the client has joined the relay, so no download can begin too
  // early.
  explicit Running(size_t size) : body(size, 'z') {
    auto ca = testrelay::Authority::Make();
    testrelay::Options o;
    o.cert = *ca->Issue(kRelayName);
    relay = std::make_unique<testrelay::Relay>(o);
    (void)relay->Listen("127.0.0.1:0");
    auto tls = std::make_shared<base::tls::ServerConfig>();
    tls->certificates = {*ca->Issue(kHome)};
    web.tls = tls;
    web.error_log = base::log::Logger::Discard();
    web.handler = [this](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    };
    direct = *http::Listen("tcp", "127.0.0.1:0");
    serving_direct = std::thread([this] { (void)web.ServeTLS(direct); });
    serving_relayed = std::thread([this] { (void)web.ServeTLS(relayed); });
    client.Relay = kRelayName;
    client.Port = relay->Port();
    client.Identity = fleet::LoadOrCreate(dir.File("fleet"))->Cert;
    client.Roots = {ca->cert};
    const std::string at = relay->Address();
    // Dials the relay's real loopback address whatever address is asked for, because the relay's
    // name is only a test name.
    client.Dial = [at](const Context& ctx, std::string_view network, std::string_view) {
      return http::Dial(ctx, network, at);
    };
    auto [ctx, c] = base::context::WithCancel(base::context::Background());
    cancel = c;
    // The init capture copies ctx because a C++17 lambda cannot capture a structured binding by
    // name.
    tasks.Go([this, ctx = ctx] {
      client.Run(
          ctx, [] { return std::string(kHome); }, [] { return true; },
          [this](const Conn& in) { relayed->Put(in); });
    });
    while (!client.status().Connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancelling ends the client's run and closing the server ends both serving loops, so the joins
  // can return. The threads must be joined before the members go, as destroying a joinable
  // std::thread terminates the program.
  ~Running() {
    cancel();
    (void)web.Close();
    serving_direct.join();
    serving_relayed.join();
    relay->Close();
    tasks.Wait();
  }

  // One download on a fresh connection, relayed or straight; its bytes.
  int64_t download(bool through_relay) {
    // A new client without keep-alive makes every download pay for its own connection and
    // handshakes.
    http::Client c;
    auto tls = std::make_shared<base::tls::ClientConfig>();
    tls->insecure_skip_verify = true;
    tls->server_name = kHome;
    c.tls = tls;
    c.disable_keep_alives = true;
    // Both ways use this URL; through the relay its address is ignored, as dial_tls supplies the
    // connection.
    std::string url = "https://" + direct->Address().address + "/download";
    if (through_relay) {
      c.dial_tls = [this, tls](const Context& ctx, std::string_view, std::string_view) -> Result<http::Conn> {
        ZEVRA_ASSIGN_OR_RETURN(http::Conn raw, relay->Visit(kHome, "outside", "203.0.113.5:4444"));
        return base::tls::Client(ctx, raw, tls);
      };
    }
    auto req = http::NewRequest(base::context::Background(), "GET", url, http::Body());
    // Failures return -1, which can never equal the body size, so the caller's one comparison
    // catches them too.
    if (!req.ok()) return -1;
    auto resp = c.Do(*req);
    if (!resp.ok()) return -1;
    auto all = resp->body.ReadAll();
    return all.ok() ? static_cast<int64_t>(all->size()) : -1;
  }
};

void download(benchmark::State& state, bool through_relay) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // so the setup is built once and shared by both benchmarks. The body is 8 << 20, or 8,388,608
  // bytes.
  static Running* r = new Running(8 << 20);
  for (auto _ : state) {
    int64_t n = r->download(through_relay);
    if (n != static_cast<int64_t>(r->body.size())) {
      state.SkipWithError("the download came short");
      break;
    }
    state.SetBytesProcessed(state.bytes_processed() + n);
  }
}

void BM_DownloadDirect(benchmark::State& state) { download(state, false); }
void BM_DownloadThroughRelay(benchmark::State& state) { download(state, true); }
// Wall time is used because much of the work runs on the server and relay threads, which the main
// thread's CPU time would miss.
BENCHMARK(BM_DownloadDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadThroughRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::relay

int main(int argc, char** argv) {
  // Must come before any thread starts: unshare moves only the calling thread, and threads made
  // later inherit its namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "relay_data needs a network namespace of its own (run it as root)\n");
    return 1;
  }
  // Loopback starts down in a new namespace, and every listener here is on 127.0.0.1.
  if (std::system("ip link set lo up") != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
