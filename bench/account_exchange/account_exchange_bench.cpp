// One exchange of accounts between two zevra-api servers that share them,
// over the fleet's mutually authenticated TLS on loopback: the whole set of
// 500 accounts and 20 roles sent, merged by the peer, answered and merged
// here. Once when both already hold it all (the steady minute-by-minute
// exchange) and once into a peer that holds nothing yet (the first one
// after sharing starts). Beside it, the spool writer taking in a 64 MiB
// release archive: two part files, SHA-256 on the way, the rename.
// The program moves itself into a network namespace of its own before it
// starts anything, and no server looks for anything outside.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/store_merge/account_record.h"
#include "benchmark/benchmark.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/server.h"
#include "internal/base/http/client.h"
#include "internal/base/http/server.h"
#include "internal/base/tls/tls.h"
#include "internal/fleet/fleet.h"
#include "internal/modreg/registry.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

// One server with its own database, fleet and HTTPS port.
struct Instance {
  testsupport::TempDir dir{"bench-exchange"};
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  std::unique_ptr<modreg::Registry> registry;
  std::unique_ptr<Server> server;
  http::Server web;
  std::thread serving;
  std::string addr;
  base::context::CancelFunc cancel;

  explicit Instance(const std::string& name) {
    st = std::move(*store::Store::Open(dir.File("zevra.db")));
    for (const events::Channel& ch : CoreChannels()) (void)hub.Register(ch);
    registry = std::make_unique<modreg::Registry>(hub, base::log::Logger::Discard());
    Config cfg;
    cfg.Store = st.get();
    cfg.Hub = &hub;
    cfg.Modules = registry.get();
    cfg.Logger = base::log::Logger::Discard();
    cfg.HostName = [name] { return name; };
    cfg.MDNSListen = []() -> Result<std::unique_ptr<mdns::PacketConn>> {
      return base::errors::New("no multicast in this benchmark");
    };
    cfg.UpgradeDir = dir.File("upgrade");
    server = std::make_unique<Server>(std::move(cfg));
    http::ListenerPtr ln = *http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Address().address;
    auto [ctx, c] = base::context::WithCancel(base::context::Background());
    cancel = c;
    if (!server->startFleet(ctx, dir.File("fleet"), std::stoi(addr.substr(addr.rfind(':') + 1))).ok()) std::abort();
    auto tls = std::make_shared<base::tls::ServerConfig>();
    tls->certificates = {fleet::LoadOrCreate(dir.File("https"))->Cert};
    web.tls = server->FleetTLS(tls);
    web.handler = server->Handler();
    web.error_log = base::log::Logger::Discard();
    serving = std::thread([this, ln] { (void)web.ServeTLS(ln); });
  }

  ~Instance() {
    cancel();
    server->OnShutdown();
    auto [ctx, c] = base::context::WithTimeout(base::context::Background(), 20 * base::time::kSecond);
    (void)web.Shutdown(ctx);
    c();
    (void)web.Close();
    serving.join();
    server->tasks().Wait();
  }

  fleetState& fleet() { return *server->fleetReady(); }
  const std::string& fp() { return fleet().id.Fingerprint; }

  // The other one as a peer that shares accounts with this one.
  store::Peer share(Instance& other) {
    store::Peer p;
    p.Fingerprint = other.fp();
    p.Cert = other.fleet().id.Cert.chain.front().Der();
    p.Name = "other";
    p.Address = other.addr;
    p.PairedAt = base::time::SystemClock().Now();
    p.PairedBy = "bench";
    const Context ctx = base::context::Background();
    if (!st->PutPeer(ctx, p).ok() || !st->SetPeerShare(ctx, p.Fingerprint, "accounts").ok()) std::abort();
    return *st->Peer(ctx, p.Fingerprint);
  }

  size_t accounts() {
    auto set = st->Accounts(base::context::Background());
    return set.ok() ? set->Accounts.size() : 0;
  }
};

// An exchange from a to b; false when it reported a problem.
bool exchange(Instance& a, const store::Peer& b) {
  exchangeAccounts(*a.server, base::context::Background(), a.fleet(), b);
  std::optional<peerAccounts> row = accountsRow(a.fleet(), b);
  return row && row->problem.empty();
}

void BM_ExchangeBothHoldIt(benchmark::State& state) {
  Instance alpha("alpha"), beta("beta");
  if (!alpha.st->MergeAccounts(base::context::Background(), store::BigAccountRecord()).ok()) std::abort();
  const store::Peer to_beta = alpha.share(beta);
  beta.share(alpha);
  if (!exchange(alpha, to_beta) || beta.accounts() < store::kBenchAccounts) {
    state.SkipWithError("the first exchange did not copy the accounts");
    return;
  }
  // The copy kicks beta's own exchange back; let it pass before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto _ : state) {
    if (!exchange(alpha, to_beta)) {
      state.SkipWithError("an exchange reported a problem");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (store::kBenchAccounts + store::kBenchRoles));
}
BENCHMARK(BM_ExchangeBothHoldIt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExchangeIntoEmptyPeer(benchmark::State& state) {
  Instance alpha("alpha");
  if (!alpha.st->MergeAccounts(base::context::Background(), store::BigAccountRecord()).ok()) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto beta = std::make_unique<Instance>("beta");
      const store::Peer to_beta = alpha.share(*beta);
      beta->share(alpha);
      state.ResumeTiming();
      const bool ok = exchange(alpha, to_beta);
      state.PauseTiming();
      if (!ok || beta->accounts() < store::kBenchAccounts)
        state.SkipWithError("the exchange did not copy the accounts");
      (void)alpha.st->DeletePeer(base::context::Background(), to_beta.Fingerprint);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (store::kBenchAccounts + store::kBenchRoles));
}
BENCHMARK(BM_ExchangeIntoEmptyPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SpoolArchive(benchmark::State& state) {
  constexpr int64_t kArchive = int64_t{64} << 20;
  Instance alpha("alpha");
  const std::string archive(kArchive, 'z');
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(alpha.server->releaseMu());
    Result<std::unique_ptr<spooled>> sp = openSpooled(*alpha.server);
    if (!sp.ok()) {
      state.SkipWithError(sp.error().message().c_str());
      break;
    }
    http::Body body = http::Body::FromString(archive);
    spoolCopy copied = (*sp)->copyFrom(body, kArchive);
    const bool whole = copied.bytes == kArchive && copied.readErr.ok() && copied.writeErr.ok() &&
                       (*sp)->sum().size() == 64 && (*sp)->finish().ok();
    (*sp)->dropKept();
    if (!whole) {
      state.SkipWithError("the archive was not spooled whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}
BENCHMARK(BM_SpoolArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zevra::api

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "account_exchange needs a network namespace of its own (run it as root)\n");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
