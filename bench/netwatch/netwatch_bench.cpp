// Folding a burst of kernel notifications into the picture: 100,000
// crafted messages, a mix of neighbour, address, link and route ones as a
// busy LAN produces them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/netwatch/netwatch.h"

namespace zevra::netwatch {
namespace {

// Builds one netlink attribute: two bytes of length, two of type, the value, then zeros up to a
// multiple of four. The length counts header and value but not the padding, so a 6-byte MAC gives
// a length of 10 in 12 bytes.
std::string attr(uint16_t type, const std::string& value) {
  std::string a(4, '\0');
  uint16_t len = static_cast<uint16_t>(4 + value.size());
  std::memcpy(&a[0], &len, 2);
  std::memcpy(&a[2], &type, 2);
  a += value;
  a.resize((a.size() + 3) & ~size_t{3}, '\0');
  return a;
}

std::string v4(uint32_t host) {
  uint32_t n = htonl(0x0a000000u | host);
  return std::string(reinterpret_cast<char*>(&n), 4);
}

// The two vectors run in parallel: types[i] belongs to bodies[i], so both must grow together.
struct Burst {
  std::vector<std::string> bodies;
  std::vector<uint16_t> types;
};

Burst burst(int n) {
  Burst b;
  for (int i = 0; i < n; ++i) {
    std::string body(12, '\0');
    int32_t idx = 2 + i % 4;
    std::memcpy(&body[4], &idx, 4);
    uint16_t type;
    switch (i % 10) {
      case 0: {  // a link flapping
        body.resize(16, '\0');
        uint32_t flags = (i / 10) % 2 ? 0x10001 : 0x1;
        std::memcpy(&body[8], &flags, 4);
        // The name carries its closing zero byte inside the value, so "eth2" counts as five bytes.
        body += attr(3, "eth" + std::to_string(idx) + '\0');
        type = 16;
        break;
      }
      case 1:
      case 2: {  // addresses coming and going
        body.resize(8);
        body[0] = 2;
        body[1] = 24;
        std::memcpy(&body[4], &idx, 4);
        body += attr(2, v4(static_cast<uint32_t>(i % 512)));
        type = i % 10 == 1 ? 20 : 21;
        break;
      }
      case 3: {  // a default route
        body[0] = 2;
        // This overwrites the low byte of the interface index copied in above; a route names its
        // interface in attribute 4 instead.
        body[4] = static_cast<char>(254);
        body[7] = 1;
        body += attr(4, std::string(reinterpret_cast<char*>(&idx), 4));
        body += attr(5, v4(1));
        uint32_t metric = static_cast<uint32_t>(i % 3);
        body += attr(6, std::string(reinterpret_cast<char*>(&metric), 4));
        type = (i / 10) % 2 ? 24 : 25;
        break;
      }
      default: {  // neighbours of 2,000 devices
        uint16_t state = (i % 7 == 0) ? 0x20 : 0x02;
        std::memcpy(&body[8], &state, 2);
        uint32_t dev = static_cast<uint32_t>(i % 2000);
        body += attr(1, v4(1000 + dev));
        std::string mac = {0x02, 0, 0, 0, static_cast<char>(dev >> 8), static_cast<char>(dev)};
        body += attr(2, mac);
        type = 28;
        break;
      }
    }
    b.bodies.push_back(std::move(body));
    b.types.push_back(type);
  }
  return b;
}

void BM_Apply(benchmark::State& state) {
  const Burst b = burst(100000);
  for (auto _ : state) {
    // A fresh State for each iteration makes every pass fold the burst from nothing, instead of
    // into what the last pass left.
    State s;
    size_t changes = 0;
    for (size_t i = 0; i < b.bodies.size(); ++i) {
      Message m;
      m.type = b.types[i];
      m.data = b.bodies[i];
      changes += s.Apply(m, true).size();
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.bodies.size()));
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zevra::netwatch

BENCHMARK_MAIN();
