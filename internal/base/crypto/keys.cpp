/*
 * Reads, generates, exports and compares asymmetric keys, signs and verifies with Ed25519 and
 * P-256, converts ECDSA signatures between DER and raw form, and seals data with AES-256-GCM. Key
 * objects hold an OpenSSL key that NativeKey hands out, and TypeOf decides which operations it may
 * be used for. Private keys parsed from PEM or DER pass through checkedPair before a caller sees
 * them. OpenSSL keeps failures in a per-thread queue: OpenSslError turns the newest one into an
 * Error and empties the queue, and functions that answer without it clear the queue themselves.
 */
#include "internal/base/crypto/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base/crypto/native.h"
#include "internal/base/crypto/ossl.h"
#include "internal/base/format/format.h"

namespace zevra::base::crypto {

using format::Format;

// Builds "what: reason" from the newest queue entry, or just "what" if the queue is empty. Call it
// straight after the failing call, before other OpenSSL calls can add entries.
Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string msg(what);
  if (code != 0) {
    // OpenSSL returns null for a code it has no text for; the number is reported then.
    const char* reason = ERR_reason_error_string(code);
    msg += ": ";
    msg += reason != nullptr ? reason : Format("OpenSSL error %d", code);
  }
  // Emptied so that an old entry is not taken for the cause of a later, unrelated failure.
  ERR_clear_error();
  return Error::New(std::move(msg));
}

