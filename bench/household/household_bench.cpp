// The household's downloaded data sets at the sizes they are published in:
// a 200,000-line hosts blocklist parsed, a 500,000-range owner table loaded
// from gzip, and the purpose guess made for every connection of the view.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/blocklist/blocklist.h"
#include "internal/owners/owners.h"
#include "internal/purpose/purpose.h"
#include "internal/testsupport/tempdir.h"

namespace zevra {
namespace {

void BM_BlocklistParse(benchmark::State& state) {
  std::string text = "# a hosts file\n127.0.0.1 localhost\n";
  char line[96];
  for (int i = 0; i < 200000; ++i) {
    // The running number keeps the names distinct, while the remainder spreads them over 977
    // parent domains: i = 978 gives ads978.tracker1.example.test.
    std::snprintf(line, sizeof line, "0.0.0.0 ads%d.tracker%d.example.test # %s\n", i, i % 977,
                  i % 3 == 0 ? "tracker" : "ads");
    text += line;
  }
  for (auto _ : state) {
    std::vector<std::string> names = blocklist::Parse(text);
    benchmark::DoNotOptimize(names.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BlocklistParse)->Unit(benchmark::kMillisecond);

void BM_OwnersLoad(benchmark::State& state) {
  testsupport::TempDir dir("owners-bench");
  const std::string path = dir.File("ip2asn.tsv.gz");
  gzFile f = gzopen(path.c_str(), "wb");
  char line[160];
  for (uint32_t i = 0; i < 450000; ++i) {
    uint32_t a = 0x01000000u + i * 256;
    std::snprintf(line, sizeof line, "%u.%u.%u.0\t%u.%u.%u.255\t%u\tNL\tOWNER-%u-NET\n", a >> 24, (a >> 16) & 255,
                  (a >> 8) & 255, a >> 24, (a >> 16) & 255, (a >> 8) & 255, 64512 + i % 20000, i % 20000);
    gzputs(f, line);
  }
  for (uint32_t i = 0; i < 50000; ++i) {
    // The counter fills one group of the address; its highest value, 49999, is c34f in hex and
    // still fits the group's four digits.
    std::snprintf(line, sizeof line, "2001:db8:%x::\t2001:db8:%x::ffff\t%u\tDE\tSIX-%u\n", i, i, 64512 + i % 5000,
                  i % 5000);
    gzputs(f, line);
  }
  // Closing writes out what zlib still buffers and the gzip trailer, so it must come before the
  // first load.
  gzclose(f);
  for (auto _ : state) {
    auto t = owners::Load(path);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OwnersLoad)->Unit(benchmark::kMillisecond);

void BM_Classify(benchmark::State& state) {
  const std::vector<purpose::In> ins = {
      {"ipv4-c001-ams001-ix.1.oca.nflxvideo.net", "AMAZON-02", "tcp", 443, "out", 50000},
      {"www.example.co.uk", "CLOUDFLARENET", "tcp", 443, "out", 50001},
      {"", "Valve Corporation", "udp", 27015, "out", 50002},
      {"", "", "udp", 3478, "out", 50003},
      {"", "", "udp", 40000, "in", 51820},
  };
  size_t i = 0;
  for (auto _ : state) {
    // The inputs are taken in turn, the sixth call starting again at the first, so the time
    // reported is an average over the five.
    purpose::Guess g = purpose::Classify(ins[i++ % ins.size()]);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_Classify);

}  // namespace
}  // namespace zevra
