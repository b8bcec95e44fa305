// Random tokens, apart from the rest: drawing one needs no hash, so a
// program that only draws tokens (a module's request ids) links no OpenSSL.
#include "internal/base/crypto/crypto.h"
#include "internal/secret/secret.h"

namespace zevra::secret {

Result<std::string> Token(size_t n) { return base::crypto::RandomHex(n); }

}  // namespace zevra::secret
