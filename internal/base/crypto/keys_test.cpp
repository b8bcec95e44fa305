#include "internal/base/crypto/keys.h"

#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"

namespace zevra::base::crypto {
namespace {

Bytes Unhex(std::string_view h) { return HexDecode(h).value(); }

// RFC 8032 section 7.1, test 1.
constexpr char kRfcSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kRfcSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
    "d25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032Test1) {
  auto key = Ed25519PrivateKeyFromSeed(Unhex(kRfcSeed));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->type(), KeyType::kEd25519);
  EXPECT_EQ(HexEncode(*key->Public().Raw()), kRfcPublic);
  auto sig = Sign(*key, "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(HexEncode(*sig), kRfcSignature);

  auto pub = Ed25519PublicKeyFromRaw(Unhex(kRfcPublic));
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->Equal(key->Public()));
  EXPECT_TRUE(Verify(*pub, "", *sig));
  EXPECT_FALSE(Verify(*pub, "x", *sig));
  Bytes bad = *sig;
  bad[10] = static_cast<char>(bad[10] ^ 1);
  EXPECT_FALSE(Verify(*pub, "", bad));
  EXPECT_FALSE(Verify(*pub, "", sig->substr(0, 63)));
  EXPECT_FALSE(Verify(GenerateEd25519()->Public(), "", *sig));
}

TEST(Ed25519, SeedForms) {
  const Bytes seed = Unhex(kRfcSeed);
  // Go keeps a private key as the seed followed by the public key.
  EXPECT_TRUE(Ed25519PrivateKeyFromSeed(seed + Unhex(kRfcPublic)).ok());
  Bytes wrong = Unhex(kRfcPublic);
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  EXPECT_FALSE(Ed25519PrivateKeyFromSeed(seed + wrong).ok());
  EXPECT_FALSE(Ed25519PrivateKeyFromSeed(seed.substr(1)).ok());
  EXPECT_FALSE(Ed25519PublicKeyFromRaw("short").ok());

  auto gen = GenerateEd25519();
  ASSERT_TRUE(gen.ok());
  auto again = Ed25519PrivateKeyFromSeed(*gen->Seed());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Public().Equal(gen->Public()));
  EXPECT_FALSE(gen->Public().Equal(GenerateEd25519()->Public()));
}

class KeyEncoding : public ::testing::TestWithParam<KeyType> {
 protected:
  PrivateKey Make() {
    auto k = GetParam() == KeyType::kEd25519 ? GenerateEd25519() : GenerateP256();
    EXPECT_TRUE(k.ok());
    return *k;
  }
};

TEST_P(KeyEncoding, PemAndDerRoundTrips) {
  const PrivateKey key = Make();
  EXPECT_EQ(key.type(), GetParam());
  const std::string msg = "release 1.2.3";
  const Bytes sig = *Sign(key, msg);

  auto pem = key.Pem();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto from_pem = ParsePrivateKeyPem(*pem);
  ASSERT_TRUE(from_pem.ok()) << from_pem.error().message();
  EXPECT_TRUE(from_pem->Public().Equal(key.Public()));
  EXPECT_TRUE(Verify(from_pem->Public(), msg, *Sign(*from_pem, msg)));

  auto from_der = ParsePrivateKeyDer(*key.Der());
  ASSERT_TRUE(from_der.ok());
  EXPECT_TRUE(from_der->Public().Equal(key.Public()));
  EXPECT_FALSE(ParsePrivateKeyDer(*key.Der() + "x").ok());

  const PublicKey pub = key.Public();
  EXPECT_EQ(pub.type(), GetParam());
  auto pub_pem = pub.Pem();
  ASSERT_TRUE(pub_pem.ok());
  EXPECT_EQ(pub_pem->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  auto pub_back = ParsePublicKeyPem(*pub_pem);
  ASSERT_TRUE(pub_back.ok());
  EXPECT_TRUE(Verify(*pub_back, msg, sig));
  auto pub_der = ParsePublicKeyDer(*pub.Der());
  ASSERT_TRUE(pub_der.ok());
  EXPECT_TRUE(pub_der->Equal(pub));
  // The public half carries no private key.
  EXPECT_FALSE(ParsePrivateKeyDer(*pub.Der()).ok());
}

INSTANTIATE_TEST_SUITE_P(Types, KeyEncoding, ::testing::Values(KeyType::kEd25519, KeyType::kEcdsaP256),
                         [](const auto& info) { return info.param == KeyType::kEd25519 ? "Ed25519" : "P256"; });

TEST(Keys, EcPemIsSec1) {
  Result<PrivateKey> key = GenerateP256();
  ASSERT_TRUE(key.ok());
  Result<std::string> pem = key->EcPem();
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << *pem;
  Result<PrivateKey> back = ParsePrivateKeyPem(*pem);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Public().Equal(key->Public()));
  EXPECT_TRUE(errors::Is(GenerateEd25519()->EcPem().error(), ErrUnsupportedKey));
}

