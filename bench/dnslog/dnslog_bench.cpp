// Tallying a day's query log: the cost GET /today pays after a restart of
// the log, when the whole file is new.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/dnslog/reader.h"

namespace {

// About 100 MB of dnsmasq lines: questions from 500 clients for 20,000
// names, every tenth name blocked.
const std::string& log100MB() {
  static const std::string text = [] {
    std::string t;
    t.reserve(105 << 20);
    for (int i = 0; t.size() < (100u << 20); ++i) {
      std::string name = "host" + std::to_string(i % 20000) + ".example.com";
      std::string client = "192.168." + std::to_string(i % 2) + "." + std::to_string(i % 250);
      t += "Dec 16 06:25:01 dnsmasq[812]: query[A] " + name + " from " + client + "\n";
      if (i % 10 == 0) {
        t += "Dec 16 06:25:01 dnsmasq[812]: config " + name + " is NXDOMAIN\n";
      } else {
        t += "Dec 16 06:25:01 dnsmasq[812]: forwarded " + name + " to 127.0.0.1\n";
      }
    }
    return t;
  }();
  return text;
}

void BM_Feed100MB(benchmark::State& state) {
  const std::string& text = log100MB();
  for (auto _ : state) {
    zevra::dnslog::Day d;
    d.Feed(text);
    benchmark::DoNotOptimize(d.TopBlocked(50));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Feed100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
