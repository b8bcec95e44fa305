#include "internal/relsign/relsign.h"

#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/conftext/conftext.h"

namespace zevra::relsign {

// The bytes of the key file the build embedded (see release_key.cpp in the
// build directory, made from ZEVRA_RELEASE_KEY_FILE).
std::string_view builtinKeyText();

namespace {

namespace crypto = base::crypto;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Standard base64 with its padding; line breaks inside are skipped. Nothing
// when the text is not that or does not decode to exactly size bytes.
bool decodeExactly(std::string_view text, size_t size, std::string& out) {
  Result<crypto::Bytes> raw = crypto::Base64Decode(text, crypto::Base64::kStd);
  if (!raw.ok() || raw->size() != size) return false;
  out = std::move(*raw);
  return true;
}

}  // namespace

Result<PublicKey> Key() { return Parse(builtinKeyText()); }

Result<PublicKey> Parse(std::string_view text) {
  text = conftext::TrimAsciiSpace(text);
  if (text.empty()) return ErrNoKey;
  std::string raw;
  if (!decodeExactly(text, kKeySize, raw)) return Error::New("the signing key built into this zevra is not a key");
  Result<PublicKey> key = crypto::Ed25519PublicKeyFromRaw(raw);
  if (!key.ok()) return Error::New("the signing key built into this zevra is not a key");
  return key;
}

Error Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::string raw;
  if (!decodeExactly(conftext::TrimAsciiSpace(signature), kSignatureSize, raw)) {
    return Error::New("its signature is not a signature");
  }
  if (key.type() != crypto::KeyType::kEd25519 || !crypto::Verify(key, message, raw)) {
    return Error::New("its signature is not zevra's: it was not signed by the key this zevra trusts");
  }
  return Error();
}

}  // namespace zevra::relsign