namespace {

using ossl::BioPtr;
using ossl::BioText;
using ossl::MemBio;
using ossl::U;
// Deleters like this one let a context be freed on every early return.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;


// Refuses to ask for a pass phrase: nothing here may prompt on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Maps a native key to the kinds this code works with. Null gives kNone, so callers may pass an
// empty key's pointer without a check of their own, and EC keys on other curves give kOther.
KeyType TypeOf(EVP_PKEY* p) {
  if (p == nullptr) return KeyType::kNone;
  if (EVP_PKEY_is_a(p, "ED25519")) return KeyType::kEd25519;
  if (EVP_PKEY_is_a(p, "RSA")) return KeyType::kRsa;
  if (EVP_PKEY_is_a(p, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // The same curve goes by two names, OpenSSL's prime256v1 and NIST's P-256, and which one comes
    // back can depend on where the key came from. A failed lookup falls through to kOther.
    if (EVP_PKEY_get_group_name(p, group, sizeof group, &len) == 1 &&
        (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256")) {
      return KeyType::kEcdsaP256;
    }
  }
  return KeyType::kOther;
}

// Runs one of OpenSSL's i2d encoders and copies its output into a Bytes.
template <class F>
Result<Bytes> I2d(F f, EVP_PKEY* p, const char* what) {
  // Null asks the encoder to allocate the buffer itself. With a non-null pointer it would write
  // there and move the pointer forward.
  unsigned char* out = nullptr;
  const int n = f(p, &out);
  if (n <= 0) return OpenSslError(what);
  Bytes b(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // The buffer comes from OpenSSL's allocator, so it must go back through OPENSSL_free.
  OPENSSL_free(out);
  return b;
}

// Calls f(out, len) the OpenSSL way: first without a buffer for the
// length, then into a buffer of that size.
template <class F>
Result<Bytes> SizedOutput(const char* what, F f) {
  size_t len = 0;
  if (f(nullptr, &len) != 1) return OpenSslError(what);
  Bytes out(len, '\0');
  if (f(reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return OpenSslError(what);
  // The first call reports a maximum, the second the length written. A P-256 signature in DER may
  // take up to 72 bytes but often takes 70 or 71, and without the trim it would end in stray zero
  // bytes.
  out.resize(len);
  return out;
}

// Encodes through an explicit PKCS#8 structure, because i2d_PrivateKey would write RSA and EC keys
// in their older type-specific forms.
Result<Bytes> Pkcs8Der(EVP_PKEY* p) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(p);
  if (p8 == nullptr) return OpenSslError("crypto: encode private key");
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return OpenSslError("crypto: encode private key");
  Bytes b(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // Wipes the private key bytes before the buffer returns to the heap, where plain OPENSSL_free
  // would leave them.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return b;
}

}  // namespace

// Goes through the public key's DER form and parses it again, so the result is a separate key
// without the private half, even when p is a private key.
Result<PublicKey> PublicKeyOf(EVP_PKEY* p) {
  if (p == nullptr) return Error::New("crypto: no key");
  ZEVRA_ASSIGN_OR_RETURN(Bytes der, I2d(i2d_PUBKEY, p, "crypto: encode public key"));
  return ParsePublicKeyDer(der);
}

// ---------------------------------------------------------------------------

KeyType PublicKey::type() const { return TypeOf(NativeKey(*this)); }
KeyType PrivateKey::type() const { return TypeOf(NativeKey(*this)); }

// Gives the bare public key bytes: 32 for Ed25519, the encoded curve point for P-256. Other kinds,
// and an empty key, give ErrUnsupportedKey.
Result<Bytes> PublicKey::Raw() const {
  EVP_PKEY* p = NativeKey(*this);
  switch (TypeOf(p)) {
    case KeyType::kEd25519: {
      Bytes out(32, '\0');
      size_t len = out.size();
      if (EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
        return OpenSslError("crypto: export public key");
      }
      out.resize(len);
      return out;
    }
    case KeyType::kEcdsaP256: {
      // An uncompressed point is the longest form: one format byte and two 32-byte coordinates, 65
      // in all. A key that uses the compressed form gives 33, and the resize below trims to that.
      Bytes out(65, '\0');
      size_t len = 0;
      if (EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                          reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) != 1) {
        return OpenSslError("crypto: export public key");
      }
      out.resize(len);
      return out;
    }
    default: return ErrUnsupportedKey;
  }
}

Result<Bytes> PublicKey::Der() const {
  if (!*this) return Error::New("crypto: no key");
  return I2d(i2d_PUBKEY, NativeKey(*this), "crypto: encode public key");
}

Result<std::string> PublicKey::Pem() const {
  if (!*this) return Error::New("crypto: no key");
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PUBKEY(b.get(), NativeKey(*this)) != 1) return OpenSslError("crypto: encode public key");
  return BioText(b.get());
}

// Two empty keys are equal, and an empty key differs from a real one.
bool PublicKey::Equal(const PublicKey& other) const {
  if (!*this || !other) return !*this && !other;
  // EVP_PKEY_eq returns negative values for keys of different types or unsupported ones, so the
  // result is compared with 1 and not used as a truth value.
  return EVP_PKEY_eq(NativeKey(*this), NativeKey(other)) == 1;
}

// A failure has no way out through this signature and comes back as an empty PublicKey, so callers
// must be ready for one.
PublicKey PrivateKey::Public() const {
  auto pub = PublicKeyOf(NativeKey(*this));
  return pub.ok() ? *pub : PublicKey();
}

// Returns the 32-byte seed, not the 64-byte form with the public key appended.
// Ed25519PrivateKeyFromSeed takes either back.
Result<Bytes> PrivateKey::Seed() const {
  EVP_PKEY* p = NativeKey(*this);
  if (TypeOf(p) != KeyType::kEd25519) return ErrUnsupportedKey;
  Bytes out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(p, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return OpenSslError("crypto: export private key");
  }
  out.resize(len);
  return out;
}

Result<Bytes> PrivateKey::Der() const {
  if (!*this) return Error::New("crypto: no key");
  return Pkcs8Der(NativeKey(*this));
}

Result<std::string> PrivateKey::Pem() const {
  if (!*this) return Error::New("crypto: no key");
  BioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher means the PEM is written unencrypted, so no pass phrase is involved.
  if (!b || PEM_write_bio_PKCS8PrivateKey(b.get(), NativeKey(*this), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("crypto: encode private key");
  }
  return BioText(b.get());
}

// Writes the older "EC PRIVATE KEY" form, which "type-specific" selects, for readers that do not
// take the PKCS#8 form Pem gives.
Result<std::string> PrivateKey::EcPem() const {
  if (!*this) return Error::New("crypto: no key");
  if (type() != KeyType::kEcdsaP256) return ErrUnsupportedKey;
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(NativeKey(*this), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return OpenSslError("crypto: encode EC private key");
  unsigned char* data = nullptr;
  size_t len = 0;
  // With data null the encoder allocates the output. The context is released before the result is
  // looked at, so both outcomes free it. A context can exist without a fitting encoder, and that
  // case fails here, not at creation.
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1 || data == nullptr) return OpenSslError("crypto: encode EC private key");
  std::string pem(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

// ---------------------------------------------------------------------------

Result<PrivateKey> GenerateEd25519() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (p == nullptr) return OpenSslError("crypto: generate Ed25519 key");
  return WrapPrivateKey(p);
}

Result<PrivateKey> GenerateP256() {
  // For EC keys the argument after the type is the curve name.
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (p == nullptr) return OpenSslError("crypto: generate P-256 key");
  return WrapPrivateKey(p);
}

// Takes the 32-byte seed alone, or 64 bytes holding the seed and then the public key. The seed
// determines the public key, so in the long form the second half is redundant and is checked
// against the derived one.
Result<PrivateKey> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != 32 && seed.size() != 64) {
    return Error::New(Format("crypto: bad Ed25519 private key length: %d", seed.size()));
  }
  // The length is fixed at 32 because a 64-byte input also carries the public half, which is not
  // part of the raw private key.
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), 32);
  if (p == nullptr) return OpenSslError("crypto: import Ed25519 key");
  PrivateKey key = WrapPrivateKey(p);
  if (seed.size() == 64) {
    ZEVRA_ASSIGN_OR_RETURN(Bytes pub, key.Public().Raw());
    if (!ConstantTimeEqual(pub, seed.substr(32))) {
      return Error::New("crypto: Ed25519 private key does not match its public half");
    }
  }
  return key;
}

Result<PublicKey> Ed25519PublicKeyFromRaw(std::string_view raw) {
  if (raw.size() != 32) return Error::New(Format("crypto: bad Ed25519 public key length: %d", raw.size()));
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(raw), raw.size());
  if (p == nullptr) return OpenSslError("crypto: import Ed25519 public key");
  return PublicKey(std::make_shared<const KeyHandle>(p));
}

