// Hashes, HMAC, secure random, hex, Base64, base32 and constant-time
// comparison. Keys, signatures and AES-GCM are in keys.h, certificates in
// x509.h. OpenSSL stays inside this directory: these headers expose only
// our own types.
//
// Byte strings are std::string holding any bytes (Bytes); inputs are
// std::string_view, so text and binary data pass alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::crypto {

using errors::Error;
using errors::Result;

using Bytes = std::string;

enum class Hash { kSha1, kSha256, kSha512 };

// The digest length of h in bytes.
size_t HashSize(Hash h);

Bytes Digest(Hash h, std::string_view data);
inline Bytes Sha1(std::string_view data) { return Digest(Hash::kSha1, data); }
inline Bytes Sha256(std::string_view data) { return Digest(Hash::kSha256, data); }
inline Bytes Sha512(std::string_view data) { return Digest(Hash::kSha512, data); }
// Lower-case hexadecimal SHA-256, the form tokens are stored in.
std::string Sha256Hex(std::string_view data);

// A streaming hash. Sum gives the digest of everything written so far and
// leaves the state as it was, so writing may go on (as Go's hash.Hash).
class Hasher {
 public:
  explicit Hasher(Hash h);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Write(std::string_view data);
  Bytes Sum() const;
  // The digest of everything written so far followed by tail, into out
  // (Size() bytes); the state stays as it was. Messages that share a long
  // prefix (HMAC's padded keys, once per PBKDF2 round) hash from one state
  // this way without hashing the prefix again or allocating a result.
  void SumWith(std::string_view tail, char* out) const;
  void Reset();
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Bytes Hmac(Hash h, std::string_view key, std::string_view data);

// A streaming HMAC with its key set once; Reset starts a new message with
// the same key, which is what iterated constructions (PBKDF2) want.
class HmacHasher {
 public:
  HmacHasher(Hash h, std::string_view key);
  ~HmacHasher();
  HmacHasher(HmacHasher&&) noexcept;
  HmacHasher& operator=(HmacHasher&&) noexcept;

  void Write(std::string_view data);
  Bytes Sum() const;
  void Reset();
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compares without leaking where the inputs differ; inputs of different
// lengths are unequal (Go's subtle.ConstantTimeCompare).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the operating system's secure generator. A generator that
// fails ends the program: no caller can go on safely without randomness.
Bytes RandomBytes(size_t n);
// 2n lower-case hexadecimal characters from n random bytes.
std::string RandomHex(size_t n);

std::string HexEncode(std::string_view data);
// Accepts upper and lower case, as Go's hex.DecodeString.
Result<Bytes> HexDecode(std::string_view text);

// Base64 of RFC 4648: std and URL alphabets, padded or raw (no padding).
// Decoding skips \r and \n and refuses anything else outside the alphabet,
// as Go's encoding/base64 does ("illegal base64 data at input byte N").
enum class Base64 { kStd, kRawStd, kUrl, kRawUrl };
std::string Base64Encode(std::string_view data, Base64 enc = Base64::kStd);
Result<Bytes> Base64Decode(std::string_view text, Base64 enc = Base64::kStd);

// Base32 of RFC 4648 (upper-case alphabet), padded or not.
enum class Base32 { kStd, kNoPadding };
std::string Base32Encode(std::string_view data, Base32 enc = Base32::kStd);
Result<Bytes> Base32Decode(std::string_view text, Base32 enc = Base32::kStd);

// Sentinels, for errors::Is.
inline const Error ErrCorruptInput = Error::New("crypto: corrupt input");

}  // namespace zevra::base::crypto
