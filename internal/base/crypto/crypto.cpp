#include "internal/base/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format/format.h"

namespace zevra::base::crypto {

using format::Format;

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

Error Corrupt(const char* kind, size_t at) {
  return Error::Wrap(Format("illegal %s data at input byte %d", kind, at), ErrCorruptInput);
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
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

void FillRandom(char* out, size_t n) {
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    Die("random generator");
  }
}

// Bumped in a child after fork, so that no thread there hands out bytes its
// parent drew, and may hand out as well.
std::atomic<uint64_t> g_fork_generation{0};
void AfterForkInChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
const bool kForkHandler = [] {
  ::pthread_atfork(nullptr, nullptr, &AfterForkInChild);
  return true;
}();

// Small draws (request ids, short tokens) come from a per-thread batch:
// one generator call costs as much as hashing a token, whatever its size.
// Every byte is handed out once and wiped from the batch when it is.
struct RandomBatch {
  static constexpr size_t kSize = 512;
  char bytes[kSize];
  size_t used = kSize;
  uint64_t generation = 0;

  ~RandomBatch() { OPENSSL_cleanse(bytes, kSize); }

  void Take(char* out, size_t n) {
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (gen != generation || kSize - used < n) {
      FillRandom(bytes, kSize);
      used = 0;
      generation = gen;
    }
    std::memcpy(out, bytes + used, n);
    OPENSSL_cleanse(bytes + used, n);
    used += n;
  }
};

constexpr size_t kBatchedDraw = 32;

}  // namespace

Bytes RandomBytes(size_t n) {
  (void)kForkHandler;
  Bytes out(n, '\0');
  if (n <= kBatchedDraw) {
    thread_local RandomBatch batch;
    if (n > 0) batch.Take(out.data(), n);
  } else {
    FillRandom(out.data(), n);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

// ---------------------------------------------------------------------------

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  std::string text = Format("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(u));
  if (u > 0x20 && u < 0x7f) text += std::string(" '") + c + "'";
  return Error::Wrap(std::move(text), ErrCorruptInput);
}
}  // namespace

std::string HexEncode(std::string_view data) {
  // Sized once and written in place: every request id and token
  // fingerprint comes through here.
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char c : data) {
    *o++ = kHexDigits[c >> 4];
    *o++ = kHexDigits[c & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = HexValue(text[j - 1]);
    const int b = HexValue(text[j]);
    if (a < 0) return InvalidHexByte(text[j - 1]);
    if (b < 0) return InvalidHexByte(text[j]);
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    if (HexValue(text[j - 1]) < 0) return InvalidHexByte(text[j - 1]);
    return Error::Wrap("encoding/hex: odd length hex string", ErrCorruptInput);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Base64 and base32 follow Go's encoders and decoders, positions in errors
// included.

namespace {

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeMap(const char* alphabet, size_t n) {
  DecodeMap m{};
  for (auto& v : m) v = 0xFF;
  for (size_t i = 0; i < n; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kB64StdMap = MakeMap(kB64Std, 64);
constexpr DecodeMap kB64UrlMap = MakeMap(kB64Url, 64);
constexpr DecodeMap kB32StdMap = MakeMap(kB32Std, 32);

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 enc) {
  const bool url = enc == Base64::kUrl || enc == Base64::kRawUrl;
  const bool pad = enc == Base64::kStd || enc == Base64::kUrl;
  const char* a = url ? kB64Url : kB64Std;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(a[v >> 18 & 0x3F]);
    out.push_back(a[v >> 12 & 0x3F]);
    out.push_back(a[v >> 6 & 0x3F]);
    out.push_back(a[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(a[v >> 18 & 0x3F]);
    out.push_back(a[v >> 12 & 0x3F]);
    if (rest == 2) {
      out.push_back(a[v >> 6 & 0x3F]);
      if (pad) out.push_back('=');
    } else if (pad) {
      out += "==";
    }
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view src, Base64 enc) {
  const bool url = enc == Base64::kUrl || enc == Base64::kRawUrl;
  const bool pad = enc == Base64::kStd || enc == Base64::kUrl;
  const DecodeMap& map = url ? kB64UrlMap : kB64StdMap;
  const size_t n = src.size();
  Bytes dst;
  dst.reserve(n / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return dst;
        if (j == 1 || pad) return Corrupt("base64", si - static_cast<size_t>(j));
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const uint8_t out = map[static_cast<unsigned char>(in)];
      if (out != 0xFF) {
        dbuf[j] = out;
        continue;
      }
      if (IsNewline(in)) {
        --j;
        continue;
      }
      if (!pad || in != '=') return Corrupt("base64", si - 1);
      // Padding: the end of the data.
      if (j < 2) return Corrupt("base64", si - 1);
      if (j == 2) {
        while (si < n && IsNewline(src[si])) ++si;
        if (si == n) return Corrupt("base64", n);
        if (src[si] != '=') return Corrupt("base64", si - 1);
        ++si;
      }
      while (si < n && IsNewline(src[si])) ++si;
      if (si < n) return Corrupt("base64", si);
      dlen = j;
      end = true;
      break;
    }
    const uint32_t v = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    if (dlen >= 2) dst.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) dst.push_back(static_cast<char>(v >> 8));
    if (dlen >= 4) dst.push_back(static_cast<char>(v));
    if (end) return dst;
  }
}

std::string Base32Encode(std::string_view data, Base32 enc) {
  const bool pad = enc == Base32::kStd;
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < data.size(); i += 5) {
    const size_t m = std::min<size_t>(5, data.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = (v << 8) | (k < m ? p[i + k] : 0);
    // Characters carrying data for 1..5 input bytes.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    const size_t c = kChars[m];
    for (size_t k = 0; k < 8; ++k) {
      if (k < c) {
        out.push_back(kB32Std[(v >> (35 - 5 * k)) & 0x1F]);
      } else if (pad) {
        out.push_back('=');
      }
    }
  }
  return out;
}

Result<Bytes> Base32Decode(std::string_view text, Base32 enc) {
  const bool pad = enc == Base32::kStd;
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (!IsNewline(c)) src.push_back(c);
  }
  const size_t olen = src.size();
  Bytes dst;
  dst.reserve(olen / 8 * 5 + 5);
  size_t si = 0;
  bool end = false;
  while (si < olen && !end) {
    uint8_t dbuf[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      if (si == olen) {
        if (pad) return Corrupt("base32", olen - j);
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const size_t left = olen - si;
      if (pad && in == '=' && j >= 2 && left < 8) {
        // Padding: the rest of the quantum must be '=' as well.
        if (left + j < 8 - 1) return Corrupt("base32", olen);
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (left > k && src[si + k] != '=') return Corrupt("base32", si + k);
        }
        if (left > 8 - 1 - j) return Corrupt("base32", si + 8 - 1 - j);
        si = olen;
        dlen = j;
        end = true;
        break;
      }
      dbuf[j] = kB32StdMap[static_cast<unsigned char>(in)];
      if (dbuf[j] == 0xFF) return Corrupt("base32", si - 1);
      ++j;
    }
    // RFC 4648 section 6: 1, 3 and 6 characters cannot encode whole bytes.
    if (dlen == 1 || dlen == 3 || dlen == 6) return Corrupt("base32", si - 1);
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 5) | dbuf[k];
    static constexpr size_t kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (size_t k = 0; k < kBytes[dlen]; ++k) dst.push_back(static_cast<char>(v >> (32 - 8 * k)));
  }
  return dst;
}

}  // namespace zevra::base::crypto
