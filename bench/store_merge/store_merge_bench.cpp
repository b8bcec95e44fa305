// Merging a paired machine's whole account record: 500 accounts and 20
// roles, once into a machine that already holds them (the snapshot read and
// the comparisons, nothing written) and once into an empty one (every item
// under its savepoint and the administrator guard). The files live under
// $TMPDIR (default /tmp), so the figures include the syncs of that disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/store_merge/account_record.h"
#include "internal/base/context/context.h"
#include "internal/store/store.h"

namespace zevra::store {
namespace {

constexpr int kAccounts = kBenchAccounts;
constexpr int kRoles = kBenchRoles;

AccountSet bigRecord() { return BigAccountRecord(); }

struct Dir {
  std::string path;
  Dir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_merge_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<Store> open(const std::string& path) {
  Result<std::unique_ptr<Store>> s = Store::Open(path);
  if (!s.ok()) abort();
  (*s)->SetOrigin(std::string(64, 'a'));
  return std::move(*s);
}

void BM_MergeNothingToApply(benchmark::State& state) {
  Dir dir;
  const AccountSet in = bigRecord();
  std::unique_ptr<Store> s = open(dir.path + "/zevra.db");
  const Context ctx = base::context::Background();
  Result<MergeResult> first = s->MergeAccounts(ctx, in);
  if (!first.ok() || first->Applied.size() != kAccounts + kRoles) {
    state.SkipWithError("the first merge did not take the whole record");
    return;
  }
  for (auto _ : state) {
    Result<MergeResult> r = s->MergeAccounts(ctx, in);
    if (!r.ok() || !r->Applied.empty()) state.SkipWithError("a merge of a record held already changed something");
  }
  state.SetItemsProcessed(state.iterations() * (kAccounts + kRoles));
}
BENCHMARK(BM_MergeNothingToApply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeIntoEmpty(benchmark::State& state) {
  Dir dir;
  const AccountSet in = bigRecord();
  const Context ctx = base::context::Background();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = dir.path + "/empty" + std::to_string(n++) + ".db";
    std::unique_ptr<Store> s = open(path);
    state.ResumeTiming();
    Result<MergeResult> r = s->MergeAccounts(ctx, in);
    state.PauseTiming();
    if (!r.ok() || r->Applied.size() != kAccounts + kRoles) state.SkipWithError("the merge did not take the whole record");
    s.reset();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kAccounts + kRoles));
}
BENCHMARK(BM_MergeIntoEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zevra::store
