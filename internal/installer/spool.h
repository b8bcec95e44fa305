// Reading what the web tier uploaded. The spool folder is writable by the
// account zevra-api runs as, so root opens a file there only as a plain
// file with one name, not through a link, owned by that account, and
// without blocking on a pipe or a device planted in its place.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/errors/errors.h"

namespace zevra::installer {

// The upload at path, open read-only (the caller closes the descriptor).
// A missing file gives the system's not-exist error (base::fs::IsNotExist);
// every other refusal is a sentence for the administrator. An owner of 0
// or below is not checked.
base::errors::Result<int> OpenSpool(const std::string& path, int64_t owner);

// The account's numeric uid; -1 when the name is empty or names no account.
int64_t SpoolUID(const std::string& account);

}  // namespace zevra::installer
