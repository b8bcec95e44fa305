// Making directories, as Go's os.MkdirAll does.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/errors/errors.h"

namespace zevra::base::fs {

// Creates dir and every missing parent with mode (as the file-creation
// mask narrows it). An existing directory is fine and keeps its mode;
// anything else in the way fails with "mkdir PATH: not a directory".
errors::Error MkdirAll(std::string_view dir, mode_t mode);

}  // namespace zevra::base::fs
