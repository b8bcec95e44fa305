/*
 * Times the formatter on a message with a string, an integer and a quoted string, and on a float
 * that changes with each pass, printed two ways.
 */
#include <benchmark/benchmark.h>

#include "internal/base/format/format.h"

namespace {

using zevra::base::format::Format;

void BM_FormatMessage(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("listen on %s: %d connections, %q", "127.0.0.1:8443", 42, "a\nb"));
  }
}
BENCHMARK(BM_FormatMessage);

void BM_FormatFloat(benchmark::State& state) {
  double f = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("%v %.2f", f, f));
    f += 0.37;
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace
