// X25519 (RFC 7748) keys as raw 32-byte strings, the form WireGuard keeps
// them in (base64 of these bytes in its files).
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/crypto/crypto.h"

namespace zevra::base::crypto {

inline constexpr size_t kX25519KeySize = 32;

// A fresh private key from the system's secure generator, clamped as
// WireGuard's own tools clamp theirs, so a stored key is one they would
// have made.
Bytes X25519NewPrivateKey();

// The public key of a 32-byte private key: X25519 of it and the base point.
Result<Bytes> X25519PublicKey(std::string_view private_key);

}  // namespace zevra::base::crypto
