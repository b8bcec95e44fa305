/*
 * Makes WireGuard private keys from OpenSSL's random generator and derives public keys through its
 * raw EVP keys, returning failures as errors.
 */
#include "internal/wgconf/x25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace zevra::wgconf {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

base::errors::Result<Key> NewPrivateKey() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    return base::errors::New("reading the random source failed");
  }
  // Clamped as WireGuard's own tools do, so the stored key is the one they
  // would have made.
  k[0] &= 248;
  // The last byte holds the top bits of the little-endian scalar: bit 255 is cleared and bit 254
  // set, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

base::errors::Result<Key> PublicFromPrivate(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return base::errors::New("X25519: the private key was refused");
  Key pub;
  size_t len = pub.size();
  // len goes in as the room in pub and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::errors::New("X25519: computing the public key failed");
  }
  return pub;
}

}  // namespace zevra::wgconf
