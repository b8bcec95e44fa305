// Reading a whole file, as Go's os.ReadFile does.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

// The file's bytes. Failures read "open PATH: ..." or "read PATH: ...",
// with the errno kept (IsNotExist tells a missing file).
errors::Result<std::string> ReadFile(std::string_view path);

}  // namespace zevra::base::fs
