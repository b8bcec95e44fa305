// Round trips of "core.ping" through the real client and verb server over
// a Unix socket: the cost every broker call pays before its verb does any
// work (framing, identification, dispatch, the audit line and its fsync).
// One caller on one pooled connection, and eight callers side by side;
// then the one caller taking turns with its anchor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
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
    char tmpl[] = "/tmp/broker-ping-XXXXXX";
    dir = ::mkdtemp(tmpl);
    server::AuditorOptions opts;
    opts.syslog = []() -> std::unique_ptr<server::SyslogSink> { return nullptr; };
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

void BM_CorePing(benchmark::State& state) {
  Stand& s = stand();
  const zevra::broker::proto::Actor actor{"bench", 0, "", "", ""};
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zevra::base::errors::Error err =
        s.client->Call(zevra::base::context::Background(), "core.ping", std::nullopt, nullptr, actor);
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

// The anchor: what one call cannot do without, one append of a 200-byte
// line and its fsync, on the same file system as the audit log.
void BM_AppendAndFsync(benchmark::State& state) {
  const std::string path = stand().dir + "/anchor.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  const std::string line(199, 'x');
  const std::string with_newline = line + "\n";
  for (auto _ : state) {
    if (::write(fd, with_newline.data(), with_newline.size()) != static_cast<ssize_t>(with_newline.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAndFsync)->UseRealTime();

// The one-caller figure and its anchor side by side: batches of calls and
// batches of appends with their fsync take turns, so that a disk whose
// speed drifts during the run (a shared one does) weighs on both alike.
// vs_fsync is the time of a call over the time of one append and fsync.
void BM_CorePingVsFsync(benchmark::State& state) {
  constexpr int kBatch = 50;
  Stand& s = stand();
  const std::string path = s.dir + "/anchor-turns.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  const std::string line = std::string(199, 'x') + "\n";
  const zevra::broker::proto::Actor actor{"bench", 0, "", "", ""};
  double ping_us = 0;
  double fsync_us = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
      if (!s.client->Call(zevra::base::context::Background(), "core.ping", std::nullopt, nullptr, actor).ok()) {
        state.SkipWithError("call");
        break;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
        state.SkipWithError("write");
        break;
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    ping_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    fsync_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations()) * kBatch;
  if (n > 0 && fsync_us > 0) {
    state.counters["ping_us"] = ping_us / n;
    state.counters["fsync_us"] = fsync_us / n;
    state.counters["vs_fsync"] = ping_us / fsync_us;
  }
}
BENCHMARK(BM_CorePingVsFsync)->UseRealTime()->MinTime(5);

}  // namespace
