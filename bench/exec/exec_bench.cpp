#include <benchmark/benchmark.h>

#include "internal/base/exec/exec.h"

namespace {

using zevra::base::exec::Command;
using zevra::base::exec::Run;
using zevra::base::exec::Stream;

// The fixed cost of one command: fork, exec, the pipes and the wait.
void BM_RunTrue(benchmark::State& state) {
  Command c;
  c.argv = {"/bin/true"};
  for (auto _ : state) {
    auto r = Run(zevra::base::context::Background(), c);
    if (!r.ok() || !r->exit.Success()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_RunTrue);

// The same without pipes: standard output and error to /dev/null.
void BM_RunTrueDiscarded(benchmark::State& state) {
  Command c;
  c.argv = {"/bin/true"};
  c.stdout_to = Stream::kDiscard;
  c.stderr_to = Stream::kDiscard;
  for (auto _ : state) {
    auto r = Run(zevra::base::context::Background(), c);
    if (!r.ok() || !r->exit.Success()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_RunTrueDiscarded);

}  // namespace