// Takes the encoded point, such as the 65 bytes Raw gives. Its length is not checked here: OpenSSL
// decodes it and refuses bytes that are no point on the curve.
Result<PublicKey> P256PublicKeyFromRaw(std::string_view point) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return OpenSslError("crypto: import P-256 public key");
  char group[] = "prime256v1";
  // The parameters hold pointers, not copies, so group and point must live until EVP_PKEY_fromdata
  // returns. The cast is there because the constructor wants a mutable pointer; the import just
  // reads the bytes. Size 0 for the group name means its length is taken up to the NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* p = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &p, EVP_PKEY_PUBLIC_KEY, params) != 1 || p == nullptr) {
    return OpenSslError("crypto: import P-256 public key");
  }
  return PublicKey(std::make_shared<const KeyHandle>(p));
}

namespace {

// A key file carries its public half beside the private one, and the reader
// takes both as written: a file whose halves differ (damaged, or made so)
// would sign what its own public key does not verify, and pass every check
// that compares public keys (a certificate's, a peer's pin). Key kinds
// OpenSSL cannot check this way are taken as they are.
Result<PrivateKey> checkedPair(EVP_PKEY* p) {
  // Wrapped first, so the error returns below need no freeing of p, and p stays valid for the
  // check while key holds it.
  PrivateKey key = WrapPrivateKey(p);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
  if (!ctx) return OpenSslError("crypto: check private key");
  // 1 means the halves match and -2 that the operation is not supported for this kind of key.
  // Other results refuse the key.
  const int ok = EVP_PKEY_pairwise_check(ctx.get());
  // A key accepted with -2 can still have left entries in the queue.
  ERR_clear_error();
  if (ok != 1 && ok != -2) return Error::New("crypto: private key does not match its public half");
  return key;
}

}  // namespace

