// The OpenSSL objects behind our handles, for the few places that must hand
// them to OpenSSL themselves (TLS set-up in base/http). Everything else uses
// keys.h and x509.h, which include no OpenSSL header.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string_view>

#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"

namespace zevra::base::crypto {

struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* p) : pkey(p) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

struct CertHandle {
  explicit CertHandle(X509* x) : x509(x) {}
  ~CertHandle() { X509_free(x509); }
  CertHandle(const CertHandle&) = delete;
  CertHandle& operator=(const CertHandle&) = delete;
  X509* x509;
};

// These take over one reference of the object.
inline PrivateKey WrapPrivateKey(EVP_PKEY* p) { return PrivateKey(std::make_shared<const KeyHandle>(p)); }
inline Certificate WrapCertificate(X509* x) { return Certificate(std::make_shared<const CertHandle>(x)); }
// Keeps only the public half of p; p itself stays the caller's.
Result<PublicKey> PublicKeyOf(EVP_PKEY* p);

// Borrowed pointers, valid while the handle lives; null for an empty one.
inline EVP_PKEY* NativeKey(const PrivateKey& k) { return k ? k.handle()->pkey : nullptr; }
inline EVP_PKEY* NativeKey(const PublicKey& k) { return k ? k.handle()->pkey : nullptr; }
inline X509* NativeCertificate(const Certificate& c) { return c ? c.handle()->x509 : nullptr; }

// An error saying what failed, with OpenSSL's reason; clears the thread's
// OpenSSL error queue.
Error OpenSslError(std::string_view what);

}  // namespace zevra::base::crypto
