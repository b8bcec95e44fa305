// Requests per second of "/fleet/v1/facts" as a paired peer asks for it:
// a fresh TLS 1.3 connection with both identities presented and the
// server's key pinned, one request, the connection dropped. The program
// moves itself into a network namespace of its own before it starts
// anything, so the fleet it runs announces nothing on the machine's
// network.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "internal/api/fleet/fleet.h"
#include "internal/base/http/server.h"
#include "internal/base/tls/tls.h"
#include "internal/mdns/mdns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

// Declaration order matters: members are destroyed in reverse, so the server goes before the hub
// and the store it was given as plain pointers, and the directory holding the database goes last.
struct Running {
  testsupport::TempDir dir{"bench-fleet"};
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  std::unique_ptr<Server> server;
  base::http::Server web;
  std::thread serving;
  std::string addr;
  fleet::Identity peer;
  base::context::CancelFunc cancel;

  Running() {
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    for (const events::Channel& ch : CoreChannels()) (void)hub.Register(ch);
    Config cfg;
    cfg.Store = st.get();
    cfg.Hub = &hub;
    cfg.Logger = base::log::Logger::Discard();
    cfg.HostName = [] { return std::string("bench"); };
    server = std::make_unique<Server>(std::move(cfg));
    // Port 0 lets the kernel choose a free port; the address to dial is read back from the
    // listener.
    auto ln = base::http::Listen("tcp", "127.0.0.1:0");
    addr = (*ln)->Address().address;
    auto [ctx, c] = base::context::WithCancel(base::context::Background());
    cancel = c;
    (void)server->startFleet(ctx, dir.File("fleet"), 8443);
    auto base_tls = std::make_shared<base::tls::ServerConfig>();
    base_tls->certificates = {fleet::LoadOrCreate(dir.File("https"))->Cert};
    web.tls = server->FleetTLS(base_tls);
    web.handler = server->Handler();
    web.error_log = base::log::Logger::Discard();
    serving = std::thread([this, l = *ln] { (void)web.ServeTLS(l); });
    peer = *fleet::LoadOrCreate(dir.File("peer"));
    // The client's fingerprint and certificate go into the store under the server, which is what
    // makes it a paired peer rather than a stranger.
    store::Peer p;
    p.Fingerprint = peer.Fingerprint;
    p.Cert = peer.Leaf.Der();
    p.Name = "peer";
    (void)st->PutPeer(base::context::Background(), p);
  }
  // Closing the web server is what lets ServeTLS return, so it comes before the join; the join
  // must come before the members go, as destroying a joinable thread ends the program.
  ~Running() {
    cancel();
    (void)web.Close();
    serving.join();
    server->tasks().Wait();
  }
};

void BM_FleetFactsPerConnection(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static pointer keeps one fleet for all of them. It is not deleted, so the destructor does not
  // run at exit.
  static Running* r = new Running();
  fleetState& f = *r->server->fleetReady();
  // One Server object plays both ends: it dials its own address, but with a state that carries the
  // peer's identity, and expects the fingerprint of its own.
  fleetState as_peer;
  as_peer.id = r->peer;
  for (auto _ : state) {
    Result<fleetConn> c = r->server->dialFleet(base::context::Background(), as_peer, r->addr, f.id.Fingerprint);
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    std::string body;
    Error err = r->server->fleetDo(base::context::Background(), *c, "GET", "/fleet/v1/facts", std::nullopt, &body);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FleetFactsPerConnection)->UseRealTime();

}  // namespace
}  // namespace zevra::api

int main(int argc, char** argv) {
  // unshare moves only the calling thread, and threads started later inherit its namespace, so
  // this must stay ahead of anything that starts one.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fleet_facts needs a network namespace of its own (run it as root)\n");
    return 1;
  }
  // Loopback is down in a new network namespace, and the fleet is dialled on 127.0.0.1.
  if (std::system("ip link set lo up") != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
