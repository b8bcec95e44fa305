/*
 * Turns passwords, share passwords and one-time codes into the texts that get stored, and checks
 * them later. NewHash and CheckPass are a pair: the first writes prefix, round count, salt and key
 * into one '$'-separated text, and the second reads the same parts back and runs pbkdf2Key again
 * with them. NTHash goes through UTF-16LE and MD4, while TOTP codes go through base32 and an HMAC
 * over the time step. The one piece of shared mutable state is the atomic round count, which only
 * NewHash reads; all else works on its arguments and the random source.
 */
#include "internal/secret/secret.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"

namespace zevra::secret {

namespace crypto = base::crypto;
using base::format::Errorf;

const Error ErrWeakPassword = Error::New("password is too short");
const Error ErrMismatch = Error::New("secret: password does not match");
const Error ErrUnsupported = Error::New("secret: hash format not supported on this platform");

namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha512$";
constexpr int kRounds = 210000;
// Relaxed access is enough because this number guards no other data. Changing it leaves stored
// hashes valid, since each text carries the count it was made with.
std::atomic<int> hashRounds{kRounds};
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 64;
// CheckPass refuses counts below this and SetHashRoundsForTest raises its argument to it, so a
// lowered test setting still yields hashes that CheckPass reads.
constexpr int64_t kLeastRounds = 1000;
// The most work a stored text may ask for, in rounds times hash-sized key
// blocks: about twenty times a fresh hash's. Stored texts come from paired
// machines and backups as well, and one asking for 10^17 rounds (or a key
// of megabytes) would hold a sign-in for ever.
constexpr int64_t kMostWork = 20 * int64_t{kRounds};

// One UTF-8 character at s[i] and its length: a broken sequence is one
// byte of U+FFFD, as Go reads it.
uint32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  base::format::Rune r = base::format::DecodeRune(s.substr(i));
  *len = r.size;
  return r.rune;
}

// Counts code points, not bytes: a two-byte "é" counts once, and each byte of a broken sequence
// counts as one character. The loop relies on decodeRune giving a length of at least 1 while bytes
// remain.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t len;
    decodeRune(s, i, &len);
    i += len;
  }
  return n;
}

// The block length of the hash: HMAC pads its key to one block.
size_t blockSize(crypto::Hash hash) { return hash == crypto::Hash::kSha512 ? 128 : 64; }

// pbkdf2Key: RFC 8018, section 5.2, with HMAC of RFC 2104. The key's two
// padded blocks are hashed once into the inner and outer states; every round
// then hashes only its own message from those states, so a round costs two
// compressions of the message rather than four with the key's blocks again.
std::string pbkdf2Key(std::string_view password, std::string_view salt, int64_t rounds, size_t key_len,
                      crypto::Hash hash) {
  const size_t h_len = crypto::HashSize(hash);
  const size_t block = blockSize(hash);
  std::string key(password);
  // HMAC's key must fill exactly one block. With SHA-512, a 200-byte password is first reduced to
  // its 64-byte digest and then zero-padded to 128; one of 128 bytes or fewer is only padded.
  if (key.size() > block) key = crypto::Digest(hash, key);
  key.resize(block, '\0');
  std::string pad(block, '\0');
  crypto::Hasher inner(hash), outer(hash);
  for (size_t i = 0; i < block; i++) pad[i] = static_cast<char>(key[i] ^ 0x36);
  inner.Write(pad);
  for (size_t i = 0; i < block; i++) pad[i] = static_cast<char>(key[i] ^ 0x5c);
  outer.Write(pad);

  std::string out;
  // Room for one extra digest, because whole blocks are appended and the surplus is cut off only
  // at the end.
  out.reserve(key_len + h_len);
  std::string first(salt);
  first.append(4, '\0');
  // 64 bytes hold a SHA-512 digest; a hash with a longer one would overrun these buffers.
  char u[64], mid[64], t[64];
  // Block numbers start at 1 and follow the salt as four big-endian bytes. For a 100-byte SHA-512
  // key, blocks 1 and 2 give 128 bytes, which the final resize cuts to 100.
  for (uint32_t n = 1; out.size() < key_len; n++) {
    first[salt.size()] = static_cast<char>(n >> 24);
    first[salt.size() + 1] = static_cast<char>(n >> 16);
    first[salt.size() + 2] = static_cast<char>(n >> 8);
    first[salt.size() + 3] = static_cast<char>(n);
    inner.SumWith(first, mid);
    outer.SumWith(std::string_view(mid, h_len), u);
    std::memcpy(t, u, h_len);
    // Starts at 1 because the salted message above was the first round. Each round hashes the
    // previous u, and t gathers the XOR of them all. SumWith has to leave inner and outer
    // unchanged, as both are reused for every round and block.
    for (int64_t r = 1; r < rounds; r++) {
      inner.SumWith(std::string_view(u, h_len), mid);
      outer.SumWith(std::string_view(mid, h_len), u);
      for (size_t k = 0; k < h_len; k++) t[k] = static_cast<char>(t[k] ^ u[k]);
    }
    out.append(t, h_len);
  }
  std::fill(key.begin(), key.end(), '\0');
  out.resize(key_len);
  return out;
}

