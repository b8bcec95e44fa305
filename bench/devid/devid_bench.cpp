// Identifying a busy network's devices against a registry the size of
// IEEE's (about 40,000 rows over the three files): 10,000 addresses, each
// with a host name and no device file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/devid/devid.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::devid {
namespace {

std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

void BM_Identify(benchmark::State& state) {
  testsupport::TempDir dir("devid-bench");
  {
    std::ofstream oui(dir.File("oui.csv")), mam(dir.File("mam.csv")), oui36(dir.File("oui36.csv"));
    const char* header = "Registry,Assignment,Organization Name,Organization Address\n";
    oui << header;
    mam << header;
    oui36 << header;
    for (unsigned i = 0; i < 34000; ++i) {
      oui << "MA-L," << hex(i * 7, 6) << ",\"MAKER " << i << " NETWORK TECHNOLOGIES CO.,LTD.\",\"Road " << i << "\"\n";
    }
    for (unsigned i = 0; i < 4000; ++i) mam << "MA-M," << hex(i * 11, 7) << ",Maker " << i << " Inc.,x\n";
    for (unsigned i = 0; i < 2000; ++i) oui36 << "MA-S," << hex(i * 13, 9) << ",Small " << i << " GmbH,x\n";
  }
  std::vector<std::string> macs;
  for (unsigned i = 0; i < 10000; ++i) {
    std::string h = hex(i * 2654435761u & 0xfcffffffu, 8) + hex(i, 4);
    std::string mac;
    for (size_t j = 0; j < 12; j += 2) mac += (j ? ":" : "") + h.substr(j, 2);
    macs.push_back(mac);
  }
  Identifier id;
  id.OUIDir = dir.Path();
  id.SeenDir = dir.File("seen");
  benchmark::DoNotOptimize(id.Maker(macs[0]));  // the registry loads once, outside the loop
  for (auto _ : state) {
    size_t kinds = 0;
    for (const std::string& m : macs) kinds += id.Identify(m, "Kitchen-iPhone").Kind.size();
    benchmark::DoNotOptimize(kinds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(macs.size()));
}
BENCHMARK(BM_Identify)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::devid

BENCHMARK_MAIN();
