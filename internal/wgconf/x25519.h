// X25519 (RFC 7748) for WireGuard keys, kept behind plain types.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/errors/errors.h"

namespace zevra::wgconf {

using Key = std::array<uint8_t, 32>;

// A fresh clamped private key from the system's cryptographic random source.
base::errors::Result<Key> NewPrivateKey();
// The public key of a private key: X25519 of it and the base point.
base::errors::Result<Key> PublicFromPrivate(const Key& private_key);

}  // namespace zevra::wgconf
