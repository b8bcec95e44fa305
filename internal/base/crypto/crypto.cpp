#include "internal/base/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zevra::base::crypto {

namespace {

const char* MdName(Hash h) {
  switch (h) {
    case Hash::kSha1: return "SHA1";
    case Hash::kSha256: return "SHA256";
    case Hash::kSha512: return "SHA512";
  }
  return "SHA256";
}

[[noreturn]] void Die(const char* what);

// Fetched once: OpenSSL would otherwise look the algorithm up on every use,
// which costs more than hashing a short token.
const EVP_MD* Md(Hash h) {
  static EVP_MD* const kMds[] = {
      EVP_MD_fetch(nullptr, "SHA1", nullptr),
      EVP_MD_fetch(nullptr, "SHA256", nullptr),
      EVP_MD_fetch(nullptr, "SHA512", nullptr),
  };
  const EVP_MD* md = kMds[static_cast<int>(h)];
  if (md == nullptr) Die("hash fetch");
  return md;
}

// Failures of OpenSSL's hash and MAC calls with valid arguments mean the
// library is broken (out of memory); going on would give wrong digests.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: crypto: %s failed\n", what);
  std::abort();
}

}  // namespace

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::kSha1: return 20;
    case Hash::kSha256: return 32;
    case Hash::kSha512: return 64;
  }
  return 0;
}

namespace {

// Writes the digest of data to out, which holds HashSize(h) bytes.
void digestInto(Hash h, std::string_view data, unsigned char* out) {
  // One context per thread, reused: a fresh one per call (EVP_Digest) costs
  // an allocation and a set-up as dear as hashing a short token.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx c;
  if (c.ctx == nullptr) Die("hash context");
  unsigned len = 0;
  if (EVP_DigestInit_ex2(c.ctx, Md(h), nullptr) != 1 || EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out, &len) != 1) {
    Die("digest");
  }
}

}  // namespace

Bytes Digest(Hash h, std::string_view data) {
  Bytes out(HashSize(h), '\0');
  digestInto(h, data, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  // Digested on the stack: every signed-in request fingerprints its token,
  // and only the hex text is kept.
  std::array<unsigned char, 32> sum;
  digestInto(Hash::kSha256, data, sum.data());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// ---------------------------------------------------------------------------

struct Hasher::Impl {
  Hash h;
  EVP_MD_CTX* ctx;
};

Hasher::Hasher(Hash h) : impl_(new Impl{h, EVP_MD_CTX_new()}) {
  if (impl_->ctx == nullptr) Die("hash context");
  Reset();
}

Hasher::~Hasher() {
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Hasher::Hasher(Hasher&&) noexcept = default;

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Hasher::Write(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Die("hash update");
}

Bytes Hasher::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) Die("hash copy");
  Bytes out(HashSize(impl_->h), '\0');
  unsigned len = 0;
  if (EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) Die("hash final");
  EVP_MD_CTX_free(copy);
  return out;
}

void Hasher::SumWith(std::string_view tail, char* out) const {
  // One scratch context per thread: the copy reuses it instead of making and
  // freeing a context for every message.
  struct Scratch {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Scratch() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Scratch scratch;
  EVP_MD_CTX* copy = scratch.ctx;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) Die("hash copy");
  if (EVP_DigestUpdate(copy, tail.data(), tail.size()) != 1) Die("hash update");
  unsigned len = 0;
  if (EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out), &len) != 1) Die("hash final");
}

void Hasher::Reset() {
  if (EVP_DigestInit_ex(impl_->ctx, Md(impl_->h), nullptr) != 1) Die("hash init");
}

size_t Hasher::Size() const { return HashSize(impl_->h); }

// ---------------------------------------------------------------------------

struct HmacHasher::Impl {
  Hash h;
  EVP_MAC_CTX* ctx;
};

HmacHasher::HmacHasher(Hash h, std::string_view key) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Die("HMAC fetch");
  impl_.reset(new Impl{h, EVP_MAC_CTX_new(mac)});
  if (impl_->ctx == nullptr) Die("HMAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(MdName(h)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* k = key.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(impl_->ctx, k, key.size(), params) != 1) Die("HMAC init");
}

HmacHasher::~HmacHasher() {
  if (impl_) EVP_MAC_CTX_free(impl_->ctx);
}

HmacHasher::HmacHasher(HmacHasher&&) noexcept = default;

HmacHasher& HmacHasher::operator=(HmacHasher&& other) noexcept {
  if (this != &other) {
    if (impl_) EVP_MAC_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void HmacHasher::Write(std::string_view data) {
  if (EVP_MAC_update(impl_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Die("HMAC update");
  }
}

Bytes HmacHasher::Sum() const {
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(impl_->ctx);
  if (copy == nullptr) Die("HMAC copy");
  Bytes out(HashSize(impl_->h), '\0');
  size_t len = 0;
  if (EVP_MAC_final(copy, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1) Die("HMAC final");
  EVP_MAC_CTX_free(copy);
  return out;
}

void HmacHasher::Reset() {
  // A null key keeps the key given before.
  if (EVP_MAC_init(impl_->ctx, nullptr, 0, nullptr) != 1) Die("HMAC reset");
}

size_t HmacHasher::Size() const { return HashSize(impl_->h); }

Bytes Hmac(Hash h, std::string_view key, std::string_view data) {
  HmacHasher m(h, key);
  m.Write(data);
  return m.Sum();
}

// ---------------------------------------------------------------------------

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is read whatever differs where, eight at a time (a session
  // token is compared on every signed-in request): the differences are
  // gathered into one word, tested once at the end. The empty asm keeps
  // the compiler from knowing the word, so it cannot stop early either.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + sizeof diff <= a.size(); i += sizeof diff) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  for (; i < a.size(); ++i) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace zevra::base::crypto
