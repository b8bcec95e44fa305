#include "internal/base/crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/base/crypto/native.h"
#include "internal/base/crypto/ossl.h"

namespace zevra::base::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

Bytes X25519NewPrivateKey() {
  Bytes k = RandomBytes(kX25519KeySize);
  k[0] = static_cast<char>(static_cast<unsigned char>(k[0]) & 248);
  k[31] = static_cast<char>((static_cast<unsigned char>(k[31]) & 127) | 64);
  return k;
}

Result<Bytes> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Error::New("X25519: a private key is 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ossl::U(private_key), private_key.size()));
  if (!pkey) return OpenSslError("X25519: the private key was refused");
  Bytes pub(kX25519KeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != pub.size()) {
    return OpenSslError("X25519: computing the public key failed");
  }
  return pub;
}

}  // namespace zevra::base::crypto
