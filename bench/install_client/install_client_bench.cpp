// Operations per second through the install daemon's client against a
// minimal stand-in daemon on a Unix socket (one connection each, as the
// broker makes them), and unpacking a bundle of the most entries allowed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/net/net.h"
#include "internal/installer/client.h"
#include "internal/pkgbundle/bundle.h"
#include "internal/pkgbundle/testbundle.h"
#include "internal/testsupport/tempdir.h"

namespace {

namespace net = zevra::base::net;

// Answers every connection with the ready line, reads the request and
// gives a final reply with a small output.
class Daemon {
 public:
  Daemon() {
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns. Connections are served one after another.
    ln_ = std::move(*net::ListenUnix(dir_.File("installer.sock"), 0600));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_.Accept();
        // Accept fails once the destructor has closed the listener, and that ends the thread.
        if (!c.ok()) return;
        (void)c->Write("{\"ready\":true}\n");
        char buf[4096];
        std::string got;
        // The request ends at its newline and may arrive in several reads. An early close or a
        // read error ends the wait too, and the reply is still attempted.
        while (got.find('\n') == std::string::npos) {
          auto n = c->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        (void)c->Write("{\"progress\":\"Installing curl\"}\n{\"done\":true,\"out\":\"1 package installed\"}\n");
      }
    });
  }
  // Closing comes first because it ends the thread's accept loop; joining first would wait for a
  // thread that never returns.
  ~Daemon() {
    (void)ln_.Close();
    thread_.join();
  }
  std::string path() const { return dir_.File("installer.sock"); }

 private:
  // Declared before the listener, so the directory is destroyed after it.
  zevra::testsupport::TempDir dir_{"zevra-bench-installer"};
  net::Listener ln_;
  std::thread thread_;
};

void BM_ClientApt(benchmark::State& state) {
  Daemon d;
  zevra::installer::Client client(d.path());
  const zevra::installer::AptRequest req{.Kind = "install", .Packages = {"curl"}};
  size_t lines = 0;
  for (auto _ : state) {
    auto [out, err] = client.Apt(zevra::base::context::Background(), req, [&](const std::string&) { ++lines; });
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_ClientApt)->UseRealTime();

void BM_Extract5000(benchmark::State& state) {
  zevra::testsupport::TempDir dir("zevra-bench-bundle");
  std::vector<zevra::pkgbundle::testing::Entry> entries = zevra::pkgbundle::testing::goodEntries();
  // Fills up to 5000 with the ready-made entries included. The size before each push numbers the
  // file, so the added names don't repeat, and a directory takes at most 100 of them: entry 250 is
  // repo/pool/f2/p250.
  while (entries.size() < 5000) {
    const size_t i = entries.size();
    entries.push_back({"repo/pool/f" + std::to_string(i / 100) + "/p" + std::to_string(i), std::string(512, 'x')});
  }
  const std::string archive = dir.File("b.tar.gz");
  if (!zevra::pkgbundle::testing::writeBundle(archive, entries)) {
    state.SkipWithError("could not write the bundle");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    const std::string target = dir.File("out" + std::to_string(round++));
    // Opened anew on each pass, since reading moves a descriptor's offset and every pass must
    // start at the beginning of the archive.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto [meta, err] = zevra::pkgbundle::Extract(fd, target);
    ::close(fd);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    // The unpacked tree is removed so that passes don't pile up on the disk, with the clock
    // stopped to keep that work out of the result.
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
  // The rate is in entries, not bundles.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}
BENCHMARK(BM_Extract5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
