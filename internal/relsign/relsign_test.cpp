/*
 * Checks that a release list is accepted only with the expected key's signature over its exact
 * bytes, and that key texts are read strictly. The fixture has the openssl command make a key pair
 * in a temporary directory, turns the public half into key file text and signs messages on
 * request; its tests pass that text through Parse and the signatures through Verify. Without
 * openssl those tests are skipped, while the ones using a published vector, fixed key texts and
 * the embedded key still run. Refusals are compared by their full message, so a case refused for
 * the wrong reason fails.
 */
#include "internal/relsign/relsign.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/exec/exec.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::relsign {
namespace {

namespace crypto = base::crypto;

// These repeat the texts in relsign.cpp, so a rewording there must be made here too.
// kNotASignature means the text did not decode to 64 bytes; kNotZevras means it did, but the check
// with the key failed.
const char kNotAKey[] = "the signing key built into this zevra is not a key";
const char kNotASignature[] = "its signature is not a signature";
const char kNotZevras[] = "its signature is not zevra's: it was not signed by the key this zevra trusts";

// Signed and checked as plain bytes, never parsed here. As an array its sizeof counts the closing
// NUL, which the conversion to string_view leaves out.
const char kList[] =
    "{\n  \"version\": \"1.180.0\",\n  \"url\": \"https://download.example/zevra/1.180.0/release.tar.gz\",\n"
    "  \"sha256\": \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n}\n";

// A file that cannot be opened reads as an empty string, which is why the fixture checks the size
// of what it gets.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // openssl is started to read it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Runs argv (no shell) with its output thrown away; true when it exits 0.
bool RunTool(std::vector<std::string> args) {
  base::exec::Command cmd;
  cmd.argv = std::move(args);
  cmd.stdout_to = base::exec::Stream::kDiscard;
  cmd.stderr_to = base::exec::Stream::kDiscard;
  auto out = base::exec::Run(base::context::Background(), cmd);
  return out.ok() && out->exit.Success();
}

// A key pair made by the openssl command, as the maker makes the real one,
// and signatures made by it: the check shares no code with the signer.
class OpensslKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so no test goes on with
    // an empty key_file_.
    if (!RunTool({"openssl", "version"})) GTEST_SKIP() << "the openssl command is not available";
    ASSERT_TRUE(RunTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir_ + "/key.pem"}));
    ASSERT_TRUE(RunTool({"openssl", "pkey", "-in", dir_ + "/key.pem", "-pubout", "-outform", "DER", "-out",
                     dir_ + "/pub.der"}));
    const std::string der = ReadAll(dir_ + "/pub.der");
    ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the key
    key_file_ = crypto::Base64Encode(der.substr(12)) + "\n";
  }
  // The signature file's text for message: base64 of the raw signature.
  std::string Sign(std::string_view message) {
    WriteAll(dir_ + "/msg", message);
    // EXPECT rather than ASSERT, which needs a function returning void. With -rawin openssl takes
    // the message itself, not a digest of it, as plain Ed25519 requires.
    EXPECT_TRUE(RunTool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir_ + "/key.pem", "-in", dir_ + "/msg",
                     "-out", dir_ + "/sig"}));
    const std::string sig = ReadAll(dir_ + "/sig");
    EXPECT_EQ(sig.size(), 64u);
    return crypto::Base64Encode(sig) + "\n";
  }

  PublicKey TrustedKey() {
    Result<PublicKey> k = Parse(key_file_);
    EXPECT_TRUE(k.ok()) << k.error().message();
    // After a failed Parse there is no key to dereference; the failure is already recorded and an
    // empty key lets the caller carry on.
    return k.ok() ? *k : PublicKey();
  }

  // Must stay above dir_, which is initialised from it: members are built in the order of
  // declaration.
  testsupport::TempDir tmp_{"relsign_test"};
  const std::string dir_ = tmp_.Path();
  std::string key_file_;  // the key file's 45 bytes
};