// The decimal integer of a stored round count, as strconv.Atoi reads one.
bool parseRounds(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // needs no overflow check. A longer text is refused even if it only has leading zeros, and on
  // failure *out is left untouched.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// MD4 of RFC 1320.
struct md4State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  // s must lie between 1 and 31: a shift by 32 would be undefined. The tables of shifts below keep
  // to that.
  static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  void block(const unsigned char* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
      x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
             uint32_t(p[4 * i + 3]) << 24;
    }
    // The state from before the block is added back after the three rounds, which chains each
    // block to those before it.
    uint32_t aa = a, bb = b, cc = c, dd = d;
    auto f = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto h = [](uint32_t x1, uint32_t y, uint32_t z) { return x1 ^ y ^ z; };
    // Round 1.
    static const int s1[4] = {3, 7, 11, 19};
    // Each step computes one register and then renames all four, so after every four steps the
    // names are back where they began.
    for (int i = 0; i < 16; i++) {
      uint32_t t = a + f(b, c, d) + x[i];
      a = d;
      d = c;
      c = b;
      b = rotl(t, s1[i % 4]);
    }
    // Round 2: words in column order.
    static const int s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; i++) {
      // Gives the word order 0, 4, 8, 12, 1, 5, 9, 13 and so on: i = 5 picks word 1 * 4 + 1 = 5.
      int k = (i % 4) * 4 + i / 4;
      uint32_t t = a + g(b, c, d) + x[k] + 0x5a827999u;
      a = d;
      d = c;
      c = b;
      b = rotl(t, s2[i % 4]);
    }
    // Round 3: words in bit-reversed order.
    static const int s3[4] = {3, 9, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; i++) {
      uint32_t t = a + h(b, c, d) + x[order3[i]] + 0x6ed9eba1u;
      a = d;
      d = c;
      c = b;
      b = rotl(t, s3[i % 4]);
    }
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
};

void appendHex(std::string& out, std::string_view bytes, const char* digits) {
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// hotp: RFC 4226, six digits.
std::string hotp(std::string_view key, uint64_t counter) {
  // The counter goes in big-endian, so it is filled from the last byte backwards.
  char msg[8];
  for (int i = 7; i >= 0; i--) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = crypto::Hmac(crypto::Hash::kSha1, key, std::string_view(msg, 8));
  // The low four bits of the last byte choose where the four-byte number starts. The offset is at
  // most 15, so the last byte read is index 18 of the 20-byte SHA-1 MAC.
  int o = static_cast<unsigned char>(mac.back()) & 0x0f;
  uint32_t v = (uint32_t(static_cast<unsigned char>(mac[o])) << 24 |
                uint32_t(static_cast<unsigned char>(mac[o + 1])) << 16 |
                uint32_t(static_cast<unsigned char>(mac[o + 2])) << 8 | uint32_t(static_cast<unsigned char>(mac[o + 3]))) &
               0x7fffffffu;
  char buf[8];
  // Leading zeros are part of the code: a v of 2000001234 leaves 1234 and gives "001234". Six
  // digits and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1000000));
  return buf;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xf]);
}

// One segment of a URI path.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || std::strchr("$&+:=@", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash becomes %2F, so it cannot split the segment in two; a space becomes %20 here,
      // unlike in queryEscape.
      percent(out, c);
    }
  }
  return out;
}

