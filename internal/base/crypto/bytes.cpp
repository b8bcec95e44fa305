// What base/crypto does without OpenSSL: random bytes from the kernel,
// hexadecimal, Base64 and base32. A program that draws only random tokens
// (the module programs' request ids) links no OpenSSL through this file.
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"

namespace zevra::base::crypto {

using format::Format;

namespace {

Error Corrupt(const char* kind, size_t at) {
  return Error::Wrap(Format("illegal %s data at input byte %d", kind, at), ErrCorruptInput);
}

// The kernel's generator, the one OpenSSL's own seeds from. It blocks only
// until the kernel's pool was first seeded, early at boot; a generator that
// fails otherwise ends the program: no caller can go on safely without
// randomness.
void FillRandom(char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "fatal: crypto: random generator failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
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

  ~RandomBatch() { ::explicit_bzero(bytes, kSize); }

  void Take(char* out, size_t n) {
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (gen != generation || kSize - used < n) {
      FillRandom(bytes, kSize);
      used = 0;
      generation = gen;
    }
    std::memcpy(out, bytes + used, n);
    ::explicit_bzero(bytes + used, n);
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
