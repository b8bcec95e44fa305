#include "internal/secret/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"

namespace zevra::secret {
namespace {

namespace crypto = base::crypto;
using ::testing::MatchesRegex;

std::string Hex(std::string_view b) { return crypto::HexEncode(b); }

// A stored hash of "correct horse" with 1000 rounds and a known salt,
// computed outside this code.
constexpr const char* kSalt = "MDEyMzQ1Njc4OWFiY2RlZg";
constexpr const char* kKey1000 = "OM0FAoIqCVK1sWtxDiffVlBejtLa+ks4TP71JiecwuSZCG8iLbnlIEPOMoVX+i2B2wkSxjQ8CRGR9OkNGuIPMQ";
std::string Stored(std::string_view rounds, std::string_view salt, std::string_view key) {
  return "$pbkdf2-sha512$" + std::string(rounds) + "$" + std::string(salt) + "$" + std::string(key);
}

TEST(MD4, RFC1320Vectors) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(MD4(c.in)), c.want) << c.in;
}

TEST(MD4, PaddingBoundaries) {
  // 55, 56 and 64 bytes put the length in the same block, the next one, and
  // a block of its own; each must differ from its neighbours and be stable.
  std::set<std::string> seen;
  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120}) {
    std::string d = MD4(std::string(n, 'x'));
    EXPECT_EQ(d.size(), 16u);
    EXPECT_TRUE(seen.insert(d).second) << n;
  }
}

TEST(NTHash, KnownValues) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"password", "8846F7EAEE8FB117AD06BDD830B7586C"},
      {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      // Characters outside the basic plane become surrogate pairs.
      {"p\xC3\xA4ssw\xC3\xB6rd\xF0\x9F\x98\x80", "A395E2E215E896A8EC4B1657B229F081"},
      // An invalid byte counts as U+FFFD.
      {"a\xFF" "b", "E947CA5A06E43CA08FF1853919B5B3B4"},
  };
  for (const auto& c : cases) EXPECT_EQ(NTHash(c.in), c.want) << c.in;
}

TEST(NTHash, Valid) {
  EXPECT_TRUE(ValidNTHash("8846F7EAEE8FB117AD06BDD830B7586C"));
  EXPECT_TRUE(ValidNTHash("8846f7eaee8fb117ad06bdd830b7586c"));
  EXPECT_FALSE(ValidNTHash("8846F7EAEE8FB117AD06BDD830B7586"));
  EXPECT_FALSE(ValidNTHash("8846F7EAEE8FB117AD06BDD830B7586CC"));
  EXPECT_FALSE(ValidNTHash("8846F7EAEE8FB117AD06BDD830B7586G"));
  EXPECT_FALSE(ValidNTHash(""));
}

TEST(PBKDF2, ReferenceVectors) {
  struct {
    std::string p, s;
    int c;
    size_t n;
    crypto::Hash h;
    const char* want;
  } cases[] = {
      // RFC 6070.
      {"password", "salt", 1, 20, crypto::Hash::kSha1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, crypto::Hash::kSha1, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, crypto::Hash::kSha1, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25, crypto::Hash::kSha1,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, crypto::Hash::kSha1,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"password", "salt", 4096, 32, crypto::Hash::kSha256,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // SHA-512, the same inputs computed by another implementation.
      {"password", "salt", 1, 64, crypto::Hash::kSha512,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f"
       "050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2, 64, crypto::Hash::kSha512,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82"
       "be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096, 64, crypto::Hash::kSha512,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84"
       "376060ecd532e039b742a239434af2d5"},
      // Longer than one block: the second block is cut.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 100, crypto::Hash::kSha512,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30"
       "225c583a186cd82bd4daea9724a3d3b804f75bdd41494fa324cab24bcc680fb3b96a30cf5d21fac3c2875913919f3399"
       "b1d9ce7e"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, crypto::Hash::kSha512,
       "9d9e9c4cd21fe4be24d5b8244c759665"},
      {"", "salt", 1000, 32, crypto::Hash::kSha512,
       "f930bd1aa48d2e83b0202406030ed64b16161c4e252b08d19b54531e72b17dc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(PBKDF2(c.p, c.s, c.c, c.n, c.h)), c.want) << c.p << " " << c.c << " " << c.n;
  }
  EXPECT_EQ(Hex(DeriveKey("", "salt", 1000)), "f930bd1aa48d2e83b0202406030ed64b16161c4e252b08d19b54531e72b17dc3");
}

// The openssl tool's own PBKDF2 over random inputs of every length class.
TEST(PBKDF2, AgreesWithTheOpensslTool) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "the openssl tool is not installed";
  struct {
    size_t pass, salt;
    int rounds;
    size_t key;
  } cases[] = {{7, 16, 1000, 64}, {1, 1, 1, 1}, {13, 16, 3, 65}, {64, 8, 2, 128}, {129, 1, 5, 200}, {200, 33, 1, 63}};
  for (const auto& c : cases) {
    std::string pass = crypto::RandomBytes(c.pass);
    std::string salt = crypto::RandomBytes(c.salt);
    std::string cmd = "openssl kdf -keylen " + std::to_string(c.key) + " -kdfopt digest:SHA512 -kdfopt hexpass:" +
                      Hex(pass) + " -kdfopt hexsalt:" + Hex(salt) + " -kdfopt iter:" + std::to_string(c.rounds) +
                      " PBKDF2 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    std::string want;
    for (char ch : out) {
      if (isxdigit(static_cast<unsigned char>(ch))) want.push_back(static_cast<char>(tolower(ch)));
    }
    EXPECT_EQ(Hex(PBKDF2(pass, salt, c.rounds, c.key, crypto::Hash::kSha512)), want) << cmd;
  }
}

