// Bundle checks per second through the real zevra-installd: each one a
// connection with its admission (SO_PEERCRED and a who-is question to the
// master), the ready line, the request and the final line. The benchmark
// plays the master (the job socket and the who-is line handed down, the
// who-is answers) and the broker (the install daemon's client). The
// daemon runs in a network and a mount namespace of its own, its paths in
// a temporary tree. Needs root, as the daemon admits root alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/net/net.h"
#include "internal/installer/client.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "internal/whois/testsupport/testsupport.h"

namespace {

namespace net = zevra::base::net;
namespace ts = zevra::testsupport;

// The programs beside the benchmarks: build/<preset>/bin.
std::string program() {
  if (const char* dir = std::getenv("ZEVRA_BIN_DIR")) return std::string(dir) + "/zevra-installd";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zevra-installd";
  self[n] = '\0';
  return std::filesystem::path(self).parent_path().parent_path() / "bin" / "zevra-installd";
}

void BM_BundleCheck(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the install daemon admits root alone");
    return;
  }
  ts::TempDir dir("zevra-bench-installd");
  std::filesystem::create_directories(dir.File("cache"));
  std::ofstream(dir.File("zevra.conf")) << "upgrade_dir = " << dir.File("upgrade") << "\nzevra_user = nobody\n"
                                        << "sbin_dir = " << dir.File("sbin") << "\nweb_dir = " << dir.File("web")
                                        << "\npolicy_rcd = " << dir.File("policy-rc.d") << "\n";
  auto ln = net::ListenUnix(dir.File("installer.sock"), 0600);
  if (!ln.ok()) {
    state.SkipWithError(ln.error().message().c_str());
    return;
  }
  const int32_t self = ::getpid();
  zevra::whois::testsupport::Master master([self](int32_t pid) {
    return pid == self ? std::pair<std::string, bool>("brokerd", true) : std::pair<std::string, bool>("", false);
  });
  net::Conn whois = master.Child();
  ts::ChildOptions opts;
  opts.env = {{"ZEVRA_LISTEN_FDS", "installer,whois"}};
  opts.fd3 = ln->fd();
  opts.fd4 = whois.fd();
  ts::Child daemon({"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c",
                    "mount --bind \"$2\" /var/cache && exec \"$0\" -f \"$1\"", program(), dir.File("zevra.conf"),
                    dir.File("cache")},
                   dir.File("installd.log"), opts);
  (void)whois.Close();
  if (!ts::WaitFor([&] { return daemon.Output().find("started for a job") != std::string::npos; })) {
    state.SkipWithError(("zevra-installd did not start: " + daemon.Output()).c_str());
    return;
  }
  zevra::installer::Client client(dir.File("installer.sock"));
  for (auto _ : state) {
    std::string problem = client.CheckBundle();
    benchmark::DoNotOptimize(problem);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BundleCheck)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
