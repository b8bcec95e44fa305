// Credential handling shared by the programs: the stored form of account
// passwords, the NT hash that file shares need, random tokens and their
// fingerprints, constant-time comparison, PBKDF2 and TOTP codes.
//
// Texts are byte strings; passwords are used as their UTF-8 bytes (NTHash
// reads them as characters). Nothing here keeps state or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::secret {

using base::errors::Error;
using base::errors::Result;

// The fewest characters (code points) a password may have.
inline constexpr int MinPasswordRunes = 1;

extern const Error ErrWeakPassword;  // "password is too short"

// The fewest characters a password chosen from now on may have; passwords
// kept from before with fewer still sign in.
inline constexpr size_t kMinNewPassword = 8;
// Why password may not be chosen as a new one, or "" when it may: fewer
// than kMinNewPassword characters (code points), or a control character
// (U+0000 to U+001F, U+007F to U+009F) anywhere in it. Every path that
// sets a password holds to it; the caller adds what only it knows.
std::string NewPasswordFault(std::string_view password);
extern const Error ErrMismatch;      // "secret: password does not match"
extern const Error ErrUnsupported;   // "secret: hash format not supported on this platform"

// A fresh "$pbkdf2-sha512$210000$<salt>$<key>" hash of the password.
Result<std::string> NewHash(std::string_view password);
// Success, ErrMismatch, or ErrUnsupported for a text this code cannot read.
// Never fails in any other way, whatever the stored text holds.
Error CheckPass(std::string_view password, std::string_view stored);
// True when the stored text is not of the current format.
bool NeedsRehash(std::string_view stored);

// For tests of other components only: makes NewHash use fewer rounds (at
// least the 1000 CheckPass accepts), so suites that create many accounts
// stay fast. Programs never call it.
void SetHashRoundsForTest(int rounds);

// The share (SMB) password hash: MD4 of the UTF-16LE password, 32 upper-case
// hex digits.
std::string NTHash(std::string_view password);
// Exactly 32 hex digits of either case.
bool ValidNTHash(std::string_view s);

// n random bytes as 2n lower-case hex digits.
Result<std::string> Token(size_t n);
// SHA-256 of the token as 64 lower-case hex digits.
std::string Fingerprint(std::string_view token);
// Same length and same bytes; the time taken does not depend on where
// equal-length texts differ.
bool EqualConst(std::string_view a, std::string_view b);

// PBKDF2 of RFC 8018 with HMAC over the given hash.
std::string PBKDF2(std::string_view password, std::string_view salt, int rounds, size_t key_len,
                   base::crypto::Hash hash);
// A 32-byte key by PBKDF2-HMAC-SHA-512.
std::string DeriveKey(std::string_view passphrase, std::string_view salt, int rounds);

// MD4 of RFC 1320, 16 bytes.
std::string MD4(std::string_view data);

// 20 random bytes as 32 unpadded base32 characters.
Result<std::string> NewTOTPSecret();
// The otpauth:// address authenticator apps read from a QR code.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

struct TOTPMatch {
  int64_t step = 0;
  bool ok = false;
};
// Checks a 6-digit code against the 30-second steps before, at and after
// now. A bad secret or malformed code is simply a wrong code.
TOTPMatch CheckTOTPStep(std::string_view secret, std::string_view code, base::time::Time now);

}  // namespace zevra::secret
