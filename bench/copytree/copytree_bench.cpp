// Copying and measuring an app's data tree the way a data move does: a
// tree of 10,000 small files in 100 folders, on the test's temporary
// directory, copied with owners and measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/context/context.h"
#include "internal/installer/tree.h"
#include "internal/testsupport/tempdir.h"

namespace {

namespace installer = zevra::installer;

// The tree, made once.
class Tree {
 public:
  Tree() {
    for (int d = 0; d < 100; ++d) {
      const std::string dir = dir_.File("src/d" + std::to_string(d));
      std::filesystem::create_directories(dir);
      // The unnamed stream closes at the end of the statement, so only one file is open at a time.
      // 100 folders of 100 files of 512 bytes make the 10,000 files that the item counts below
      // rely on; change the loops and those counts together.
      for (int f = 0; f < 100; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << std::string(512, 'x');
    }
  }
  std::string src() const { return dir_.File("src"); }
  std::string dst(int n) const { return dir_.File("dst" + std::to_string(n)); }

 private:
  zevra::testsupport::TempDir dir_{"bench-copytree"};
};

// Built on the first call and shared by the three benchmarks, so the cost of writing the files is
// paid once; the source must therefore stay unchanged by all of them.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_CopyTree(benchmark::State& state) {
  Tree& t = tree();
  int n = 0;
  for (auto _ : state) {
    // Each pass copies to a name not used before in this call (dst0, dst1, and so on). The count
    // starts again at 0 when the library calls the function again, which works because each copy
    // is removed, with the clock stopped, before the next pass.
    const std::string dst = t.dst(n++);
    auto [count, err] = installer::copyTree(zevra::base::context::Background(), t.src(), dst, true, nullptr);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(count);
    state.PauseTiming();
    (void)installer::removeTree(dst);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond);

void BM_TreeSize(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    auto count = installer::treeSize(t.src());
    if (!count.ok()) state.SkipWithError(count.error().message().c_str());
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_TreeSize)->Unit(benchmark::kMillisecond);

void BM_RemoveTree(benchmark::State& state) {
  Tree& t = tree();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The offset keeps these names (dst1000000 upwards) apart from those of BM_CopyTree, which
    // shares the directory.
    const std::string dst = t.dst(1000000 + n++);
    (void)installer::copyTree(zevra::base::context::Background(), t.src(), dst, false, nullptr);
    state.ResumeTiming();
    if (auto err = installer::removeTree(dst); !err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RemoveTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
