// PBKDF2 at the stored hash's strength, against OpenSSL's own PBKDF2 in the
// same run: each iteration times both on the same inputs, so the counter
// vs_openssl (our time over OpenSSL's) holds up on a busy machine where the
// absolute times do not.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/secret/secret.h"

namespace {

namespace secret = zevra::secret;
namespace crypto = zevra::base::crypto;
using Clock = std::chrono::steady_clock;

const EVP_MD* OpensslMd(crypto::Hash h) {
  switch (h) {
    case crypto::Hash::kSha1: return EVP_sha1();
    case crypto::Hash::kSha256: return EVP_sha256();
    case crypto::Hash::kSha512: return EVP_sha512();
  }
  return EVP_sha512();
}

// Arguments: rounds, key length; the hash is SHA-512 unless the third is 256.
void BM_PBKDF2(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const size_t key_len = static_cast<size_t>(state.range(1));
  const crypto::Hash hash = state.range(2) == 256 ? crypto::Hash::kSha256 : crypto::Hash::kSha512;
  const std::string password = "correct horse battery staple";
  const std::string salt = crypto::RandomBytes(16);
  std::string theirs(key_len, '\0');
  double ours_s = 0, openssl_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string mine = secret::PBKDF2(password, salt, rounds, key_len, hash);
    const auto t1 = Clock::now();
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                          OpensslMd(hash), static_cast<int>(key_len),
                          reinterpret_cast<unsigned char*>(theirs.data())) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
      return;
    }
    const auto t2 = Clock::now();
    if (mine != theirs) {
      state.SkipWithError("keys differ from OpenSSL's");
      return;
    }
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    openssl_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["vs_openssl"] = openssl_s > 0 ? ours_s / openssl_s : 0;
  state.counters["openssl_ms"] = benchmark::Counter(openssl_s * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PBKDF2)
    ->Args({210000, 64, 512})
    ->Args({210000, 32, 512})
    ->Args({10000, 160, 256})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
