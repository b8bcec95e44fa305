// The check of the maker's signed release list: "latest.json" is trusted
// only with a valid Ed25519 signature (RFC 8032, plain: no context, no
// pre-hashing) by the release-signing key built into every program.
//
// Where the key comes from: the build embeds the file named by the CMake
// option ZEVRA_RELEASE_KEY_FILE, by default keys/release.pub beside this
// header. Its content is the 32-byte public key as standard base64 (44
// characters with the closing "=") and a line feed. The tree's own file is
// empty: such a build carries no key, and Key() answers ErrNoKey, so it looks
// for new releases on nobody's word. Whoever builds the system for release
// passes -DZEVRA_RELEASE_KEY_FILE=/path/to/release.pub; a test build can
// name a key it made itself the same way. Parse and Verify take any key, so
// tests make their own key pairs and never need the maker's private key.
#pragma once

#include <string_view>

#include "internal/base/crypto/keys.h"
#include "internal/base/errors/errors.h"

namespace zevra::relsign {

using base::crypto::PublicKey;
using base::errors::Error;
using base::errors::Result;

// The build carries no key (an empty key file): nothing is fetched on the
// program's own initiative.
inline const Error ErrNoKey = Error::New("this build of zevra carries no signing key, so it fetches nothing by itself");

// The key built into this program, read with Parse.
Result<PublicKey> Key();

// A key text: white space around it is ignored; empty is ErrNoKey; anything
// but standard base64 (padding required, line breaks inside skipped) of
// exactly 32 bytes is refused.
Result<PublicKey> Parse(std::string_view text);

// Checks signature (base64 of the 64-byte signature, white space around it
// ignored) over the exact bytes of message, which are never altered. The
// failures are sentences for the administrator.
Error Verify(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace zevra::relsign