TEST_F(OpensslKey, SignedListVerifies) {
  ASSERT_EQ(key_file_.size(), 45u);
  const std::string sig = Sign(kList);
  ASSERT_EQ(sig.size(), 89u);  // 88 characters with "==", and a line feed
  EXPECT_EQ(sig.substr(86, 2), "==");
  // Qualified because PublicKey comes from the crypto namespace, so a bare Verify would also find
  // the function of that name there.
  Error err = relsign::Verify(TrustedKey(), kList, sig);
  EXPECT_TRUE(err.ok()) << err.message();
  // White space around the signature text does not matter; line breaks
  // inside it are skipped, carriage returns included.
  const std::string bare = sig.substr(0, 88);
  for (const std::string& text : {bare, " \t" + bare + "\r\n\r\n", bare.substr(0, 60) + "\r\n" + bare.substr(60),
                                  bare.substr(0, 30) + "\r" + bare.substr(30, 30) + "\n" + bare.substr(60)}) {
    Error e = relsign::Verify(TrustedKey(), kList, text);
    EXPECT_TRUE(e.ok()) << e.message() << " for " << text;
  }
}

TEST_F(OpensslKey, RefusedSignatures) {
  const std::string sig = Sign(kList);
  std::string changed = kList;
  // Byte 20 is the last digit of "180"; flipping its lowest bit turns "0" into "1", so the list
  // names version 1.181.0.
  changed[20] ^= 0x01;
  // This key signs the very same list correctly, so only the choice of key can cause the refusal.
  Result<crypto::PrivateKey> other_key = crypto::GenerateEd25519();
  ASSERT_TRUE(other_key.ok());
  Result<crypto::Bytes> by_other = crypto::Sign(*other_key, kList);
  ASSERT_TRUE(by_other.ok());
  const std::string bare = sig.substr(0, 88);
  Result<crypto::Bytes> raw = crypto::Base64Decode(bare);
  ASSERT_TRUE(raw.ok());

  // Some rows look closer to valid than they are. 65 bytes encode to 88 characters just as 64 do,
  // so only the decoded size gives them away. The 128 hex digits are all base64 characters and
  // decode to 96 bytes. For the carriage return row, sizeof kList - 2 leaves out the NUL and the
  // last line feed.
  const struct {
    const char* name;
    std::string message;
    std::string signature;
    const char* want;
  } kCases[] = {
      {"one byte of the list changed", changed, sig, kNotZevras},
      {"a line feed added to the list", std::string(kList) + "\n", sig, kNotZevras},
      {"a carriage return before the list's line feed",
       std::string(kList).substr(0, sizeof kList - 2) + "\r\n", sig, kNotZevras},
      {"the signature of another list", kList, Sign("{\"version\": \"1.0.0\"}\n"), kNotZevras},
      {"signed by another key", kList, crypto::Base64Encode(*by_other), kNotZevras},
      {"one bit of the signature flipped", kList,
       crypto::Base64Encode(std::string(raw->substr(0, 10)) + static_cast<char>((*raw)[10] ^ 0x40) +
                            raw->substr(11)),
       kNotZevras},
      {"63 bytes", kList, crypto::Base64Encode(raw->substr(0, 63)), kNotASignature},
      {"65 bytes", kList, crypto::Base64Encode(*raw + "x"), kNotASignature},
      {"closing == missing", kList, bare.substr(0, 86), kNotASignature},
      {"URL alphabet", kList, crypto::Base64Encode(*raw, crypto::Base64::kUrl), kNotASignature},
      {"a space inside", kList, bare.substr(0, 40) + " " + bare.substr(40), kNotASignature},
      {"hex instead of base64", kList, crypto::HexEncode(*raw), kNotASignature},
      {"empty", kList, "", kNotASignature},
      {"only white space", kList, " \r\n", kNotASignature},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The URL alphabet only differs where the signature has "+" or "/".
    if (std::string(c.name) == "URL alphabet" && c.signature == crypto::Base64Encode(*raw)) continue;
    Error err = relsign::Verify(TrustedKey(), c.message, c.signature);
    // An accepted signature ends the whole test at this row; a wrong message is only recorded and
    // the next row still runs.
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want);
  }
}

