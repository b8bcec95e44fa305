// Putting the household's blocklists together into dnsmasq's servers file:
// what every reload pays, with lists as big as the popular ones.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/broker/dhcp/dhcp.h"
#include "internal/testsupport/tempdir.h"

namespace {

// 20 lists of 60,000 names each: the last 10,000 of each list are also the
// next list's first, some in capitals, 1,000,000 distinct names in all.
const zevra::testsupport::TempDir& lists() {
  static const std::unique_ptr<zevra::testsupport::TempDir> dir = [] {
    auto d = std::make_unique<zevra::testsupport::TempDir>("zevra-bench");
    std::filesystem::create_directories(d->File("lists"));
    for (int l = 0; l < 20; ++l) {
      std::ofstream out(d->File("lists/list" + std::to_string(l) + ".conf"));
      out << "# list " << l << "\n# written by the household controls\n";
      for (int i = 0; i < 60000; ++i) {
        const int n = (l * 50000 + i) % 1000000;
        out << "address=/" << (i % 7 == 0 ? "Ads" : "ads") << n << ".tracker.example/\n";
      }
    }
    return d;
  }();
  return *dir;
}

void BM_Assemble1MNamesFrom20Lists(benchmark::State& state) {
  const zevra::testsupport::TempDir& d = lists();
  int64_t names = 0;
  for (auto _ : state) {
    auto n = zevra::broker::dhcp::AssembleServers(d.File("lists"), d.File("blocked.servers"), {"127.0.0.1"});
    if (!n.ok()) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    names = *n;
  }
  state.counters["names"] = static_cast<double>(names);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * names);
}
BENCHMARK(BM_Assemble1MNamesFrom20Lists)->Unit(benchmark::kMillisecond);

}  // namespace
