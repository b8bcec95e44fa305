/*
 * Times SHA-256 in the ways it gets called: over a whole buffer, as hex of a short token, in
 * chunks through a Hasher, and as a keyed HMAC. Inputs are prepared outside the loops.
 */
#include <benchmark/benchmark.h>

#include "internal/base/crypto/crypto.h"

namespace {

namespace crypto = zevra::base::crypto;

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(1024)->Arg(64 << 10);

// Session and phone tokens are looked up by their SHA-256 hex.
void BM_Sha256HexToken(benchmark::State& state) {
  const std::string token = crypto::RandomHex(32);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha256Hex(token));
}
BENCHMARK(BM_Sha256HexToken);

void BM_Sha256Streaming(benchmark::State& state) {
  const std::string chunk(4096, 'y');
  for (auto _ : state) {
    crypto::Hasher h(crypto::Hash::kSha256);
    // Sixteen chunks of 4096 bytes make 65,536, the largest one-shot size above, so the two rates
    // compare directly.
    for (int i = 0; i < 16; ++i) h.Write(chunk);
    benchmark::DoNotOptimize(h.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 4096);
}
BENCHMARK(BM_Sha256Streaming);

// One PBKDF2-style round: the keyed HMAC reused through Reset.
void BM_HmacSha256Reuse(benchmark::State& state) {
  crypto::HmacHasher m(crypto::Hash::kSha256, "password");
  std::string u(32, 'u');
  for (auto _ : state) {
    m.Reset();
    m.Write(u);
    // Each output is the next input, so every round depends on the one before; it stays 32 bytes,
    // the SHA-256 length.
    u = m.Sum();
  }
}
BENCHMARK(BM_HmacSha256Reuse);

}  // namespace