// RFC 8032, section 7.1, test 2: plain Ed25519 over one byte.
TEST(Verify, Rfc8032Vector) {
  Result<crypto::Bytes> pub = crypto::HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Result<crypto::Bytes> sig = crypto::HexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(pub.ok() && sig.ok());
  Result<PublicKey> key = Parse(crypto::Base64Encode(*pub) + "\n");
  ASSERT_TRUE(key.ok()) << key.error().message();
  Error err = relsign::Verify(*key, std::string(1, '\x72'), crypto::Base64Encode(*sig));
  EXPECT_TRUE(err.ok()) << err.message();
  // 0x73 differs from the signed 0x72 in one bit, which must be enough for a refusal.
  err = relsign::Verify(*key, std::string(1, '\x73'), crypto::Base64Encode(*sig));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), kNotZevras);
}

TEST(Parse, KeyTexts) {
  // 31, 32 and 33 bytes all encode to 44 characters, differing only in their "=" signs, so those
  // rows depend on the decoded size and not on the text's length.
  const std::string raw(32, '\x5a');
  const std::string b64 = crypto::Base64Encode(raw);
  ASSERT_EQ(b64.size(), 44u);
  const struct {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  } kCases[] = {
      {"key file", b64 + "\n", nullptr},
      {"bare", b64, nullptr},
      {"white space around", "\t " + b64 + " \r\n\n", nullptr},
      {"line break inside", b64.substr(0, 20) + "\r\n" + b64.substr(20), nullptr},
      {"closing = missing", b64.substr(0, 43), kNotAKey},
      {"closing = missing, with line feed", b64.substr(0, 43) + "\n", kNotAKey},
      {"31 bytes", crypto::Base64Encode(raw.substr(1)), kNotAKey},
      {"33 bytes", crypto::Base64Encode(raw + "x"), kNotAKey},
      {"a PEM key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA" + b64 + "\n-----END PUBLIC KEY-----\n", kNotAKey},
      {"a space inside", b64.substr(0, 20) + " " + b64.substr(20), kNotAKey},
      {"not base64", "this is not a key", kNotAKey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<PublicKey> key = Parse(c.text);
    if (c.want == nullptr) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      Result<crypto::Bytes> got = key->Raw();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, raw);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), c.want);
      // A damaged key must stay distinct from an absent one, since ErrNoKey stands for a build
      // that carries no key on purpose.
      EXPECT_FALSE(base::errors::Is(key.error(), ErrNoKey));
    }
  }
}

TEST(Parse, EmptyMeansNoKey) {
  for (const char* text : {"", "\n", " \r\n\t"}) {
    Result<PublicKey> key = Parse(text);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(base::errors::Is(key.error(), ErrNoKey));
    EXPECT_EQ(key.error().message(), "this build of zevra carries no signing key, so it fetches nothing by itself");
  }
}

// The built-in key is the file this build was configured with.
TEST(Key, IsTheFileTheBuildNamed) {
  // Read when the test runs, whereas Key() uses the bytes embedded at build time; editing the file
  // without rebuilding makes the two differ.
  const std::string text = ReadAll(ZEVRA_RELEASE_KEY_FILE);
  Result<PublicKey> want = Parse(text);
  Result<PublicKey> got = Key();
  // Holds for a build with a key, with an empty file or with a malformed one: Key() must end the
  // same way as Parse on the file's text.
  ASSERT_EQ(got.ok(), want.ok()) << ZEVRA_RELEASE_KEY_FILE;
  if (want.ok()) {
    EXPECT_TRUE(got->Equal(*want));
  } else {
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_EQ(base::errors::Is(got.error(), ErrNoKey), base::errors::Is(want.error(), ErrNoKey));
  }
}

}  // namespace
}  // namespace zevra::relsign