// A value of a URI query.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // As '+' stands for a space in a query, a literal plus sign falls through to the next branch
      // and becomes %2B.
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string NewPasswordFault(std::string_view password) {
  for (size_t i = 0; i < password.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(password[i]);
    // U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
    const bool c1 = c == 0xC2 && i + 1 < password.size() && static_cast<unsigned char>(password[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(password[i + 1]) >= 0x80;
    // A lone byte from 0x80 to 0x9F is not enough to refuse, since it also occurs inside ordinary
    // characters: "À" is 0xC3 0x80. This test runs before the length test, so a short password
    // holding a tab gets this message.
    if (c < 0x20 || c == 0x7F || c1) return "A password may not hold control characters, such as a line break or a tab.";
  }
  if (runeCount(password) < kMinNewPassword) return "A password needs at least 8 characters.";
  return "";
}

Result<std::string> NewHash(std::string_view password) {
  // With a minimum of 1 this refuses only the empty password. The limit of eight for new passwords
  // is not applied here; callers that set one must ask NewPasswordFault first.
  if (runeCount(password) < static_cast<size_t>(MinPasswordRunes)) {
    return Errorf("%w: nothing was supplied", ErrWeakPassword);
  }
  std::string salt = crypto::RandomBytes(kSaltBytes);
  // Loaded once, so the count written into the text is the one the key was derived with even if
  // the setting changes meanwhile.
  const int rounds = hashRounds.load(std::memory_order_relaxed);
  std::string key = pbkdf2Key(password, salt, rounds, kKeyBytes, crypto::Hash::kSha512);
  std::string out(kPrefix);
  out += std::to_string(rounds);
  out += '$';
  out += crypto::Base64Encode(salt, crypto::Base64::kRawStd);
  out += '$';
  out += crypto::Base64Encode(key, crypto::Base64::kRawStd);
  return out;
}

Error CheckPass(std::string_view password, std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return ErrUnsupported;
  std::string_view rest = stored.substr(kPrefix.size());
  std::vector<std::string_view> parts;
  for (;;) {
    size_t d = rest.find('$');
    // At the last part d is npos and substr takes all that is left. Empty parts are kept, so a
    // text ending in '$' after two parts still has three, and is then refused for its empty key.
    parts.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  if (parts.size() != 3) return ErrUnsupported;
  int64_t rounds = 0;
  if (!parseRounds(parts[0], &rounds) || rounds < kLeastRounds) return ErrUnsupported;
  Result<std::string> salt = crypto::Base64Decode(parts[1], crypto::Base64::kRawStd);
  Result<std::string> want = crypto::Base64Decode(parts[2], crypto::Base64::kRawStd);
  // An empty key must be refused here: the comparison below would run over no bytes and accept
  // every password.
  if (!salt.ok() || !want.ok() || want->empty()) return ErrUnsupported;
  // Rounds up to whole 64-byte blocks: a 64-byte key counts as 1 and a 65-byte key as 2.
  const int64_t blocks = static_cast<int64_t>((want->size() + kKeyBytes - 1) / kKeyBytes);
  // Dividing the limit avoids a product that could overflow. One block may ask for up to 4200000
  // rounds, two for 2100000 each. The check has to come before pbkdf2Key, which does the costly
  // work.
  if (rounds > kMostWork / blocks) return ErrUnsupported;
  std::string got = pbkdf2Key(password, *salt, rounds, want->size(), crypto::Hash::kSha512);
  // Every byte is compared; the total is tested once.
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ (*want)[i]);
  if (diff != 0) return ErrMismatch;
  return Error();
}

void SetHashRoundsForTest(int rounds) {
  hashRounds.store(rounds < kLeastRounds ? static_cast<int>(kLeastRounds) : rounds, std::memory_order_relaxed);
}

// Looks at the prefix alone; the round count and the rest of the text play no part.
bool NeedsRehash(std::string_view stored) { return stored.substr(0, kPrefix.size()) != kPrefix; }

std::string MD4(std::string_view data) {
  md4State st;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t full = n - n % 64;
  for (size_t i = 0; i < full; i += 64) st.block(p + i);
  // Padding: 0x80, zeros to 56 mod 64, then the length in bits, little-endian.
  unsigned char tail[128] = {0};
  size_t rem = n - full;
  std::memcpy(tail, p + full, rem);
  tail[rem] = 0x80;
  // The 0x80 byte and the 8-byte length must fit after the remainder. With 55 bytes left they
  // exactly fill one block; with 56 the length no longer fits, so a second block is added.
  size_t tail_len = rem < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) st.block(tail + i);
  std::string out(16, '\0');
  const uint32_t words[4] = {st.a, st.b, st.c, st.d};
  for (int w = 0; w < 4; w++) {
    // Each state word is written lowest byte first, the same order in which block reads its input.
    for (int i = 0; i < 4; i++) out[4 * w + i] = static_cast<char>(words[w] >> (8 * i));
  }
  return out;
}

std::string NTHash(std::string_view password) {
  std::string utf16;
  // Appends one UTF-16 code unit, low byte first.
  auto unit = [&](uint32_t u) {
    utf16.push_back(static_cast<char>(u & 0xff));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < password.size();) {
    size_t len;
    uint32_t r = decodeRune(password, i, &len);
    i += len;
    // Characters beyond U+FFFF need a surrogate pair. U+1F600 becomes 0xF600 after the
    // subtraction, giving the units 0xD83D and 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      unit(0xd800 + (r >> 10));
      unit(0xdc00 + (r & 0x3ff));
    } else {
      unit(r);
    }
  }
  std::string out;
  appendHex(out, MD4(utf16), "0123456789ABCDEF");
  return out;
}

