// The traffic roll-up on a real database file holding what a busy machine
// keeps: 48 hours of minute readings of 10 interfaces. Two cases: the first
// roll-up, which turns all of it into five-minute buckets, and the one the
// housekeeping loop runs every minute afterwards, which recomputes only the
// newest bucket of each interface. The file lives under $TMPDIR (default
// /tmp), so the figures include the syncs of that disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/base/sqlite/sqlite.h"
#include "internal/store/store.h"

namespace zevra::store {
namespace {

namespace sql = base::sqlite;

constexpr int kInterfaces = 10;
constexpr int64_t kReadings = 48 * 60;
// A bucket start, so the newest readings fill whole buckets.
constexpr int64_t kNow = 1767225600 + 12 * 3600;

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;

  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_traffic_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    Result<std::unique_ptr<Store>> s = Store::Open(dir + "/zevra.db");
    if (!s.ok()) abort();
    store = std::move(*s);
    Result<sql::Conn> c = sql::Conn::Open(dir + "/zevra.db", sql::Options{});
    if (!c.ok()) abort();
    if (!c->ExecScript("BEGIN").ok()) abort();
    Result<sql::Stmt> ins =
        c->Prepare("INSERT INTO net_traffic (ts, interface, bytes_in, bytes_out) VALUES (?, ?, ?, ?)");
    if (!ins.ok()) abort();
    for (int i = 0; i < kInterfaces; i++) {
      std::string iface = "eth" + std::to_string(i);
      int64_t in = 0, out = 0;
      for (int64_t k = 0; k < kReadings; k++) {
        // Uneven rates, and a counter reset now and then, as after a
        // link that went down.
        in += 1000 * (i + 1) + (k % 7) * 300;
        out += 100 * (i + 1) + (k % 5) * 40;
        if (k % 997 == 996) in = out = 0;
        ins->Reset();
        if (!ins->BindAll(sql::Values(kNow - 48 * 3600 + 60 * k, iface, in, out)).ok() || !ins->Run().ok()) abort();
      }
    }
    if (!c->ExecScript("COMMIT").ok()) abort();
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  void ClearBuckets() {
    Result<sql::Conn> c = sql::Conn::Open(dir + "/zevra.db", sql::Options{});
    if (!c.ok() || !c->ExecScript("DELETE FROM net_traffic_5m").ok()) abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every reading becomes buckets: 5760 of them.
void BM_RollUpTrafficFirst(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    f.ClearBuckets();
    state.ResumeTiming();
    if (Error err = f.store->RollUpTraffic(ctx, base::time::Unix(kNow)); !err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kInterfaces * kReadings);
}
BENCHMARK(BM_RollUpTrafficFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The minute tick once the buckets are there: the newest bucket of each
// interface is computed again (at the same time, so the fine readings stay
// as they are for the next case).
void BM_RollUpTrafficSteady(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  if (Error err = f.store->RollUpTraffic(ctx, base::time::Unix(kNow)); !err.ok()) state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (Error err = f.store->RollUpTraffic(ctx, base::time::Unix(kNow)); !err.ok()) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_RollUpTrafficSteady)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zevra::store
