// Round trips of "core.ping" through the real client and verb server over
// a Unix socket: the cost every broker call pays before its verb does any
// work (framing, identification, dispatch, the audit line and its fsync).
// One caller on one pooled connection, and eight callers side by side;
// then the one caller taking turns with its anchor and with the least any
// blocking round trip through an fsync can cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/broker/client.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/coreverbs/core.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/server.h"

namespace {

namespace broker = zevra::broker;
namespace server = zevra::broker::server;

// One broker for the whole run, in a temporary directory.
struct Stand {
  std::string dir;
  server::Registry reg;
  std::unique_ptr<server::Auditor> auditor;
  std::unique_ptr<server::Server> srv;
  std::future<zevra::base::errors::Error> serving;
  std::unique_ptr<broker::Client> client;

  Stand() {
    // Under $TMPDIR (default /tmp): the syncs are that disk's. On a
    // memory file system they cost next to nothing, and what is left is
    // the broker's own work beside the bare round trip.
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/broker-ping-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // A system log that takes every line at once: zevra-brokerd always
    // has one, and the task that sends it the lines runs beside the calls.
    struct quietLog : server::SyslogSink {
      void Notice(std::string_view) override {}
    };
    server::AuditorOptions opts;
    opts.syslog = []() -> std::unique_ptr<server::SyslogSink> { return std::make_unique<quietLog>(); };
    auditor = std::move(*server::NewAuditor(dir + "/broker-audit.log", opts));
    zevra::broker::coreverbs::CoreConfig core;
    core.Version = "1.179.0";
    core.Started = zevra::base::time::SystemClock().Now();
    (void)zevra::broker::coreverbs::RegisterCoreVerbs(reg, core);
    server::Config cfg;
    cfg.SocketPath = dir + "/broker.sock";
    cfg.Callers = {{static_cast<uint32_t>(::getuid()), "core", ""}};
    cfg.Registry = &reg;
    cfg.Auditor = auditor.get();
    cfg.Logger = zevra::base::log::Logger::Discard();
    srv = std::move(*server::New(cfg));
    if (zevra::base::errors::Error err = srv->Listen(); !err.ok()) std::abort();
    serving = std::async(std::launch::async, [this] { return srv->Serve(); });
    client = broker::NewClient(cfg.SocketPath, zevra::base::time::Duration());
  }
  ~Stand() {
    client.reset();
    (void)srv->Close();
    (void)serving.get();
    (void)auditor->Close();
    std::filesystem::remove_all(dir);
  }
};

Stand& stand() {
  static Stand s;
  return s;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

const zevra::broker::proto::Actor kActor{"bench", 0, "", "", ""};

zevra::base::errors::Error ping(Stand& s) {
  return s.client->Call(zevra::base::context::Background(), "core.ping", std::nullopt, nullptr, kActor);
}

// The anchor: what one call cannot do without, one append of a 200-byte
// line and its fsync, on the same file system as the audit log.
class Anchor {
 public:
  explicit Anchor(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~Anchor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Append() const {
    return ::write(fd_, line_.data(), line_.size()) == static_cast<ssize_t>(line_.size()) && ::fsync(fd_) == 0;
  }

 private:
  const int fd_;
  const std::string line_ = std::string(199, 'x') + "\n";
};

// The floor under a call: a thread that waits in a blocking read for a
// 200-byte request on a socket pair, does the anchor's append and fsync,
// and answers; the caller waits in a blocking read too. No framing, no
// identification, no dispatch, no encoding: only the two wake-ups across
// threads that every call through a socket costs, beside the anchor's work.
class BareRoundTrip {
 public:
  explicit BareRoundTrip(const std::string& path) : anchor_(path) {
    if (!anchor_.ok() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) return;
    answerer_ = std::thread([this] { answer(); });
  }
  ~BareRoundTrip() {
    if (answerer_.joinable()) {
      ::shutdown(pair_[0], SHUT_RDWR);
      answerer_.join();
    }
    for (int fd : pair_) {
      if (fd >= 0) ::close(fd);
    }
  }
  BareRoundTrip(const BareRoundTrip&) = delete;
  BareRoundTrip& operator=(const BareRoundTrip&) = delete;
  bool ok() const { return answerer_.joinable(); }
  bool Call() {
    char answer[16];
    return ::write(pair_[0], request_.data(), request_.size()) == static_cast<ssize_t>(request_.size()) &&
           ::read(pair_[0], answer, sizeof answer) == 2;
  }

 private:
  void answer() {
    char buf[512];
    size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(pair_[1], buf + have, sizeof buf - have);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      if (have < request_.size()) continue;
      have = 0;
      if (!anchor_.Append() || ::write(pair_[1], "ok", 2) != 2) return;
    }
  }

  const Anchor anchor_;
  int pair_[2] = {-1, -1};
  const std::string request_ = std::string(200, 'r');
  std::thread answerer_;
};

void BM_CorePing(benchmark::State& state) {
  Stand& s = stand();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zevra::base::errors::Error err = ping(s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = benchmark::Counter(percentile(us, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p90_us"] = benchmark::Counter(percentile(us, 0.90), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(us, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CorePing)->Threads(1)->UseRealTime();
BENCHMARK(BM_CorePing)->Threads(8)->UseRealTime();

void BM_AppendAndFsync(benchmark::State& state) {
  const Anchor anchor(stand().dir + "/anchor.log");
  if (!anchor.ok()) {
    state.SkipWithError("open");
    return;
  }
  for (auto _ : state) {
    if (!anchor.Append()) {
      state.SkipWithError("write");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAndFsync)->UseRealTime();

// The one-caller figure, its anchor and the floor side by side: batches
// of calls, of appends with their fsync and of bare round trips take turns,
// so that a disk whose speed drifts during the run (a shared one does)
// weighs on all three alike. vs_fsync is the time of a call over the time
// of one append and fsync; floor_vs_fsync is the same for a bare round
// trip, and vs_floor is what the broker's own work adds to that.
void BM_CorePingVsFsync(benchmark::State& state) {
  constexpr int kBatch = 50;
  Stand& s = stand();
  const Anchor anchor(s.dir + "/anchor-turns.log");
  BareRoundTrip bare(s.dir + "/bare-turns.log");
  if (!anchor.ok() || !bare.ok()) {
    state.SkipWithError("open");
    return;
  }
  double ping_us = 0;
  double fsync_us = 0;
  double floor_us = 0;
  for (auto _ : state) {
    bool failed = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch && !failed; i++) failed = !ping(s).ok();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch && !failed; i++) failed = !anchor.Append();
    const auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch && !failed; i++) failed = !bare.Call();
    const auto t3 = std::chrono::steady_clock::now();
    if (failed) {
      state.SkipWithError("a call, an append or a bare round trip failed");
      break;
    }
    ping_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    fsync_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    floor_us += std::chrono::duration<double, std::micro>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  if (n > 0 && fsync_us > 0 && floor_us > 0) {
    state.counters["ping_us"] = ping_us / n;
    state.counters["fsync_us"] = fsync_us / n;
    state.counters["floor_us"] = floor_us / n;
    state.counters["vs_fsync"] = ping_us / fsync_us;
    state.counters["floor_vs_fsync"] = floor_us / fsync_us;
    state.counters["vs_floor"] = ping_us / floor_us;
  }
}
BENCHMARK(BM_CorePingVsFsync)->UseRealTime()->MinTime(5);

// The same comparison call by call and by the median: a call and a bare
// round trip take turns one at a time, and vs_floor_p50 is the median call
// over the median bare round trip. A shared disk has fsyncs many times as
// slow as the rest now and then; in a sum of batches they fall on calls or
// on bare round trips by chance, and move vs_floor by several percent from
// one run to the next, where the medians leave them out. Run on one CPU
// (taskset -c N), where the two threads of either take turns on it as
// well, the figure holds to a percent or so from run to run.
void BM_CorePingTurns(benchmark::State& state) {
  Stand& s = stand();
  BareRoundTrip bare(s.dir + "/bare-one-by-one.log");
  if (!bare.ok()) {
    state.SkipWithError("open");
    return;
  }
  std::vector<double> ping_us;
  std::vector<double> floor_us;
  ping_us.reserve(1 << 16);
  floor_us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool called = ping(s).ok();
    const auto t1 = std::chrono::steady_clock::now();
    const bool bared = called && bare.Call();
    const auto t2 = std::chrono::steady_clock::now();
    if (!bared) {
      state.SkipWithError("a call or a bare round trip failed");
      break;
    }
    ping_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double ping_p50 = percentile(ping_us, 0.5);
  const double floor_p50 = percentile(floor_us, 0.5);
  if (floor_p50 > 0) {
    state.counters["ping_p50_us"] = ping_p50;
    state.counters["floor_p50_us"] = floor_p50;
    state.counters["vs_floor_p50"] = ping_p50 / floor_p50;
  }
}
BENCHMARK(BM_CorePingTurns)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "(goals: BM_CorePing threads:8 >= 2.5x the items_per_second of threads:1; "
      "BM_CorePingVsFsync vs_floor <= 1.05x)\n");
  return 0;
}