// An encrypted PEM fails here, since NoPassphrase gives no pass phrase; with a null callback
// OpenSSL would ask on the terminal.
Result<PrivateKey> ParsePrivateKeyPem(std::string_view pem) {
  BioPtr b = MemBio(pem);
  EVP_PKEY* p = PEM_read_bio_PrivateKey(b.get(), nullptr, NoPassphrase, nullptr);
  if (p == nullptr) return OpenSslError("crypto: read PEM private key");
  return checkedPair(p);
}

// d2i_AutoPrivateKey works out the structure itself, so PKCS#8 and the older RSA and EC forms are
// all read.
Result<PrivateKey> ParsePrivateKeyDer(std::string_view der) {
  ZEVRA_ASSIGN_OR_RETURN(EVP_PKEY * p, ossl::D2iWhole(der, d2i_AutoPrivateKey, EVP_PKEY_free, "crypto: read DER private key"));
  return checkedPair(p);
}

// No pair check is needed, as there is no private half to disagree with.
Result<PublicKey> ParsePublicKeyPem(std::string_view pem) {
  BioPtr b = MemBio(pem);
  EVP_PKEY* p = PEM_read_bio_PUBKEY(b.get(), nullptr, NoPassphrase, nullptr);
  if (p == nullptr) return OpenSslError("crypto: read PEM public key");
  return PublicKey(std::make_shared<const KeyHandle>(p));
}

Result<PublicKey> ParsePublicKeyDer(std::string_view der) {
  ZEVRA_ASSIGN_OR_RETURN(EVP_PKEY * p, ossl::D2iWhole(der, d2i_PUBKEY, EVP_PKEY_free, "crypto: read DER public key"));
  return PublicKey(std::make_shared<const KeyHandle>(p));
}

// ---------------------------------------------------------------------------

Result<Bytes> Sign(const PrivateKey& key, std::string_view message) {
  EVP_PKEY* p = NativeKey(key);
  const KeyType t = TypeOf(p);
  if (t != KeyType::kEd25519 && t != KeyType::kEcdsaP256) return ErrUnsupportedKey;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing inside the scheme, and OpenSSL rejects a digest given with it.
  const EVP_MD* md = t == KeyType::kEd25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, p) != 1) return OpenSslError("crypto: sign");
  // The one-shot call is needed because Ed25519 does not support feeding the message in pieces.
  // SizedOutput runs it twice, first for the length and then to sign.
  return SizedOutput("crypto: sign", [&](unsigned char* out, size_t* len) {
    return EVP_DigestSign(ctx.get(), out, len, U(message), message.size());
  });
}

// Expects the signature in the form Sign gives, so DER for P-256. A wrong key kind, a malformed
// signature and a mismatch are all plain false.
bool Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  EVP_PKEY* p = NativeKey(key);
  const KeyType t = TypeOf(p);
  if (t != KeyType::kEd25519 && t != KeyType::kEcdsaP256) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = t == KeyType::kEd25519 ? nullptr : EVP_sha256();
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only 1 counts as verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, p) == 1 &&
            EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  // A rejected signature can leave queue entries, which a later OpenSslError would otherwise
  // report as its own cause.
  ERR_clear_error();
  return ok;
}

// For callers that have already hashed. The context gets no digest algorithm, so the bytes are
// signed as they are; given the SHA-256 of a message, the result also passes Verify on that
// message. Ed25519 is refused because it signs the message, not a digest.
Result<Bytes> SignDigest(const PrivateKey& key, std::string_view digest) {
  EVP_PKEY* p = NativeKey(key);
  if (TypeOf(p) != KeyType::kEcdsaP256) return ErrUnsupportedKey;
  if (digest.empty()) return Error::New("crypto: sign: empty digest");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return OpenSslError("crypto: sign");
  return SizedOutput("crypto: sign", [&](unsigned char* out, size_t* len) {
    return EVP_PKEY_sign(ctx.get(), out, len, U(digest), digest.size());
  });
}

bool VerifyDigest(const PublicKey& key, std::string_view digest, std::string_view signature) {
  EVP_PKEY* p = NativeKey(key);
  if (TypeOf(p) != KeyType::kEcdsaP256) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), U(signature), signature.size(), U(digest), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Turns the DER sequence of r and s into 64 bytes, r then s, each as 32 big-endian bytes.
