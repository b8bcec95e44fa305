// Reading a large lease file: every overview of the DHCP, DNS and Wi-Fi
// modules parses it afresh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "internal/dnsmasqleases/dnsmasqleases.h"

namespace {

std::string leases(int n) {
  std::string t = "duid 00:01:00:01:2c:5f:aa:bb:cc:dd:ee:ff\n";
  char line[160];
  for (int i = 0; i < n; ++i) {
    // The low three bytes of i fill both the MAC and the address, so no two leases collide: i =
    // 4999 gives AA:BB:CC:00:13:87 and 10.0.19.135. The expiry times are scattered over one day,
    // out of order; the int product i * 7919 holds up to i = 271181.
    std::snprintf(line, sizeof line, "%d AA:BB:CC:%02X:%02X:%02X 10.%d.%d.%d host-%d 01:aa:bb:cc:%02x:%02x\n",
                  1765000000 + (i * 7919) % 86400, (i >> 16) & 255, (i >> 8) & 255, i & 255, i >> 16, (i >> 8) & 255,
                  i & 255, i, (i >> 8) & 255, i & 255);
    t += line;
  }
  return t;
}

void BM_Parse5000(benchmark::State& state) {
  const std::string text = leases(5000);
  for (auto _ : state) {
    auto l = zevra::dnsmasqleases::Parse(text);
    benchmark::DoNotOptimize(zevra::dnsmasqleases::ByMAC(l));
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_Parse5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
