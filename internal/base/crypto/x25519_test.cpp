#include "internal/base/crypto/x25519.h"

#include <gtest/gtest.h>

#include <set>

namespace zevra::base::crypto {
namespace {

Bytes Unhex(std::string_view h) { return HexDecode(h).value(); }

// RFC 7748 section 6.1; the private keys there are not clamped, which
// X25519 does itself.
TEST(X25519, Rfc7748PublicKeys) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const Case& c : cases) {
    auto pub = X25519PublicKey(Unhex(c.priv));
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(HexEncode(*pub), c.pub);
  }
}

TEST(X25519, RefusesAKeyOfTheWrongSize) {
  for (size_t n : {0, 31, 33, 64}) {
    auto pub = X25519PublicKey(Bytes(n, '\x01'));
    ASSERT_FALSE(pub.ok()) << n;
    EXPECT_EQ(pub.error().message(), "X25519: a private key is 32 bytes");
  }
}

TEST(X25519, NewPrivateKeysAreClampedAndDiffer) {
  std::set<Bytes> seen;
  for (int i = 0; i < 16; ++i) {
    const Bytes k = X25519NewPrivateKey();
    ASSERT_EQ(k.size(), kX25519KeySize);
    const auto first = static_cast<unsigned char>(k[0]);
    const auto last = static_cast<unsigned char>(k[31]);
    EXPECT_EQ(first & 7, 0);
    EXPECT_EQ(last & 0x80, 0);
    EXPECT_EQ(last & 0x40, 0x40);
    EXPECT_TRUE(X25519PublicKey(k).ok());
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace zevra::base::crypto
