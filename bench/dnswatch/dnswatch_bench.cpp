// What the DNS answer listener does for each packet the kernel passes it:
// find the DNS message in the UDP packet, then read the answer.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/dnswatch/dnswatch.h"

namespace zevra::dnswatch {
namespace {

std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A typical answer: a CNAME and four A records behind one question.
std::string packet() {
  std::string dns = be16(1) + be16(0x8180) + be16(1) + be16(5) + be16(0) + be16(0);
  dns += std::string("\3www\7example\3com\0", 17) + be16(1) + be16(1);
  dns += std::string("\xc0\x0c", 2) + be16(5) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(6) +
         std::string("\3cdn\xc0\x10", 6);
  for (int i = 1; i <= 4; ++i) {
    dns += std::string("\xc0\x2d", 2) + be16(1) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(4) +
           std::string{'\xc6', '\x33', '\x64', static_cast<char>(i)};
  }
  std::string udp = be16(53) + be16(40000) + be16(static_cast<uint16_t>(8 + dns.size())) + be16(0) + dns;
  std::string ip(20, '\0');
  ip[0] = 0x45;
  ip[9] = 17;
  return ip + udp;
}

void BM_Payload(benchmark::State& state) {
  const std::string p = packet();
  for (auto _ : state) benchmark::DoNotOptimize(Payload(p, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Payload);

void BM_Answer(benchmark::State& state) {
  const std::string p = packet();
  const std::string_view msg = *Payload(p, false);
  if (!Answer(msg)) state.SkipWithError("the crafted answer does not read");
  for (auto _ : state) benchmark::DoNotOptimize(Answer(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Answer);

}  // namespace
}  // namespace zevra::dnswatch
