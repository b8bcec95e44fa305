// An arbitrary password and stored hash text, as paired machines and
// backups hand them over: checking never fails but as mismatch or as a text
// it cannot read, never asks for more work than a bounded number of rounds,
// and a text is taken only with the prefix of the current format. A fresh
// hash of the password checks, and one of another password does not.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/base/errors/errors.h"
#include "internal/secret/secret.h"

namespace {

namespace secret = zevra::secret;
namespace errors = zevra::base::errors;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool fast = [] {
    secret::SetHashRoundsForTest(1000);
    return true;
  }();
  (void)fast;
  FuzzedDataProvider in(data, size);
  const std::string password = in.ConsumeRandomLengthString(64);
  const std::string stored = in.ConsumeRemainingBytesAsString();

  const errors::Error err = secret::CheckPass(password, stored);
  if (!err.ok() && !errors::Is(err, secret::ErrMismatch) && !errors::Is(err, secret::ErrUnsupported)) {
    Fail("checking failed in another way", err.message());
  }
  const bool current = stored.rfind("$pbkdf2-sha512$", 0) == 0;
  if (secret::NeedsRehash(stored) == current) Fail("rehash is asked of the wrong texts", stored);
  if (!current && !errors::Is(err, secret::ErrUnsupported)) Fail("a text of another format was read", stored);

  if (secret::ValidNTHash(stored) != (stored.size() == 32 && stored.find_first_not_of("0123456789abcdefABCDEF") ==
                                                                  std::string::npos)) {
    Fail("an NT hash text is judged wrongly", stored);
  }
  if (!secret::ValidNTHash(secret::NTHash(password))) Fail("an NT hash is not valid", password);

  if (password.empty()) return 0;
  auto fresh = secret::NewHash(password);
  if (!fresh.ok()) Fail("no hash of a password", fresh.error().message());
  if (!secret::CheckPass(password, *fresh).ok()) Fail("a fresh hash does not check", *fresh);
  if (!errors::Is(secret::CheckPass(password + "x", *fresh), secret::ErrMismatch)) {
    Fail("a fresh hash checks another password", *fresh);
  }
  return 0;
}