Result<Bytes> EcdsaDerToRaw(std::string_view der) {
  const unsigned char* in = U(der);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size()));
  if (sig == nullptr) return OpenSslError("crypto: read ECDSA signature");
  // The decoder moves in past what it consumed. If it stops short of the end there are extra bytes
  // after the signature, and the input is refused.
  const bool whole = in == U(der) + der.size();
  Bytes out(64, '\0');
  // DER drops leading zeros, so a number of 31 bytes gets one zero in front. A number too big for
  // 32 bytes makes the call return -1, which rejects signatures from larger curves.
  const bool ok = whole && BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  // r and s are borrowed from sig, so it may be freed only after both are copied out.
  ECDSA_SIG_free(sig);
  ERR_clear_error();
  if (!ok) return Error::New("crypto: read ECDSA signature: not a P-256 signature");
  return out;
}

Result<Bytes> EcdsaRawToDer(std::string_view raw) {
  if (raw.size() != 64) return Error::New(Format("crypto: bad P-256 signature length: %d", raw.size()));
  BIGNUM* r = BN_bin2bn(U(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(U(raw) + 32, 32, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure all three are freed one by
  // one, and the free functions accept null; after success freeing sig alone frees the numbers
  // too.
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return OpenSslError("crypto: encode ECDSA signature");
  }
  unsigned char* out = nullptr;
  // DER strips leading zeros and adds one where the top bit is set, so the length varies. With
  // both top bits set it is 2 + 2 * (2 + 33) = 72 bytes.
  const int n = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  if (n <= 0) return OpenSslError("crypto: encode ECDSA signature");
  Bytes b(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return b;
}

// ---------------------------------------------------------------------------

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The cipher set-up gets bare pointers and reads as many bytes as the cipher needs, so a short key
// or nonce would be read past its end. A default Error means the sizes are right.
Error CheckGcmArgs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) return Error::New(Format("crypto: AES-256 key must be 32 bytes, not %d", key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Error::New(Format("crypto: GCM nonce must be 12 bytes, not %d", nonce.size()));
  }
  return Error();
}

}  // namespace

// Returns the ciphertext with the tag appended. The nonce is not part of the output, so the caller
// must keep it for OpenAesGcm, and must not use one twice with the same key, which breaks GCM. The
// additional data is authenticated but not stored, and opening needs the same bytes again.
Result<Bytes> SealAesGcm(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view additional) {
  ZEVRA_RETURN_IF_ERROR(CheckGcmArgs(key, nonce));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order is fixed: additional data first, passed with a null output, then the plaintext, then
  // the final step, after which the tag can be read. GCM adds no padding, so the ciphertext is as
  // long as the plaintext and the tag goes right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!additional.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(additional), static_cast<int>(additional.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), o + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), o + plaintext.size()) != 1) {
    return OpenSslError("crypto: AES-GCM seal");
  }
  return out;
}

// Splits the tag off the end and decrypts the rest. Wrong key, nonce, additional data or altered
// bytes all end in ErrAuthFailed, without telling which it was.
Result<Bytes> OpenAesGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view additional) {
  ZEVRA_RETURN_IF_ERROR(CheckGcmArgs(key, nonce));
  // Input too short to hold a tag cannot be authentic, and without this check the subtraction
  // below would wrap around.
  if (sealed.size() < kGcmTagSize) return ErrAuthFailed;
  const size_t n = sealed.size() - kGcmTagSize;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The expected tag has to be set before the final step, which does the comparison. Until then
  // the bytes in out are decrypted but not yet authenticated.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!additional.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(additional), static_cast<int>(additional.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<char*>(sealed.data() + n)) != 1) {
    return OpenSslError("crypto: AES-GCM open");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &len) != 1) {
    ERR_clear_error();
    // The unauthenticated plaintext is wiped and not returned, so no caller can act on it.
    OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthFailed;
  }
  return out;
}

}  // namespace zevra::base::crypto
