// Asymmetric keys (Ed25519, ECDSA P-256; RSA keys can be read and used for
// certificates), signatures and AES-256-GCM. Keys are opaque handles that
// are cheap to copy and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/crypto/crypto.h"

namespace zevra::base::crypto {

enum class KeyType { kNone, kEd25519, kEcdsaP256, kRsa, kOther };

struct KeyHandle;  // defined where OpenSSL is included

class PublicKey {
 public:
  PublicKey() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  KeyType type() const;

  // Ed25519: the 32 key bytes; P-256: the uncompressed point (65 bytes).
  Result<Bytes> Raw() const;
  // SubjectPublicKeyInfo (PKIX), DER and PEM ("PUBLIC KEY").
  Result<Bytes> Der() const;
  Result<std::string> Pem() const;

  bool Equal(const PublicKey& other) const;

  const std::shared_ptr<const KeyHandle>& handle() const { return handle_; }
  explicit PublicKey(std::shared_ptr<const KeyHandle> h) : handle_(std::move(h)) {}

 private:
  std::shared_ptr<const KeyHandle> handle_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  KeyType type() const;

  PublicKey Public() const;
  // Ed25519 only: the 32-byte seed (RFC 8032's private key).
  Result<Bytes> Seed() const;
  // PKCS #8, DER and PEM ("PRIVATE KEY"), unencrypted.
  Result<Bytes> Der() const;
  Result<std::string> Pem() const;
  // ECDSA keys only: the SEC 1 form as PEM ("EC PRIVATE KEY"), with the
  // curve and the public point, as Go's MarshalECPrivateKey and openssl ec
  // write it.
  Result<std::string> EcPem() const;

  const std::shared_ptr<const KeyHandle>& handle() const { return handle_; }
  explicit PrivateKey(std::shared_ptr<const KeyHandle> h) : handle_(std::move(h)) {}

 private:
  std::shared_ptr<const KeyHandle> handle_;
};

Result<PrivateKey> GenerateEd25519();
Result<PrivateKey> GenerateP256();

// From the 32-byte seed, or from Go's 64-byte form (seed then public key,
// which must match).
Result<PrivateKey> Ed25519PrivateKeyFromSeed(std::string_view seed);
Result<PublicKey> Ed25519PublicKeyFromRaw(std::string_view raw);
// From an encoded point (uncompressed or compressed); a point off the
// curve is refused.
Result<PublicKey> P256PublicKeyFromRaw(std::string_view point);

// PEM: PKCS #8 "PRIVATE KEY", SEC 1 "EC PRIVATE KEY" or PKCS #1 "RSA
// PRIVATE KEY", the first key block in the text. Encrypted keys are refused.
Result<PrivateKey> ParsePrivateKeyPem(std::string_view pem);
Result<PrivateKey> ParsePrivateKeyDer(std::string_view der);
Result<PublicKey> ParsePublicKeyPem(std::string_view pem);
Result<PublicKey> ParsePublicKeyDer(std::string_view der);

// Ed25519: the 64-byte signature of message. P-256: the ASN.1 DER ECDSA
// signature of SHA-256(message).
Result<Bytes> Sign(const PrivateKey& key, std::string_view message);
bool Verify(const PublicKey& key, std::string_view message, std::string_view signature);
// P-256 only: the DER signature of a digest computed by the caller.
Result<Bytes> SignDigest(const PrivateKey& key, std::string_view digest);
bool VerifyDigest(const PublicKey& key, std::string_view digest, std::string_view signature);

// ECDSA P-256 signatures between DER and the fixed r||s form (32 bytes
// each, as JOSE and WebAuthn write them).
Result<Bytes> EcdsaDerToRaw(std::string_view der);
Result<Bytes> EcdsaRawToDer(std::string_view raw);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Seal answers the
// ciphertext followed by the tag (Go's AEAD layout); Open fails with
// ErrAuthFailed when the key, nonce, data or extra data do not match.
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
Result<Bytes> SealAesGcm(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view additional = {});
Result<Bytes> OpenAesGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view additional = {});

inline const Error ErrAuthFailed = Error::New("cipher: message authentication failed");
inline const Error ErrUnsupportedKey = Error::New("crypto: unsupported key type");

}  // namespace zevra::base::crypto
