// How long zevra-brokerd takes from exec to answering its first call, with
// every verb family wired: development mode, its paths in a temporary
// tree, its tools at the recording stand-ins. As root it runs in a network
// namespace of its own and a mount namespace where the machine's system
// directories are read-only, since it loads rulesets and writes sysctl
// files as it starts; otherwise in place, unprivileged, with nft, ip and tc
// doing nothing.
//
// Two figures per start: "listen_ms", until a connection to the socket is
// taken, and the iteration time itself, until "core.ping" is answered. The
// first start of a run finds an empty tree (the default ruleset written,
// the first module states recorded); the later ones find what it left.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/broker/client.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/nettree.h"

namespace {

namespace ts = zevra::testsupport;
using Clock = std::chrono::steady_clock;

bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool pings(const std::string& path) {
  zevra::broker::Client client(path, zevra::base::time::kSecond);
  zevra::broker::proto::Actor actor;
  actor.User = "bench";
  return client.Ping(zevra::base::context::Background(), actor).ok();
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  ts::NetTree tree("zbs");
  const bool sealed = tree.ok() && ts::ReadOnlyMountsWhyNot().empty();
  if (::geteuid() == 0 && !sealed) {
    state.SkipWithError(("as root only in namespaces of its own: " + tree.Why()).c_str());
    return;
  }
  const std::string conf =
      tree.WholeBrokerConf(sealed ? "" : "nft_path = /bin/true\nip_path = /bin/true\ntc_path = /bin/true\n");
  const std::string socket = tree.BrokerSocket();
  std::vector<double> listen_ms;
  for (auto _ : state) {
    ::unlink(socket.c_str());
    const Clock::time_point t0 = Clock::now();
    std::unique_ptr<ts::Child> broker =
        sealed ? tree.StartSealedBroker(conf, {"0:core"})
               : std::make_unique<ts::Child>(std::vector<std::string>{ts::BinDir() + "/zevra-brokerd", "-f", conf,
                                                                      "-caller", std::to_string(::getuid()) + ":core"},
                                             tree.BrokerLog());
    Clock::time_point listening{}, answered{};
    const Clock::time_point give_up = t0 + std::chrono::seconds(60);
    while (Clock::now() < give_up) {
      if (listening == Clock::time_point{} && connects(socket)) listening = Clock::now();
      if (listening != Clock::time_point{} && pings(socket)) {
        answered = Clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (answered == Clock::time_point{}) {
      state.SkipWithError(("no answer: " + broker->Output()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(answered - t0).count());
    listen_ms.push_back(std::chrono::duration<double, std::milli>(listening - t0).count());
    broker->Signal(SIGTERM);
    (void)broker->Wait();
  }
  double sum = 0;
  for (double v : listen_ms) sum += v;
  state.counters["listen_ms"] = listen_ms.empty() ? 0 : sum / static_cast<double>(listen_ms.size());
  state.counters["sealed"] = sealed ? 1 : 0;
}
BENCHMARK(BM_StartToFirstAnswer)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