TEST(PasswordHash, FreshHashHasTheFormAndChecks) {
  Result<std::string> a = NewHash("hunter2");
  Result<std::string> b = NewHash("hunter2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 131u);
  EXPECT_THAT(*a, MatchesRegex("\\$pbkdf2-sha512\\$210000\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{86}"));
  EXPECT_NE(*a, *b);  // fresh salt
  EXPECT_TRUE(CheckPass("hunter2", *a).ok());
  EXPECT_TRUE(base::errors::Is(CheckPass("hunter3", *a), ErrMismatch));
  EXPECT_FALSE(NeedsRehash(*a));
}

TEST(PasswordHash, EmptyIsWeakAndOneCharacterIsEnough) {
  Result<std::string> empty = NewHash("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "password is too short: nothing was supplied");
  EXPECT_TRUE(base::errors::Is(empty.error(), ErrWeakPassword));
  for (const char* pw : {"x", "\xC3\xA9"}) {
    Result<std::string> h = NewHash(pw);
    ASSERT_TRUE(h.ok()) << pw;
    EXPECT_TRUE(CheckPass(pw, *h).ok());
  }
}

TEST(PasswordHash, FewerRoundsForOtherSuites) {
  SetHashRoundsForTest(10);  // raised to the least CheckPass accepts
  Result<std::string> h = NewHash("pw");
  SetHashRoundsForTest(210000);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->substr(0, 20), "$pbkdf2-sha512$1000$");
  EXPECT_TRUE(CheckPass("pw", *h).ok());
}

TEST(PasswordHash, StoredTextsFromElsewhere) {
  EXPECT_TRUE(CheckPass("correct horse", Stored("1000", kSalt, kKey1000)).ok());
  EXPECT_TRUE(base::errors::Is(CheckPass("wrong horse", Stored("1000", kSalt, kKey1000)), ErrMismatch));
  // The key length comes from the stored text.
  EXPECT_TRUE(CheckPass("correct horse", Stored("1000", kSalt, "OM0FAoIqCVK1sQ")).ok());

  struct {
    const char* why;
    std::string stored;
  } malformed[] = {
      {"below the least rounds", Stored("999", kSalt, kKey1000)},
      {"rounds not a number", Stored("1e3", kSalt, kKey1000)},
      {"no rounds", Stored("", kSalt, kKey1000)},
      {"fourth part", Stored("1000", kSalt, kKey1000) + "$x"},
      {"two parts", "$pbkdf2-sha512$1000$" + std::string(kSalt)},
      {"padded salt", Stored("1000", "MDEyMzQ1Njc4OWFiY2RlZg==", kKey1000)},
      {"outside the alphabet", Stored("1000", kSalt, "OM0F_oIq")},
      {"empty key", Stored("1000", kSalt, "")},
      {"other prefix", "$2b$10$abcdefghijklmnopqrstuv"},
      {"empty", ""},
      {"prefix only", "$pbkdf2-sha512$"},
      // A text from a peer or a backup must not hold a sign-in for long.
      {"rounds past the most work", Stored("4200001", kSalt, kKey1000)},
      {"key too long for its rounds", Stored("210000", kSalt, std::string(30 * 86, 'A'))},
  };
  for (const auto& c : malformed) {
    EXPECT_TRUE(base::errors::Is(CheckPass("correct horse", c.stored), ErrUnsupported)) << c.why;
  }
  EXPECT_TRUE(NeedsRehash("$2b$10$abcdefghijklmnopqrstuv"));
  EXPECT_TRUE(NeedsRehash(""));
}

TEST(Tokens, HexOfRandomBytesAndFingerprints) {
  Result<std::string> t = Token(8);
  ASSERT_TRUE(t.ok());
  EXPECT_THAT(*t, MatchesRegex("[0-9a-f]{16}"));
  Result<std::string> t32 = Token(32);
  ASSERT_TRUE(t32.ok());
  EXPECT_EQ(t32->size(), 64u);
  EXPECT_NE(*t32, *Token(32));
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, EqualConst) {
  EXPECT_TRUE(EqualConst("abc", "abc"));
  EXPECT_TRUE(EqualConst("", ""));
  EXPECT_FALSE(EqualConst("abc", "abd"));
  EXPECT_FALSE(EqualConst("abc", "abcd"));
}

// The RFC 6238 secret for SHA-1, "12345678901234567890", in base32.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTP, RFC6238Vectors) {
  // The RFC's eight-digit codes, of which six digits are used.
  struct {
    int64_t t;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    TOTPMatch m = CheckTOTPStep(kRFCSecret, c.code, base::time::Unix(c.t));
    EXPECT_TRUE(m.ok) << c.t;
    EXPECT_EQ(m.step, c.t / 30) << c.t;
  }
}

