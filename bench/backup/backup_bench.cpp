// Sealing and opening a backup of 512 KiB of contents, beside OpenSSL's own
// PBKDF2 at the archive's 600,000 rounds: nearly all of either is the key
// derivation, which every guess of a passphrase pays too.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "internal/backup/archive.h"
#include "internal/base/crypto/crypto.h"

namespace {

namespace backup = zevra::backup;

// Contents that compress about as a configuration does: text with some
// randomness in it.
std::string contents() {
  std::string out;
  while (out.size() < 512 * 1024) out += "key_" + zevra::base::crypto::RandomHex(8) + " = value\n";
  out.resize(512 * 1024);
  return out;
}

backup::Header header() {
  backup::Header h;
  h.Zevra = "1.179.0";
  h.Host = "bench";
  return h;
}

void BM_Seal(benchmark::State& state) {
  const std::string payload = contents();
  for (auto _ : state) {
    auto a = backup::Seal(payload, "correct horse battery", header());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const std::string archive = *backup::Seal(contents(), "correct horse battery", header());
  for (auto _ : state) {
    auto o = backup::Open(archive, "correct horse battery");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_OpensslPBKDF2(benchmark::State& state) {
  const std::string pass = "correct horse battery";
  const std::string salt = zevra::base::crypto::RandomBytes(backup::SaltSz);
  unsigned char key[backup::KeyLen];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), backup::Rounds, EVP_sha512(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpensslPBKDF2)->Unit(benchmark::kMillisecond);

}  // namespace
