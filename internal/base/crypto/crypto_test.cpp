/*
 * Checks hashing, HMAC, constant-time comparison, random bytes and the hex, Base64 and base32
 * codecs against fixed answers and against each other. Digests are compared as hex text, so a
 * mismatch prints readably, and the streaming classes are held to the one-shot functions. The
 * codec tests run encoding and decoding, then pin the error cases. The fork test starts a child
 * process and compares what the two processes draw, so it needs POSIX pipes and wait calls.
 */
#include "internal/base/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace zevra::base::crypto {
namespace {

std::string Hex(std::string_view b) { return HexEncode(b); }

TEST(Hash, KnownVectors) {
  struct Case {
    Hash h;
    std::string in;
    const char* want;
  };
  // The string is 56 bytes (448 bits) long. SHA-1 and SHA-256 append at least 9 bytes of padding
  // and length, so 55 is the most that fits in one 64-byte block; this input forces a second block
  // made of padding alone.
  const std::string b448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Case cases[] = {
      {Hash::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Hash::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Hash::kSha1, b448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Hash::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Hash::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Hash::kSha256, b448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Hash::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {Hash::kSha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Digest(c.h, c.in)), c.want) << c.in;
    EXPECT_EQ(Digest(c.h, c.in).size(), HashSize(c.h));
  }
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The inline wrappers differ in one enum value, so a swapped one would show here.
  EXPECT_EQ(Sha1("abc"), Digest(Hash::kSha1, "abc"));
  EXPECT_EQ(Sha512("abc"), Digest(Hash::kSha512, "abc"));
}

// Covers the state handling of Hasher: uneven writes, Sum in mid-stream, Reset, a move, and
// SumWith.
TEST(Hash, StreamingMatchesOneShotAndSumDoesNotEnd) {
  // A million 'a' (FIPS 180 long vector), written in uneven pieces.
  Hasher h(Hash::kSha256);
  // 997 is no multiple of the 64-byte block, so the writes straddle block boundaries at shifting
  // offsets. 1003 full pieces make 999,991 bytes, and the last write carries the remaining 9.
  const std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    h.Write(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(Hex(h.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Hasher s(Hash::kSha512);
  s.Write("ab");
  // Sum finishes a copy of the context, so the later write of "c" still continues from "ab".
  const Bytes partial = s.Sum();
  s.Write("c");
  EXPECT_EQ(partial, Sha512("ab"));
  EXPECT_EQ(s.Sum(), Sha512("abc"));
  s.Reset();
  s.Write("x");
  EXPECT_EQ(s.Sum(), Sha512("x"));
  EXPECT_EQ(s.Size(), 64u);

  // The move takes over the state with "x" already in it, so "y" makes "xy". The moved-from s has
  // no state left and must not be written to.
  Hasher moved = std::move(s);
  moved.Write("y");
  EXPECT_EQ(moved.Sum(), Sha512("xy"));

  // SumWith hashes a tail from the state and leaves the state alone, across
  // hashes and a prefix longer than one block.
  for (Hash hash : {Hash::kSha1, Hash::kSha256, Hash::kSha512}) {
    // 200 bytes leave a part-filled block in each hash: 8 bytes past three 64-byte blocks, or 72
    // past one 128-byte block for SHA-512. The copied context must carry that remainder too.
    const std::string prefix(200, 'p');
    Hasher p(hash);
    p.Write(prefix);
    // The empty tail must equal a plain Sum, one byte stays within the open block, and 130 bytes
    // cross a block boundary in all three hashes.
    for (const std::string& tail : {std::string(), std::string("t"), std::string(130, 'u')}) {
      // SumWith writes Size() bytes without being told the buffer's length, so the buffer is sized
      // first.
      std::string out(HashSize(hash), '\0');
      p.SumWith(tail, out.data());
      EXPECT_EQ(out, Digest(hash, prefix + tail)) << tail.size();
    }
    EXPECT_EQ(p.Sum(), Digest(hash, prefix));
  }
}

// Runs the one-shot Hmac, and through it HmacHasher, on published vectors with keys shorter and
// longer than a block.
TEST(Hmac, Rfc4231AndRfc2202) {
  struct Case {
    Hash h;
    std::string key;
    std::string data;
    const char* want;
  };
  const std::string k20(20, '\x0b');
  // 131 bytes exceed the block of SHA-256 (64) and of SHA-512 (128). HMAC then hashes the key
  // first instead of padding it, which the 20-byte key does not exercise.
  const std::string k131(131, '\xaa');
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {Hash::kSha256, k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hash::kSha512, k20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {Hash::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Hash::kSha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {Hash::kSha256, k131, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Hash::kSha512, k131, big,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {Hash::kSha1, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Hash::kSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Hmac(c.h, c.key, c.data)), c.want) << c.data;
  }
}

// Sum works on a duplicate of the MAC context, and Reset initialises again with a null key, which
// keeps "Jefe". The message after Reset must therefore match a fresh Hmac with the same key.
TEST(Hmac, StreamingKeepsKeyAcrossReset) {
  HmacHasher m(Hash::kSha256, "Jefe");
  m.Write("what do ya ");
  m.Write("want for nothing?");
  EXPECT_EQ(Hex(m.Sum()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  m.Reset();
  m.Write("other");
  EXPECT_EQ(m.Sum(), Hmac(Hash::kSha256, "Jefe", "other"));
  // An empty key takes a path of its own in HmacHasher, a pointer to a static byte with length 0.
  EXPECT_EQ(Hmac(Hash::kSha256, "", "x").size(), 32u);
  EXPECT_NE(Hmac(Hash::kSha256, "", "x"), Hmac(Hash::kSha256, "k", "x"));
}

TEST(Compare, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The explicit length keeps the bytes after the NUL. A comparison that stopped at NUL would call
  // these two equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  // Token-sized inputs differing in one bit anywhere: the first byte, inside
  // a word, a word's last byte, the tail past the last whole word.
  const std::string token(43, 'q');
  EXPECT_TRUE(ConstantTimeEqual(token, std::string(token)));
  // The 43 bytes split into five 8-byte words (0 to 39) and a 3-byte tail (40 to 42). Offsets 7
  // and 8 sit on either side of a word boundary, 39 ends the last word, and 40 and 42 are the two
  // ends of the tail.
  for (size_t at : {0, 5, 7, 8, 39, 40, 42}) {
    std::string other = token;
    // A one-bit change leaves a single set bit in the gathered difference, which later equal words
    // must not wipe out.
    other[at] = static_cast<char>(other[at] ^ 0x01);
    EXPECT_FALSE(ConstantTimeEqual(token, other)) << at;
    EXPECT_FALSE(ConstantTimeEqual(other, token)) << at;
  }
}

TEST(Random, BytesAndHexTokens) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::set<std::string> seen;
  // Each draw has 64 random bits, so a repeat among 50 draws (1225 pairs) is too unlikely to make
  // the test flaky.
  for (int i = 0; i < 50; ++i) {
    const std::string t = RandomHex(8);
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Small draws are served from a per-thread batch; a forked child must not
// hand out the bytes its parent will hand out next.
TEST(Random, ForkedChildDrawsBytesOfItsOwn) {
  (void)RandomHex(8);  // the batch now holds bytes for later draws
  // The pipe carries the child's text to the parent, since after the fork the two no longer share
  // memory.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child makes no gtest assertions and leaves through _exit, so it neither goes on running
  // tests nor flushes output buffers copied from the parent. Its exit status tells whether the
  // whole text was written.
  if (pid == 0) {
    const std::string t = RandomHex(8) + RandomHex(32);
    const ssize_t n = ::write(fds[1], t.data(), t.size());
    ::_exit(n == static_cast<ssize_t>(t.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, with the same sizes in the same order as in the child, so a batch both
  // inherited unchanged would give equal text.
  const std::string mine = RandomHex(8) + RandomHex(32);
  std::string theirs(mine.size(), '\0');
  size_t got = 0;
  // A read may return less than asked. The parent has closed its own write end, so if the child
  // dies early the read returns 0 and the loop ends instead of hanging.
  while (got < theirs.size()) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  // The first 16 characters are the 8-byte draw and the remaining 64 the 32-byte draw; comparing
  // them apart shows which size repeated.
  EXPECT_NE(mine.substr(0, 16), theirs.substr(0, 16));
  EXPECT_NE(mine.substr(16), theirs.substr(16));
}

TEST(HexCodec, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FFa0"), std::string("\x00\xff\xa0", 3));
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  // This input has an odd length and a bad byte, and the bad byte is the one reported. A space is
  // named by its code point alone, without the quoted character that 'g' gets.
  EXPECT_EQ(HexDecode("ab ").error().message(), "encoding/hex: invalid byte: U+0020");
  EXPECT_TRUE(errors::Is(HexDecode("x").error(), ErrCorruptInput));
}

TEST(Base64Codec, Rfc4648VectorsInEveryVariant) {
  const std::pair<const char*, const char*> std_cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : std_cases) {
    EXPECT_EQ(Base64Encode(in), want);
    EXPECT_EQ(*Base64Decode(want), in);
    std::string raw = want;
    // "Zg==" becomes "Zg". For the empty string the search returns npos, and adding 1 wraps it to
    // 0, so the erase does nothing.
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64Encode(in, Base64::kRawStd), raw);
    EXPECT_EQ(*Base64Decode(raw, Base64::kRawStd), in);
  }
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the standard and URL
  // alphabets differ.
  const std::string bin("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bin), "+/+/");
  EXPECT_EQ(Base64Encode(bin, Base64::kUrl), "-_-_");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kUrl), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kRawUrl), "-_8");
  EXPECT_EQ(*Base64Decode("-_8", Base64::kRawUrl), "\xfb\xff");
  // Line breaks are skipped, as in Go.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
}

TEST(Base64Codec, ErrorsNameTheByte) {
  struct Case {
    const char* in;
    Base64 enc;
    const char* want;
  };
  // The offset depends on the fault. An unfinished unpadded group is reported at its start (0 for
  // "Zm9"), missing padding at the end of input (3 for "Zg="), data after padding at its first
  // byte (4), and a character outside the alphabet at its own place.
  const Case cases[] = {
      {"Zm9", Base64::kStd, "illegal base64 data at input byte 0"},
      {"Z", Base64::kRawStd, "illegal base64 data at input byte 0"},
      {"Zm9v!", Base64::kStd, "illegal base64 data at input byte 4"},
      {"Zg=", Base64::kStd, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", Base64::kStd, "illegal base64 data at input byte 4"},
      {"Zg==", Base64::kRawStd, "illegal base64 data at input byte 2"},
      {"+/+/", Base64::kUrl, "illegal base64 data at input byte 0"},
      {"-_-_", Base64::kStd, "illegal base64 data at input byte 0"},
      {"Z===", Base64::kStd, "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.enc);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(errors::Is(r.error(), ErrCorruptInput));
  }
}

TEST(Base32Codec, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base32Encode(in), want);
    EXPECT_EQ(*Base32Decode(want), in) << want;
    std::string raw = want;
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(Base32Encode(in, Base32::kNoPadding), raw);
    EXPECT_EQ(*Base32Decode(raw, Base32::kNoPadding), in) << raw;
  }
  // 37 bytes are seven groups of 5 and 2 left over, so the round trip also covers a padded last
  // group with arbitrary bytes.
  const std::string bin = RandomBytes(37);
  EXPECT_EQ(*Base32Decode(Base32Encode(bin)), bin);
  EXPECT_EQ(*Base32Decode("MZXW\n6YTB"), "fooba");
}

TEST(Base32Codec, Errors) {
  struct Case {
    const char* in;
    Base32 enc;
  };
  // Each character carries 5 bits, so a last group can hold 2, 4, 5 or 7 characters for 1 to 4
  // bytes. One, three or six characters match no whole number of bytes.
  const Case cases[] = {
      {"MY=====", Base32::kStd},      // short padding
      {"MY", Base32::kStd},           // missing padding
      {"MY======", Base32::kNoPadding},
      {"my======", Base32::kStd},     // lower case is not the alphabet
      {"M1======", Base32::kStd},
      {"M=======", Base32::kStd},     // one character carries no byte
      {"MZX=====", Base32::kStd},     // nor do three
      {"MZXW6Y==", Base32::kStd},     // nor six
      {"MY===X==", Base32::kStd},
      {"M", Base32::kNoPadding},
      {"MY======MY", Base32::kStd},   // data after the padding
  };
  for (const auto& c : cases) {
    auto r = Base32Decode(c.in, c.enc);
    ASSERT_FALSE(r.ok()) << c.in;
    // Searching backwards from position 0 tests for a prefix; the byte offset that follows is left
    // open.
    EXPECT_EQ(r.error().message().rfind("illegal base32 data at input byte ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace zevra::base::crypto
