// The store's hot paths on a real database file: a sign-in (one full
// password check), a session lookup on every request, the health probe's
// check, and an audit write.
// The file lives under $TMPDIR (default /tmp), so the figures include the
// syncs of that disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context/context.h"
#include "internal/store/store.h"

namespace zevra::store {
namespace {

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  std::string token;

  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    Result<std::unique_ptr<Store>> s = Store::Open(dir + "/zevra.db");
    if (!s.ok()) abort();
    store = std::move(*s);
    const Context ctx = base::context::Background();
    Result<int64_t> id = store->CreateUser(ctx, "admin", "Admin", "correct horse", {"admin"});
    if (!id.ok()) abort();
    Result<Session> sess = store->CreatePhoneSession(ctx, *id, 0, base::time::kHour, "127.0.0.1", "bench");
    if (!sess.ok()) abort();
    token = sess->Token;
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SignIn(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  for (auto _ : state) {
    Result<User> u = f.store->Authenticate(ctx, "admin", "correct horse", "");
    if (!u.ok()) state.SkipWithError(u.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookupSession(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  for (auto _ : state) {
    Result<std::shared_ptr<const SessionUser>> s = f.store->LookupSession(ctx, f.token);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupSession)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// The health probe's look at the database: one short read transaction.
void BM_Check(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  for (auto _ : state) {
    if (Error err = f.store->Check(ctx); !err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

void BM_AuditInsert(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = base::context::Background();
  AuditEntry e;
  e.Actor = "admin";
  e.Action = "core.device.pause";
  e.Target = "aa:bb:cc:dd:ee:ff";
  e.Result = "ok";
  for (auto _ : state) {
    Result<int64_t> id = f.store->AuditID(ctx, e);
    if (!id.ok()) state.SkipWithError(id.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditInsert)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace zevra::store