bool ValidNTHash(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

std::string Fingerprint(std::string_view token) { return crypto::Sha256Hex(token); }

bool EqualConst(std::string_view a, std::string_view b) { return crypto::ConstantTimeEqual(a, b); }

std::string PBKDF2(std::string_view password, std::string_view salt, int rounds, size_t key_len, crypto::Hash hash) {
  return pbkdf2Key(password, salt, rounds, key_len, hash);
}

std::string DeriveKey(std::string_view passphrase, std::string_view salt, int rounds) {
  // 32 bytes are less than one SHA-512 digest, so a single block is computed and its first half
  // kept.
  return pbkdf2Key(passphrase, salt, rounds, 32, crypto::Hash::kSha512);
}

Result<std::string> NewTOTPSecret() {
  // 20 bytes are 160 bits, exactly 32 characters of five bits, so no padding would arise.
  return crypto::Base32Encode(crypto::RandomBytes(20), crypto::Base32::kNoPadding);
}

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = std::string(issuer) + ":" + std::string(account);
  // The query's parameters in name order.
  std::string out = "otpauth://totp/" + pathEscape(label) + "?";
  // The algorithm, digit count and period stated here must match hotp and the 30-second steps of
  // CheckTOTPStep, or an app that follows them would show codes that never match.
  out += "algorithm=SHA1&digits=6&issuer=" + queryEscape(issuer) + "&period=30&secret=" + queryEscape(secret);
  return out;
}

TOTPMatch CheckTOTPStep(std::string_view secret, std::string_view code, base::time::Time now) {
  const int64_t unix_seconds = now.Unix();
  std::string s = trimSpace(secret);
  // Base32 uses upper-case letters, so a secret typed in lower case is raised first.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Result<std::string> key = crypto::Base32Decode(s, crypto::Base32::kNoPadding);
  if (!key.ok() || key->empty()) return TOTPMatch{};
  std::string digits;
  // Lets a code be typed in groups, such as "123 456" or "123-456". Other characters stay and
  // count towards the length.
  for (char c : code) {
    if (c != ' ' && c != '\t' && c != '-') digits.push_back(c);
  }
  if (digits.size() != 6) return TOTPMatch{};
  // Division rounds down for times before 1970 too, where plain division would round towards zero:
  // -1 and -30 both give step -1, and -31 gives -2.
  int64_t current = unix_seconds >= 0 ? unix_seconds / 30 : -((-unix_seconds + 29) / 30);
  // All three steps are computed, with no early way out.
  TOTPMatch m;
  // At second 59 current is 1, so the codes of steps 0, 1 and 2 are accepted. If two steps share a
  // code, the later one is reported.
  for (int64_t step = current - 1; step <= current + 1; step++) {
    bool eq = EqualConst(hotp(*key, static_cast<uint64_t>(step)), digits);
    if (eq) {
      // No record of used steps is kept here; the step is returned so that a caller can refuse the
      // same code a second time.
      m.step = step;
      m.ok = true;
    }
  }
  return m;
}

}  // namespace zevra::secret