TEST(TOTP, WindowAndCodeForms) {
  // 1111111109 is step 37037036; its code is 081804.
  const int64_t t = 1111111109;
  const int64_t step = t / 30;
  struct {
    int64_t at;
    const char* code;
    bool ok;
  } cases[] = {
      {t, "081804", true},
      {t, "081 804", true},
      {t, "081-804", true},
      {t, "\t081804 ", true},
      {t, "08180", false},
      {t, "0818045", false},
      {t, "081805", false},
      {t + 30, "081804", true},   // the previous step
      {t - 30, "081804", true},   // the next step
      {t + 60, "081804", false},  // two steps away
      {t - 60, "081804", false},
  };
  for (const auto& c : cases) {
    TOTPMatch m = CheckTOTPStep(kRFCSecret, c.code, base::time::Unix(c.at));
    EXPECT_EQ(m.ok, c.ok) << c.at << " " << c.code;
    EXPECT_EQ(m.step, c.ok ? step : 0) << c.at << " " << c.code;
  }
}

TEST(TOTP, SecretForms) {
  const int64_t t = 1111111109;
  EXPECT_TRUE(CheckTOTPStep("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "081804", base::time::Unix(t)).ok);
  EXPECT_TRUE(CheckTOTPStep("  GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ \n", "081804", base::time::Unix(t)).ok);
  EXPECT_FALSE(CheckTOTPStep("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", "081804", base::time::Unix(t)).ok);
  EXPECT_FALSE(CheckTOTPStep("", "081804", base::time::Unix(t)).ok);
  EXPECT_FALSE(CheckTOTPStep("not base32!", "081804", base::time::Unix(t)).ok);
}

TEST(TOTP, FreshSecret) {
  Result<std::string> s = NewTOTPSecret();
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(*s, MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_NE(*s, *NewTOTPSecret());
}

// An authenticator we did not write must accept the codes we check, for a
// fresh secret such as the URI hands out.
TEST(TOTP, AgreesWithOathtool) {
  Result<std::string> secret = NewTOTPSecret();
  ASSERT_TRUE(secret.ok());
  for (int64_t t : {int64_t{59}, int64_t{1111111109}, int64_t{1700000000}, int64_t{2000000000}}) {
    base::exec::Command cmd;
    cmd.argv = {"oathtool", "--totp", "-b", *secret, "-N", "@" + std::to_string(t)};
    cmd.stderr_to = base::exec::Stream::kDiscard;
    auto out = base::exec::Run(base::context::Background(), cmd);
    if (!out.ok() || !out->exit.Success()) GTEST_SKIP() << "oathtool is not available";
    std::string code = out->stdout_data.substr(0, out->stdout_data.find('\n'));
    TOTPMatch m = CheckTOTPStep(*secret, code, base::time::Unix(t));
    EXPECT_TRUE(m.ok) << "t=" << t << " code=" << code;
    EXPECT_EQ(m.step, t / 30);
  }
}

TEST(TOTP, URI) {
  EXPECT_EQ(TOTPURI("Zevra home", "alice smith", "JBSWY3DPEHPK3PXP"),
            "otpauth://totp/Zevra%20home:alice%20smith?algorithm=SHA1&digits=6&issuer=Zevra+home&period=30"
            "&secret=JBSWY3DPEHPK3PXP");
  EXPECT_EQ(TOTPURI("a/b", "x@y.z&$+=~_-", "S"),
            "otpauth://totp/a%2Fb:x@y.z&$+=~_-?algorithm=SHA1&digits=6&issuer=a%2Fb&period=30&secret=S");
  EXPECT_EQ(TOTPURI("\xC3\xA9", "b", "S"),
            "otpauth://totp/%C3%A9:b?algorithm=SHA1&digits=6&issuer=%C3%A9&period=30&secret=S");
}

}  // namespace
}  // namespace zevra::secret
