// The system module's two readers on this machine: one report, and one
// reading of every process (measured from the previous reading, as a
// request within a minute of the last one is).
#include <benchmark/benchmark.h>

#include "internal/linuxsysinfo/linuxsysinfo.h"

namespace {

using zevra::linuxsysinfo::Procs;
using zevra::linuxsysinfo::Sampler;

void BM_Full(benchmark::State& state) {
  Sampler s;
  for (auto _ : state) benchmark::DoNotOptimize(s.Full());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Full);

void BM_ProcsRead(benchmark::State& state) {
  Procs p;
  p.Read();  // the baseline, with its pause, outside the measurement
  for (auto _ : state) benchmark::DoNotOptimize(p.Read());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcsRead);

}  // namespace
