// Rendering the router's firewall for a busy house: 1,000 devices (paused
// and blocked ones among them) and 200 rules of the administrator's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/nftconf/nftconf.h"

namespace zevra::nftconf {
namespace {

// Puts the low 16 bits of i in the last two pairs, so 300 gives 02:00:00:00:01:2c. The buffer
// holds exactly 17 characters and the closing zero.
std::string mac(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

struct House {
  Ruleset model;
  std::vector<HostService> services;
  std::vector<std::string> paused;
  std::vector<Blocked> blocked;
};

House house() {
  House h;
  h.model = DayZero(0, 0, "br0");
  for (int i = 0; i < 200; i++) {
    Rule r;
    r.ID = "rule_" + std::to_string(i);
    r.Action = i % 3 == 0 ? "drop" : "accept";
    r.Chain = i % 2 == 0 ? "input" : "forward";
    r.In = "br0";
    r.Proto = i % 4 == 0 ? "udp" : "tcp";
    r.Port = std::to_string(10000 + i);
    r.From = "192.168." + std::to_string(i % 250) + ".0/24";
    r.Label = "rule number " + std::to_string(i) + " of the administrator's own";
    h.model.Rules.push_back(r);
  }
  for (int i = 0; i < 20; i++) h.services.push_back({"svc" + std::to_string(i), "tcp", std::to_string(8000 + i), "local", "apps"});
  for (int i = 0; i < 1000; i++) {
    // Even devices are paused and odd ones blocked, so there are 500 of each and no device is
    // both.
    if (i % 2 == 0) h.paused.push_back(mac(i));
    if (i % 2 == 1) {
      h.blocked.push_back({mac(i), "a far end of device " + std::to_string(i),
                           {"203.0.113." + std::to_string(i % 250), "2001:db8::" + std::to_string(i)}});
    }
  }
  return h;
}

void BM_RenderFor(benchmark::State& state) {
  const House h = house();
  // Taken once, so every iteration renders for the same moment.
  const Time now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Merging the services, paused and blocked devices into the model is part of the measured
    // time. The house is const, so each iteration starts from the same model.
    Ruleset rs = h.model.WithLocal(h.services, "br0", "wg0").WithPaused("br0", h.paused).WithBlocked("br0", h.blocked);
    auto text = rs.RenderFor(now, {"eth0", "wg0"});
    if (!text.ok()) state.SkipWithError(text.error().message().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderFor)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  House h = house();
  // Merged once before the loop, so only Validate is timed; the services are not part of this
  // ruleset.
  Ruleset rs = h.model.WithPaused("br0", h.paused).WithBlocked("br0", h.blocked);
  for (auto _ : state) benchmark::DoNotOptimize(rs.Validate());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::nftconf