// A key file whose public half is another key's is refused in either
// encoding, rather than read as a key that signs what it does not verify.
TEST(Keys, HalvesThatDoNotMatchAreRefused) {
  Result<PrivateKey> a = GenerateP256(), b = GenerateP256();
  ASSERT_TRUE(a.ok() && b.ok());
  Result<Bytes> der = a->Der();
  Result<Bytes> a_pub = a->Public().Raw(), b_pub = b->Public().Raw();
  ASSERT_TRUE(der.ok() && a_pub.ok() && b_pub.ok());
  const size_t at = der->find(*a_pub);
  ASSERT_NE(at, std::string::npos) << "the key's DER carries no public half";
  Bytes mixed = *der;
  mixed.replace(at, a_pub->size(), *b_pub);
  Result<PrivateKey> from_der = ParsePrivateKeyDer(mixed);
  ASSERT_FALSE(from_der.ok());
  EXPECT_EQ(from_der.error().message(), "crypto: private key does not match its public half");
  auto pem_of = [](const Bytes& d) {
    const std::string b64 = Base64Encode(d, Base64::kStd);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END PRIVATE KEY-----\n";
  };
  ASSERT_TRUE(ParsePrivateKeyPem(pem_of(*der)).ok());
  Result<PrivateKey> from_pem = ParsePrivateKeyPem(pem_of(mixed));
  ASSERT_FALSE(from_pem.ok());
  EXPECT_EQ(from_pem.error().message(), "crypto: private key does not match its public half");
  // The key itself still reads.
  EXPECT_TRUE(ParsePrivateKeyDer(*der).ok());
}

TEST(Keys, GarbageRefused) {
  EXPECT_FALSE(ParsePrivateKeyPem("not a key").ok());
  EXPECT_FALSE(ParsePrivateKeyPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
  EXPECT_FALSE(ParsePublicKeyDer("\x30\x03\x02\x01\x01").ok());
  EXPECT_FALSE(PrivateKey().Pem().ok());
  EXPECT_FALSE(Sign(PrivateKey(), "m").ok());
  EXPECT_FALSE(Verify(PublicKey(), "m", "s"));
}

TEST(Ecdsa, SignaturesInBothForms) {
  const PrivateKey key = *GenerateP256();
  const PublicKey pub = key.Public();
  const std::string msg = "payload";
  auto der = Sign(key, msg);
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE(Verify(pub, msg, *der));
  EXPECT_FALSE(Verify(pub, "payloaD", *der));

  // Sign hashes with SHA-256: a digest signature of the same hash agrees.
  EXPECT_TRUE(VerifyDigest(pub, Sha256(msg), *der));
  auto dsig = SignDigest(key, Sha256(msg));
  ASSERT_TRUE(dsig.ok());
  EXPECT_TRUE(Verify(pub, msg, *dsig));
  EXPECT_FALSE(SignDigest(*GenerateEd25519(), Sha256(msg)).ok());

  auto raw = EcdsaDerToRaw(*der);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 64u);
  auto der_again = EcdsaRawToDer(*raw);
  ASSERT_TRUE(der_again.ok());
  EXPECT_TRUE(Verify(pub, msg, *der_again));
  EXPECT_FALSE(EcdsaRawToDer(raw->substr(1)).ok());
  EXPECT_FALSE(EcdsaDerToRaw("\x30\x00junk").ok());
}

TEST(Ecdsa, RawPublicPoints) {
  const PublicKey pub = GenerateP256()->Public();
  auto point = pub.Raw();
  ASSERT_TRUE(point.ok());
  ASSERT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], '\x04');
  auto back = P256PublicKeyFromRaw(*point);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Equal(pub));
  EXPECT_EQ(back->type(), KeyType::kEcdsaP256);

  Bytes off_curve = *point;
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  EXPECT_FALSE(P256PublicKeyFromRaw(off_curve).ok());
  EXPECT_FALSE(P256PublicKeyFromRaw(point->substr(0, 64)).ok());
}

TEST(AesGcm, KnownVectors) {
  // McGrew and Viega's GCM test cases 13 and 14 (AES-256, zero key and nonce).
  const Bytes key(32, '\0');
  const Bytes nonce(12, '\0');
  auto empty = SealAesGcm(key, nonce, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = SealAesGcm(key, nonce, Bytes(16, '\0'));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(HexEncode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*OpenAesGcm(key, nonce, *block), Bytes(16, '\0'));
}

TEST(AesGcm, AuthenticationFailuresAreErrors) {
  const Bytes key = RandomBytes(32);
  const Bytes nonce = RandomBytes(12);
  const std::string plain = "backup archive contents";
  auto sealed = SealAesGcm(key, nonce, plain, "header");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), plain.size() + kGcmTagSize);
  EXPECT_EQ(*OpenAesGcm(key, nonce, *sealed, "header"), plain);

  Bytes flipped = *sealed;
  flipped[3] = static_cast<char>(flipped[3] ^ 0x20);
  Bytes bad_tag = *sealed;
  bad_tag.back() = static_cast<char>(bad_tag.back() ^ 1);
  Bytes other_nonce = nonce;
  other_nonce[0] = static_cast<char>(other_nonce[0] ^ 1);
  const struct {
    Bytes key, nonce, sealed;
    std::string aad;
  } cases[] = {
      {key, nonce, flipped, "header"},       {key, nonce, bad_tag, "header"},
      {key, nonce, *sealed, "headeR"},       {key, nonce, *sealed, ""},
      {key, other_nonce, *sealed, "header"}, {RandomBytes(32), nonce, *sealed, "header"},
      {key, nonce, sealed->substr(0, 15), "header"},
  };
  for (const auto& c : cases) {
    auto r = OpenAesGcm(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrAuthFailed));
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(SealAesGcm(key.substr(0, 16), nonce, plain).ok());
  EXPECT_FALSE(SealAesGcm(key, nonce.substr(0, 8), plain).ok());
}

}  // namespace
}  // namespace zevra::base::crypto
