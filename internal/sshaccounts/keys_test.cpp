/*
 * Checks parsePublicKey in three ways. Small helpers build key data byte by byte in SSH's wire
 * form, so a table of lines can hit each error sentence and the normalised result with exactly
 * known sizes. A second test pins the JSON form and shows that the comment has no part in the
 * fingerprint. The last one has ssh-keygen make real keys and compares the fingerprint it prints
 * with the parsed one.
 */
#include "internal/sshaccounts/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/exec/exec.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::sshaccounts {
namespace {

using base::crypto::Base64;
using base::crypto::Base64Encode;

// Key data in SSH's wire form: each string with its 4-byte length.
std::string wire(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    // The cast keeps the low 8 bits of each shifted value, giving big-endian order: length 11
    // becomes 00 00 00 0b.
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += s;
  }
  return out;
}
std::string b64(const std::string& data) { return Base64Encode(data, Base64::kStd); }

// An RSA modulus of the given bit length, as SSH writes it (a leading zero
// byte when its top bit is set).
std::string modulus(int bits) {
  // For 2048 bits this makes 256 bytes with a first byte of 0x80, and a zero byte goes in front,
  // 257 in all. For 2047 bits it is again 256 bytes, but the first is 0x40 and no zero is added.
  std::string n(static_cast<size_t>((bits + 7) / 8), '\x5a');
  const int top = bits % 8 == 0 ? 8 : bits % 8;
  n[0] = static_cast<char>(1 << (top - 1));
  if (top == 8) n.insert(n.begin(), '\0');
  return n;
}

// The length is given because the middle byte is NUL and would otherwise end the string after one
// byte.
const std::string kExponent("\x01\x00\x01", 3);
// 4 + 11 + 4 + 32 = 51 bytes, a multiple of 3, so this Base64 has no padding; the padded case
// below needs data one byte shorter.
const std::string kEd = b64(wire({"ssh-ed25519", std::string(32, '\x11')}));

TEST(PublicKeys, Lines) {
  const std::string rsa2048 = b64(wire({"ssh-rsa", kExponent, modulus(2048)}));
  const std::string rsa4096 = b64(wire({"ssh-rsa", kExponent, modulus(4096)}));
  const std::string rsa2047 = b64(wire({"ssh-rsa", kExponent, modulus(2047)}));
  // 50 bytes of data: one "=" of padding, left out.
  const std::string padded = b64(wire({"ssh-ed25519", std::string(31, '\x11')}));
  // Guards the next step: without a "=" the padded and unpadded cases would be the same line.
  ASSERT_EQ(padded.back(), '=');
  const std::string unpadded = padded.substr(0, padded.find('='));
  const std::string sixty(60, 'x');
  // 140 + 9 + 1 = 150 code points but 159 bytes, as each accented letter takes two.
  const std::string comment150 = std::string(140, 'c') + "ééééééééé" + "z";
  const std::string comment100 = std::string(100, 'c');
  // An empty problem means the line must parse, and only then are the two wanted values compared.
  // Among the damaged rows, one or three zero bytes after the last string are too few for another
  // length, and the data cut to 10 bytes announces 11 while 6 remain. The last row has 95 + 6 =
  // 101 code points, so just one accented letter is dropped, which a cut by bytes would get wrong.
  struct Case {
    std::string line;
    std::string problem;
    std::string want_line{};
    std::string want_comment{};
  } cases[] = {
      {"   \t ", "an empty line is not a key"},
      {"ssh-ed25519 " + kEd + " a\nssh-ed25519 " + kEd + " b", "a key is one line"},
      {"ssh-ed25519 " + kEd + " a\rb", "a key is one line"},
      {std::string("ssh-ed25519 ") + kEd + " a" + std::string(1, '\0') + "b", "a key is one line"},
      {"ssh-ed25519", "a key is its type, then the key, then an optional comment"},
      {"command=\"ls\" ssh-ed25519 " + kEd, "options before a key (command=, from=, ...) are not accepted"},
      {"from=\"10.0.0.1\",no-pty ssh-ed25519 " + kEd, "options before a key (command=, from=, ...) are not accepted"},
      {"no-pty ssh-ed25519 " + kEd,
       "\"no-pty\" is not a key type SSH accepts; paste the whole line from your .pub file"},
      {"SSH-ED25519 " + kEd, "\"SSH-ED25519\" is not a key type SSH accepts; paste the whole line from your .pub file"},
      {sixty + " " + kEd,
       "\"" + std::string(40, 'x') + "\" is not a key type SSH accepts; paste the whole line from your .pub file"},
      {"ssh-ed25519 " + padded, "", "ssh-ed25519 " + padded},
      {"ssh-ed25519 " + unpadded, "the key part is not valid base64; was it cut short when copying?"},
      {"ssh-ed25519 " + kEd.substr(0, 20) + "*" + kEd.substr(21),
       "the key part is not valid base64; was it cut short when copying?"},
      {"ssh-ed25519 " + b64(wire({"ssh-ed25519", std::string(32, '\x11')}) + std::string(1, '\0')), "the key data is damaged"},
      {"ssh-ed25519 " + b64(wire({"ssh-ed25519", std::string(32, '\x11')}) + std::string(3, '\0')),
       "the key data is damaged"},
      {"ssh-ed25519 " + b64(wire({"ssh-ed25519"}).substr(0, 10)), "the key data is damaged"},
      {"ssh-rsa " + kEd, "the key says it is \"ssh-ed25519\" but is labelled \"ssh-rsa\""},
      {"ssh-rsa " + b64(wire({"ssh-rsa", kExponent})), "the RSA key is incomplete"},
      {"ssh-rsa " + rsa2047, "an RSA key of 2047 bits is too weak; use ed25519 or RSA of at least 2048 bits"},
      {"ssh-rsa " + rsa2048 + " me@box", "", "ssh-rsa " + rsa2048 + " me@box", "me@box"},
      {"ssh-rsa " + rsa4096, "", "ssh-rsa " + rsa4096},
      {"ssh-ed25519 " + kEd + " a\x01" "b", "the comment holds control characters"},
      {"ssh-ed25519 " + kEd + " a\x7f" "b", "the comment holds control characters"},
      {"ssh-ed25519 " + kEd + " bad\xff" "utf8", "", "ssh-ed25519 " + kEd + " bad\xff" "utf8", "bad\xff" "utf8"},
      {"  ssh-ed25519\t" + kEd + "   my  laptop \n", "", "ssh-ed25519 " + kEd + " my laptop", "my laptop"},
      {"ssh-ed25519 " + kEd + " " + comment150, "", "ssh-ed25519 " + kEd + " " + std::string(100, 'c'),
       std::string(100, 'c')},
      {"ssh-ed25519 " + kEd + " " + std::string(95, 'c') + "éééééé", "",
       "ssh-ed25519 " + kEd + " " + std::string(95, 'c') + "ééééé", std::string(95, 'c') + "ééééé"},
  };
  for (const Case& c : cases) {
    // Shortened because an RSA line runs to hundreds of characters.
    SCOPED_TRACE(c.problem + " <- " + c.line.substr(0, 120));
    base::errors::Result<PublicKey> k = parsePublicKey(c.line);
    if (!c.problem.empty()) {
      ASSERT_FALSE(k.ok());
      // The whole sentence is compared, so rewording an error in the parser means changing the
      // table too.
      EXPECT_EQ(k.error().message(), c.problem);
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k->Line, c.want_line);
    EXPECT_EQ(k->Comment, c.want_comment);
  }
}

