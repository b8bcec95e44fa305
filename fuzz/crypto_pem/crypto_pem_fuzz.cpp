// Arbitrary bytes as the certificates and keys that arrive from outside
// (a paired machine's certificate, an uploaded one, key files, raw public
// keys in pairing records), in PEM and in DER: nothing may crash, and what
// is read encodes, reads again to an equal certificate or key, and a key
// read whole signs what its public half verifies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"

namespace {

namespace crypto = zevra::base::crypto;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckCertificate(const crypto::Certificate& c) {
  const crypto::Bytes der = c.Der();
  auto again = crypto::ParseCertificateDer(der);
  if (!again.ok()) Fail("the DER of a certificate that was read does not read");
  if (!again->Equal(c) || again->Der() != der) Fail("a certificate changes through its DER");
  auto from_pem = crypto::ParseCertificatePem(c.Pem());
  if (!from_pem.ok() || !from_pem->Equal(c)) Fail("a certificate changes through its PEM");
  // The readers of its fields must hold on whatever it carries.
  (void)c.SubjectCommonName();
  (void)c.IssuerCommonName();
  (void)c.DnsNames();
  (void)c.IpAddresses();
  (void)c.NotBefore();
  (void)c.NotAfter();
  (void)c.IsCa();
  (void)c.SerialHex();
  (void)c.Fingerprint();
  if (crypto::PublicKey k = c.SubjectPublicKey()) (void)k.Der();
}

void CheckPublic(const crypto::PublicKey& k) {
  auto der = k.Der();
  if (!der.ok()) return;  // a kind of key this code does not write
  auto again = crypto::ParsePublicKeyDer(*der);
  if (!again.ok() || !again->Equal(k)) Fail("a public key changes through its DER");
  const bool has_raw = k.type() == crypto::KeyType::kEd25519 || k.type() == crypto::KeyType::kEcdsaP256;
  if (auto raw = k.Raw(); has_raw && raw.ok()) {
    auto back = k.type() == crypto::KeyType::kEd25519 ? crypto::Ed25519PublicKeyFromRaw(*raw)
                                                      : crypto::P256PublicKeyFromRaw(*raw);
    if (!back.ok() || !back->Equal(k)) Fail("a public key changes through its raw form");
  }
}

void CheckPrivate(const crypto::PrivateKey& k) {
  auto der = k.Der();
  if (!der.ok()) return;
  auto again = crypto::ParsePrivateKeyDer(*der);
  if (!again.ok() || !again->Public().Equal(k.Public())) Fail("a private key changes through its DER");
  auto sig = crypto::Sign(k, "message");
  if (sig.ok() && !crypto::Verify(k.Public(), "message", *sig)) Fail("a key's signature does not verify");
  CheckPublic(k.Public());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  if (auto certs = crypto::ParseCertificatesPem(s); certs.ok()) {
    for (const auto& c : *certs) CheckCertificate(c);
  }
  if (auto c = crypto::ParseCertificateDer(s); c.ok()) CheckCertificate(*c);
  if (auto k = crypto::ParsePrivateKeyPem(s); k.ok()) CheckPrivate(*k);
  if (auto k = crypto::ParsePrivateKeyDer(s); k.ok()) CheckPrivate(*k);
  if (auto k = crypto::ParsePublicKeyPem(s); k.ok()) CheckPublic(*k);
  if (auto k = crypto::ParsePublicKeyDer(s); k.ok()) CheckPublic(*k);
  if (auto k = crypto::P256PublicKeyFromRaw(s); k.ok()) CheckPublic(*k);
  if (auto k = crypto::Ed25519PublicKeyFromRaw(s); k.ok()) CheckPublic(*k);
  return 0;
}
