// The time texts every request writes: the JSON form of its times, the log
// line's date and time, and the access line's duration. The local cases use
// the machine's zone (set TZ to measure another).
#include <benchmark/benchmark.h>

#include <string_view>

#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace {

namespace time = zevra::base::time;
using zevra::base::log::Logger;

// A fixed instant with a fraction, as a session's expiry carries.
const time::Time kInstant = time::UnixNano(1767225600123456789);

void BM_FormatRFC3339NanoUTC(benchmark::State& state) {
  const time::Time t = kInstant.UTC();
  for (auto _ : state) benchmark::DoNotOptimize(t.FormatRFC3339Nano());
}
BENCHMARK(BM_FormatRFC3339NanoUTC);

void BM_FormatRFC3339NanoLocal(benchmark::State& state) {
  const time::Time t = kInstant.Local();
  for (auto _ : state) benchmark::DoNotOptimize(t.FormatRFC3339Nano());
}
BENCHMARK(BM_FormatRFC3339NanoLocal);

void BM_FormatRFC3339Local(benchmark::State& state) {
  const time::Time t = kInstant.Local();
  for (auto _ : state) benchmark::DoNotOptimize(t.FormatRFC3339());
}
BENCHMARK(BM_FormatRFC3339Local);

// The log line's layout through the general formatter.
void BM_FormatLogLayoutLocal(benchmark::State& state) {
  const time::Time t = kInstant.Local();
  for (auto _ : state) benchmark::DoNotOptimize(t.Format("2006/01/02 15:04:05 "));
}
BENCHMARK(BM_FormatLogLayoutLocal);

// A whole log line on the system clock, to a writer that keeps nothing.
void BM_LoggerPrint(benchmark::State& state) {
  size_t bytes = 0;
  Logger log("zevra-api: ", [&bytes](std::string_view line) { bytes += line.size(); });
  for (auto _ : state) log.Print("GET /api/session 200 1.234ms");
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LoggerPrint)->ThreadRange(1, 4);

void BM_DurationString(benchmark::State& state) {
  const time::Duration d = time::Duration::FromNanoseconds(1234567);
  for (auto _ : state) benchmark::DoNotOptimize(d.String());
}
BENCHMARK(BM_DurationString);

}  // namespace