TEST(PublicKeys, JSONAndFingerprint) {
  base::errors::Result<PublicKey> bare = parsePublicKey("ssh-ed25519 " + kEd);
  ASSERT_TRUE(bare.ok());
  const std::string fp =
      "SHA256:" + Base64Encode(base::crypto::Sha256(wire({"ssh-ed25519", std::string(32, '\x11')})), Base64::kRawStd);
  // The prefix has 7 characters, and a 32-byte digest takes 43 Base64 characters once its padding
  // is left out.
  EXPECT_EQ(bare->Fingerprint.size(), 7u + 43u);
  // The key has no comment, so the "comment" member must be missing altogether rather than be an
  // empty string.
  EXPECT_EQ(*base::json::Marshal(*bare),
            R"({"type":"ssh-ed25519","fingerprint":")" + fp + R"(","line":"ssh-ed25519 )" + kEd + "\"}");
  base::errors::Result<PublicKey> other = parsePublicKey("ssh-ed25519 " + kEd + " another comment");
  ASSERT_TRUE(other.ok());
  // Same key data with another comment: the fingerprint must not move.
  EXPECT_EQ(other->Fingerprint, bare->Fingerprint);
}

// Keys that OpenSSH made, against the fingerprint OpenSSH prints.
TEST(PublicKeys, FingerprintsMatchSshKeygen) {
  if (!base::exec::LookPath("ssh-keygen").ok()) GTEST_SKIP() << "ssh-keygen is not installed";
  testsupport::TempDir dir("zevra-sshkeys");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-t", "ed25519"}}, {{"-t", "rsa", "-b", "2048"}}, {{"-t", "ecdsa", "-b", "256"}},
      {{"-t", "ecdsa", "-b", "384"}}, {{"-t", "ecdsa", "-b", "521"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new file name for each key, since ssh-keygen asks before it overwrites an existing one and
    // would wait for an answer.
    const std::string key = dir.File("k" + std::to_string(i++));
    base::exec::Command gen;
    gen.argv = {"ssh-keygen", "-q", "-N", "", "-C", "alice@laptop", "-f", key};
    // The type options go right behind the program name, giving for example "ssh-keygen -t rsa -b
    // 2048 -q ...".
    gen.argv.insert(gen.argv.begin() + 1, c.args.begin(), c.args.end());
    base::errors::Result<base::exec::Output> made = base::exec::Run(base::context::Background(), gen);
    ASSERT_TRUE(made.ok() && made->Err().ok()) << c.args[1];
    base::exec::Command list;
    list.argv = {"ssh-keygen", "-l", "-f", key + ".pub"};
    base::errors::Result<base::exec::Output> listed = base::exec::Run(base::context::Background(), list);
    ASSERT_TRUE(listed.ok() && listed->Err().ok());
    // "256 SHA256:... alice@laptop (ED25519)"
    const std::vector<std::string> words = conftext::Fields(listed->stdout_data);
    // The fingerprint is read as the second word further down, so there must be at least two.
    ASSERT_GE(words.size(), 2u);
    // The file is passed on as read, with its final newline, which the parser has to trim.
    base::errors::Result<PublicKey> k = parsePublicKey(*base::fs::ReadFile(key + ".pub"));
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k->Fingerprint, words[1]) << c.args[1];
    EXPECT_EQ(k->Comment, "alice@laptop");
  }
}

}  // namespace
}  // namespace zevra::sshaccounts
