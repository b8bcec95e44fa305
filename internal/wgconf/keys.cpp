// Keys are drawn and derived with OpenSSL; they sit apart so that a program
// that only reads and redacts configurations links none.
#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/x25519.h"
#include "internal/wgconf/wgconf.h"

namespace zevra::wgconf {

namespace crypto = base::crypto;

base::errors::Result<KeyPair> GenerateKey() {
  const crypto::Bytes priv = crypto::X25519NewPrivateKey();
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes pub, crypto::X25519PublicKey(priv));
  return KeyPair{crypto::Base64Encode(priv), crypto::Base64Encode(pub)};
}

base::errors::Result<std::string> PublicKeyOf(const std::string& private_key) {
  if (!ValidKey(private_key)) return base::errors::New("not a WireGuard private key");
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes key, crypto::Base64Decode(private_key));
  ZEVRA_ASSIGN_OR_RETURN(crypto::Bytes pub, crypto::X25519PublicKey(key));
  return crypto::Base64Encode(pub);
}

}  // namespace zevra::wgconf
